// orvane-train-router: trains a router (the engine's policy network near the root) on
// self-play games, on the CPU, and measures routers against the search's own choices.
//
//   orvane-train-router [options] GAMES...
//   orvane-train-router --eval-only ROUTER --eval FILE [--eval-limit N] [--top-k K]
//
// GAMES are files of game records as orvane-datagen writes them, raw or compressed by zstd
// (names ending in .zst are read through `zstd -dc`). Every searched ply with at least two
// legal moves becomes a training position; its target is the move the generator's search
// played. The loss is the cross-entropy of that move under the router's two-level soft-max
// (a source first, the piece and its from-square, then one of that source's moves). About
// --valid of the games are held out for validation, and the epoch with the best validation
// loss is kept.
//
// Two layouts train (--arch):
//   rrt4  768 piece-square inputs, a squared clipped ReLU layer of --h1 units and a second of
//         --h2, the source and destination heads with the hand-made move and source flags, and
//         the per-source modulation of the trunk: an RRT4 file (with --h2 0, the one-layer
//         RRT3 file);
//   rrt5  the mixture of experts: a SiLU residual tower of --blocks blocks of 3x3
//         convolutions with --channels channels over the 19 board planes, a source head per
//         from-square, and one expert of --experts units per moving piece type: an RRT5 file.
// Training starts from the engine's own initialisation of a fresh network (the weights
// orvane-gen-router writes, with the start value --rng), or from the router file --init.
// AdamW (0.9, 0.999, --decay) with a cosine decay of the learning rate over the whole run.
// Each epoch prints the training loss, the validation loss and the validation agreement
// (top-1 and top-3: the searched move is the router's likeliest, or among its three
// likeliest), the learning rate and the speed in positions per second and per processor
// second (the latter says more on a shared machine).
//
// The file is written, read back from disk with the engine's loader, and the engine's
// log-probabilities are compared with the trained model's on up to --check validation
// positions; a difference beyond 0.001 fails the run.
//
// With --eval FILE, the written router is then measured on the games of FILE (held-out games
// never trained on), its first --eval-limit positions, beside two baselines: a router with
// the random weights orvane-gen-router writes by default (start value 1) in the same layout
// and sizes, and the engine's static move ordering, the order a fresh search tries the moves
// of a node in (no table move, killers or counter move, empty histories: captures and queen
// promotions that do not lose material by SEE, by MVV/LVA; the quiet moves, all scored 0, in
// generation order as the search's picker hands them out; losing captures; under-promotions).
// The share a uniform random choice would reach is printed too.
// --eval-only ROUTER measures an existing router file the same way, without training.
//
// Options (defaults in brackets):
//   --arch rrt4|rrt5  the layout trained [rrt4]
//   --out FILE        router file to write [orvane-router.rrt]
//   --h1 N, --h2 N    rrt4 hidden sizes; --h2 0 writes an RRT3 file [256, 32]
//   --channels N, --blocks N, --experts N   rrt5 sizes [16, 1, 32]
//   --init FILE       start from this router file (RRT3, RRT4 or RRT5) instead
//   --epochs N        passes over the training positions [6]
//   --lr X            peak learning rate [0.005]
//   --batch N         positions per optimiser step [256]
//   --decay X         AdamW weight decay (scaled by the learning rate) [0.1]
//   --threads N       training threads [2]
//   --rng N           start value of the initialisation and shuffling generators [1]
//   --limit N         at most N training positions; 0: all [0]
//   --valid X         share of the games held out for validation [0.02]
//   --check N         validation positions compared with the engine [1000]
//   --eval FILE       games to measure the written router on, beside the baselines [none]
//   --eval-limit N    positions of it; 0: all [100000]
//   --top-k K         the engine's RRT5 top-K in the measurements (0: every source) [0]
//   --eval-only FILE  measure this router file on --eval and stop
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "command_line.h"
#include "core/board/text.h"
#include "train/dataset.h"
#include "train/export.h"
#include "train/router_data.h"
#include "train/router_model.h"

using namespace orvane;
using namespace orvane::train;

namespace {

constexpr double ENGINE_TOLERANCE = 1e-3;  // largest |engine - model| log-probability accepted

struct Options {
    std::vector<std::string> inputs;
    std::string arch = "rrt4";
    std::string out = "orvane-router.rrt";
    std::uint32_t h1 = 256, h2 = 32;
    std::uint32_t channels = 16, blocks = 1, experts = 32;
    std::string init;
    int epochs = 6;
    float lr = 5e-3f;
    int batch = 256;
    float decay = 0.1f;
    int threads = 2;
    std::uint64_t rng = 1;
    std::uint64_t limit = 0;
    double valid = 0.02;
    std::size_t check = 1000;
    std::string eval;
    std::uint64_t eval_limit = 100'000;
    std::uint32_t top_k = 0;
    std::string eval_only;
};

int usage() {
    std::fprintf(stderr,
                 "usage: orvane-train-router [--arch rrt4|rrt5] [--out FILE] [--h1 N] [--h2 N]\n"
                 "                           [--channels N] [--blocks N] [--experts N]\n"
                 "                           [--init FILE] [--epochs N] [--lr X] [--batch N]\n"
                 "                           [--decay X] [--threads N] [--rng N] [--limit N]\n"
                 "                           [--valid X] [--check N] [--eval FILE]\n"
                 "                           [--eval-limit N] [--top-k K] GAMES...\n"
                 "       orvane-train-router --eval-only ROUTER --eval FILE [--eval-limit N] "
                 "[--top-k K]\n");
    return 2;
}

bool parse_options(int argc, char** argv, Options& o) {
    const auto apply = [&o](const std::string& a, tools::OptionValue& v) {
        if (a == "--arch") {
            o.arch = text::ascii_lower(v.text());
            if (o.arch != "rrt4" && o.arch != "rrt5") v.reject();
        } else if (a == "--out") o.out = v.text();
        else if (a == "--h1") v.integer(o.h1, 1, router::MAX_HIDDEN);
        else if (a == "--h2") v.integer(o.h2, 0, router::MAX_HIDDEN);
        else if (a == "--channels") v.integer(o.channels, 1, router_moe::MAX_CHANNELS);
        else if (a == "--blocks") v.integer(o.blocks, 0, router_moe::MAX_BLOCKS);
        else if (a == "--experts") v.integer(o.experts, 1, 4096);
        else if (a == "--init") o.init = v.text();
        else if (a == "--epochs") v.integer(o.epochs, 0, 1'000'000);
        else if (a == "--lr") v.real(o.lr, 0.0, 1.0);
        else if (a == "--batch") v.integer(o.batch, 1, 1 << 24);
        else if (a == "--decay") v.real(o.decay, 0.0, 1000.0);
        else if (a == "--threads") v.integer(o.threads, 1, 64);
        else if (a == "--rng") v.integer(o.rng, 1, (1LL << 62));
        else if (a == "--limit") v.integer(o.limit, 0, (1LL << 62));
        else if (a == "--valid") v.real(o.valid, 0.0, 0.5);
        else if (a == "--check") v.integer(o.check, 0, 1'000'000);
        else if (a == "--eval") o.eval = v.text();
        else if (a == "--eval-limit") v.integer(o.eval_limit, 0, (1LL << 62));
        else if (a == "--top-k") v.integer(o.top_k, 0, 64);
        else if (a == "--eval-only") o.eval_only = v.text();
        else return false;
        return true;
    };
    if (!tools::read_command_line(argc, argv, o.inputs, apply)) return false;
    if (!o.eval_only.empty()) {
        if (o.eval.empty()) std::fprintf(stderr, "--eval-only needs --eval FILE\n");
        return !o.eval.empty();
    }
    if (o.inputs.empty()) {
        std::fprintf(stderr, "no game files given\n");
        return false;
    }
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename T>
std::optional<T> or_report(std::variant<T, std::string> v, const std::string& what) {
    if (auto* e = std::get_if<std::string>(&v)) {
        std::fprintf(stderr, "%s: %s\n", what.c_str(), e->c_str());
        return std::nullopt;
    }
    return std::get<T>(std::move(v));
}

// The random router orvane-gen-router writes by default in the layout and sizes of `like`,
// loaded by the engine.
EngineRouter random_like(const EngineRouter& like) {
    std::vector<std::uint8_t> bytes;
    if (like.net)
        bytes = router::serialise(router::RouterNet::new_v4(like.net->h1, like.net->h2, 1),
                                  like.net->version);
    else
        bytes = router_moe::serialise(router_moe::RouterMoeNet::random(
            like.moe->channels, like.moe->blocks, like.moe->expert_units, 1));
    return std::get<EngineRouter>(load_engine_router(bytes, like.top_k));
}

// The agreement table of a router file and the baselines on the games of `path`.
int measure_on_games(const std::string& router_path, const Options& o) {
    auto file = or_report(read_whole_file(router_path), "router");
    if (!file) return 1;
    auto router = or_report(load_engine_router(*file, o.top_k), router_path);
    if (!router) return 1;
    const EngineRouter random = random_like(*router);
    std::string error;
    const std::vector<std::uint8_t> games = read_game_file(o.eval, error);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const EngineRouter* routers[] = {&*router, &random};
    const GameAgreement a = agreement_on_games(games, routers, o.eval_limit);
    const double n = double(std::max<std::uint64_t>(a.static_order.positions, 1));
    std::printf("agreement with the searched move on %llu positions of %s (%.1fs):\n",
                static_cast<unsigned long long>(a.static_order.positions), o.eval.c_str(),
                seconds_since(start));
    std::printf("  %-44s %7s %7s %9s\n", "", "top-1", "top-3", "-log P");
    auto row = [](const std::string& name, double top1, double top3, double loss) {
        std::printf("  %-44s %6.2f%% %6.2f%% %9s\n", name.c_str(), 100 * top1, 100 * top3,
                    loss < 0 ? "" : std::to_string(loss).substr(0, 6).c_str());
    };
    row(router_path + " (" + router->describe() + ")", a.routers[0].top1_share(),
        a.routers[0].top3_share(), a.routers[0].mean_log_loss());
    row("random router (" + random.describe() + ")", a.routers[1].top1_share(),
        a.routers[1].top3_share(), a.routers[1].mean_log_loss());
    row("static move ordering", a.static_order.top1_share(), a.static_order.top3_share(), -1);
    row("uniform choice", a.chance_top1 / n, a.chance_top3 / n, a.chance_log_loss / n);
    return 0;
}

// Loads the game files in order, up to the training limit.
bool load(const Options& o, RouterData& train, RouterData& valid, std::vector<std::string>& fens) {
    RouterLoadStats stats;
    RouterLoad rules{o.valid, o.limit, o.check};
    std::uint32_t next_game = 0;
    for (const std::string& path : o.inputs) {
        std::string error;
        const std::vector<std::uint8_t> bytes = read_game_file(path, error);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
        if (!load_router_games(bytes, next_game, rules, train, valid, fens, stats)) break;
    }
    const std::size_t positions = train.samples.size() + valid.samples.size();
    std::printf("games %llu (corrupt %llu), searched plies %llu, single legal move %llu; "
                "training %llu, validation %llu positions (%.1f moves each)\n",
                static_cast<unsigned long long>(stats.games),
                static_cast<unsigned long long>(stats.corrupt_games),
                static_cast<unsigned long long>(stats.scored_plies),
                static_cast<unsigned long long>(stats.forced),
                static_cast<unsigned long long>(stats.train),
                static_cast<unsigned long long>(stats.valid),
                double(train.moves.size() + valid.moves.size())
                    / double(std::max<std::size_t>(positions, 1)));
    if (train.samples.empty()) {
        std::fprintf(stderr, "no training positions\n");
        return false;
    }
    return true;
}

std::unique_ptr<PolicyModel> initial_model(const Options& o) {
    if (!o.init.empty()) {
        auto file = or_report(read_whole_file(o.init), "--init");
        if (!file) return nullptr;
        auto router = or_report(load_engine_router(*file), o.init);
        if (!router) return nullptr;
        if (router->moe) return std::make_unique<RouterMoeModel>(*router->moe);
        if (!router->net->screlu) {
            std::fprintf(stderr, "%s: only RRT3, RRT4 and RRT5 files train on\n", o.init.c_str());
            return nullptr;
        }
        return std::make_unique<RouterModel>(*router->net);
    }
    if (o.arch == "rrt5")
        return std::make_unique<RouterMoeModel>(
            router_moe::RouterMoeNet::random(o.channels, o.blocks, o.experts, o.rng));
    return std::make_unique<RouterModel>(router::RouterNet::new_v4(o.h1, o.h2, o.rng));
}

// Trains for the epochs asked for and leaves the weights of the epoch with the best
// validation loss (the last one without validation) in the model.
void train_model(const Options& o, PolicyModel& model, const RouterData& train_set,
           const RouterData& valid_set) {
    AdamWConfig config;
    config.decay = o.decay;
    config.limit = 1e6f;  // no clamp: nothing is quantised
    PolicyTrainer trainer(model, o.threads, config);
    std::mt19937_64 rng(o.rng);
    std::vector<std::uint32_t> order(train_set.samples.size());
    std::iota(order.begin(), order.end(), 0u);
    const std::size_t batch = std::size_t(o.batch);
    const std::size_t steps_per_epoch = (order.size() + batch - 1) / batch;
    const double total_steps = double(steps_per_epoch) * o.epochs;
    const bool validating = !valid_set.samples.empty();
    std::printf("%s, %zu parameters; training %zu positions, validating %zu; %zu steps per epoch\n",
                model.describe().c_str(), model.size(), train_set.samples.size(),
                valid_set.samples.size(), steps_per_epoch);
    auto report = [](const Agreement& a) {
        char text[96];
        std::snprintf(text, sizeof text, "valid %.4f top-1 %.2f%% top-3 %.2f%%", a.mean_log_loss(),
                      100 * a.top1_share(), 100 * a.top3_share());
        return std::string(text);
    };
    double best = 0;
    std::vector<float> best_params(model.data(), model.data() + model.size());
    if (validating) {
        const Agreement a = trainer.measure(valid_set);
        best = a.mean_log_loss();
        std::printf("epoch  0  %s\n", report(a).c_str());
    }
    long step = 0;
    for (int epoch = 1; epoch <= o.epochs; ++epoch) {
        std::shuffle(order.begin(), order.end(), rng);
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        double sum = 0;
        float lr = o.lr;
        for (std::size_t at = 0; at < order.size(); at += batch, ++step) {
            const double progress = double(step) / total_steps;
            lr = float(0.5 * o.lr * (1.0 + std::cos(std::numbers::pi * progress)));
            const std::span<const std::uint32_t> part(order.data() + at,
                                                      std::min(batch, order.size() - at));
            sum += trainer.step(train_set, part, lr) * double(part.size());
        }
        const double elapsed = seconds_since(start);
        const double cpu = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        std::printf("epoch %2d  train %.4f", epoch, sum / double(order.size()));
        bool better = true;
        if (validating) {
            const Agreement a = trainer.measure(valid_set);
            better = a.mean_log_loss() < best;
            if (better) best = a.mean_log_loss();
            std::printf("  %s%s", report(a).c_str(), better ? " *" : "  ");
        }
        std::printf("  lr %.2e  %.0f pos/s (%.0f per cpu s)  %.1fs\n", lr,
                    double(order.size()) / elapsed, double(order.size()) / std::max(cpu, 1e-9),
                    elapsed);
        std::fflush(stdout);
        if (better) best_params.assign(model.data(), model.data() + model.size());
    }
    std::copy(best_params.begin(), best_params.end(), model.data());
}

// Writes the router, reads it back from disk and checks that the engine computes the model.
int write_and_check(const Options& o, const PolicyModel& model,
                    const std::vector<std::string>& fens) {
    const std::vector<std::uint8_t> bytes = model.file_bytes();
    if (std::string error = write_file_atomically(o.out, bytes); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s (%s, %zu bytes)\n", o.out.c_str(), model.describe().c_str(),
                bytes.size());
    auto read = or_report(read_whole_file(o.out), "read back");
    if (!read) return 1;
    auto compared =
        or_report(compare_with_engine(model, *read, fens), "the engine cannot use " + o.out);
    if (!compared) return 1;
    std::printf("engine - model over %zu positions: mean |log P difference| %.2e, largest %.2e; "
                "likeliest move differs in %zu\n",
                compared->positions, compared->mean, compared->largest, compared->other_best);
    if (compared->largest > ENGINE_TOLERANCE) {
        std::fprintf(stderr, "the engine does not compute the trained router\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) return usage();
    if (!o.eval_only.empty()) return measure_on_games(o.eval_only, o);

    std::unique_ptr<PolicyModel> model = initial_model(o);
    if (!model) return 1;
    RouterData train_set, valid_set;
    std::vector<std::string> fens;
    if (!load(o, train_set, valid_set, fens)) return 1;
    train_model(o, *model, train_set, valid_set);
    if (int status = write_and_check(o, *model, fens); status != 0) return status;
    return o.eval.empty() ? 0 : measure_on_games(o.out, o);
}
