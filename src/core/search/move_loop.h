// The move loop's steps for one move (its facts, its pruning, its reduction and the searches
// of a move after the first), shared by the negamax node and the helpers of its split
// points. Defined here and inlined into both: they run for every move of every node.
#pragma once

#include <algorithm>
#include <optional>

#include "core/board/see.h"
#include "core/search/searcher.h"
#include "core/search/tune.h"

namespace orvane {

// Whether a move checks, asked only where a rule needs it (it is not cheap): the node's
// CheckInfo is made for the first move asked about, and the answer kept for the move.
class CheckTest {
public:
    explicit CheckTest(const Position& pos) : pos_(pos) {}
    bool operator()(Move m) {
        if (m != move_) {
            if (!info_) info_ = pos_.check_info();
            move_ = m;
            checks_ = pos_.gives_check(m, *info_);
        }
        return checks_;
    }

private:
    const Position& pos_;
    std::optional<CheckInfo> info_;
    Move move_ = NULL_MOVE;
    bool checks_ = false;
};

template <Evaluator E>
LoopMove Searcher<E>::loop_move(const Position& pos, const NodeRules& rules,
                                ordering::ScoredMove scored, Bitboard threats,
                                const ContRows& rows) const {
    const Move m = scored.move;
    const Piece piece = pos.piece_on(move_from(m));
    LoopMove move{.move = m, .score = scored.score, .quiet = is_quiet(m)};
    if (move.quiet) {
        // The ordering score is the history, unless it is a killer's or counter's band or the
        // policy's own.
        move.history = (scored.score >= ordering::COUNTER || rules.policy_guided)
                           ? quiet_history(color_of(piece), threats, piece, m, rows)
                           : scored.score;
    } else {
        move.capture_history = history_.capture[piece][move_to(m)][ordering::captured_kind(pos, m)];
    }
    return move;
}

template <Evaluator E>
bool Searcher<E>::prune_move(const Position& pos, const NodeRules& rules, const LoopMove& move,
                             int ply, int alpha, int quiets_searched,
                             CheckTest& gives_check) const {
    if (ply == 0 || rules.in_check) return false;
    const int d = rules.depth;
    const Move m = move.move;
    if (move.quiet) {
        // Late moves, moves with a bad history, and moves that cannot lift the eval to alpha:
        // quiet moves that do not check.
        if (d < tune::value(tune::LMP_MAX_DEPTH)
            && quiets_searched >= rules.lmp_threshold
            && !gives_check(m))
            return true;
        if (!rules.ttpv
            && d < tune::value(tune::HISTORY_PRUNE_MAX_DEPTH)
            && move.history < rules.history_threshold
            && !gives_check(m))
            return true;
        if (d < tune::value(tune::FUTILITY_MAX_DEPTH)
            && alpha >= rules.eval + tune::value(tune::FUT_BASE[rules.bucket])
                            + tune::value(tune::FUT_MULT[rules.bucket]) * d + move.history / 64
            && !gives_check(m))
            return true;
    }
    // Moves that lose too much material for the depth left.
    if (d < tune::value(tune::SEE_PRUNE_MAX_DEPTH)) {
        const int t = move.quiet ? -d * tune::value(tune::SEE_QUIET[rules.bucket])
                                 : -d * tune::value(tune::SEE_NOISY[rules.bucket]);
        const bool proven = !move.quiet && move.score >= ordering::GOOD_CAPTURE && t < 1;
        if (!proven && !see::see_ge(pos, m, t)) return true;
    }
    return false;
}

template <Evaluator E>
int Searcher<E>::reduction(const NodeRules& rules, const LoopMove& move, int moves_searched,
                           int new_depth, bool child_in_check, std::optional<int> policy_delta,
                           std::optional<int> policy_replacement) const {
    const int max_r = std::max(new_depth - 1, 0);
    if (policy_replacement) return std::clamp(*policy_replacement, 0, max_r);
    const int d = rules.depth;
    if (d < 2 || moves_searched < (rules.pv_node ? 2 : 1) || rules.in_check || child_in_check)
        return 0;
    const int base = lmr_reduction(d, moves_searched);
    if (move.quiet) {
        const Move m = move.move;
        const bool special = m == rules.killer1 || m == rules.killer2 || m == rules.counter;
        const int r = base + rules.base_adjustment + (special ? 0 : 1)
                      - std::clamp(move.history / tune::value(tune::LMR_HISTORY_DIVISOR), -2, 2) - 1
                      + policy_delta.value_or(0);
        return std::clamp(r, 0, max_r);
    }
    // Captures and promotions: only the ones the exchange test did not find good, outside PV.
    if (rules.pv_node || d == 2 || move.score >= ordering::GOOD_CAPTURE) return 0;
    const int limit = tune::value(tune::CAPTURE_HISTORY_REDUCTION);
    const int r = base / 2 + (rules.improving ? 0 : 1)
                  + (move.capture_history <= -limit ? 1 : move.capture_history >= limit ? -1 : 0);
    return std::clamp(r, 0, max_r);
}

template <Evaluator E>
int Searcher<E>::search_later_move(Position& pos, const NodeRules& rules, int ply, int new_depth,
                                   int r, int alpha, int beta, int best) {
    int v = -negamax(pos, new_depth - r, -alpha - 1, -alpha, ply + 1, false, true);
    if (!stopped_ && r >= 1 && v > alpha) {
        if (const std::optional<int> depth_again = research_depth(v, best, new_depth, r))
            v = -negamax(pos, *depth_again, -alpha - 1, -alpha, ply + 1, false, !rules.cut_node);
    }
    if (!stopped_ && v > alpha && v < beta)
        v = -negamax(pos, new_depth, -beta, -alpha, ply + 1, false, false);
    return v;
}

}  // namespace orvane
