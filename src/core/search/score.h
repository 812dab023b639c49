// The score scale of the search: centipawn-like integers from the side to move's view.
// Being mated at ply p scores -MATE + p; tablebase wins found at ply p score TB_WIN - p.
// A score is decided when it is a mate or a tablebase result: it says who wins, not by how
// much, so it is never a base for a margin or a pruning test, and the table stores it
// relative to the node.
#pragma once

namespace orvane {

inline constexpr int INFINITE_SCORE = 32001;
inline constexpr int MATE = 32000;
inline constexpr int TB_WIN = 31871;
inline constexpr int MAX_PLY = 128;
inline constexpr int STACK_SIZE = MAX_PLY + 1;
inline constexpr int MATE_IN_MAX_PLY = MATE - MAX_PLY;  // 31872: |score| >= this is a mate
inline constexpr int DECIDED_BOUND = TB_WIN - MAX_PLY;  // 31743: ... a mate or a tablebase result
inline constexpr int LOSING_BOUND = -TB_WIN;            // below it, move-loop pruning stays off
inline constexpr int NO_EVAL = -1073741824;             // eval-stack marker for plies in check
inline constexpr int TT_NO_EVAL = -32768;               // 16-bit marker for entries without an eval

inline constexpr bool is_decided(int score) {
    return score >= DECIDED_BOUND || score <= -DECIDED_BOUND;
}
inline constexpr bool is_mate(int score) {
    return score >= MATE_IN_MAX_PLY || score <= -MATE_IN_MAX_PLY;
}

// The older names of the decided bound, still used by the front end and the tools.
inline constexpr int MATE_BOUND = DECIDED_BOUND;
inline constexpr bool is_mate_score(int score) { return is_decided(score); }

}  // namespace orvane
