/*
 * Turns a trained float model and its WDL head into the engine's integer network bytes, and
 * measures the result against the engine. network_bytes first rounds the feature transformer into
 * int16 king-bucket blocks. It then computes calibration activations from that rounded block, as
 * the engine would, and rounds each output layer (eight output buckets, then the WDL outputs).
 * Each weight is rounded to floor or ceiling so that the error against the float model varies
 * less, and the bias then absorbs the mean error. The values are written little-endian in a fixed
 * order, length-checked against the layout and padded. compare_with_engine and engine_loss load
 * those bytes back through the engine's own loader.
 */
#include "train/export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

#include "core/eval/nnue/nnue_eval.h"

namespace orvane::train {
namespace {

// Repeated cyclically to fill the gap between the exact and the padded length.
constexpr std::string_view PADDING_TEXT = "orvane-train: mirrored 768 x 1024 block\n";
// Sweeping ends early once a full pass flips no weight.
constexpr int MAX_SWEEPS = 8;  // passes over the weights while the rounding choice improves
// With fewer positions the choice of 2048 roundings, or even the mean, would fit noise.
constexpr std::size_t MIN_CHOICE_POSITIONS = 512;
// Below this many positions the bias is not shifted; between this and MIN_CHOICE_POSITIONS only
// the bias is calibrated, with no floor/ceiling choice.
constexpr std::size_t MIN_BIAS_POSITIONS = 64;
constexpr std::size_t ACTIVATIONS = nnue::OUTPUT_WIDTH;

// Clamps v to [lo, hi] and counts each value that needed clamping.
long clamp_count(long v, long lo, long hi, int& count) {
    if (v >= lo && v <= hi) return v;
    ++count;
    return v < lo ? lo : hi;
}

// The feature transformer as the engine holds it: [8 king buckets][768][1024] weights, each
// bucket the shared block plus the bucket's own (or the shared block alone), then 1024 biases.
std::vector<std::int16_t> quantise_block(const Model& model, ExportReport& report) {
    // Number of int16 values in one king bucket: one HIDDEN-wide row per feature.
    constexpr std::size_t BUCKET = std::size_t(FEATURES) * nnue::HIDDEN;
    std::vector<std::int16_t> q(BUCKET * KING_BUCKETS + nnue::HIDDEN);
    // Scales by FEATURE_SCALE, rounds to nearest, clamps to int16 and tracks the largest magnitude
    // for the report.
    auto put = [&](std::size_t at, float x) {
        const long v = clamp_count(std::lround(x * FEATURE_SCALE), INT16_MIN, INT16_MAX,
                                   report.clamped_feature_values);
        report.largest_feature_value =
            std::max<int>(report.largest_feature_value, int(std::abs(v)));
        q[at] = static_cast<std::int16_t>(v);
    };
    for (int b = 0; b < KING_BUCKETS; ++b) {
        const float* own = model.bucket_weights(b);
        // A bucket after the first that has no weights of its own copies the first bucket's
        // rounded values instead of rounding again.
        if (!own && b > 0) {
            std::copy(q.begin(), q.begin() + BUCKET, q.begin() + b * BUCKET);
            continue;
        }
        // The shared and own weights are added in float before a single rounding, so each value
        // carries only one rounding error.
        for (std::size_t i = 0; i < BUCKET; ++i)
            put(b * BUCKET + i, model.data()[i] + (own ? own[i] : 0.0f));
    }
    // The biases follow all KING_BUCKETS blocks, matching the offset that calibrate reads them
    // from.
    for (int i = 0; i < nnue::HIDDEN; ++i)
        put(KING_BUCKETS * BUCKET + i, model.feature_biases()[i]);
    return q;
}

// Squared activations of calibration positions as the engine computes them from the
// rounded block, (clamp(acc, 0, 255) / 255)^2, stored unit by unit so that one unit's
// values over all positions are contiguous; and the float model's outputs to match, one
// list per output that shares these positions.
struct Calibration {
    std::size_t count = 0;
    std::vector<float> squares;               // [2048][count]
    std::vector<std::vector<float>> targets;  // [output][count]
};

// Stores values column-major at (p·HIDDEN + i)·count + n, with p = 0 for the side to move and 1
// for the other side. With count 512, unit 3 of the side to move at position 7 sits at 3·512 + 7 =
// 1543. This lets round_output scan one unit's values over all positions contiguously.
Calibration calibrate(const std::vector<std::int16_t>& block,
                      std::span<const PackedPosition* const> positions, int outputs,
                      const std::function<void(const Features&, float*)>& targets) {
    Calibration cal;
    cal.count = positions.size();
    cal.squares.resize(ACTIVATIONS * cal.count);
    cal.targets.assign(outputs, std::vector<float>(cal.count));
    std::vector<float> values(outputs);
    constexpr std::size_t BUCKET = std::size_t(FEATURES) * nnue::HIDDEN;
    const std::int16_t* biases = block.data() + KING_BUCKETS * BUCKET;
    std::vector<std::int32_t> acc(nnue::HIDDEN);
    Features f;
    for (std::size_t n = 0; n < cal.count; ++n) {
        extract(*positions[n], f);
        targets(f, values.data());
        for (int j = 0; j < outputs; ++j) cal.targets[j][n] = values[j];
        for (int p = 0; p < 2; ++p) {
            const std::uint16_t* rows = p == 0 ? f.us : f.them;
            const std::int16_t* own =
                block.data() + (p == 0 ? f.us_king_bucket : f.them_king_bucket) * BUCKET;
            for (int i = 0; i < nnue::HIDDEN; ++i) acc[i] = biases[i];
            for (int k = 0; k < f.count; ++k) {
                const std::int16_t* row = own + std::size_t(rows[k]) * nnue::HIDDEN;
                for (int i = 0; i < nnue::HIDDEN; ++i) acc[i] += row[i];
            }
            for (int i = 0; i < nnue::HIDDEN; ++i) {
                // Clamps to [0, ACTIVATION_MAX] and normalises to [0, 1] before squaring, as the
                // engine does.
                const float a = float(std::clamp(acc[i], 0, nnue::ACTIVATION_MAX))
                                / float(nnue::ACTIVATION_MAX);
                cal.squares[(std::size_t(p) * nnue::HIDDEN + i) * cal.count + n] = a * a;
            }
        }
    }
    return cal;
}

struct RoundedOutput {
    std::vector<int> weights;  // x64
    long bias = 0;             // x16320
    double nearest_error = 0;  // mean |integer - float| with nearest rounding, float units
    double final_error = 0;    // the same after the choice
};

// Mean of |x − shift|; 0 for an empty list.
double mean_abs(const std::vector<double>& r, double shift) {
    double sum = 0;
    for (double x : r) sum += std::abs(x - shift);
    return r.empty() ? 0.0 : sum / double(r.size());
}

// Rounds one output (2048 weights and a bias) of the float model. Each weight may go to
// either integer next to 64 w; greedy passes flip the choice wherever that lowers the
// variance, over the calibration positions, of r = integer output - float output, and the
// bias then takes away the mean of r.
RoundedOutput round_output(const float* w, float bias, const Calibration& cal, int output,
                           ExportReport& report) {
    RoundedOutput out;
    out.weights.resize(ACTIVATIONS);
    std::vector<int> low(ACTIVATIONS), high(ACTIVATIONS);
    for (std::size_t i = 0; i < ACTIVATIONS; ++i) {
        // Example: x = 3.4 gives nearest 3, low 3 and high 4; an exact x = 5 gives low = high = 5,
        // so there is no choice. A value clamped at the limit also leaves low = high.
        const double x = double(w[i]) * OUTPUT_WEIGHT_SCALE;
        const long nearest = clamp_count(std::lround(x), -nnue::MAX_OUTPUT_WEIGHT,
                                         nnue::MAX_OUTPUT_WEIGHT, report.clamped_output_weights);
        low[i] = int(std::clamp<long>(long(std::floor(x)), -nnue::MAX_OUTPUT_WEIGHT, nearest));
        high[i] = int(std::clamp<long>(long(std::ceil(x)), nearest, nnue::MAX_OUTPUT_WEIGHT));
        out.weights[i] = int(nearest);
    }
    const std::size_t n = cal.count;
    if (n > 0) {
        // r = sum of a^2 q / 64 + float bias - float output, per position.
        std::vector<double> r(n);
        // r starts as bias minus target, and each unit's a²·q is added below, giving
        // integer-weight output minus float output per position.
        for (std::size_t k = 0; k < n; ++k) r[k] = double(bias) - cal.targets[output][k];
        std::vector<double> mean(ACTIVATIONS), variance(ACTIVATIONS);
        for (std::size_t i = 0; i < ACTIVATIONS; ++i) {
            const float* col = cal.squares.data() + i * n;
            const double q = out.weights[i] / double(OUTPUT_WEIGHT_SCALE);
            double s = 0, s2 = 0;
            for (std::size_t k = 0; k < n; ++k) {
                r[k] += col[k] * q;
                s += col[k];
                s2 += double(col[k]) * col[k];
            }
            mean[i] = s / double(n);
            // Each unit's mean and variance of a² are computed once because every flip test below
            // needs them.
            variance[i] = s2 / double(n) - mean[i] * mean[i];
        }
        double r_mean = 0;
        for (double x : r) r_mean += x;
        r_mean /= double(n);
        // nearest_error is measured before any bias shift.
        out.nearest_error = mean_abs(r, 0.0);
        for (int sweep = 0; sweep < MAX_SWEEPS && n >= MIN_CHOICE_POSITIONS; ++sweep) {
            int flips = 0;
            for (std::size_t i = 0; i < ACTIVATIONS; ++i) {
                const int other = out.weights[i] == low[i] ? high[i] : low[i];
                if (other == out.weights[i]) continue;
                const double d = (other - out.weights[i]) / double(OUTPUT_WEIGHT_SCALE);
                const float* col = cal.squares.data() + i * n;
                double dot = 0;
                for (std::size_t k = 0; k < n; ++k) dot += r[k] * col[k];
                // cov(r, col) = E[r·col] − E[r]·E[col].
                const double covariance = dot / double(n) - r_mean * mean[i];
                // var(r + d col) - var(r)
                if (2 * d * covariance + d * d * variance[i] >= -1e-12) continue;
                out.weights[i] = other;
                // r and its mean are updated at once, so later units in the same pass are judged
                // against the new residual.
                for (std::size_t k = 0; k < n; ++k) r[k] += d * col[k];
                r_mean += d * mean[i];
                ++flips;
            }
            if (flips == 0) break;
        }
        if (n < MIN_BIAS_POSITIONS) r_mean = 0;
        // Taking the mean residual out of the bias centres the error; under MIN_BIAS_POSITIONS the
        // bias stays as trained.
        bias -= float(r_mean);
        // final_error is measured about the mean that was removed, which is the error left after
        // the shift.
        out.final_error = mean_abs(r, r_mean);
    }
    // With no calibration positions, the weights keep nearest rounding and the bias is rounded
    // directly.
    out.bias = clamp_count(std::lround(double(bias) * OUTPUT_BIAS_SCALE), INT16_MIN, INT16_MAX,
                           report.clamped_biases);
    for (int q : out.weights)
        report.largest_output_weight = std::max(report.largest_output_weight, std::abs(q));
    return out;
}

// Writes the low 16 bits little-endian, so that −2 becomes 0xFE 0xFF.
void put(std::vector<std::uint8_t>& out, long v) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
}

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> network_bytes(
    const Model& model, const WdlHead& head, std::span<const PackedPosition> calibration,
    ExportReport& report) {
    // Fails before touching the report if either width differs from the engine's.
    if (model.hidden() != nnue::HIDDEN || head.hidden() != nnue::HIDDEN)
        return "the engine's network needs " + std::to_string(nnue::HIDDEN)
               + " hidden units, the model has " + std::to_string(model.hidden());
    report = {};
    const std::vector<std::int16_t> block = quantise_block(model, report);

    // The calibration positions: up to CALIBRATION_PER_BUCKET of each output bucket, and as
    // many of any bucket for the head.
    std::vector<const PackedPosition*> by_bucket[OUTPUT_BUCKETS], any;
    // Each output bucket keeps the first CALIBRATION_PER_BUCKET positions of its own piece count
    // in input order, and the head takes the first that many overall. These pointers point into
    // calibration.
    for (const PackedPosition& p : calibration) {
        auto& list = by_bucket[nnue::output_bucket(OUTPUT_BUCKETS, popcount(p.occupancy))];
        if (list.size() < CALIBRATION_PER_BUCKET) list.push_back(&p);
        if (any.size() < CALIBRATION_PER_BUCKET) any.push_back(&p);
    }
    Scratch scratch(model.hidden());
    std::vector<RoundedOutput> outputs;
    double nearest = 0, calibrated = 0;
    // Each output bucket is calibrated only on positions that the engine would send to that
    // bucket.
    for (int b = 0; b < OUTPUT_BUCKETS; ++b) {
        const Calibration cal =
            calibrate(block, by_bucket[b], 1, [&](const Features& f, float* y) {
                *y = forward(model, f, scratch);
            });
        outputs.push_back(
            round_output(model.output_weights(b), model.output_bias(b), cal, 0, report));
        // Errors are weighted by position count so that the report gives a per-position mean,
        // converted by SCORE_SCALE.
        nearest += outputs.back().nearest_error * double(cal.count);
        calibrated += outputs.back().final_error * double(cal.count);
        report.calibration_positions += cal.count;
    }
    if (report.calibration_positions) {
        report.nearest_error_cp = SCORE_SCALE * nearest / double(report.calibration_positions);
        report.calibrated_error_cp =
            SCORE_SCALE * calibrated / double(report.calibration_positions);
    }
    // One pass gives the head all WDL_OUTPUTS targets per position; round_output picks list j.
    const Calibration cal =
        calibrate(block, any, nnue::WDL_OUTPUTS, [&](const Features& f, float* z) {
            wdl_logits(model, head, f, scratch, z);
        });
    for (int j = 0; j < nnue::WDL_OUTPUTS; ++j)
        outputs.push_back(round_output(head.weights(j), head.bias(j), cal, j, report));

    std::vector<std::uint8_t> out;
    out.reserve(nnue::padded_length(EXPORT_LAYOUT));
    static_assert(EXPORT_LAYOUT.king_buckets == KING_BUCKETS);
    // The order is: block, bucket weights, bucket biases, WDL weights, WDL biases.
    for (std::int16_t v : block) put(out, v);  // the buckets' rows, then the biases
    for (int b = 0; b < OUTPUT_BUCKETS; ++b)
        for (int q : outputs[b].weights) put(out, q);
    for (int b = 0; b < OUTPUT_BUCKETS; ++b) put(out, outputs[b].bias);
    for (int j = 0; j < nnue::WDL_OUTPUTS; ++j)
        for (int q : outputs[OUTPUT_BUCKETS + j].weights) put(out, q);
    for (int j = 0; j < nnue::WDL_OUTPUTS; ++j) put(out, outputs[OUTPUT_BUCKETS + j].bias);
    // A length mismatch stops the program instead of returning a message.
    if (out.size() != nnue::exact_length(EXPORT_LAYOUT)) fatal("network export length");
    for (std::size_t i = 0; out.size() < nnue::padded_length(EXPORT_LAYOUT); ++i)
        out.push_back(static_cast<std::uint8_t>(PADDING_TEXT[i % PADDING_TEXT.size()]));
    return out;
}

std::string write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    // Writes to path + ".part" and renames it over path, so path holds either the old bytes or the
    // new ones. On failure the partial file is removed. Returns an error message, or an empty
    // string on success.
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return "cannot write " + temporary;
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Checking the stream after close also catches buffered write failures.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return "cannot write " + temporary;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return "cannot rename " + temporary + " to " + path;
    }
    return {};
}

std::variant<std::vector<EvalComparison>, std::string> compare_with_engine(
    const Model& model, const WdlHead& head, std::span<const std::uint8_t> bytes,
    std::span<const PackedPosition> positions) {
    // Loading through the engine's own loader checks the bytes the way the engine will read them.
    nnue::NetworkResult loaded = nnue::Network::from_bytes(bytes);
    if (auto* e = std::get_if<nnue::NetworkError>(&loaded)) return e->message;
    nnue::NnueEval engine(std::get<std::shared_ptr<const nnue::Network>>(loaded));
    Scratch scratch(model.hidden());
    std::vector<EvalComparison> rows;
    for (const PackedPosition& p : positions) {
        // Zero-initialised, so engine_wdl stays zero when the engine offers no WDL.
        EvalComparison c{};
        c.fen = packed_fen(p);
        FenResult parsed = Position::from_fen(c.fen);
        // The first FEN that fails to parse ends the whole comparison with its message.
        if (auto* e = std::get_if<FenError>(&parsed)) return e->text() + " in " + c.fen;
        const Position& pos = std::get<Position>(parsed);
        Features f;
        extract(p, f);
        c.trained_cp = SCORE_SCALE * forward(model, f, scratch);
        wdl_probabilities(model, head, f, scratch, c.trained_wdl);
        engine.reset(pos);
        c.engine_cp = engine.evaluate(pos);
        if (std::optional<WdlProbs> wdl = engine.wdl(pos)) {
            c.engine_wdl[0] = wdl->win;
            c.engine_wdl[1] = wdl->draw;
            c.engine_wdl[2] = wdl->loss;
        }
        rows.push_back(c);
    }
    return rows;
}

// Mean over positions of (sigmoid(engine eval / result_scale) − target)²; 0 when there are no
// positions.
std::variant<double, std::string> engine_loss(std::span<const std::uint8_t> bytes,
                                              std::span<const PackedPosition> positions,
                                              float lambda, float result_scale) {
    nnue::NetworkResult loaded = nnue::Network::from_bytes(bytes);
    if (auto* e = std::get_if<nnue::NetworkError>(&loaded)) return e->message;
    nnue::NnueEval engine(std::get<std::shared_ptr<const nnue::Network>>(loaded));
    double sum = 0;
    for (const PackedPosition& p : positions) {
        const std::string fen = packed_fen(p);
        FenResult parsed = Position::from_fen(fen);
        if (auto* e = std::get_if<FenError>(&parsed)) return e->text() + " in " + fen;
        const Position& pos = std::get<Position>(parsed);
        engine.reset(pos);
        const double diff =
            sigmoid(float(engine.evaluate(pos)) / result_scale) - target_of(p, lambda, result_scale);
        sum += diff * diff;
    }
    return positions.empty() ? 0.0 : sum / double(positions.size());
}

}  // namespace orvane::train
