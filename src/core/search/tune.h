// Tuned search parameters: one record (name, value, range, step) for every number of the
// search worth fitting, each declared once in RECORDS; its place there is its index and the
// order of ALL. The search holds handles looked up in the list by name at compile time;
// families of three are indexed by the phase bucket of a node (0: opening and middle game,
// 1: simplified middle game, 2: endgame). The search reads a record only through value(): a
// compile-time constant in the normal build; in the tuning build (ORVANE_TUNING) an entry of
// `live`, which the UCI options of the same names change while no search runs. Names, ranges
// and steps are there for tuning tools (the `spsa` command prints them for OpenBench).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::tune {

// A record is written {name, value, min, max, step}; the list gives it its index. The index
// fills the gap before the step, so that the records stay 40 bytes apart as they were
// without it.
struct Param {
    constexpr Param(std::string_view name_, int value_, int min_, int max_, double step_)
        : name(name_), value(value_), min(min_), max(max_), step(step_) {}
    std::string_view name;
    int value;
    int min;
    int max;
    int index = -1;  // its place in RECORDS and ALL
    double step;
};
static_assert(sizeof(Param) == 40);

template <std::size_t N>
consteval std::array<Param, N> numbered(std::array<Param, N> list) {
    for (std::size_t i = 0; i < N; ++i) list[i].index = static_cast<int>(i);
    return list;
}

// Every record, once: what is tunable, in the order of the UCI options and the spsa lines.
// Families of three end _P0.._P2, by phase bucket. Depths are plies, margins centipawns.
inline constexpr auto RECORDS = numbered(std::to_array<Param>({
    // Pruning margins and thresholds by phase bucket.
    {"RFP_MARGIN_P0", 78, 30, 160, 8.0},
    {"RFP_MARGIN_P1", 93, 30, 160, 8.0},
    {"RFP_MARGIN_P2", 81, 30, 160, 8.0},
    {"FUT_BASE_P0", 99, 20, 200, 10.0},
    {"FUT_BASE_P1", 113, 20, 200, 10.0},
    {"FUT_BASE_P2", 102, 20, 200, 10.0},
    {"FUT_MULT_P0", 103, 40, 200, 10.0},
    {"FUT_MULT_P1", 106, 40, 200, 10.0},
    {"FUT_MULT_P2", 98, 40, 200, 10.0},
    {"LMP_BASE_P0", 3, 1, 8, 1.0},
    {"LMP_BASE_P1", 3, 1, 8, 1.0},
    {"LMP_BASE_P2", 3, 1, 8, 1.0},
    {"SEE_NOISY_P0", 48, 10, 80, 5.0},
    {"SEE_NOISY_P1", 54, 10, 80, 5.0},
    {"SEE_NOISY_P2", 60, 10, 80, 5.0},
    {"SEE_QUIET_P0", 61, 20, 120, 8.0},
    {"SEE_QUIET_P1", 57, 20, 120, 8.0},
    {"SEE_QUIET_P2", 54, 20, 120, 8.0},

    // The node, in the order it uses them.
    {"RFP_MAX_DEPTH", 8, 4, 14, 1.0},
    {"RFP_TTPV_MARGIN", 37, 0, 100, 5.0},
    {"NMP_MIN_DEPTH", 3, 2, 6, 1.0},
    // The null move searches depth - NMP_BASE_REDUCTION - depth / NMP_DEPTH_DIVISOR, and one
    // ply less for each NMP_EVAL_DIVISOR of eval above beta, at most NMP_EVAL_MAX_REDUCTION.
    {"NMP_BASE_REDUCTION", 5, 2, 8, 1.0},
    {"NMP_DEPTH_DIVISOR", 4, 2, 8, 1.0},
    {"NMP_EVAL_DIVISOR", 199, 100, 400, 15.0},
    {"NMP_EVAL_MAX_REDUCTION", 3, 1, 6, 1.0},
    {"NMP_VERIFY_DEPTH", 14, 8, 24, 1.0},
    {"PROBCUT_MARGIN", 199, 80, 400, 15.0},
    {"PROBCUT_MIN_DEPTH", 3, 2, 8, 1.0},
    {"IIR_MIN_DEPTH", 4, 2, 8, 1.0},
    {"LMP_MAX_DEPTH", 9, 4, 14, 1.0},
    {"HISTORY_PRUNE_MAX_DEPTH", 7, 3, 12, 1.0},
    // A quiet move whose history is below this times the depth is skipped.
    {"HISTORY_PRUNE_FACTOR", -2296, -6000, -500, 200.0},
    {"FUTILITY_MAX_DEPTH", 8, 4, 14, 1.0},
    {"SEE_PRUNE_MAX_DEPTH", 10, 4, 16, 1.0},
    {"SINGULAR_MIN_DEPTH", 8, 4, 12, 1.0},
    // The singular search's beta lies this many eighths of a centipawn per ply below the
    // table score.
    {"SINGULAR_MARGIN", 16, 4, 48, 2.0},
    {"DOUBLE_EXTENSION_MARGIN", 20, 0, 60, 4.0},
    // Late-move reductions: log(depth) x log(moves) / (LMR_DIVISOR / 100) + LMR_BASE / 100,
    // less one ply per LMR_HISTORY_DIVISOR of history (two at most); a capture with a capture
    // history beyond +-CAPTURE_HISTORY_REDUCTION is reduced one ply less or more.
    {"LMR_BASE", 50, 0, 150, 8.0},
    {"LMR_DIVISOR", 248, 150, 400, 10.0},
    {"LMR_HISTORY_DIVISOR", 8386, 4000, 16000, 400.0},
    {"CAPTURE_HISTORY_REDUCTION", 4096, 1000, 10000, 400.0},
    // A reduced move that beat alpha by this much (plus two per ply) is searched one ply deeper.
    {"DEEPER_MARGIN", 46, 10, 100, 5.0},
    // History updates after a cutoff: min(MULT x depth + OFFSET, MAX) for the move that cut,
    // the same malus terms for the moves tried before it.
    {"HISTORY_BONUS_MULT", 216, 100, 400, 15.0},
    {"HISTORY_BONUS_OFFSET", 33, -100, 200, 15.0},
    {"HISTORY_BONUS_MAX", 1248, 600, 2500, 80.0},
    {"HISTORY_MALUS_MULT", 286, 100, 450, 15.0},
    {"HISTORY_MALUS_OFFSET", 103, -100, 250, 15.0},
    {"HISTORY_MALUS_MAX", 1271, 600, 2500, 80.0},

    // Quiescence search: delta pruning and the exchange threshold.
    {"QS_DELTA_MARGIN", 199, 50, 400, 15.0},
    {"QS_SEE_MARGIN", 198, 50, 400, 15.0},

    // Iterative deepening: the first aspiration window's half width.
    {"ASPIRATION_DELTA", 19, 8, 40, 2.0},

    // The clock. The soft limit is increment x TM_INCREMENT_SHARE / 100 + remaining time /
    // moves to go (TM_MOVES_TO_GO when the GUI does not say). After an iteration the search
    // stops once it has used TM_SOFT_STOP / 100 of the soft limit times a scale: the node
    // factor (TM_NODE_SCALE / 100 x (TM_NODE_OFFSET / 100 - the best move's share of the
    // nodes)), the stability factor (TM_STABILITY_k / 100 after k iterations with the same
    // best move) and 1 + the score's drop (at most TM_DROP_CAP centipawns) / TM_DROP_DIVISOR.
    {"TM_MOVES_TO_GO", 20, 10, 50, 2.0},
    {"TM_INCREMENT_SHARE", 75, 40, 100, 5.0},
    {"TM_SOFT_STOP", 85, 30, 100, 4.0},
    {"TM_NODE_SCALE", 135, 80, 200, 8.0},
    {"TM_NODE_OFFSET", 150, 100, 200, 5.0},
    {"TM_STABILITY_0", 200, 120, 300, 10.0},
    {"TM_STABILITY_1", 140, 90, 220, 8.0},
    {"TM_STABILITY_2", 110, 70, 160, 6.0},
    {"TM_STABILITY_3", 90, 50, 130, 6.0},
    {"TM_STABILITY_4", 80, 40, 120, 6.0},
    {"TM_DROP_CAP", 100, 40, 200, 8.0},
    {"TM_DROP_DIVISOR", 200, 100, 400, 15.0},
}));

// Within its range, with a positive step and a name of capitals, digits and underscores that
// no other record has (UCI option names ignore letter case).
consteval bool well_formed_list() {
    for (std::size_t i = 0; i < RECORDS.size(); ++i) {
        const Param& p = RECORDS[i];
        if (p.min > p.value || p.value > p.max || p.step <= 0) return false;
        if (p.name.empty()) return false;
        for (char c : p.name)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (RECORDS[j].name == p.name) return false;
    }
    return true;
}
static_assert(well_formed_list());

// Every record in list order, for the code that goes through them all.
inline constexpr std::array<const Param*, RECORDS.size()> ALL = [] {
    std::array<const Param*, RECORDS.size()> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = &RECORDS[i];
    return all;
}();

// The search's handles on the list. A name the list lacks does not compile.
consteval const Param& record(std::string_view name) {
    for (const Param& p : RECORDS)
        if (p.name == name) return p;
    throw "no tune record of this name";
}

// The records stem0 .. stem(N-1), one after another in the list.
template <std::size_t N>
consteval std::span<const Param, N> family(std::string_view stem) {
    static_assert(N <= 10);
    auto member = [stem](const Param& p, std::size_t k) {
        return p.name.size() == stem.size() + 1 && p.name.starts_with(stem)
               && p.name.back() == static_cast<char>('0' + k);
    };
    for (std::size_t at = 0; at + N <= RECORDS.size(); ++at) {
        if (!member(RECORDS[at], 0)) continue;
        for (std::size_t k = 1; k < N; ++k)
            if (!member(RECORDS[at + k], k)) throw "a family's records must follow each other";
        return std::span<const Param, N>(&RECORDS[at], N);
    }
    throw "no family of this name";
}

using PhaseFamily = std::span<const Param, 3>;  // indexed by phase bucket
inline constexpr PhaseFamily RFP_MARGIN = family<3>("RFP_MARGIN_P");
inline constexpr PhaseFamily FUT_BASE = family<3>("FUT_BASE_P");
inline constexpr PhaseFamily FUT_MULT = family<3>("FUT_MULT_P");
inline constexpr PhaseFamily LMP_BASE = family<3>("LMP_BASE_P");
inline constexpr PhaseFamily SEE_NOISY = family<3>("SEE_NOISY_P");
inline constexpr PhaseFamily SEE_QUIET = family<3>("SEE_QUIET_P");

inline constexpr const Param& RFP_MAX_DEPTH = record("RFP_MAX_DEPTH");
inline constexpr const Param& RFP_TTPV_MARGIN = record("RFP_TTPV_MARGIN");
inline constexpr const Param& NMP_MIN_DEPTH = record("NMP_MIN_DEPTH");
inline constexpr const Param& NMP_BASE_REDUCTION = record("NMP_BASE_REDUCTION");
inline constexpr const Param& NMP_DEPTH_DIVISOR = record("NMP_DEPTH_DIVISOR");
inline constexpr const Param& NMP_EVAL_DIVISOR = record("NMP_EVAL_DIVISOR");
inline constexpr const Param& NMP_EVAL_MAX_REDUCTION = record("NMP_EVAL_MAX_REDUCTION");
inline constexpr const Param& NMP_VERIFY_DEPTH = record("NMP_VERIFY_DEPTH");
inline constexpr const Param& PROBCUT_MARGIN = record("PROBCUT_MARGIN");
inline constexpr const Param& PROBCUT_MIN_DEPTH = record("PROBCUT_MIN_DEPTH");
inline constexpr const Param& IIR_MIN_DEPTH = record("IIR_MIN_DEPTH");
inline constexpr const Param& LMP_MAX_DEPTH = record("LMP_MAX_DEPTH");
inline constexpr const Param& HISTORY_PRUNE_MAX_DEPTH = record("HISTORY_PRUNE_MAX_DEPTH");
inline constexpr const Param& HISTORY_PRUNE_FACTOR = record("HISTORY_PRUNE_FACTOR");
inline constexpr const Param& FUTILITY_MAX_DEPTH = record("FUTILITY_MAX_DEPTH");
inline constexpr const Param& SEE_PRUNE_MAX_DEPTH = record("SEE_PRUNE_MAX_DEPTH");
inline constexpr const Param& SINGULAR_MIN_DEPTH = record("SINGULAR_MIN_DEPTH");
inline constexpr const Param& SINGULAR_MARGIN = record("SINGULAR_MARGIN");
inline constexpr const Param& DOUBLE_EXTENSION_MARGIN = record("DOUBLE_EXTENSION_MARGIN");
inline constexpr const Param& LMR_BASE = record("LMR_BASE");
inline constexpr const Param& LMR_DIVISOR = record("LMR_DIVISOR");
inline constexpr const Param& LMR_HISTORY_DIVISOR = record("LMR_HISTORY_DIVISOR");
inline constexpr const Param& CAPTURE_HISTORY_REDUCTION = record("CAPTURE_HISTORY_REDUCTION");
inline constexpr const Param& DEEPER_MARGIN = record("DEEPER_MARGIN");
inline constexpr const Param& HISTORY_BONUS_MULT = record("HISTORY_BONUS_MULT");
inline constexpr const Param& HISTORY_BONUS_OFFSET = record("HISTORY_BONUS_OFFSET");
inline constexpr const Param& HISTORY_BONUS_MAX = record("HISTORY_BONUS_MAX");
inline constexpr const Param& HISTORY_MALUS_MULT = record("HISTORY_MALUS_MULT");
inline constexpr const Param& HISTORY_MALUS_OFFSET = record("HISTORY_MALUS_OFFSET");
inline constexpr const Param& HISTORY_MALUS_MAX = record("HISTORY_MALUS_MAX");
inline constexpr const Param& QS_DELTA_MARGIN = record("QS_DELTA_MARGIN");
inline constexpr const Param& QS_SEE_MARGIN = record("QS_SEE_MARGIN");
inline constexpr const Param& ASPIRATION_DELTA = record("ASPIRATION_DELTA");
inline constexpr const Param& TM_MOVES_TO_GO = record("TM_MOVES_TO_GO");
inline constexpr const Param& TM_INCREMENT_SHARE = record("TM_INCREMENT_SHARE");
inline constexpr const Param& TM_SOFT_STOP = record("TM_SOFT_STOP");
inline constexpr const Param& TM_NODE_SCALE = record("TM_NODE_SCALE");
inline constexpr const Param& TM_NODE_OFFSET = record("TM_NODE_OFFSET");
inline constexpr std::span<const Param, 5> TM_STABILITY = family<5>("TM_STABILITY_");
inline constexpr const Param& TM_DROP_CAP = record("TM_DROP_CAP");
inline constexpr const Param& TM_DROP_DIVISOR = record("TM_DROP_DIVISOR");

#ifdef ORVANE_TUNING
consteval std::array<int, ALL.size()> initial_values() {
    std::array<int, ALL.size()> v{};
    for (std::size_t i = 0; i < ALL.size(); ++i) v[i] = ALL[i]->value;
    return v;
}
// The values in force, written only while no search runs (by set()).
inline constinit std::array<int, ALL.size()> live = initial_values();
inline int value(const Param& p) { return live[static_cast<std::size_t>(p.index)]; }
inline void set(const Param& p, int v) { live[static_cast<std::size_t>(p.index)] = v; }
#else
constexpr int value(const Param& p) { return p.value; }
#endif

// The record of this name, letter case ignored; null when there is none.
const Param* find(std::string_view name);
// A value for the record, clamped to its range; nothing when the text is not an integer.
std::optional<int> parse_value(const Param& p, std::string_view text);
// OpenBench's SPSA input line: "NAME, int, value, min, max, c_end, r_end", with the step as
// c_end and `r_end` as given (0.002 is the usual start).
std::string openbench_line(const Param& p, int value, double r_end = 0.002);
// The UCI option that sets the record: "option name NAME type spin default ... min ... max ...".
std::string option_line(const Param& p, int value);

}  // namespace orvane::tune
