/*
 * Saves and restores a training checkpoint as one flat byte image in native byte order: an
 * eight-byte tag, fixed-width counters, a length-prefixed RNG text, then four length-prefixed
 * float blocks. write_checkpoint builds the image with Writer and hands it to
 * write_file_atomically. read_checkpoint loads the whole file and walks it with Reader in the same
 * field order. Any change to the field list must therefore be made identically in both functions.
 * Reading refuses a wrong tag, a short file and trailing bytes.
 */
#include "train/checkpoint.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "train/export.h"

namespace orvane::train {
namespace {

constexpr char MAGIC[8] = {'O', 'R', 'V', 'C', 'K', 'P', 'T', '1'};

class Writer {
public:
    template <typename T>
    void value(T v) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));  // the machines are little-endian
        bytes_.insert(bytes_.end(), b, b + sizeof(T));
    }
    void text(const std::string& s) {
        // The 64-bit length goes first so Reader::text knows how many bytes follow; floats stores
        // a count of elements, not of bytes.
        value<std::uint64_t>(s.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
    }
    void floats(const std::vector<float>& v) {
        value<std::uint64_t>(v.size());
        const auto* b = reinterpret_cast<const unsigned char*>(v.data());
        bytes_.insert(bytes_.end(), b, b + v.size() * sizeof(float));
    }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// Reads fields in order; the first short read sets `failed` and every later read yields zeros.
class Reader {
public:
    explicit Reader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    bool failed() const { return failed_; }
    // take checks before advancing, so at_ never passes the end and this subtraction cannot wrap.
    std::uint64_t left() const { return bytes_.size() - at_; }

    template <typename T>
    T value() {
        T v{};
        if (!take(sizeof(T))) return v;
        std::memcpy(&v, bytes_.data() + at_ - sizeof(T), sizeof(T));
        return v;
    }
    std::string text() {
        const std::uint64_t n = value<std::uint64_t>();
        if (failed_ || n > left()) return fail(), std::string();
        // This take cannot fail, because n was just checked against left().
        take(n);
        return std::string(bytes_.begin() + std::ptrdiff_t(at_ - n), bytes_.begin() + std::ptrdiff_t(at_));
    }
    std::vector<float> floats() {
        const std::uint64_t n = value<std::uint64_t>();
        // n x 4 could overflow; compare n with what is left divided instead.
        if (failed_ || n > left() / sizeof(float)) return fail(), std::vector<float>();
        std::vector<float> v(n);
        std::memcpy(v.data(), bytes_.data() + at_, n * sizeof(float));
        take(n * sizeof(float));
        return v;
    }

private:
    bool take(std::uint64_t n) {
        if (failed_ || n > left()) return fail(), false;
        at_ += n;
        return true;
    }
    void fail() { failed_ = true; }

    // Only a reference is held, so the byte vector must outlive the Reader, as read_checkpoint's
    // local vector does.
    const std::vector<unsigned char>& bytes_;
    std::uint64_t at_ = 0;
    bool failed_ = false;
};

}  // namespace

std::string write_checkpoint(const std::string& path, const Checkpoint& c) {
    Writer w;
    for (char ch : MAGIC) w.value(ch);
    w.value(c.fingerprint);
    w.value(c.epochs_done);
    w.value(c.step);
    w.value(c.best);
    w.value(c.since_best);
    w.value(c.optimiser_steps);
    w.text(c.rng);
    // The order of these blocks is part of the format; read_checkpoint fills them back in the same
    // sequence.
    for (const auto* block : {&c.params, &c.best_params, &c.first_moments, &c.second_moments})
        w.floats(*block);
    return write_file_atomically(path, w.bytes());
}

std::variant<Checkpoint, std::string> read_checkpoint(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + path;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    if (in.bad()) return "cannot read " + path;
    Reader r(bytes);
    char magic[sizeof MAGIC];
    // A file shorter than the tag sets failed here instead of being read past its end.
    for (char& ch : magic) ch = r.value<char>();
    if (r.failed() || std::memcmp(magic, MAGIC, sizeof MAGIC) != 0)
        return path + " is not a training checkpoint";
    Checkpoint c;
    c.fingerprint = r.value<std::uint64_t>();
    c.epochs_done = r.value<std::uint32_t>();
    c.step = r.value<std::uint64_t>();
    c.best = r.value<double>();
    c.since_best = r.value<std::uint32_t>();
    c.optimiser_steps = r.value<std::int64_t>();
    c.rng = r.text();
    for (auto* block : {&c.params, &c.best_params, &c.first_moments, &c.second_moments})
        *block = r.floats();
    if (r.failed()) return path + " is cut short or damaged";
    // A file that parses completely but still has bytes left over is refused rather than partly
    // trusted.
    if (r.left() != 0) return path + " has bytes after its end";
    return c;
}

std::uint64_t fingerprint_of(const std::string& text) {
    // 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the prime. An empty
    // text returns the starting constant unchanged.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ull;
    return h;
}

}  // namespace orvane::train
