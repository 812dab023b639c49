/*
 * Runs the shared side of a YBWC split point. A creator publishes a node's remaining moves into
 * the pool and works on them itself, while helpers obtained through wait_for_work claim one move
 * index at a time from the split's atomic counter. YbwcPool guards its list of open split points
 * with one mutex and wakes every waiter through one condition variable whenever a split is pushed
 * or removed, the last helper leaves, or the pool is switched on or off. The creator removes its
 * split only after the helper count reaches zero, and every result is merged under the split's
 * result_lock.
 */
#include "core/parallel/split_points.h"

#include <algorithm>
#include <chrono>

#include "core/eval/nnue/nnue_eval.h"
#include "core/search/move_loop.h"

namespace orvane::smp {

void YbwcPool::push_split(const std::shared_ptr<YbwcSplit>& split) {
    std::lock_guard lock(lock_);
    splits_.push_back(split);
    cv_.notify_all();
}

void YbwcPool::remove_split(const std::shared_ptr<YbwcSplit>& split) {
    std::lock_guard lock(lock_);
    // Searches from the back, where the newest split points sit. Only the first entry with the
    // same address is erased, and a split that is not in the list leaves the list unchanged.
    for (auto it = splits_.rbegin(); it != splits_.rend(); ++it) {
        if (it->get() == split.get()) {
            // std::next(it).base() turns the reverse iterator into the forward iterator of the
            // same element.
            splits_.erase(std::next(it).base());
            break;
        }
    }
    cv_.notify_all();
}

void YbwcPool::wait_briefly(const YbwcSplit& split) {
    std::unique_lock lock(lock_);
    // The helper count is checked under the pool lock, which release also takes before notifying,
    // so the wake-up cannot fall between the check and the wait. The one-millisecond cap hands
    // control back to run_split's loop often, so it keeps checking the creator's limits.
    if (split.helpers.load() != 0) cv_.wait_for(lock, std::chrono::milliseconds(1));
}

std::shared_ptr<YbwcSplit> YbwcPool::wait_for_work() {
    // Counted before the lock is taken, so has_idle reports this thread while it waits. Both
    // return paths undo the count.
    idle_.fetch_add(1);
    std::unique_lock lock(lock_);
    for (;;) {
        // The newest split point with work left is taken first.
        for (auto it = splits_.rbegin(); it != splits_.rend(); ++it) {
            YbwcSplit& s = **it;
            // next can run past moves.size(), because each helper bumps it once more before seeing
            // the end, so the test is < rather than ==.
            if (!s.stop.load() && s.next.load() < s.moves.size()) {
                // The helper is counted under the pool lock while the split is still listed. The
                // returned shared_ptr keeps the split alive for this helper.
                s.helpers.fetch_add(1);
                idle_.fetch_sub(1);
                return *it;
            }
        }
        // Nothing to take and the pool is inactive: the null result ends the helper's YbwcHelp
        // loop.
        if (!active_) {
            idle_.fetch_sub(1);
            return nullptr;
        }
        cv_.wait(lock);
    }
}

void YbwcPool::release(YbwcSplit& split) {
    // fetch_sub returns the previous count, so 1 means this helper was the last to leave.
    if (split.helpers.fetch_sub(1) == 1) {
        std::lock_guard lock(lock_);
        cv_.notify_all();
    }
}

void YbwcPool::set_active(bool active) {
    std::lock_guard lock(lock_);
    active_ = active;
    cv_.notify_all();
}

template <Evaluator E>
SplitOutcome run_split(Searcher<E>& searcher, YbwcPool& pool, const Position& pos,
                       const SplitNode& node, std::vector<ordering::ScoredMove> moves) {
    // Copies the node's state into a fresh split point. Fields that helpers change concurrently
    // (alpha and the move counts) are atomics.
    auto split = std::make_shared<YbwcSplit>();
    split->position = pos;
    split->moves = std::move(moves);
    split->ply = node.ply;
    split->best_score = node.best_score;
    split->best_move = node.best_move;
    split->beta = node.beta;
    split->alpha.store(node.alpha);
    split->rules = node.rules;
    split->moves_searched.store(node.moves_searched);
    split->quiets_searched.store(node.quiets_searched);
    split->double_extensions = node.double_extensions;

    pool.push_split(split);
    // The creator takes moves through the same loop as the helpers, so it competes with them for
    // indices.
    searcher.help_ybwc_split(*split);
    // Stopped by its own limits (or by an enclosing split point), the creator will discard
    // this node: the helpers must not finish their moves first. The helpers have no limits of
    // their own, so while they work the creator keeps looking at its limits (its clock
    // above all) and ends the split point when they are reached.
    if (searcher.stopped()) split->stop.store(true);
    while (split->helpers.load() != 0) {
        // The creator's limits are polled only until the split is stopped.
        if (!split->stop.load() && searcher.check_stop()) split->stop.store(true);
        pool.wait_briefly(*split);
    }
    // Removed only after every helper has released, so no helper is still writing the result read
    // below.
    pool.remove_split(split);

    std::lock_guard lock(split->result_lock);
    return {split->best_score, split->best_move, split->pv};
}

template SplitOutcome run_split<PstEval>(Searcher<PstEval>&, YbwcPool&, const Position&,
                                         const SplitNode&, std::vector<ordering::ScoredMove>);
template SplitOutcome run_split<nnue::NnueEval>(Searcher<nnue::NnueEval>&, YbwcPool&,
                                                const Position&, const SplitNode&,
                                                std::vector<ordering::ScoredMove>);

}  // namespace orvane::smp

namespace orvane {

template <Evaluator E>
void Searcher<E>::help_ybwc_split(smp::YbwcSplit& split) {
    // Each thread makes and unmakes moves on its own copy of the position.
    Position local = split.position;
    local.reserve_history(STACK_SIZE + 8);
    const int ply = split.ply;
    // The split's stop flag becomes this searcher's abort flag. The previous pointer is kept, so a
    // stop from an enclosing split is still recognised after the search.
    const std::atomic<bool>* previous_abort = abort_;
    abort_ = &split.stop;
    // The split point's flag goes with the split point, however this call ends.
    struct RestoreAbort {
        const std::atomic<bool>*& slot;
        const std::atomic<bool>* previous;
        ~RestoreAbort() { slot = previous; }
    } restore{abort_, previous_abort};
    if (thread_index_ != 0) {
        // A helper joins in the middle of someone else's line: nothing below this ply is its own.
        eval_.reset(local);
        // Clears stack entries from 0 to ply inclusive, never past STACK_SIZE.
        for (int p = 0; p <= ply && p < STACK_SIZE; ++p) {
            cont_[p] = {};
            move_stack_[p] = {};
            eval_stack_[p] = NO_EVAL;
            excluded_[p] = NULL_MOVE;
        }
        double_extensions_[ply] = static_cast<std::uint8_t>(split.double_extensions);
    }
    const Bitboard threats = ordering::pawn_threats(local);
    const ContRows rows = cont_rows(ply);
    const NodeRules& rules = split.rules;
    const int new_depth = rules.depth - 1;
    CheckTest gives_check(local);

    while (!split.stop.load() && !stopped_) {
        // fetch_add hands each index to exactly one thread.
        const std::size_t i = split.next.fetch_add(1);
        if (i >= split.moves.size()) break;
        const LoopMove move = loop_move(local, rules, split.moves[i], threats, rows);
        const Move m = move.move;
        int best;
        {
            // best_score is not atomic, so it is read under the same lock the writers use.
            std::lock_guard lock(split.result_lock);
            best = split.best_score;
        }
        const int a = split.alpha.load();
        // Moves are pruned only once the node's best score reaches LOSING_BOUND. Pruning uses the
        // shared alpha and quiet count at the moment the move is claimed.
        if (best >= LOSING_BOUND
            && prune_move(local, rules, move, ply, a, split.quiets_searched.load(), gives_check))
            continue;
        // The previous count is this move's index for the reduction. For example, a node handed
        // over with moves_searched = 1 gives the first claimed move the value 1.
        const int moves_searched = split.moves_searched.fetch_add(1);
        if (move.quiet) split.quiets_searched.fetch_add(1);

        make(local, m, ply, threats);
        const int r = reduction(rules, move, moves_searched, new_depth, local.in_check(),
                                std::nullopt, std::nullopt);
        const int v = search_later_move(local, rules, ply, new_depth, r, a, split.beta, best);
        unmake(local, m);

        if (stopped_) {
            // The split point's own stop is not the end of this thread's search; the shared
            // stop flag, the thread's limits or an enclosing abort flag are.
            const bool outer = previous_abort && previous_abort->load();
            // A stop caused only by this split's flag is cleared, so a helper can go on to other
            // split points and the creator can go on with its own node.
            if (!stop_->load() && !outer && !limits_reached()) stopped_ = false;
            break;
        }
        bool cut = false;
        {
            std::lock_guard lock(split.result_lock);
            if (v > split.best_score) {
                split.best_score = v;
                split.best_move = m;
                split.pv.assign(1, m);
                for (Move x : pv_at(ply + 1)) split.pv.push_back(x);
                int current = split.alpha.load();
                // Raises alpha only if v is higher. On failure, compare_exchange_weak reloads
                // current and the loop retries.
                while (v > current && !split.alpha.compare_exchange_weak(current, v)) {
                }
                // A beta cutoff stops every thread on this split.
                if (v >= split.beta) {
                    split.stop.store(true);
                    cut = true;
                }
            }
        }
        if (cut) break;
    }
}

template void Searcher<PstEval>::help_ybwc_split(smp::YbwcSplit&);
template void Searcher<nnue::NnueEval>::help_ybwc_split(smp::YbwcSplit&);

}  // namespace orvane
