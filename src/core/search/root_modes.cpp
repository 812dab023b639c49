#include "core/eval/nnue/nnue_eval.h"
#include "core/search/root_modes.h"

#include <algorithm>
#include <cmath>

#include "core/search/searcher.h"
#include "core/board/zobrist.h"

namespace orvane::voi {

namespace {
constexpr double SCORE_SCALE = 400.0;
constexpr double DENSITY = 0.3989422804014327;
constexpr std::uint64_t GUMBEL_SALT = 0x517cc1b727220a95ULL;
}  // namespace

double win_probability(int score) {
    if (score >= MATE_IN_MAX_PLY) return 1.0;
    if (score <= -MATE_IN_MAX_PLY) return 0.0;
    return 1.0 / (1.0 + std::exp(-score / SCORE_SCALE));
}

void RootArm::update(int new_depth, int new_score, std::vector<Move> new_line, std::uint64_t nodes) {
    const double q_new = win_probability(new_score);
    if (depth > 0) volatility = 0.6 * volatility + 0.4 * std::abs(q_new - q);
    depth = new_depth;
    score = new_score;
    q = q_new;
    last_nodes = std::max<std::uint64_t>(nodes, 64);
    total_nodes += nodes;
    line = std::move(new_line);
}

double upper_tail(double z) {
    const double x = z / std::sqrt(2.0);
    const double ax = std::abs(x);
    const double t = 1.0 / (1.0 + 0.3275911 * ax);
    const double poly =
        t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
    const double erfc_abs = poly * std::exp(-ax * ax);
    const double erfc = x >= 0 ? erfc_abs : 2.0 - erfc_abs;
    return erfc / 2.0;
}

std::optional<VoiChoice> select_voi_arm(const std::vector<RootArm>& arms, int max_depth) {
    if (arms.empty()) return std::nullopt;
    std::size_t b = 0;
    for (std::size_t i = 1; i < arms.size(); ++i)
        if (arms[i].score > arms[b].score
            || (arms[i].score == arms[b].score && arms[i].depth >= arms[b].depth))
            b = i;
    double second = 0.0;
    for (std::size_t i = 0; i < arms.size(); ++i)
        if (i != b) second = std::max(second, arms[i].q);
    const double gap = std::max(arms[b].q - second, 0.0);

    std::optional<VoiChoice> best;
    double best_ratio = 0.0;
    for (std::size_t i = 0; i < arms.size(); ++i) {
        const RootArm& a = arms[i];
        if (a.depth >= max_depth || is_mate(a.score)) continue;
        const double v = i == b ? gap : std::max(arms[b].q - a.q, 0.0);
        const double sigma =
            std::clamp(0.16 / std::sqrt(std::max(a.depth, 1)) + 0.5 * a.volatility, 0.004, 0.25);
        const double z = v / sigma;
        const double ei =
            z > 8 ? 0.0 : std::max(DENSITY * std::exp(-z * z / 2) - z * upper_tail(z), 0.0);
        const double value = sigma * ei;
        const double cost = std::pow(std::max(1.8 * static_cast<double>(a.last_nodes), 128.0), 0.6);
        const double ratio = value / cost;
        if (!best || ratio > best_ratio) {
            best = VoiChoice{i, value};
            best_ratio = ratio;
        }
    }
    return best;
}

std::vector<double> gumbel_noise(std::uint64_t key, std::size_t count) {
    std::uint64_t state = key ^ GUMBEL_SALT;
    std::vector<double> g;
    g.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double u = (static_cast<double>(zobrist::splitmix64(state) >> 11) + 0.5) * 0x1p-53;
        g.push_back(-std::log(-std::log(u)));
    }
    return g;
}

}  // namespace orvane::voi

namespace orvane {

namespace {
// The arms tested against the best one at their full depth at once; the others first with a
// late-move reduction.
constexpr int ROOT_UNREDUCED_ARMS = 3;
// How many plies an arm may trail the leading one in the VOI mode.
constexpr int ROOT_MAX_LAG = 1;
// How many arms GumbelSH's first pass searches exactly; the others are tested against the best
// by null windows after each pass.
constexpr std::size_t GUMBEL_FIRST_ARMS = 4;
}  // namespace

template <Evaluator E>
SearchResult Searcher<E>::run_root_mode(Position& root, const std::vector<Move>& moves, int max_depth,
                                        const InfoCallback& on_info) {
    using voi::RootArm;
    const int d0 = std::min(max_depth, 4);
    std::vector<RootArm> arms(moves.size());
    for (std::size_t i = 0; i < moves.size(); ++i) {
        arms[i].move = moves[i];
        arms[i].line = {moves[i]};
    }
    auto elapsed = [&] { return static_cast<double>(elapsed_ms()); };
    auto hard_stop = [&] {
        if (stop_->load(std::memory_order_relaxed)) return true;
        return limits_reached();
    };
    // Whether the given share of the soft time limit is used up (never while pondering).
    auto past_share = [&](double share) {
        return soft_limit_ms_ && !pondering()
               && elapsed() >= share * static_cast<double>(*soft_limit_ms_);
    };
    auto soft_exhausted = [&] { return past_share(1.0); };
    // Higher score first, then the deeper search.
    auto outranks = [](const RootArm& a, const RootArm& b) {
        return a.score > b.score || (a.score == b.score && a.depth > b.depth);
    };
    // Whether each arm's score is exact or only the bound of a null-window search that did not
    // beat the best arm.
    std::vector<char> exact(arms.size(), 1);
    std::vector<int> seldepths(arms.size(), 0);  // of each arm's last exact search
    // An arm tested against a bound is first tested with the late-move reduction of its rank
    // by score, as alpha-beta reduces its later root moves.
    auto search_arm = [&](RootArm& arm, int depth, bool aspiration,
                          std::optional<int> must_beat = std::nullopt) {
        int reduction = 0;
        if (must_beat) {
            const int rank = static_cast<int>(std::count_if(
                arms.begin(), arms.end(), [&](const RootArm& other) { return other.score > arm.score; }));
            if (rank >= ROOT_UNREDUCED_ARMS) reduction = std::max(lmr_reduction(depth, rank) - 1, 0);
        }
        std::optional<RootMoveResult> r =
            search_root_move(root, arm.move, depth, aspiration, arm.score, must_beat, reduction);
        if (!r) return false;
        const std::size_t i = static_cast<std::size_t>(&arm - arms.data());
        exact[i] = r->exact;
        if (r->exact) seldepths[i] = seldepth_;
        arm.update(depth, r->score, std::move(r->line), r->nodes);
        return true;
    };
    // A bound is no score to play on: when the best by score holds only a bound, the best arm
    // searched exactly stands in for it.
    auto settled_index = [&](std::size_t best_by_score) {
        if (exact[best_by_score]) return best_by_score;
        std::optional<std::size_t> e;
        for (std::size_t i = 0; i < arms.size(); ++i)
            if (exact[i] && arms[i].depth > 0 && (!e || outranks(arms[i], arms[*e]))) e = i;
        return e.value_or(best_by_score);
    };
    auto settled = [&](const RootArm& best_by_score) -> const RootArm& {
        return arms[settled_index(static_cast<std::size_t>(&best_by_score - arms.data()))];
    };
    // An arm other than the best only has to show whether it beats the best exact score.
    auto bound_against = [&](std::size_t arm, std::size_t best) -> std::optional<int> {
        const std::size_t e = settled_index(best);
        if (arm == e || !exact[e] || arms[e].depth < 1) return std::nullopt;
        return arms[e].score;
    };
    int last_reported_depth = 0;
    Move last_reported_move = NULL_MOVE;
    auto report = [&](const RootArm& arm) {
        if (arm.depth < 1) return;
        report_line(root, arm.line, arm.depth, arm.score,
                    seldepths[static_cast<std::size_t>(&arm - arms.data())], 1, on_info);
        last_reported_depth = arm.depth;
        last_reported_move = arm.move;
    };
    auto result_of = [](const RootArm& arm) {
        SearchResult r;
        r.score = arm.score;
        r.depth = std::max(arm.depth, 1);
        r.best = arm.move;
        r.ponder = arm.line.size() > 1 ? arm.line[1] : NULL_MOVE;
        return r;
    };
    auto finish = [&](const RootArm& best_by_score) {
        const RootArm& arm = settled(best_by_score);
        report(arm);
        return result_of(arm);
    };
    // Best by score, then depth; `later_wins` decides full ties.
    auto best_arm = [&](bool later_wins) {
        std::size_t b = 0;
        for (std::size_t i = 1; i < arms.size(); ++i) {
            const bool better = outranks(arms[i], arms[b])
                                || (later_wins && arms[i].score == arms[b].score
                                    && arms[i].depth == arms[b].depth);
            if (better) b = i;
        }
        return b;
    };

    // The share of the soft limit to stop at follows the settled best arm as alpha-beta's
    // follows its iterations: smaller while it keeps the most nodes and stays the same,
    // larger when it changes or its score drops.
    Move leader_move = NULL_MOVE;
    int leader_depth = 0;
    int leader_score = -INFINITE_SCORE;
    int stability = 0;
    double stop_share = 1.0;
    auto follow_leader = [&](std::size_t best_by_score) {
        const RootArm& lead = settled(arms[best_by_score]);
        if (lead.depth <= leader_depth && lead.move == leader_move) return;
        std::uint64_t all_nodes = 0;
        for (const RootArm& a : arms) all_nodes += a.total_nodes;
        stability = lead.move == leader_move ? stability + 1 : 0;
        const double node_share = static_cast<double>(lead.total_nodes)
                                  / static_cast<double>(std::max<std::uint64_t>(all_nodes, 1));
        stop_share = soft_stop_share(lead.depth, node_share, stability, leader_score - lead.score, true);
        leader_move = lead.move;
        leader_depth = lead.depth;
        leader_score = lead.score;
    };
    if (search_mode_ == SearchMode::VOI) {
        for (RootArm& arm : arms)
            if (arm.depth == 0) search_arm(arm, 1, false);
        std::size_t best = best_arm(false);
        report(arms[best]);
        if (arms[best].score >= MATE_IN_MAX_PLY || soft_exhausted()) return finish(arms[best]);

        bool stop = false;
        for (RootArm& arm : arms) {
            if (arm.depth >= d0) continue;
            if (!search_arm(arm, d0, true)) {
                stop = true;
                break;
            }
            if (outranks(arm, arms[best])) best = static_cast<std::size_t>(&arm - arms.data());
            if (max_depth > 1 && hard_stop()) {
                stop = true;
                break;
            }
        }
        if (stop) return finish(arms[best]);
        report(arms[best]);
        if (arms[best].score >= MATE_IN_MAX_PLY || soft_exhausted()) return finish(arms[best]);

        follow_leader(best);
        for (;;) {
            std::optional<voi::VoiChoice> choice = voi::select_voi_arm(arms, max_depth);
            if (!choice) break;
            if (hard_stop() || (soft_node_limit_ && nodes_ >= *soft_node_limit_)) break;
            // Little left to learn: stop sooner.
            const bool settled_enough = choice->value < 0.0015 && arms[best].depth >= 8;
            if (past_share(settled_enough ? std::min(stop_share, 0.45) : stop_share)) break;
            // No other arm is tested deeper than the best one has been searched: the best
            // arm leads, as in iterative deepening, and the others follow where it pays.
            std::size_t chosen = choice->arm;
            const std::size_t leader = settled_index(best);
            if (chosen != leader && arms[chosen].depth >= arms[leader].depth
                && arms[leader].depth < max_depth) {
                chosen = leader;
            } else {
                // Nor does any arm fall more than ROOT_MAX_LAG plies behind it: a move that
                // looked poor at a shallow depth is tested again, as alpha-beta tests every
                // root move at every depth. The furthest behind goes first.
                std::optional<std::size_t> behind;
                for (std::size_t i = 0; i < arms.size(); ++i)
                    if (i != leader && arms[i].depth + ROOT_MAX_LAG < arms[leader].depth
                        && !is_mate(arms[i].score)
                        && (!behind || arms[i].depth < arms[*behind].depth))
                        behind = i;
                if (behind) chosen = *behind;
            }
            RootArm& arm = arms[chosen];
            if (!search_arm(arm, arm.depth + 1, true, bound_against(chosen, best))) break;
            best = best_arm(true);
            follow_leader(best);
            const RootArm& shown = settled(arms[best]);
            if (shown.depth > last_reported_depth || shown.move != last_reported_move) report(shown);
            if (arms[best].score >= MATE_IN_MAX_PLY) break;
        }
        return finish(arms[best]);
    }

    // Gumbel sequential halving.
    std::size_t best = 0;
    bool have_best = false;
    for (RootArm& arm : arms) {
        if (!search_arm(arm, d0, false)) break;
        const std::size_t i = static_cast<std::size_t>(&arm - arms.data());
        if (!have_best || arm.score > arms[best].score) best = i;
        have_best = true;
        if (hard_stop()) break;
    }
    if (!have_best || hard_stop()) return finish(arms[best]);
    report(arms[best]);
    if (max_depth < 5 || arms[best].score >= MATE_IN_MAX_PLY) return finish(arms[best]);

    const std::vector<double> noise = voi::gumbel_noise(root.key(), arms.size());
    std::vector<std::size_t> order(arms.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return arms[a].score / 200.0 + gumbel_temp_ * noise[a]
               > arms[b].score / 200.0 + gumbel_temp_ * noise[b];
    });
    int d = std::min(d0 + 2, max_depth);
    std::size_t m = std::min(arms.size(), GUMBEL_FIRST_ARMS);
    follow_leader(best);
    // A pass starts while the stop share of the soft limit is not used up, and one under way
    // may run a little past it.
    auto pass_over = [&] { return hard_stop() || past_share(std::max(1.1 * stop_share, 0.95)); };
    for (;;) {
        if (abort_ && abort_->load()) break;
        if (past_share(stop_share)) break;
        bool stop = false;
        for (std::size_t k = 0; k < m; ++k) {
            RootArm& arm = arms[order[k]];
            if (arm.depth >= d) continue;
            if (!search_arm(arm, d, true)) {
                stop = true;
                break;
            }
            if (outranks(arm, arms[best])) best = order[k];
            if (pass_over()) {
                stop = true;
                break;
            }
        }
        if (stop) break;
        // The arms halved away are not forgotten: each is tested at the pass's depth by a null
        // window at the best kept score, and one that beats it is searched exactly and kept.
        std::size_t kept_best = order[0];
        for (std::size_t k = 1; k < m; ++k)
            if (outranks(arms[order[k]], arms[kept_best])) kept_best = order[k];
        for (std::size_t k = m; k < order.size() && arms[kept_best].depth >= d; ++k) {
            RootArm& arm = arms[order[k]];
            if (arm.depth >= d || is_mate(arm.score)) continue;
            if (!search_arm(arm, d, true, bound_against(order[k], kept_best))) {
                stop = true;
                break;
            }
            if (exact[order[k]] && outranks(arm, arms[kept_best])) {
                kept_best = order[k];
                std::swap(order[k], order[m]);
                ++m;
            }
            if (pass_over()) {
                stop = true;
                break;
            }
        }
        if (outranks(arms[kept_best], arms[best])) best = kept_best;
        if (stop) break;
        if (m >= 2)
            std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m),
                             [&](std::size_t a, std::size_t b) { return outranks(arms[a], arms[b]); });
        best = order[0];
        report(arms[best]);
        follow_leader(best);
        if (d >= max_depth || arms[best].score >= MATE_IN_MAX_PLY) break;
        if (m < 3) {
            // The halving ends with one arm: the search goes on as alpha-beta's iterations,
            // with the survivor first and its score centring the first window.
            const SearchResult survivor = result_of(settled(arms[best]));
            tt_->store(root.key(), survivor.best, tt::score_to_tt(survivor.score, 0), TT_NO_EVAL,
                       survivor.depth, tt::BOUND_LOWER, true);
            root_best_ = survivor.best;
            return iterate(root, survivor, survivor.depth + 1, max_depth, 1, on_info);
        }
        m = (m + 1) / 2;
        d = std::min(d + 2, max_depth);
    }
    return finish(arms[best]);
}

template SearchResult Searcher<PstEval>::run_root_mode(Position&, const std::vector<Move>&, int,
                                                      const InfoCallback&);
template SearchResult Searcher<nnue::NnueEval>::run_root_mode(Position&, const std::vector<Move>&, int,
                                                      const InfoCallback&);

}  // namespace orvane
