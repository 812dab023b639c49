// The float routers the router trainer fits, their gradients, and the trainer. Both layouts
// compute what the engine's routers compute (the two-level soft-max over sources and their
// moves), with parameters in one flat block laid out as the arrays of the file, so a file is
// the block written in order behind its header:
// - RouterModel: the RRT4 network (768 piece-square inputs, a squared clipped ReLU layer of
//   h1 units, a second one of h2, the source and destination heads with the flag weights and
//   the per-source modulation of the trunk), or with h2 = 0 the one-layer RRT3 network;
// - RouterMoeModel: the RRT5 mixture (a SiLU residual tower of 3x3 convolutions over the
//   board planes, a source head per from-square, and one small expert per moving piece type).
// Loss per position: -log P(searched move). Only the searched move's source group has move
// logits that reach the loss, so training evaluates (and back-propagates) the move head of
// that group alone; log_probs evaluates every move.
//
// Each trainer thread owns a gradient block of the model's layout; the optimiser (AdamW)
// sums and clears them. The model's weights are only read while a step runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/eval/nnue/network.h"
#include "core/router/router_moe_net.h"
#include "core/router/router_net.h"
#include "train/model.h"
#include "train/router_data.h"

namespace orvane::train {

class PolicyModel {
public:
    virtual ~PolicyModel() = default;

    std::size_t size() const { return params_.size(); }
    float* data() { return params_.data(); }
    const float* data() const { return params_.data(); }

    // -log P(searched move) of one position; adds weight x its gradient to `grad` (the layout
    // of data()).
    virtual float train_sample(const RouterData& data, const RouterSample& s, float weight,
                               float* grad) const = 0;
    // One log-probability per move of the position, in its order.
    virtual void log_probs(const RouterData& data, const RouterSample& s, float* out) const = 0;
    // The router file.
    virtual std::vector<std::uint8_t> file_bytes() const = 0;
    virtual std::string describe() const = 0;

protected:
    nnue::AlignedArray<float> params_;
};

// RRT4 (h2 > 0) or RRT3 (h2 = 0) with the squared clipped ReLU; `scale` is kept as loaded.
class RouterModel : public PolicyModel {
public:
    explicit RouterModel(const router::RouterNet& net);

    std::uint32_t h1() const { return h1_; }
    std::uint32_t h2() const { return h2_; }
    router::RouterNet to_net() const;

    float train_sample(const RouterData& data, const RouterSample& s, float weight,
                       float* grad) const override;
    void log_probs(const RouterData& data, const RouterSample& s, float* out) const override;
    std::vector<std::uint8_t> file_bytes() const override;
    std::string describe() const override;

    // Offsets of the file's arrays in the flat block, in file order.
    struct Offsets {
        std::size_t w1, b1, source_weights, source_bias, dest_weights, move_bias, promo_bias,
            move_flag_weights, source_flag_weights, w2, b2, modulation, end;
    };
    const Offsets& at() const { return at_; }

private:
    std::uint32_t h1_, h2_;
    float scale_;
    Offsets at_;
};

// RRT5: C channels, B residual blocks, E units per expert.
class RouterMoeModel : public PolicyModel {
public:
    explicit RouterMoeModel(const router_moe::RouterMoeNet& net);

    router_moe::RouterMoeNet to_net() const;

    float train_sample(const RouterData& data, const RouterSample& s, float weight,
                       float* grad) const override;
    void log_probs(const RouterData& data, const RouterSample& s, float* out) const override;
    std::vector<std::uint8_t> file_bytes() const override;
    std::string describe() const override;

    struct Block {
        std::size_t conv1_weights, conv1_bias, conv2_weights, conv2_bias;
    };
    struct Offsets {
        std::size_t stem_weights, stem_bias;
        std::vector<Block> blocks;
        std::size_t piece_embed, source_hidden_weights, source_hidden_bias, source_out_weights,
            source_out_bias, expert_weights, expert_bias, expert_out_weights, piece_bias, move_bias,
            end;
    };
    const Offsets& at() const { return at_; }
    std::uint32_t channels() const { return c_; }
    std::uint32_t blocks() const { return b_; }
    std::uint32_t expert_units() const { return e_; }

private:
    std::uint32_t c_, b_, e_;
    Offsets at_;
};

// Moves grouped by source (from-square) in order of first appearance, as the engine groups them.
void group_moves(std::span<const RouterMove> moves, router::SourceGroups& groups);

// The 19 RRT5 input planes of a stored position, as the engine builds them from the board.
void sample_planes(const RouterSample& s, float* planes);

// Weights of 3x3 convolutions over 8x8 planes with zero padding (the engine's layout): adds
// d(loss)/d(weights) and d(loss)/d(bias) for the gradient `d_out` of the output, and, when
// `d_input` is not null, adds d(loss)/d(input) to it.
void conv3x3_backward(const float* input, int in_channels, const float* weights, int out_channels,
                      const float* d_out, float* d_weights, float* d_bias, float* d_input);

// Mini-batch training of a policy model on `threads` threads.
class PolicyTrainer {
public:
    PolicyTrainer(PolicyModel& model, int threads, AdamWConfig config);

    // One optimiser step on the positions `batch` (indices into data.samples); returns their
    // mean loss before the step.
    double step(const RouterData& data, std::span<const std::uint32_t> batch, float lr);
    // The model's loss (in log_loss) and agreement with the searched moves on the first
    // `limit` positions of `data` (0: all).
    Agreement measure(const RouterData& data, std::size_t limit = 0) const;
    int threads() const { return threads_; }

private:
    PolicyModel& model_;
    int threads_;
    AdamW optimiser_;
    std::vector<nnue::AlignedArray<float>> grads_;  // per thread, the model's layout
};

// The trained model against the engine's inference over the file's bytes, on positions
// given by FEN (those with fewer than two legal moves are skipped).
struct RouterComparison {
    std::size_t positions = 0;
    double largest = 0;          // largest |engine - model| log-probability
    double mean = 0;             // mean of it over every move compared
    std::size_t other_best = 0;  // positions where the engine's likeliest move differs
};
std::variant<RouterComparison, std::string> compare_with_engine(const PolicyModel& model,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::span<const std::string> fens);

}  // namespace orvane::train
