// Reaches the internals of a Searcher that the search tests look at: the history tables and
// continuation records, the corrected evaluation and the time limits derived from a limits
// record. Searcher names this class a friend.
#pragma once

#include <cstdint>
#include <optional>

#include "core/search/searcher.h"

namespace orvane {

template <Evaluator E>
class SearcherTestAccess {
public:
    explicit SearcherTestAccess(Searcher<E>& s) : s_(s) {}

    History& history() { return s_.history_; }
    void set_cont(int ply, Piece piece, int to) {
        s_.cont_[ply] = {true, piece, static_cast<std::uint8_t>(to)};
    }
    void clear_cont(int ply) { s_.cont_[ply] = {}; }
    int quiet_history(Color side, Bitboard threats, Piece piece, Move m, int ply) const {
        return s_.quiet_history(side, threats, piece, m, ply);
    }
    void update_history(Color side, Bitboard threats, Piece piece, Move m, int ply, int bonus) {
        s_.update_history(side, threats, piece, m, ply, bonus);
    }
    void update_cap_history(Piece piece, int to, int captured, int bonus) {
        s_.update_cap_history(piece, to, captured, bonus);
    }
    int corrected_eval(const Position& pos, int raw, int ply) const {
        return s_.corrected_eval(pos, raw, ply);
    }
    void update_correction(const Position& pos, int diff, int depth, int ply) {
        s_.update_correction(pos, diff, depth, ply);
    }

    // The quiet move made at this ply (threat bucket 0) and the static eval before it.
    void set_quiet_move(int ply, Move m, int eval) {
        s_.move_stack_[ply] = {true, m, 0};
        s_.eval_stack_[ply] = eval;
    }
    // ProbCut at ply 1 of a cut node, the static eval `eval` serving as the raw one too.
    std::optional<int> try_probcut(Position& pos, int depth, int beta, int eval) {
        return s_.try_probcut(pos, depth, beta, eval, eval, 1, true, false);
    }
    // The move a singular-verification search leaves out at this ply.
    void set_excluded(int ply, Move m) { s_.excluded_[ply] = m; }

    void compute_time_limits(const SearchLimits& limits) { s_.compute_time_limits(limits); }
    std::optional<std::uint64_t> soft_limit() const { return s_.soft_limit_ms_; }
    std::optional<std::uint64_t> hard_limit() const { return s_.hard_limit_ms_; }

private:
    Searcher<E>& s_;
};

}  // namespace orvane
