// The command lines of the training tools: `--name value` pairs, each value checked against
// its range, and bare words (the game files).
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/board/text.h"

namespace orvane::tools {

// A whole decimal number (no trailing characters), finite.
inline std::optional<double> parse_real(const std::string& s) {
    try {
        std::size_t used = 0;
        const double v = std::stod(s, &used);
        if (used != s.size() || !std::isfinite(v)) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// The value of one `--name value` pair: `integer` and `real` store it into a field when it is a
// number within [lo, hi] and mark it bad otherwise.
class OptionValue {
public:
    explicit OptionValue(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }
    bool ok() const { return ok_; }
    void reject() { ok_ = false; }

    template <typename T>
    void integer(T& field, long long lo, long long hi) {
        const std::optional<long long> n = orvane::text::parse_int<long long>(text_);
        ok_ = n && *n >= lo && *n <= hi;
        if (ok_) field = static_cast<T>(*n);
    }
    template <typename T>
    void real(T& field, double lo, double hi) {
        const std::optional<double> x = parse_real(text_);
        ok_ = x && *x >= lo && *x <= hi;
        if (ok_) field = static_cast<T>(*x);
    }

private:
    std::string text_;
    bool ok_ = true;
};

// Reads the arguments: bare words go to `inputs`, each `--name value` pair to
// `apply(name, value)`, which answers false for a name it does not know. On an unknown name, a
// missing or bad value it says so on stderr and answers false; on `--help` it answers false
// with nothing said (the caller prints its usage either way).
template <typename Apply>
bool read_command_line(int argc, char** argv, std::vector<std::string>& inputs, Apply&& apply) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") return false;
        if (name.size() < 2 || name[0] != '-' || name[1] != '-') {
            inputs.push_back(name);
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", name.c_str());
            return false;
        }
        OptionValue value(argv[++i]);
        if (!apply(name, value)) {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return false;
        }
        if (!value.ok()) {
            std::fprintf(stderr, "bad value '%s' for %s\n", value.text().c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace orvane::tools
