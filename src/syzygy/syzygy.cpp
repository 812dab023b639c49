#include "syzygy/syzygy.h"

#include <tbprobe.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/board/attacks.h"
#include "core/board/movegen.h"

namespace orvane {
namespace {

// Held for every call into Fathom, and alone for every change of its tables and of LOADED.
// Fathom maps a table on its first probe with no lock of its own (it is built with
// TB_NO_THREADS), so a load probes every WDL table once while it holds the lock alone: from
// then on a WDL probe only reads, and WDL probes share the lock. A root probe maps DTZ tables
// and holds it alone. Made on first use: the Windows thread library's locks have no constant
// initialiser, and nothing may run before main.
std::shared_mutex& fathom_lock() {
    static std::shared_mutex lock;
    return lock;
}
// The object whose tables Fathom holds, or null. Changed only with fathom_lock() held alone;
// probes check it under the lock, max_pieces() reads it without.
constinit std::atomic<const Syzygy*> LOADED{nullptr};

static_assert(TB_MAX_MOVES == 193);
static_assert(TB_PROMOTES_QUEEN == 1 && TB_PROMOTES_ROOK == 2 && TB_PROMOTES_BISHOP == 3
              && TB_PROMOTES_KNIGHT == 4);
// Piece kind of each Fathom promotion code; code 0 is no promotion.
constexpr int PROMOTED_KIND[5] = {-1, QUEEN, ROOK, BISHOP, KNIGHT};

// Debian's Fathom prints "munmap: Invalid argument" for every table it releases, mapped or
// not, though nothing failed; a GUI's log would show dozens of such lines at every change of
// SyzygyPath and at quit. Its stderr is sent to /dev/null while it releases tables.
class QuietStderr {
public:
#ifdef _WIN32
    QuietStderr() {}
#else
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
#endif
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
};

// tb_init, which first releases the tables Fathom holds.
bool quiet_tb_init(const char* path) {
    const QuietStderr quiet;
    return tb_init(path);
}

unsigned ep_argument(const Position& pos) { return pos.ep_square() < 64 ? pos.ep_square() : 0; }

Wdl wdl_of(unsigned value) { return static_cast<Wdl>(std::min(value, 4u)); }

// Index in legal of the move a packed root entry describes, or -1.
int find_move(const MoveList& legal, unsigned entry) {
    unsigned from = TB_GET_FROM(entry);
    unsigned to = TB_GET_TO(entry);
    unsigned promotes = TB_GET_PROMOTES(entry);
    if (promotes > TB_PROMOTES_KNIGHT) return -1;
    for (int i = 0; i < legal.size(); ++i) {
        Move m = legal[i];
        if (static_cast<unsigned>(move_from(m)) != from || static_cast<unsigned>(move_to(m)) != to)
            continue;
        bool same_promotion = promotes == TB_PROMOTES_NONE
                                  ? !is_promotion(m)
                                  : is_promotion(m) && promoted_kind(m) == PROMOTED_KIND[promotes];
        if (same_promotion) return i;
    }
    return -1;
}

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s) {
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned c = byte(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // overlong forms and surrogates narrow the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return n;
}

constexpr unsigned MAX_TABLE_PIECES = 7;  // Fathom's largest tables

// What a piece on sq attacks with the board occupied by occ.
Bitboard attacks_of(Piece p, int sq, Bitboard occ) {
    const int kind = kind_of(p);
    return kind == PAWN ? attacks::PAWN[color_of(p)][sq] : attacks::of_kind(kind, sq, occ);
}

// Pieces on squares, in the order they were placed.
struct Placement {
    std::array<Piece, MAX_TABLE_PIECES> pieces{};
    std::array<int, MAX_TABLE_PIECES> squares{};
    int count = 0;
    Bitboard occupied = 0;
};

// Places the pieces after those already placed so that none attacks another, pawns off the
// first and last ranks: squares are tried in order, backing up when a piece has none left.
// False when no such placement exists.
bool place_apart(std::span<const Piece> pieces, Placement& at) {
    if (at.count == static_cast<int>(pieces.size())) return true;
    const Piece p = pieces[static_cast<std::size_t>(at.count)];
    const bool pawn = kind_of(p) == PAWN;
    for (int sq = pawn ? 8 : 0; sq < (pawn ? 56 : 64); ++sq) {
        if (at.occupied & bit(sq)) continue;
        const Bitboard occ = at.occupied | bit(sq);
        bool apart = (attacks_of(p, sq, occ) & at.occupied) == 0;
        for (int i = 0; apart && i < at.count; ++i)
            apart = (attacks_of(at.pieces[i], at.squares[i], occ) & bit(sq)) == 0;
        if (!apart) continue;
        at.pieces[at.count] = p;
        at.squares[at.count] = sq;
        ++at.count;
        at.occupied = occ;
        if (place_apart(pieces, at)) return true;
        --at.count;
        at.occupied &= ~bit(sq);
    }
    return false;
}

// Probes a position of every material of at most `largest` pieces, so that Fathom maps every
// WDL table it found while nothing else probes. In a position where no piece attacks another
// there is no capture to resolve: the probe goes straight to the table of its material.
void map_every_wdl_table(unsigned largest) {
    largest = std::min(largest, MAX_TABLE_PIECES);
    std::vector<Piece> pieces{make_piece(WHITE, KING), make_piece(BLACK, KING)};
    // A material is the kings and a multiset of the ten other pieces (0-4 white pawn to
    // queen, 5-9 black), each visited once with its pieces in increasing order.
    auto visit = [&](auto& self, int first) -> void {
        Placement at;
        if (!place_apart(pieces, at)) fatal("no position for a tablebase material");
        Bitboard side[2] = {}, kind[6] = {};
        for (int i = 0; i < at.count; ++i) {
            side[color_of(at.pieces[i])] |= bit(at.squares[i]);
            kind[kind_of(at.pieces[i])] |= bit(at.squares[i]);
        }
        tb_probe_wdl_impl(side[WHITE], side[BLACK], kind[KING], kind[QUEEN], kind[ROOK],
                          kind[BISHOP], kind[KNIGHT], kind[PAWN], 0, true);
        if (pieces.size() == largest) return;
        for (int t = first; t < 10; ++t) {
            pieces.push_back(make_piece(static_cast<Color>(t / 5), t % 5));
            self(self, t);
            pieces.pop_back();
        }
    };
    visit(visit, 0);
}

}  // namespace

SyzygyLoad Syzygy::load(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return SyzygyError{"path contains a NUL byte"};

    // Allocated before Fathom's state changes, so nothing can fail between the change and
    // recording who owns it.
    std::shared_ptr<Syzygy> tb(new Syzygy());
    tb->path_ = std::string(path);
    bool initialised;
    {
        std::lock_guard lock(fathom_lock());
        initialised = quiet_tb_init(tb->path_.c_str());
        if (initialised && TB_LARGEST > 0) {
            map_every_wdl_table(TB_LARGEST);
            tb->max_pieces_ = TB_LARGEST;
            LOADED.store(tb.get());
            return tb;
        }
        restore_after_failed_load();
    }
    if (!initialised)
        return SyzygyError{"Fathom could not initialise tablebases at "
                           + syzygy::debug_quoted(path)};
    return SyzygyError{"no Syzygy tables found in " + syzygy::debug_quoted(path)};
}

// tb_init has already dropped the tables Fathom held. Reopen those of the object still in
// use, so that a mistyped path does not silently switch the tablebase off; if they cannot
// be had back as they were, release everything and retire that object.
void Syzygy::restore_after_failed_load() {
    const Syzygy* previous = LOADED.load();
    if (previous != nullptr && quiet_tb_init(previous->path_.c_str())
        && TB_LARGEST == previous->max_pieces_) {
        map_every_wdl_table(TB_LARGEST);
        return;
    }
    quiet_tb_init("");
    LOADED.store(nullptr);
}

Syzygy::~Syzygy() { unload(); }

void Syzygy::unload() {
    std::lock_guard lock(fathom_lock());
    // A later load owns Fathom's tables now; they are not this object's to release.
    if (LOADED.load() != this) return;
    quiet_tb_init("");
    LOADED.store(nullptr);
}

bool Syzygy::is_loaded() const { return LOADED.load(std::memory_order_relaxed) == this; }

std::uint32_t Syzygy::max_pieces() const { return is_loaded() ? max_pieces_ : 0; }

std::optional<Wdl> Syzygy::probe_wdl(const Position& pos) const {
    // Cheap refusals first: most positions in the tree end here without the lock.
    if (pos.halfmove() != 0 || pos.castling() != 0) return std::nullopt;
    if (static_cast<std::uint32_t>(pos.piece_count()) > max_pieces()) return std::nullopt;

    unsigned result;
    {
        std::shared_lock lock(fathom_lock());
        if (!is_loaded()) return std::nullopt;
        result =
            tb_probe_wdl_impl(pos.pieces(WHITE), pos.pieces(BLACK), pos.kind(KING), pos.kind(QUEEN),
                              pos.kind(ROOK), pos.kind(BISHOP), pos.kind(KNIGHT), pos.kind(PAWN),
                              ep_argument(pos), pos.side() == WHITE);
    }
    if (result == TB_RESULT_FAILED) return std::nullopt;
    return wdl_of(result);
}

std::optional<std::vector<RootMove>> Syzygy::probe_root(const Position& pos) const {
    if (pos.castling() != 0) return std::nullopt;
    if (static_cast<std::uint32_t>(pos.piece_count()) > max_pieces()) return std::nullopt;

    std::array<unsigned, TB_MAX_MOVES> results;
    results.fill(TB_RESULT_FAILED);
    unsigned result;
    {
        std::lock_guard lock(fathom_lock());
        if (!is_loaded()) return std::nullopt;
        result =
            tb_probe_root_impl(pos.pieces(WHITE), pos.pieces(BLACK), pos.kind(KING),
                               pos.kind(QUEEN), pos.kind(ROOK), pos.kind(BISHOP), pos.kind(KNIGHT),
                               pos.kind(PAWN), static_cast<unsigned>(pos.halfmove()),
                               ep_argument(pos), pos.side() == WHITE, results.data());
    }
    if (result == TB_RESULT_FAILED) return std::nullopt;

    // Every entry must name a distinct legal move, and every legal move must have one:
    // a partial list would let the root filter drop moves it knows nothing about.
    MoveList legal;
    movegen::generate_all(pos, legal);
    std::array<bool, 256> matched{};
    std::vector<RootMove> root_moves;
    root_moves.reserve(static_cast<std::size_t>(legal.size()));
    for (unsigned entry : results) {
        if (entry == TB_RESULT_FAILED) break;
        int index = find_move(legal, entry);
        if (index < 0 || matched[static_cast<std::size_t>(index)]) return std::nullopt;
        matched[static_cast<std::size_t>(index)] = true;
        root_moves.push_back({TB_GET_DTZ(entry), legal[index], wdl_of(TB_GET_WDL(entry))});
    }
    if (root_moves.size() != static_cast<std::size_t>(legal.size())) return std::nullopt;
    return root_moves;
}

namespace syzygy {

std::string debug_quoted(std::string_view text) {
    static constexpr char LOWER_HEX[] = "0123456789abcdef";
    static constexpr char UPPER_HEX[] = "0123456789ABCDEF";
    auto unicode_escape = [](std::string& out, unsigned code) {
        out += "\\u{";
        if (code >= 16) out += LOWER_HEX[code >> 4];
        out += LOWER_HEX[code & 15];
        out += '}';
    };

    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = utf8_sequence_length(text.substr(i));
        if (n == 0) {
            out += "\\x";
            out += UPPER_HEX[c >> 4];
            out += UPPER_HEX[c & 15];
            n = 1;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            unicode_escape(out, static_cast<unsigned char>(text[i + 1]));  // C1 controls
        } else if (n > 1) {
            out.append(text.substr(i, n));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\0') {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
            unicode_escape(out, c);
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace syzygy
}  // namespace orvane
