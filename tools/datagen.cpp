// orvane-datagen: self-play games for network training, played in-process by the search.
//
//   orvane-datagen --out FILE [--threads N] [--games N | --seconds S] [--rng N]
//                  [--soft-nodes N] [--net FILE] [--hce] [--syzygy DIR] [--hash MB]
//
// Each thread plays one game after another (see selfplay/game_player.h): 8 or 9 random plies
// from the start position (the parity alternates, so both colours get the first real move),
// then every move searched with the soft node limit (default 5000) on a fresh table of --hash MB
// (default 4: a search of this size fits in it, and with one table per thread the smaller
// tables stay in the processor's cache, which made the runs about 6% faster than with 16 MB).
// With --syzygy the tables end a game at the first position they answer, with their result.
// The games are a function of --rng: give every run its own. Records (see
// selfplay/game_record.h) are appended to FILE one whole game at a time, so a run stopped by
// SIGINT or SIGTERM keeps every finished game (the games in progress are dropped). A bad
// command line (an unknown option, a missing value, a number that does not parse or is out of
// range) is refused with a message and exit code 2.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/eval/nnue/nnue_eval.h"
#include "core/board/text.h"
#include "selfplay/game_player.h"
#include "selfplay/game_record.h"
#include "syzygy/syzygy.h"

using namespace orvane;

namespace {

constexpr std::uint64_t MAX_THREADS = 1024;
constexpr std::uint64_t MAX_HASH_MB = 1024;  // per thread

struct Options {
    std::string out;
    int threads = 2;
    std::uint64_t games = 0;     // 0: no limit
    std::uint64_t seconds = 0;   // 0: no limit
    std::uint64_t rng = 1;
    std::uint64_t soft_nodes = 5000;
    std::string net;
    std::string syzygy;
    std::uint64_t hash_mb = 4;
    bool hce = false;
};

struct Stats {
    std::atomic<std::uint64_t> games{0}, positions{0}, white{0}, draws{0}, black{0}, discarded{0},
        tablebase{0}, nodes{0};
};

// Raised by SIGINT and SIGTERM; every search polls it.
std::atomic<bool>* signal_stop = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int) {
    if (signal_stop != nullptr) signal_stop->store(true);
}

constexpr const char* USAGE =
    "usage: orvane-datagen --out FILE [--threads N] [--games N | --seconds S] [--rng N]\n"
    "                      [--soft-nodes N] [--net FILE] [--hce] [--syzygy DIR] [--hash MB]\n";

// The options, or a message on standard error and false. A value that is missing, does not
// parse or is out of range is refused, never read as 0 or clamped.
bool parse_options(int argc, char** argv, Options& o) {
    constexpr std::uint64_t ANY = std::numeric_limits<std::uint64_t>::max();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                return false;
            }
            into = argv[++i];
            return true;
        };
        auto number = [&]<typename T>(T& into, std::uint64_t min, std::uint64_t max) {
            std::string text;
            if (!value(text)) return false;
            const std::optional<std::uint64_t> n = text::parse_int<std::uint64_t>(text);
            if (n && *n >= min && *n <= max) {
                into = static_cast<T>(*n);
                return true;
            }
            std::string range;
            if (max != ANY)
                range = " from " + std::to_string(min) + " to " + std::to_string(max);
            else if (min > 0)
                range = " of at least " + std::to_string(min);
            std::fprintf(stderr, "%s takes a whole number%s, not '%s'\n", a.c_str(),
                         range.c_str(), text.c_str());
            return false;
        };
        bool ok = true;
        if (a == "--out") ok = value(o.out);
        else if (a == "--threads") ok = number(o.threads, 1, MAX_THREADS);
        else if (a == "--games") ok = number(o.games, 0, ANY);
        else if (a == "--seconds") ok = number(o.seconds, 0, ANY);
        else if (a == "--rng") ok = number(o.rng, 0, ANY);
        else if (a == "--soft-nodes") ok = number(o.soft_nodes, 1, ANY);
        else if (a == "--net") ok = value(o.net);
        else if (a == "--syzygy") ok = value(o.syzygy);
        else if (a == "--hash") ok = number(o.hash_mb, 1, MAX_HASH_MB);
        else if (a == "--hce") o.hce = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            ok = false;
        }
        if (!ok) return false;
    }
    if (o.out.empty()) {
        std::fputs(USAGE, stderr);
        return false;
    }
    return true;
}

void print_progress(const Stats& stats, double seconds) {
    std::fprintf(stderr,
                 "%.0fs games %llu positions %llu (%.0f pos/s) W %llu D %llu B %llu discarded %llu "
                 "tablebase %llu, %.0f nodes per position, %.0f knps\n",
                 seconds, static_cast<unsigned long long>(stats.games.load()),
                 static_cast<unsigned long long>(stats.positions.load()),
                 static_cast<double>(stats.positions.load()) / std::max(seconds, 1e-9),
                 static_cast<unsigned long long>(stats.white.load()),
                 static_cast<unsigned long long>(stats.draws.load()),
                 static_cast<unsigned long long>(stats.black.load()),
                 static_cast<unsigned long long>(stats.discarded.load()),
                 static_cast<unsigned long long>(stats.tablebase.load()),
                 static_cast<double>(stats.nodes.load())
                     / static_cast<double>(std::max<std::uint64_t>(stats.positions.load(), 1)),
                 static_cast<double>(stats.nodes.load()) / std::max(seconds, 1e-9) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) return 2;

    std::shared_ptr<const nnue::Network> network;
    if (!options.hce) {
        if (options.net.empty()) {
            network = nnue::default_net();
        } else {
            std::ifstream in(options.net, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            auto parsed = nnue::Network::from_bytes(bytes);
            if (auto* e = std::get_if<nnue::NetworkError>(&parsed)) {
                std::fprintf(stderr, "cannot use %s: %s\n", options.net.c_str(), e->message.c_str());
                return 1;
            }
            network = std::get<std::shared_ptr<const nnue::Network>>(parsed);
        }
    }

    selfplay::Settings settings;
    settings.soft_nodes = options.soft_nodes;
    settings.table_mb = options.hash_mb;
    if (!options.syzygy.empty()) {
        SyzygyLoad load = Syzygy::load(options.syzygy);
        if (auto* e = std::get_if<SyzygyError>(&load)) {
            std::fprintf(stderr, "cannot use %s: %s\n", options.syzygy.c_str(), e->message.c_str());
            return 1;
        }
        settings.tablebase = std::get<std::shared_ptr<Syzygy>>(load);
        std::fprintf(stderr, "tablebases up to %u pieces\n", settings.tablebase->max_pieces());
    }

    std::ofstream out(options.out, std::ios::binary | std::ios::app);
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", options.out.c_str());
        return 1;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    signal_stop = stop.get();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    std::mutex out_lock;
    Stats stats;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto limits_reached = [&] {
        return (options.games && stats.games.load() >= options.games)
               || (options.seconds && elapsed() >= static_cast<double>(options.seconds));
    };

    auto worker = [&](int index) {
        auto run = [&](auto evaluator) {
            selfplay::GamePlayer player(std::move(evaluator), settings,
                                        options.rng * 1000003 + static_cast<std::uint64_t>(index),
                                        stop);
            for (std::uint64_t n = 0; !stop->load() && !limits_reached(); ++n) {
                const int opening = 8 + static_cast<int>((n + static_cast<std::uint64_t>(index)) % 2);
                const std::uint64_t nodes_before = player.nodes();
                std::optional<selfplay::PlayedGame> played = player.play(opening);
                stats.nodes += player.nodes() - nodes_before;
                if (!played) {
                    if (!stop->load()) ++stats.discarded;
                    continue;
                }
                const game_record::Game& game = played->record;
                {
                    std::lock_guard lock(out_lock);
                    // Past the limit a finished game is still kept, but none is started.
                    game_record::write(out, game);
                    out.flush();
                }
                stats.positions += game.plies.size();
                if (game.result == game_record::Result::WHITE_WIN) ++stats.white;
                else if (game.result == game_record::Result::BLACK_WIN) ++stats.black;
                else ++stats.draws;
                if (played->ending == selfplay::Ending::TABLEBASE) ++stats.tablebase;
                ++stats.games;
            }
        };
        if (options.hce) run(PstEval{});
        else run(nnue::NnueEval(network));
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < options.threads; ++i) threads.emplace_back(worker, i);
    while (!stop->load() && !limits_reached()) {
        for (int i = 0; i < 100 && !stop->load() && !limits_reached(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        print_progress(stats, elapsed());
    }
    for (auto& t : threads) t.join();
    print_progress(stats, elapsed());
    if (!out) {
        std::fprintf(stderr, "writing %s failed\n", options.out.c_str());
        return 1;
    }
    return 0;
}
