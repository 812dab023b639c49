/*
 * Fits the RRT5 mixture router: it lays a RouterMoeNet out as one flat float block and turns the
 * block back into a net, and it runs forward and backward passes for single positions.
 * sample_planes turns a stored position into input planes. moe_tower runs the stem and residual
 * blocks into a thread-local MoePass, which keeps every activation the backward pass needs.
 * moe_source_logit scores each source group and moe_move_logit scores each move through its
 * piece's expert. log_probs combines all of them with the two-level soft-max. train_sample scores
 * only the target's group, then back-propagates through the source head, the expert head and the
 * tower (via conv3x3_backward), adding weighted gradients to the caller's block.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "train/router_model.h"

namespace orvane::train {
namespace {

using router_moe::EMBED;
using router_moe::INPUT_PLANES;

// Expert features after the two trunk vectors, as the engine reads them.
constexpr int FEAT_PROMO = 0;  // + promotion kind 0..4 (0 = none)
constexpr int FEAT_CAPTURE = 5;
constexpr int FEAT_VICTIM_VALUE = 6;
constexpr int FEAT_IS_PROMOTION = 7;
constexpr int FEAT_CASTLE = 8;
constexpr int FEAT_TO_PAWN_ATTACKED = 9;
constexpr int FEAT_FROM_PAWN_ATTACKED = 10;
// Indexed by the lowest set bit among the five capture flag bits, so a capture's value comes from
// its lowest flagged captured kind.
constexpr float VICTIM_VALUE[6] = {0.1f, 0.3f, 0.33f, 0.5f, 0.9f, 1.0f};

// Same dot product as the engine's RouterNet, over two raw arrays of n floats.
float dot(const float* a, const float* b, std::size_t n) {
    return router::RouterNet::dot({a, n}, {b, n});
}

void axpy(float* y, const float* x, float a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float silu(float x) { return x * logistic(x); }
// Derivative of x * s(x) is s + x s (1 - s) = s (1 + x (1 - s)); at x = 0 it gives 0.5 * (1 + 0) =
// 0.5.
float silu_slope(float x) {
    const float s = logistic(x);
    return s * (1.0f + x * (1.0f - s));
}

void silu_into(const float* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = silu(in[i]);
}

// The scalar expert features of a move that are not 0: (feature, value) pairs.
int scalar_features(const RouterMove& mv, const RouterSample& s, int* index, float* value) {
    int n = 0;
    auto put = [&](int f, float v) {
        index[n] = f;
        value[n++] = v;
    };
    // Written even when mv.promo is 0, so every move has at least one feature, and index 0 means
    // "no promotion".
    put(FEAT_PROMO + mv.promo, 1.0f);
    if (const std::uint32_t captured = mv.flags & 0x1F) {
        put(FEAT_CAPTURE, 1.0f);
        put(FEAT_VICTIM_VALUE, VICTIM_VALUE[std::countr_zero(captured)]);
    }
    if (mv.promo) put(FEAT_IS_PROMOTION, 1.0f);
    if (mv.flags & (1u << router::MF_CASTLE)) put(FEAT_CASTLE, 1.0f);
    if (s.pawn_attacks & bit(mv.to)) put(FEAT_TO_PAWN_ATTACKED, 1.0f);
    // The low six bits of source are the from-square; the bits above hold the piece kind (read
    // with >> 6 elsewhere).
    if (s.pawn_attacks & bit(mv.source & 63)) put(FEAT_FROM_PAWN_ATTACKED, 1.0f);
    return n;
}

// Per-thread working space of one position: every activation the backward pass needs.
struct MoePass {
    std::vector<float> planes;  // 19 x 64
    // Slot b is the input of block b, and slot B is the stream after the last block, which the
    // final SiLU and its backward read.
    std::vector<float>
        x;  // (B + 1) x C x 64: the residual stream before each block, and at the end
    // At least one slot is kept even when B = 0, so the pointers taken from them are never to
    // empty storage.
    std::vector<float> a, y1, a2;   // B x C x 64: silu(x), conv1 output, silu of it
    std::vector<float> y2, t;       // C x 64; t = silu(x at the end), channel-major
    std::vector<float> z, hpre, h;  // per source: C + 8, C, C
    std::vector<float> ehpre, eh;   // per move: E, E
    // Gradient scratch: dt, dx, da and dy are one plane each because the backward pass reuses them
    // block after block.
    std::vector<float> dt, dx, da, dy, dz, dh;
    // Only grows the buffers and never shrinks them, so calling it on every pass costs nothing
    // once the sizes are reached. It must run before moe_tower writes into them.
    void ensure(std::size_t c, std::size_t b, std::size_t e) {
        auto grow = [](std::vector<float>& v, std::size_t n) {
            if (v.size() < n) v.resize(n);
        };
        const std::size_t plane = c * 64;
        grow(planes, INPUT_PLANES * 64);
        grow(x, (b + 1) * plane);
        for (auto* v : {&a, &y1, &a2}) grow(*v, std::max<std::size_t>(b, 1) * plane);
        for (auto* v : {&y2, &t, &dt, &dx, &da, &dy}) grow(*v, plane);
        grow(z, 64 * (c + EMBED));
        grow(hpre, 64 * c);
        grow(h, 64 * c);
        grow(ehpre, MAX_MOVES * e);
        grow(eh, MAX_MOVES * e);
        grow(dz, c + EMBED);
        // dh serves the source hidden layer (C units) and the expert hidden layer (E units), so it
        // takes the larger of the two.
        grow(dh, std::max(c, e));
    }
};

// One pass per thread, so trainer threads never share activations. A second position on the same
// thread overwrites the first's activations, so backward work must finish before the next forward.
MoePass& moe_pass() {
    thread_local MoePass p;
    return p;
}

}  // namespace

// Features 0..383 are own pieces and 384..767 enemy ones, each split into six kinds of 64 squares.
// For example, f = 390 gives enemy, kind 0, square 6, and f = 130 gives own, kind 2, square 2.
// Only own pieces also mark the occupied plane.
void sample_planes(const RouterSample& s, float* planes) {
    std::fill(planes, planes + INPUT_PLANES * 64, 0.0f);
    for (int k = 0; k < s.feature_count; ++k) {
        const int f = s.features[k];
        const bool own = f < 384;
        const int kind = (f % 384) / 64, sq = f % 64;
        planes[((own ? router_moe::PLANE_OWN : router_moe::PLANE_ENEMY) + kind) * 64 + sq] = 1.0f;
        if (own) planes[router_moe::PLANE_OCCUPIED * 64 + sq] = 1.0f;
    }
    // Each of the four castling bits fills a whole plane with ones.
    for (int k = 0; k < 4; ++k)
        if (s.castling & (1u << k))
            std::fill_n(planes + (router_moe::PLANE_CASTLE + k) * 64, 64, 1.0f);
    // Values of 64 and above mean no en-passant square.
    if (s.ep < 64) planes[router_moe::PLANE_EP * 64 + s.ep] = 1.0f;
    for (Bitboard b = s.pawn_attacks; b;)
        planes[router_moe::PLANE_PAWN_ATTACKS * 64 + pop_lsb(b)] = 1.0f;
}

// Weight layout is [out][in][ky][kx]. Every gradient is added (+=), so the caller zeroes what must
// start fresh. Output (r, c) with kernel offset (ky, kx) reads padded cell (r + ky, c + kx), which
// is input (r + ky - 1, c + kx - 1); for (0, 0) at offset (0, 0) that is the zero border.
void conv3x3_backward(const float* input, int in_channels, const float* weights, int out_channels,
                      const float* d_out, float* d_weights, float* d_bias, float* d_input) {
    // Zero-bordered 10x10 copies of the input planes (the padding) and of its gradient.
    thread_local std::vector<float> padded, d_padded;
    // Scratch is per thread and only grows, with 100 cells per input channel.
    const std::size_t size = std::size_t(in_channels) * 100;
    if (padded.size() < size) {
        padded.resize(size);
        d_padded.resize(size);
    }
    std::fill_n(padded.data(), size, 0.0f);
    for (int i = 0; i < in_channels; ++i)
        for (int r = 0; r < 8; ++r)
            std::copy_n(input + i * 64 + r * 8, 8, padded.data() + i * 100 + (r + 1) * 10 + 1);
    // d_padded is cleared only when an input gradient is wanted, because otherwise it is never
    // written.
    if (d_input) std::fill_n(d_padded.data(), size, 0.0f);

    for (int o = 0; o < out_channels; ++o) {
        const float* dy = d_out + o * 64;
        float sum = 0.0f;
        for (int k = 0; k < 64; ++k) sum += dy[k];
        // The bias touches all 64 outputs of its channel, so its gradient is the sum of that
        // channel's output gradient.
        d_bias[o] += sum;
        for (int i = 0; i < in_channels; ++i) {
            const std::size_t w_at = (std::size_t(o) * in_channels + i) * 9;
            const float* pad = padded.data() + i * 100;
            float* dpad = d_padded.data() + i * 100;
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                    // Eight lanes, one per column, summed at the end.
                    float acc[8] = {};
                    for (int r = 0; r < 8; ++r)
                        for (int c = 0; c < 8; ++c)
                            acc[c] += dy[r * 8 + c] * pad[(r + ky) * 10 + c + kx];
                    float total = 0.0f;
                    for (float v : acc) total += v;
                    d_weights[w_at + ky * 3 + kx] += total;
                    if (!d_input) continue;
                    const float w = weights[w_at + ky * 3 + kx];
                    // Scatters w * dy back to the padded cells each output read. Cells on the
                    // border fall outside the board and are dropped when the interior is copied
                    // out below.
                    for (int r = 0; r < 8; ++r)
                        for (int c = 0; c < 8; ++c)
                            dpad[(r + ky) * 10 + c + kx] += w * dy[r * 8 + c];
                }
        }
    }
    if (!d_input) return;
    for (int i = 0; i < in_channels; ++i)
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                d_input[i * 64 + r * 8 + c] += d_padded[i * 100 + (r + 1) * 10 + c + 1];
}

// Offsets come from take(), which hands out consecutive ranges in file order. The block is
// therefore the file's arrays back to back, and to_net reads them back in the same order.
RouterMoeModel::RouterMoeModel(const router_moe::RouterMoeNet& net)
    : c_(net.channels), b_(net.blocks), e_(net.expert_units) {
    const std::size_t c = c_, e = e_, f = net.feature_count();
    std::size_t n = 0;
    auto take = [&](std::size_t count) {
        const std::size_t at = n;
        n += count;
        return at;
    };
    at_.stem_weights = take(INPUT_PLANES * c * 9);
    at_.stem_bias = take(c);
    for (std::uint32_t b = 0; b < b_; ++b) {
        Block block;
        block.conv1_weights = take(c * c * 9);
        block.conv1_bias = take(c);
        block.conv2_weights = take(c * c * 9);
        block.conv2_bias = take(c);
        at_.blocks.push_back(block);
    }
    at_.piece_embed = take(6 * EMBED);
    at_.source_hidden_weights = take(c * (c + EMBED));
    at_.source_hidden_bias = take(c);
    at_.source_out_weights = take(c);
    at_.source_out_bias = take(1);
    // Each kind's expert holds f rows of E weights. The passes below step through it with f = 2C +
    // SCALAR_FEATURES rows (from-square trunk, to-square trunk, scalars), so feature_count must
    // agree with that for the kinds to line up.
    at_.expert_weights = take(6 * f * e);
    at_.expert_bias = take(6 * e);
    at_.expert_out_weights = take(6 * e);
    at_.piece_bias = take(6);
    at_.move_bias = take(router_moe::MOVE_BIAS_SIZE);
    at_.end = n;
    params_ = nnue::AlignedArray<float>(n);
    float* p = params_.data();
    // Copies each vector at full length, so each must hold exactly the count reserved for it
    // above.
    auto put = [&](std::size_t at, const std::vector<float>& v) {
        std::copy(v.begin(), v.end(), p + at);
    };
    put(at_.stem_weights, net.stem_weights);
    put(at_.stem_bias, net.stem_bias);
    for (std::uint32_t b = 0; b < b_; ++b) {
        put(at_.blocks[b].conv1_weights, net.res_blocks[b].conv1_weights);
        put(at_.blocks[b].conv1_bias, net.res_blocks[b].conv1_bias);
        put(at_.blocks[b].conv2_weights, net.res_blocks[b].conv2_weights);
        put(at_.blocks[b].conv2_bias, net.res_blocks[b].conv2_bias);
    }
    put(at_.piece_embed, net.piece_embed);
    put(at_.source_hidden_weights, net.source_hidden_weights);
    put(at_.source_hidden_bias, net.source_hidden_bias);
    put(at_.source_out_weights, net.source_out_weights);
    // The source output bias is one scalar, not a vector.
    p[at_.source_out_bias] = net.source_out_bias;
    put(at_.expert_weights, net.expert_weights);
    put(at_.expert_bias, net.expert_bias);
    put(at_.expert_out_weights, net.expert_out_weights);
    put(at_.piece_bias, net.piece_bias);
    put(at_.move_bias, net.move_bias);
}

// Inverse of the constructor: slices the same ranges, so a net turned into a model and back keeps
// every value.
router_moe::RouterMoeNet RouterMoeModel::to_net() const {
    router_moe::RouterMoeNet net;
    const float* p = params_.data();
    auto get = [&](std::size_t from, std::size_t count) {
        return std::vector<float>(p + from, p + from + count);
    };
    const std::size_t c = c_, e = e_;
    net.channels = c_;
    net.blocks = b_;
    net.expert_units = e_;
    net.stem_weights = get(at_.stem_weights, INPUT_PLANES * c * 9);
    net.stem_bias = get(at_.stem_bias, c);
    for (const Block& block : at_.blocks)
        net.res_blocks.push_back({get(block.conv1_weights, c * c * 9), get(block.conv1_bias, c),
                                  get(block.conv2_weights, c * c * 9), get(block.conv2_bias, c)});
    net.piece_embed = get(at_.piece_embed, 6 * EMBED);
    net.source_hidden_weights = get(at_.source_hidden_weights, c * (c + EMBED));
    net.source_hidden_bias = get(at_.source_hidden_bias, c);
    net.source_out_weights = get(at_.source_out_weights, c);
    net.source_out_bias = p[at_.source_out_bias];
    net.expert_weights = get(at_.expert_weights, 6 * std::size_t(net.feature_count()) * e);
    net.expert_bias = get(at_.expert_bias, 6 * e);
    net.expert_out_weights = get(at_.expert_out_weights, 6 * e);
    net.piece_bias = get(at_.piece_bias, 6);
    net.move_bias = get(at_.move_bias, router_moe::MOVE_BIAS_SIZE);
    return net;
}

// Serialises a fresh net built from the current parameters, so the bytes reflect every optimiser
// step so far.
std::vector<std::uint8_t> RouterMoeModel::file_bytes() const {
    return router_moe::serialise(to_net());
}

std::string RouterMoeModel::describe() const {
    return "RRT5 C=" + std::to_string(c_) + " B=" + std::to_string(b_) + " E=" + std::to_string(e_);
}

namespace {

// The tower: x = stem(planes); per block x += conv2(silu(conv1(silu(x)))); t = silu(x).
void moe_tower(const RouterMoeModel& m, const RouterSample& s, MoePass& ps) {
    const std::size_t plane = std::size_t(m.channels()) * 64;
    const int c = int(m.channels());
    const float* p = m.data();
    const auto& at = m.at();
    sample_planes(s, ps.planes.data());
    router_moe::conv3x3_8x8(ps.planes.data(), INPUT_PLANES, p + at.stem_weights, p + at.stem_bias,
                            c, ps.x.data());
    for (std::size_t b = 0; b < m.blocks(); ++b) {
        const float* x = ps.x.data() + b * plane;
        float* a = ps.a.data() + b * plane;
        float* y1 = ps.y1.data() + b * plane;
        float* a2 = ps.a2.data() + b * plane;
        float* next = ps.x.data() + (b + 1) * plane;
        const RouterMoeModel::Block& w = at.blocks[b];
        silu_into(x, a, plane);
        router_moe::conv3x3_8x8(a, c, p + w.conv1_weights, p + w.conv1_bias, c, y1);
        silu_into(y1, a2, plane);
        router_moe::conv3x3_8x8(a2, c, p + w.conv2_weights, p + w.conv2_bias, c, ps.y2.data());
        for (std::size_t i = 0; i < plane; ++i) next[i] = x[i] + ps.y2[i];
    }
    silu_into(ps.x.data() + m.blocks() * plane, ps.t.data(), plane);
}

// Source logit of from-square `sq` moved by `kind`; keeps z, the hidden sums and activations
// in the pass at slot `slot`.
float moe_source_logit(const RouterMoeModel& m, int sq, int kind, int slot, MoePass& ps) {
    const std::size_t c = m.channels(), width = c + EMBED;
    const float* p = m.data();
    const auto& at = m.at();
    float* z = ps.z.data() + slot * width;
    float* hpre = ps.hpre.data() + slot * c;
    float* h = ps.h.data() + slot * c;
    for (std::size_t k = 0; k < c; ++k) z[k] = ps.t[k * 64 + sq];
    std::copy_n(p + at.piece_embed + kind * EMBED, EMBED, z + c);
    for (std::size_t l = 0; l < c; ++l)
        hpre[l] =
            p[at.source_hidden_bias + l] + dot(p + at.source_hidden_weights + l * width, z, width);
    silu_into(hpre, h, c);
    return p[at.source_out_bias] + dot(p + at.source_out_weights, h, c);
}

// Move logit of the expert of the moving piece; keeps its hidden sums and activations at
// slot `slot`.
float moe_move_logit(const RouterMoeModel& m, const RouterSample& s, const RouterMove& mv, int slot,
                     MoePass& ps) {
    const std::size_t c = m.channels(), e = m.expert_units(),
                      f = 2 * c + router_moe::SCALAR_FEATURES;
    const float* p = m.data();
    const auto& at = m.at();
    const int kind = mv.source >> 6, from = mv.source & 63;
    const float* w = p + at.expert_weights + kind * f * e;
    float* hpre = ps.ehpre.data() + slot * e;
    std::copy_n(p + at.expert_bias + kind * e, e, hpre);
    for (std::size_t k = 0; k < c; ++k) {
        axpy(hpre, w + k * e, ps.t[k * 64 + from], e);
        axpy(hpre, w + (c + k) * e, ps.t[k * 64 + mv.to], e);
    }
    int index[8];
    float value[8];
    const int n = scalar_features(mv, s, index, value);
    for (int i = 0; i < n; ++i) axpy(hpre, w + (2 * c + index[i]) * e, value[i], e);
    float* h = ps.eh.data() + slot * e;
    silu_into(hpre, h, e);
    // The logit is piece bias, plus the bias of this (kind, from, to), plus the expert's output
    // layer.
    return p[at.piece_bias + kind] + p[at.move_bias + kind * 4096 + from * 64 + mv.to]
           + dot(p + at.expert_out_weights + kind * e, h, e);
}

}  // namespace

// Every move is scored through its own slot i and every source group through slot si, then
// combined by the engine's two-level log-soft-max into out, in move order.
void RouterMoeModel::log_probs(const RouterData& data, const RouterSample& s, float* out) const {
    const std::span<const RouterMove> moves = data.moves_of(s);
    MoePass& ps = moe_pass();
    ps.ensure(c_, b_, e_);
    moe_tower(*this, s, ps);
    router::SourceGroups groups{};
    group_moves(moves, groups);
    float source_logits[64], move_logits[MAX_MOVES];
    for (int si = 0; si < groups.count; ++si) {
        int first = 0;
        while (groups.of_move[first] != si) ++first;
        source_logits[si] =
            moe_source_logit(*this, groups.from[si], moves[first].source >> 6, si, ps);
    }
    for (std::size_t i = 0; i < moves.size(); ++i)
        move_logits[i] = moe_move_logit(*this, s, moves[i], int(i), ps);
    router::two_level_log_softmax(groups, source_logits, move_logits, {out, moves.size()});
}

float RouterMoeModel::train_sample(const RouterData& data, const RouterSample& s, float weight,
                                   float* grad) const {
    const std::span<const RouterMove> moves = data.moves_of(s);
    const std::size_t c = c_, e = e_, f = 2 * c + router_moe::SCALAR_FEATURES;
    const std::size_t plane = c * 64, width = c + EMBED;
    const float* p = params_.data();
    MoePass& ps = moe_pass();
    ps.ensure(c_, b_, e_);
    moe_tower(*this, s, ps);
    router::SourceGroups groups{};
    group_moves(moves, groups);
    const int target_group = groups.of_move[s.target];

    float source_logits[64];
    int kind_of_source[64];
    // Kind of each group taken from its first member, as log_probs does, but in a single pass over
    // the moves.
    for (int si = 0; si < groups.count; ++si) kind_of_source[si] = -1;
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (kind_of_source[groups.of_move[i]] < 0)
            kind_of_source[groups.of_move[i]] = moves[i].source >> 6;
    for (int si = 0; si < groups.count; ++si)
        source_logits[si] = moe_source_logit(*this, groups.from[si], kind_of_source[si], si, ps);
    const float source_lse = router::log_sum_exp(source_logits, groups.count);

    // The expert head of the target's group only: the others do not reach the loss.
    float move_logits[MAX_MOVES];
    int members[MAX_MOVES];
    int count = 0;
    // Members get slots 0..count-1 in the expert buffers, so slot k matches members[k] in the
    // backward loop below.
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (groups.of_move[i] == target_group) {
            members[count] = int(i);
            move_logits[count] = moe_move_logit(*this, s, moves[i], count, ps);
            ++count;
        }
    const float move_lse = router::log_sum_exp(move_logits, count);
    // Loss is -(log P(group) + log P(move within group)). With source logits {1, 0} and target
    // group 0, that part is ln(e + 1) - 1 = 0.313; with two equal move logits it adds ln 2 =
    // 0.693, giving 1.006.
    float loss = -(source_logits[target_group] - source_lse);
    for (int k = 0; k < count; ++k)
        if (members[k] == s.target) loss -= move_logits[k] - move_lse;

    float* dt = ps.dt.data();
    std::fill_n(dt, plane, 0.0f);
    float* dh = ps.dh.data();
    float* dz = ps.dz.data();

    // Source head.
    for (int si = 0; si < groups.count; ++si) {
        // The soft-max gradient is probability minus one-hot, scaled by weight; for the example
        // above group 0 gets weight * (0.731 - 1).
        const float d =
            weight
            * (std::exp(source_logits[si] - source_lse) - (si == target_group ? 1.0f : 0.0f));
        const float* z = ps.z.data() + si * width;
        const float* hpre = ps.hpre.data() + si * c;
        grad[at_.source_out_bias] += d;
        axpy(grad + at_.source_out_weights, ps.h.data() + si * c, d, c);
        // dz collects this source's input gradient. Its first C entries go back to the trunk
        // column at the group's square, and the rest go to the piece embedding of its kind.
        std::fill_n(dz, width, 0.0f);
        for (std::size_t l = 0; l < c; ++l) {
            // Chain rule through the output weight and the SiLU; a hidden unit with zero gradient
            // contributes nothing and is skipped.
            const float dl = d * p[at_.source_out_weights + l] * silu_slope(hpre[l]);
            if (dl == 0.0f) continue;
            grad[at_.source_hidden_bias + l] += dl;
            axpy(grad + at_.source_hidden_weights + l * width, z, dl, width);
            axpy(dz, p + at_.source_hidden_weights + l * width, dl, width);
        }
        const int sq = groups.from[si];
        for (std::size_t k = 0; k < c; ++k) dt[k * 64 + sq] += dz[k];
        axpy(grad + at_.piece_embed + kind_of_source[si] * EMBED, dz + c, 1.0f, EMBED);
    }

    // Expert head of the target's group.
    for (int k = 0; k < count; ++k) {
        const RouterMove& mv = moves[members[k]];
        const float d =
            weight * (std::exp(move_logits[k] - move_lse) - (members[k] == s.target ? 1.0f : 0.0f));
        const int kind = mv.source >> 6, from = mv.source & 63;
        const float* w = p + at_.expert_weights + kind * f * e;
        float* gw = grad + at_.expert_weights + kind * f * e;
        grad[at_.piece_bias + kind] += d;
        grad[at_.move_bias + kind * 4096 + from * 64 + mv.to] += d;
        axpy(grad + at_.expert_out_weights + kind * e, ps.eh.data() + k * e, d, e);
        const float* hpre = ps.ehpre.data() + k * e;
        // dh is overwritten for each move rather than accumulated, so it needs no clearing.
        for (std::size_t u = 0; u < e; ++u)
            dh[u] = d * p[at_.expert_out_weights + kind * e + u] * silu_slope(hpre[u]);
        axpy(grad + at_.expert_bias + kind * e, dh, 1.0f, e);
        // Each expert reads the trunk at both the from and to squares, so gradient reaches the
        // weights and dt at both columns.
        for (std::size_t ch = 0; ch < c; ++ch) {
            axpy(gw + ch * e, dh, ps.t[ch * 64 + from], e);
            axpy(gw + (c + ch) * e, dh, ps.t[ch * 64 + mv.to], e);
            dt[ch * 64 + from] += dot(w + ch * e, dh, e);
            dt[ch * 64 + mv.to] += dot(w + (c + ch) * e, dh, e);
        }
        int index[8];
        float value[8];
        const int n = scalar_features(mv, s, index, value);
        // Scalar features are fixed properties of the move, so only their weight rows get
        // gradient.
        for (int i = 0; i < n; ++i) axpy(gw + (2 * c + index[i]) * e, dh, value[i], e);
    }

    // Back down the tower.
    float* dx = ps.dx.data();
    const float* x_end = ps.x.data() + b_ * plane;
    // Gradient of the final stream: t = silu(x_end).
    for (std::size_t i = 0; i < plane; ++i) dx[i] = dt[i] * silu_slope(x_end[i]);
    // next = x + conv2(silu(conv1(silu(x)))), so dx passes unchanged through the identity path and
    // gains the conv path's part. After each block, dx holds the gradient for that block's input
    // slot.
    for (int b = int(b_) - 1; b >= 0; --b) {
        const RouterMoeModel::Block& w = at_.blocks[b];
        const float* x = ps.x.data() + b * plane;
        float* da = ps.da.data();
        float* dy = ps.dy.data();
        // Cleared because conv3x3_backward adds into d_input.
        std::fill_n(da, plane, 0.0f);
        conv3x3_backward(ps.a2.data() + b * plane, int(c), p + w.conv2_weights, int(c), dx,
                         grad + w.conv2_weights, grad + w.conv2_bias, da);
        const float* y1 = ps.y1.data() + b * plane;
        for (std::size_t i = 0; i < plane; ++i) dy[i] = da[i] * silu_slope(y1[i]);
        std::fill_n(da, plane, 0.0f);
        conv3x3_backward(ps.a.data() + b * plane, int(c), p + w.conv1_weights, int(c), dy,
                         grad + w.conv1_weights, grad + w.conv1_bias, da);
        for (std::size_t i = 0; i < plane; ++i) dx[i] += da[i] * silu_slope(x[i]);
    }
    // No input gradient is asked for, since the planes are data and not parameters.
    conv3x3_backward(ps.planes.data(), INPUT_PLANES, p + at_.stem_weights, int(c), dx,
                     grad + at_.stem_weights, grad + at_.stem_bias, nullptr);
    // The returned loss is unweighted, while every gradient above carries weight.
    return loss;
}

}  // namespace orvane::train
