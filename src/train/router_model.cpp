/*
 * Trains the engine's squared-clipped-ReLU router networks in float. RouterModel copies a
 * RouterNet into one flat parameter block, keeps the field offsets in at_, and to_net slices the
 * block back into a net. A position runs through a first layer over its features and an optional
 * second layer that becomes the trunk. The trunk feeds one logit per from-square group and one
 * logit per move inside its group, and a two-level soft-max combines them. train_sample repeats
 * that forward pass and adds the target's cross-entropy gradient into a caller's block.
 * PolicyTrainer spreads a batch over threads, each with its own gradient block, then lets AdamW
 * update disjoint parameter ranges; measure and compare_with_engine check the result against the
 * searched moves and the engine's own inference.
 */
#include "train/router_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

namespace orvane::train {
namespace {

using router::MOVE_FLAGS;
using router::SOURCE_FLAGS;
using router::SOURCES;

// Keeps the low MOVE_FLAGS bits of RouterMove::flags, the move's own flags.
constexpr std::uint32_t MOVE_FLAG_MASK = (1u << MOVE_FLAGS) - 1;

// Goes through the engine's own dot product, so training and the engine compute these sums with
// one function.
float dot(const float* a, const float* b, std::size_t n) {
    return router::RouterNet::dot({a, n}, {b, n});
}

void axpy(float* y, const float* x, float a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void copy_into(float* block, std::size_t at, const std::vector<float>& v) {
    std::copy(v.begin(), v.end(), block + at);
}

std::vector<float> slice(const float* block, std::size_t from, std::size_t to) {
    return {block + from, block + to};
}

// Per-thread working vectors of one position, grown to the largest model seen.
struct Pass {
    // a1 and act1 are the first layer's sums and squared activations, pre2 holds the second
    // layer's sums, t is the trunk and v the destination head's input; dt, dv and dact1 hold the
    // gradients flowing back into t, v and act1.
    std::vector<float> a1, act1, pre2, t, v, dt, dv, dact1;
    // Buffers only grow, so one thread can serve models of different sizes; each position
    // overwrites the prefix it uses.
    void ensure(std::size_t h1, std::size_t h2, std::size_t g) {
        for (auto* x : {&a1, &act1, &dact1})
            if (x->size() < h1) x->resize(h1);
        if (pre2.size() < h2) pre2.resize(h2);
        for (auto* x : {&t, &v, &dt, &dv})
            if (x->size() < g) x->resize(g);
    }
};

// thread_local gives each trainer thread its own buffers, so concurrent train_sample and log_probs
// calls each write only to their own Pass.
Pass& pass() {
    thread_local Pass p;
    return p;
}

// Sums the weights of the set bits: bits 0b1010 give weights[1] + weights[3].
float flag_sum(const float* weights, std::uint32_t bits) {
    float sum = 0.0f;
    for (; bits; bits &= bits - 1) sum += weights[std::countr_zero(bits)];
    return sum;
}

// The gradient of flag_sum: the weight of each set bit receives g.
void add_flags(float* grad, std::uint32_t bits, float g) {
    for (; bits; bits &= bits - 1) grad[std::countr_zero(bits)] += g;
}

}  // namespace

// Groups moves by from square, in order of first appearance: moves from squares 12, 12 and 6 give
// from = {12, 6} and of_move = {0, 0, 1}.
void group_moves(std::span<const RouterMove> moves, router::SourceGroups& groups) {
    std::int8_t index_of[64];
    std::fill(std::begin(index_of), std::end(index_of), -1);
    groups.count = 0;
    for (std::size_t i = 0; i < moves.size(); ++i) {
        // source is kind x 64 + square, so its low 6 bits are the mirrored from square.
        const int from = moves[i].source & 63;
        if (index_of[from] < 0) {
            index_of[from] = static_cast<std::int8_t>(groups.count);
            groups.from[groups.count++] = static_cast<std::uint8_t>(from);
        }
        groups.of_move[i] = static_cast<std::uint8_t>(index_of[from]);
    }
}

RouterModel::RouterModel(const router::RouterNet& net)
    : h1_(net.h1), h2_(net.h2), scale_(net.scale) {
    // Only squared clipped ReLU nets are accepted, since that is the activation the forward and
    // backward passes below implement.
    if (!net.screlu) fatal("router model: only the squared clipped ReLU layouts train");
    const std::size_t h1 = h1_, h2 = h2_, g = net.trunk_size();
    std::size_t n = 0;
    // Hands out consecutive offsets: each call returns the current end of the block and grows the
    // block by count.
    auto take = [&](std::size_t count) {
        const std::size_t at = n;
        n += count;
        return at;
    };
    // The field order matters: to_net ends each slice at the next field's offset, so both
    // functions must list the fields in the same order.
    at_.w1 = take(router::INPUTS * h1);
    at_.b1 = take(h1);
    at_.source_weights = take(SOURCES * g);
    at_.source_bias = take(SOURCES);
    at_.dest_weights = take(SOURCES * g);
    at_.move_bias = take(router::MOVE_BIAS_SIZE);
    at_.promo_bias = take(router::PROMO_KINDS);
    // Six rows of flag weights, one per piece kind.
    at_.move_flag_weights = take(6 * MOVE_FLAGS);
    at_.source_flag_weights = take(6 * SOURCE_FLAGS);
    at_.w2 = take(h1 * h2);
    at_.b2 = take(h2);
    at_.modulation = take(SOURCES * h2);
    at_.end = n;
    params_ = nnue::AlignedArray<float>(n);
    float* p = params_.data();
    copy_into(p, at_.w1, net.w1);
    copy_into(p, at_.b1, net.b1);
    copy_into(p, at_.source_weights, net.source_weights);
    copy_into(p, at_.source_bias, net.source_bias);
    copy_into(p, at_.dest_weights, net.dest_weights);
    copy_into(p, at_.move_bias, net.move_bias);
    copy_into(p, at_.promo_bias, net.promo_bias);
    copy_into(p, at_.move_flag_weights, net.move_flag_weights);
    copy_into(p, at_.source_flag_weights, net.source_flag_weights);
    copy_into(p, at_.w2, net.w2);
    copy_into(p, at_.b2, net.b2);
    copy_into(p, at_.modulation, net.modulation);
}

router::RouterNet RouterModel::to_net() const {
    router::RouterNet net;
    const float* p = params_.data();
    net.w1 = slice(p, at_.w1, at_.b1);
    net.b1 = slice(p, at_.b1, at_.source_weights);
    net.source_weights = slice(p, at_.source_weights, at_.source_bias);
    net.source_bias = slice(p, at_.source_bias, at_.dest_weights);
    net.dest_weights = slice(p, at_.dest_weights, at_.move_bias);
    net.move_bias = slice(p, at_.move_bias, at_.promo_bias);
    net.promo_bias = slice(p, at_.promo_bias, at_.move_flag_weights);
    net.move_flag_weights = slice(p, at_.move_flag_weights, at_.source_flag_weights);
    net.source_flag_weights = slice(p, at_.source_flag_weights, at_.w2);
    net.w2 = slice(p, at_.w2, at_.b2);
    net.b2 = slice(p, at_.b2, at_.modulation);
    net.modulation = slice(p, at_.modulation, at_.end);
    net.h1 = h1_;
    net.h2 = h2_;
    net.scale = scale_;
    net.screlu = true;
    // The version follows the layer count, matching file_bytes and describe below.
    net.version = h2_ > 0 ? 4 : 3;
    return net;
}

std::vector<std::uint8_t> RouterModel::file_bytes() const {
    return router::serialise(to_net(), h2_ > 0 ? 4 : 3);
}

std::string RouterModel::describe() const {
    return h2_ > 0 ? "RRT4 " + std::to_string(h1_) + "x" + std::to_string(h2_)
                   : "RRT3 " + std::to_string(h1_);
}

namespace {

// The trunk vector t of a position (length g), leaving the first layer's sums and
// activations and the second layer's sums in the pass.
const float* rrt4_trunk(const RouterModel& m, const RouterSample& s, Pass& ps) {
    const std::size_t h1 = m.h1(), h2 = m.h2();
    const float* p = m.data();
    const auto& at = m.at();
    float* a1 = ps.a1.data();
    std::copy_n(p + at.b1, h1, a1);
    // The first layer's sum is its bias plus the rows of the position's features; each row holds
    // h1 weights.
    for (int k = 0; k < s.feature_count; ++k) axpy(a1, p + at.w1 + s.features[k] * h1, 1.0f, h1);
    float* act1 = ps.act1.data();
    for (std::size_t i = 0; i < h1; ++i) {
        const float c = std::clamp(a1[i], 0.0f, 1.0f);
        // The activation is the square of x clamped to [0, 1], so 0.5 gives 0.25 and anything at
        // or above 1 gives 1.
        act1[i] = c * c;
    }
    // Without a second layer, the trunk is act1 itself and g equals h1.
    if (h2 == 0) return act1;
    float* t = ps.t.data();
    for (std::size_t j = 0; j < h2; ++j) {
        const float x = p[at.b2 + j] + dot(p + at.w2 + j * h1, act1, h1);
        // The pre-activation sums stay in the pass because the backward step reads them for the
        // activation's slope.
        ps.pre2[j] = x;
        const float c = std::clamp(x, 0.0f, 1.0f);
        t[j] = c * c;
    }
    return t;
}

// The input of the destination head for a source: t, modulated by the source's row when
// there is a second layer.
const float* rrt4_dest_input(const RouterModel& m, const float* t, int source, Pass& ps) {
    const std::size_t h2 = m.h2();
    if (h2 == 0) return t;
    const float* mod = m.data() + m.at().modulation + source * h2;
    // Each trunk unit is scaled by 1 plus its modulation weight for this source, so a zero
    // modulation passes t through unchanged.
    for (std::size_t i = 0; i < h2; ++i) ps.v[i] = (1.0f + mod[i]) * t[i];
    return ps.v.data();
}

float rrt4_source_logit(const RouterModel& m, const float* t, const RouterMove& mv, float scale) {
    const std::size_t g = m.h2() > 0 ? m.h2() : m.h1();
    const float* p = m.data();
    const auto& at = m.at();
    const int kind = mv.source >> 6;
    // The source's flag bits are the 8 bits above SOURCE_FLAGS_SHIFT; the bias, the trunk dot
    // product and the flag weights are summed before the scale.
    return scale
           * (p[at.source_bias + mv.source] + dot(p + at.source_weights + mv.source * g, t, g)
              + flag_sum(p + at.source_flag_weights + kind * SOURCE_FLAGS,
                         (mv.flags >> SOURCE_FLAGS_SHIFT) & 0xFF));
}

float rrt4_move_logit(const RouterModel& m, const float* v, const RouterMove& mv, float scale) {
    const std::size_t g = m.h2() > 0 ? m.h2() : m.h1();
    const float* p = m.data();
    const auto& at = m.at();
    const int kind = mv.source >> 6;
    return scale
           * (p[at.move_bias + mv.source * 64 + mv.to]
              + dot(p + at.dest_weights + (kind * 64 + mv.to) * g, v, g)
              + p[at.promo_bias + mv.promo]
              + flag_sum(p + at.move_flag_weights + kind * MOVE_FLAGS, mv.flags & MOVE_FLAG_MASK));
}

}  // namespace

void RouterModel::log_probs(const RouterData& data, const RouterSample& s, float* out) const {
    const std::span<const RouterMove> moves = data.moves_of(s);
    const std::size_t g = h2_ > 0 ? h2_ : h1_;
    Pass& ps = pass();
    ps.ensure(h1_, h2_, g);
    const float* t = rrt4_trunk(*this, s, ps);
    router::SourceGroups groups{};
    group_moves(moves, groups);
    float source_logits[64], move_logits[MAX_MOVES];
    for (int si = 0; si < groups.count; ++si) {
        // The moves of a group share their from square and so their source, so the group's first
        // move stands for its source logit and modulation.
        int first = 0;
        while (groups.of_move[first] != si) ++first;
        source_logits[si] = rrt4_source_logit(*this, t, moves[first], scale_);
        // v lives in the shared pass buffer and the next group overwrites it, so each group's move
        // logits are computed right here.
        const float* v = rrt4_dest_input(*this, t, moves[first].source, ps);
        for (std::size_t i = first; i < moves.size(); ++i)
            if (groups.of_move[i] == si)
                move_logits[i] = rrt4_move_logit(*this, v, moves[i], scale_);
    }
    // The two-level soft-max combines the source and move logits into one log-probability per
    // move, in the moves' order.
    router::two_level_log_softmax(groups, source_logits, move_logits, {out, moves.size()});
}

float RouterModel::train_sample(const RouterData& data, const RouterSample& s, float weight,
                                float* grad) const {
    const std::span<const RouterMove> moves = data.moves_of(s);
    const std::size_t h1 = h1_, h2 = h2_, g = h2 > 0 ? h2 : h1;
    const float* p = params_.data();
    Pass& ps = pass();
    ps.ensure(h1, h2, g);
    const float* t = rrt4_trunk(*this, s, ps);
    router::SourceGroups groups{};
    group_moves(moves, groups);
    // The group holding the target; only its move logits enter the loss.
    const int target_group = groups.of_move[s.target];

    // Source logits and the target's share.
    float source_logits[64];
    int first_of[64];
    // first_of maps each group to its first move, found once here instead of by a scan per group.
    for (int si = 0; si < groups.count; ++si) first_of[si] = -1;
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (first_of[groups.of_move[i]] < 0) first_of[groups.of_move[i]] = int(i);
    for (int si = 0; si < groups.count; ++si)
        source_logits[si] = rrt4_source_logit(*this, t, moves[first_of[si]], scale_);
    const float source_lse = router::log_sum_exp(source_logits, groups.count);

    // Move logits of the target's group only: the others do not reach the loss.
    const int source = moves[s.target].source;
    const float* v = rrt4_dest_input(*this, t, source, ps);
    float move_logits[MAX_MOVES];
    int members[MAX_MOVES];
    int count = 0;
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (groups.of_move[i] == target_group) {
            members[count] = int(i);
            move_logits[count++] = rrt4_move_logit(*this, v, moves[i], scale_);
        }
    const float move_lse = router::log_sum_exp(move_logits, count);
    // The loss is -log P(target's source) - log P(target move within that source), the
    // cross-entropy of both levels.
    float loss = -(source_logits[target_group] - source_lse);
    for (int k = 0; k < count; ++k)
        if (members[k] == s.target) loss -= move_logits[k] - move_lse;

    // Back through the heads into dt (the trunk) and dv (the destination head's input).
    float* dt = ps.dt.data();
    float* dv = ps.dv.data();
    std::fill_n(dt, g, 0.0f);
    std::fill_n(dv, g, 0.0f);
    for (int si = 0; si < groups.count; ++si) {
        const RouterMove& mv = moves[first_of[si]];
        // The soft-max cross-entropy slope is probability minus 1 for the target, times the scale
        // applied to every logit and the sample's weight. With probability 0.7 on the target group
        // and 0.3 on another, the target gets -0.3 x weight x scale and the other +0.3 x weight x
        // scale.
        const float d =
            weight * scale_
            * (std::exp(source_logits[si] - source_lse) - (si == target_group ? 1.0f : 0.0f));
        const int kind = mv.source >> 6;
        grad[at_.source_bias + mv.source] += d;
        axpy(grad + at_.source_weights + mv.source * g, t, d, g);
        // dt reads the current parameters, not grad, and collects each source's pull on the trunk.
        axpy(dt, p + at_.source_weights + mv.source * g, d, g);
        add_flags(grad + at_.source_flag_weights + kind * SOURCE_FLAGS,
                  (mv.flags >> SOURCE_FLAGS_SHIFT) & 0xFF, d);
    }
    for (int k = 0; k < count; ++k) {
        const RouterMove& mv = moves[members[k]];
        const float d =
            weight * scale_
            * (std::exp(move_logits[k] - move_lse) - (members[k] == s.target ? 1.0f : 0.0f));
        const int kind = mv.source >> 6;
        const std::size_t dest = std::size_t(kind * 64 + mv.to) * g;
        grad[at_.move_bias + mv.source * 64 + mv.to] += d;
        grad[at_.promo_bias + mv.promo] += d;
        add_flags(grad + at_.move_flag_weights + kind * MOVE_FLAGS, mv.flags & MOVE_FLAG_MASK, d);
        // Destination rows multiply v, so their gradient uses v and their pull goes into dv.
        axpy(grad + at_.dest_weights + dest, v, d, g);
        axpy(dv, p + at_.dest_weights + dest, d, g);
    }

    // Back through the modulation and the second layer into the first layer's activations.
    float* dact1 = ps.dact1.data();
    if (h2 == 0) {
        // Without a second layer v is t itself, so both heads' gradients add straight into the
        // first layer's activations.
        for (std::size_t i = 0; i < g; ++i) dact1[i] = dt[i] + dv[i];
    } else {
        const float* mod = p + at_.modulation + source * h2;
        float* dmod = grad + at_.modulation + source * h2;
        for (std::size_t i = 0; i < h2; ++i) {
            // Only the target's source modulated t in this pass, so only its modulation row gets
            // gradient: v = (1 + mod) t gives dmod = dv t and adds dv (1 + mod) to dt.
            dmod[i] += dv[i] * t[i];
            dt[i] += dv[i] * (1.0f + mod[i]);
        }
        std::fill_n(dact1, h1, 0.0f);
        for (std::size_t j = 0; j < h2; ++j) {
            const float x = ps.pre2[j];
            // The activation is flat outside (0, 1), so those units pass no gradient; inside, c^2
            // has slope 2x.
            if (x <= 0.0f || x >= 1.0f) continue;
            const float d = dt[j] * 2.0f * x;
            grad[at_.b2 + j] += d;
            axpy(grad + at_.w2 + j * h1, ps.act1.data(), d, h1);
            axpy(dact1, p + at_.w2 + j * h1, d, h1);
        }
    }
    // The first layer: its rows of the position's features.
    float* da1 = ps.dact1.data();
    for (std::size_t i = 0; i < h1; ++i) {
        const float x = ps.a1[i];
        da1[i] = x > 0.0f && x < 1.0f ? dact1[i] * 2.0f * x : 0.0f;
    }
    axpy(grad + at_.b1, da1, 1.0f, h1);
    // Only the rows of the position's features moved a1, so only those rows receive gradient.
    for (int k = 0; k < s.feature_count; ++k)
        axpy(grad + at_.w1 + s.features[k] * h1, da1, 1.0f, h1);
    // The loss is returned unweighted, while the gradients carry the weight.
    return loss;
}

PolicyTrainer::PolicyTrainer(PolicyModel& model, int threads, AdamWConfig config)
    : model_(model), threads_(std::max(threads, 1)), optimiser_(model.size(), config) {
    for (int i = 0; i < threads_; ++i) grads_.emplace_back(model.size());
}

namespace {

// Runs work(thread index) on `threads` threads, the caller's being the first.
template <typename Work>
void run_threads(int threads, Work&& work) {
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back([&work, t] { work(t); });
    work(0);
    for (std::thread& h : helpers) h.join();
}

}  // namespace

double PolicyTrainer::step(const RouterData& data, std::span<const std::uint32_t> batch, float lr) {
    if (batch.empty()) return 0.0;
    // With weight 1/N, the summed gradients are the batch mean, which the optimiser steps on.
    const float weight = 1.0f / float(batch.size());
    std::vector<double> losses(threads_, 0.0);
    run_threads(threads_, [&](int t) {
        // Thread t takes the slice [N t / T, N (t + 1) / T) of the batch: N = 10 and T = 3 give
        // [0, 3), [3, 6) and [6, 10).
        const std::size_t begin = batch.size() * t / threads_,
                          end = batch.size() * (t + 1) / threads_;
        double sum = 0;
        for (std::size_t i = begin; i < end; ++i)
            sum += model_.train_sample(data, data.samples[batch[i]], weight, grads_[t].data());
        losses[t] = sum;
    });
    std::vector<float*> blocks;
    for (auto& g : grads_) blocks.push_back(g.data());
    // The step count advances once per step, before any thread's update reads it for the bias
    // corrections.
    optimiser_.begin_step();
    // Disjoint ranges of one step, one per thread, on 64-float boundaries.
    run_threads(threads_, [&](int t) {
        const std::size_t n = model_.size();
        // Bounds are rounded down to multiples of 64 floats and the last thread runs to n: n =
        // 1000 and T = 3 give [0, 320), [320, 640) and [640, 1000).
        const std::size_t begin = std::min(n, n * t / threads_ / 64 * 64);
        const std::size_t end =
            t + 1 == threads_ ? n : std::min(n, n * (t + 1) / threads_ / 64 * 64);
        // update adds up every thread's block over this range and clears it there, so the next
        // step starts from zero gradients.
        optimiser_.update(model_.data(), blocks, begin, end, lr);
    });
    double total = 0;
    for (double l : losses) total += l;
    // The mean loss over the batch, measured before the update.
    return total / double(batch.size());
}

Agreement PolicyTrainer::measure(const RouterData& data, std::size_t limit) const {
    // A limit of 0 means every sample; otherwise only the first limit samples are measured.
    const std::size_t n = limit ? std::min(limit, data.samples.size()) : data.samples.size();
    std::vector<Agreement> parts(threads_);
    run_threads(threads_, [&](int t) {
        float out[MAX_MOVES];
        // Each thread measures its own slice into its own Agreement, and these are merged
        // afterwards, so no counter is shared.
        for (std::size_t i = n * t / threads_; i < n * (t + 1) / threads_; ++i) {
            const RouterSample& s = data.samples[i];
            model_.log_probs(data, s, out);
            parts[t].add(rank_of({out, s.move_count}, s.target));
            parts[t].log_loss -= out[s.target];
        }
    });
    Agreement all;
    for (const Agreement& a : parts) {
        all.positions += a.positions;
        all.top1 += a.top1;
        all.top3 += a.top3;
        all.log_loss += a.log_loss;
    }
    return all;
}

std::variant<RouterComparison, std::string> compare_with_engine(const PolicyModel& model,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::span<const std::string> fens) {
    // The file goes through the engine's own loader, and a load error becomes the returned
    // message.
    auto loaded = load_engine_router(bytes);
    if (auto* e = std::get_if<std::string>(&loaded)) return *e;
    const EngineRouter& engine = std::get<EngineRouter>(loaded);
    RouterComparison c;
    double total = 0;
    std::size_t compared = 0;
    for (const std::string& fen : fens) {
        FenResult parsed = Position::from_fen(fen);
        // A bad FEN stops the comparison and returns its error text.
        if (auto* e = std::get_if<FenError>(&parsed)) return e->text();
        const Position& pos = std::get<Position>(parsed);
        MoveList list;
        movegen::generate_all(pos, list);
        RouterData one;
        // list[0] only fills the sample's target, which the comparison does not use; positions
        // with fewer than two legal moves are skipped.
        if (list.size() < 2 || !add_position(pos, list[0], 0, one)) continue;
        const std::span<const Move> moves{list.moves, std::size_t(list.size())};
        float ours[MAX_MOVES], theirs[MAX_MOVES];
        // The two arrays are compared index by index, which relies on add_position's own
        // generate_all listing this position's moves in this list's order.
        model.log_probs(one, one.samples[0], ours);
        engine.log_probs(pos, moves, {theirs, moves.size()});
        for (std::size_t i = 0; i < moves.size(); ++i) {
            const double d = std::abs(double(theirs[i]) - double(ours[i]));
            c.largest =
                std::max(c.largest, std::isnan(d) ? std::numeric_limits<double>::infinity() : d);
            total += d;
        }
        compared += moves.size();
        const int n = int(moves.size());
        // Counts positions where the two pick different best moves; on each side, max_element
        // takes the first of tied maxima.
        if (std::max_element(ours, ours + n) - ours
            != std::max_element(theirs, theirs + n) - theirs)
            ++c.other_best;
        ++c.positions;
    }
    // The mean difference is taken over all compared moves, and is 0 when no position qualified.
    c.mean = compared ? total / double(compared) : 0.0;
    return c;
}

}  // namespace orvane::train
