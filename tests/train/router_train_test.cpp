// The router trainer: stored positions against the engine's own inputs, the float models
// against the engine's inference over their files (every array filled, so every weight
// counts), the gradients against finite differences, a short training run on real games
// that lowers the loss and writes a file the engine computes alike, the split of the games,
// and the agreement counts of routers and of the static move ordering on hand-made games.
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/position_helpers.h"
#include "train/dataset.h"
#include "train/router_data.h"
#include "train/router_model.h"

namespace orvane::train {
namespace {

// Both sides to move, castling rights, an en-passant square, promotions, checks and
// captures of every kind.
constexpr std::string_view FENS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1",
    "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r1bq1rnk/pppp1Ppp/2n2n2/2b1p3/2B1P3/8/PPPP2PP/RNBQK1NR w KQ - 0 5",
};

std::string games_file() {
    return std::string(ORVANE_SOURCE_DIR) + "/tests/train/games-120.bin.zst";
}

// Every position of FENS with its `pick`-th legal move (modulo the count) as the target.
RouterData fen_samples(int pick) {
    RouterData data;
    for (std::string_view fen : FENS) {
        const Position pos = from_fen(fen);
        const std::vector<Move> moves = legal_moves(pos);
        EXPECT_TRUE(add_position(pos, moves[pick % moves.size()], 0, data)) << fen;
    }
    return data;
}

std::vector<std::string> fen_list() { return {std::begin(FENS), std::end(FENS)}; }

// A layout and the model of it, every parameter drawn uniformly from +-spread around the
// engine's own initialisation, so that no array is left at zero.
struct Layout {
    std::string_view name;
    bool moe;
    std::uint32_t a, b, c;  // h1, h2, - or C, B, E
};
constexpr Layout LAYOUTS[] = {
    {"rrt4", false, 16, 8, 0},
    {"rrt3", false, 12, 0, 0},
    {"rrt5", true, 4, 2, 6},
    {"rrt5_no_blocks", true, 3, 0, 5},
};

std::unique_ptr<PolicyModel> make_model(const Layout& l, float spread, std::uint64_t seed = 3) {
    std::unique_ptr<PolicyModel> model;
    if (l.moe)
        model =
            std::make_unique<RouterMoeModel>(router_moe::RouterMoeNet::random(l.a, l.b, l.c, seed));
    else
        model = std::make_unique<RouterModel>(router::RouterNet::new_v4(l.a, l.b, seed));
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-spread, spread);
    for (std::size_t i = 0; i < model->size(); ++i) model->data()[i] += u(rng);
    return model;
}

class RouterLayouts : public testing::TestWithParam<Layout> {};

TEST(RouterSamples, PlanesAndFeaturesAreTheEngines) {
    const RouterData data = fen_samples(0);
    for (std::size_t i = 0; i < data.samples.size(); ++i) {
        const Position pos = from_fen(FENS[i]);
        float ours[19 * 64], engine[19 * 64];
        sample_planes(data.samples[i], ours);
        router_moe::input_planes(pos, engine);
        for (int k = 0; k < 19 * 64; ++k)
            EXPECT_EQ(ours[k], engine[k]) << FENS[i] << " plane " << k / 64 << " square " << k % 64;
        EXPECT_EQ(data.samples[i].feature_count, popcount(pos.pieces()));
        EXPECT_EQ(data.samples[i].move_count, legal_moves(pos).size());
    }
    // A single legal move teaches nothing.
    RouterData none;
    const Position forced = from_fen("R6k/8/5K2/8/8/8/8/8 b - - 0 1");
    ASSERT_EQ(legal_moves(forced).size(), 1u);
    EXPECT_FALSE(add_position(forced, legal_moves(forced)[0], 0, none));
    EXPECT_TRUE(none.samples.empty() && none.moves.empty());
}

TEST_P(RouterLayouts, TheEngineComputesTheModelFromItsFile) {
    const std::unique_ptr<PolicyModel> model = make_model(GetParam(), 0.3f);
    const std::vector<std::uint8_t> bytes = model->file_bytes();
    auto compared = compare_with_engine(*model, bytes, fen_list());
    ASSERT_TRUE(std::holds_alternative<RouterComparison>(compared))
        << std::get<std::string>(compared);
    const RouterComparison& c = std::get<RouterComparison>(compared);
    EXPECT_EQ(c.positions, std::size(FENS));
    EXPECT_LT(c.largest, 1e-4);
    EXPECT_EQ(c.other_best, 0u);
    // The scores are not all alike, so the comparison says something.
    const RouterData data = fen_samples(0);
    float out[MAX_MOVES];
    model->log_probs(data, data.samples[1], out);
    EXPECT_GT(std::abs(out[0] - out[1]) + std::abs(out[1] - out[2]), 1e-3);
}

// Training from a router file (--init) starts from exactly its weights.
TEST_P(RouterLayouts, AModelOfALoadedFileWritesTheSameFile) {
    const std::vector<std::uint8_t> bytes = make_model(GetParam(), 0.3f)->file_bytes();
    auto loaded = load_engine_router(bytes);
    ASSERT_TRUE(std::holds_alternative<EngineRouter>(loaded)) << std::get<std::string>(loaded);
    const EngineRouter& r = std::get<EngineRouter>(loaded);
    const std::vector<std::uint8_t> again =
        r.moe ? RouterMoeModel(*r.moe).file_bytes() : RouterModel(*r.net).file_bytes();
    EXPECT_TRUE(again == bytes);
}

TEST_P(RouterLayouts, GradientsMatchFiniteDifferences) {
    const std::unique_ptr<PolicyModel> model = make_model(GetParam(), 0.2f);
    const RouterData data = fen_samples(7);
    std::vector<float> grad(model->size(), 0.0f);
    for (const RouterSample& s : data.samples) model->train_sample(data, s, 1.0f, grad.data());
    // The loss through log_probs, which evaluates every move: it must agree as well.
    auto loss = [&] {
        double sum = 0;
        float out[MAX_MOVES];
        for (const RouterSample& s : data.samples) {
            model->log_probs(data, s, out);
            sum -= out[s.target];
        }
        return sum;
    };
    // Every parameter with a gradient, and every 16th of the others: those the loss ignores
    // must get none.
    constexpr float EPS = 4e-3f;
    int checked = 0, failures = 0;
    for (std::size_t i = 0; i < model->size(); ++i) {
        if (grad[i] == 0.0f && i % 16 != 0) continue;
        float& w = model->data()[i];
        const float saved = w;
        w = saved + EPS;
        const double up = loss();
        w = saved - EPS;
        const double down = loss();
        w = saved;
        const double numeric = (up - down) / (2 * EPS);
        checked += grad[i] != 0.0f;
        if (std::abs(numeric - grad[i]) > 3e-3 + 0.03 * std::abs(numeric) && ++failures <= 10)
            ADD_FAILURE() << "parameter " << i << ": analytic " << grad[i] << ", numeric "
                          << numeric;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(checked, 100);
}

INSTANTIATE_TEST_SUITE_P(Router, RouterLayouts, testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RouterGames, ValidationHoldsOutWholeGamesAndTheLimitStopsTheLoad) {
    std::string error;
    const std::vector<std::uint8_t> bytes = read_game_file(games_file(), error);
    ASSERT_TRUE(error.empty()) << error;
    RouterData train, valid;
    std::vector<std::string> fens;
    RouterLoadStats stats;
    std::uint32_t next_game = 0;
    EXPECT_TRUE(load_router_games(bytes, next_game, {0.25, 0, 5}, train, valid, fens, stats));
    EXPECT_EQ(stats.games, 120u);
    EXPECT_EQ(stats.scored_plies, stats.train + stats.valid + stats.forced);
    EXPECT_EQ(fens.size(), 5u);
    std::set<std::uint32_t> train_games, valid_games;
    for (const RouterSample& s : train.samples) train_games.insert(s.game);
    for (const RouterSample& s : valid.samples) valid_games.insert(s.game);
    for (std::uint32_t g : valid_games) EXPECT_FALSE(train_games.count(g)) << "game " << g;
    EXPECT_GT(valid_games.size(), 15u);
    EXPECT_LT(valid_games.size(), 45u);

    RouterData capped, none;
    RouterLoadStats capped_stats;
    next_game = 0;
    EXPECT_FALSE(
        load_router_games(bytes, next_game, {0.0, 500, 0}, capped, none, fens, capped_stats));
    EXPECT_EQ(capped.samples.size(), 500u);
    EXPECT_TRUE(none.samples.empty());
}

// A short run on real games lowers the loss on its positions, and the engine computes the
// trained router from the file it reads back.
TEST_P(RouterLayouts, TrainingLowersTheLossAndTheEngineReadsTheResult) {
    const Layout& l = GetParam();
    std::string error;
    const std::vector<std::uint8_t> bytes = read_game_file(games_file(), error);
    ASSERT_TRUE(error.empty()) << error;
    RouterData train, valid;
    std::vector<std::string> fens;
    RouterLoadStats stats;
    std::uint32_t next_game = 0;
    load_router_games(bytes, next_game, {0.0, 1500, 50}, train, valid, fens, stats);
    ASSERT_EQ(train.samples.size(), 1500u);

    const std::unique_ptr<PolicyModel> model = make_model(l, 0.0f);
    AdamWConfig config;
    config.decay = 0;
    config.limit = 1e6f;
    PolicyTrainer trainer(*model, 2, config);
    const double before = trainer.measure(train).mean_log_loss();
    std::vector<std::uint32_t> order(train.samples.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int epoch = 0; epoch < 5; ++epoch)
        for (std::size_t at = 0; at < order.size(); at += 100)
            trainer.step(train, {order.data() + at, 100}, 5e-3f);
    const Agreement after = trainer.measure(train);
    EXPECT_LT(after.mean_log_loss(), before - 0.25) << "from " << before;
    EXPECT_GT(after.top1_share(), 0.12);

    auto loaded = load_engine_router(model->file_bytes());
    ASSERT_TRUE(std::holds_alternative<EngineRouter>(loaded)) << std::get<std::string>(loaded);
    auto compared = compare_with_engine(*model, model->file_bytes(), fens);
    ASSERT_TRUE(std::holds_alternative<RouterComparison>(compared));
    EXPECT_EQ(std::get<RouterComparison>(compared).positions, 50u);
    EXPECT_LT(std::get<RouterComparison>(compared).largest, 1e-3);
}

TEST(RouterAgreement, RanksGiveTiesToTheMoveListedFirst) {
    const float scores[] = {-1.0f, -0.5f, -0.5f, -3.0f};
    EXPECT_EQ(rank_of(scores, 1), 0);
    EXPECT_EQ(rank_of(scores, 2), 1);
    EXPECT_EQ(rank_of(scores, 0), 2);
    EXPECT_EQ(rank_of(scores, 3), 3);
}

// The static ordering of a fresh search: winning captures by MVV/LVA, quiet moves in
// generation order, losing captures, under-promotions.
struct StaticCase {
    std::string_view name, fen, move;
    int rank;
};
constexpr StaticCase STATIC_CASES[] = {
    {"first_generated_quiet", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "b1a3",
     0},
    {"third_generated_quiet", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "g1f3",
     2},
    {"late_quiet", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "e2e4", 3},
    {"pawn_takes_queen", "4k3/8/8/3q4/4P3/8/8/4K2R w - - 0 1", "e4d5", 0},
    {"rook_takes_queen_second", "4k3/8/8/3q4/2P5/8/8/3RK3 w - - 0 1", "d1d5", 1},
    {"losing_capture_after_quiets", "4k3/2p5/3p4/8/8/8/8/3QK3 w - - 0 1", "d1d6", 3},
    {"queen_promotion_first", "4k3/1P6/8/8/8/8/8/4K2R w - - 0 1", "b7b8q", 0},
    {"under_promotion_last", "4k3/1P6/8/8/8/8/8/4K2R w - - 0 1", "b7b8n", 3},
};

class StaticOrder : public testing::TestWithParam<StaticCase> {};

TEST_P(StaticOrder, PlacesTheMoveAsAFreshSearchTriesIt) {
    const StaticCase& c = GetParam();
    const Position pos = from_fen(c.fen);
    const std::vector<Move> moves = legal_moves(pos);
    const std::optional<Move> m = pos.parse_uci_move(c.move);
    ASSERT_TRUE(m);
    EXPECT_EQ(static_order_rank(pos, moves, *m), c.rank) << uci_list(moves);
}

INSTANTIATE_TEST_SUITE_P(Router, StaticOrder, testing::ValuesIn(STATIC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Three searched plies: g1h3, g8h6, b1a3. A router that likes both knights' sources alike,
// and h3 for the king's knight (h6 from Black's side is the same mirrored square), has them
// all first, the last one by the tie between a3 and c3 going to the move generated first;
// the static ordering has only b1a3 among its three first moves.
TEST(RouterAgreement, CountsTheSearchedMovesOfAGame) {
    game_record::Game game;
    Position pos = Position::startpos();
    for (std::string_view text : {"g1h3", "g8h6", "b1a3"}) {
        const Move m = *pos.parse_uci_move(text);
        game.plies.push_back({m, 0});
        pos.make_move(m);
    }
    std::ostringstream out;
    game_record::write(out, game);
    const std::string text = out.str();
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());

    router::RouterNet net = router::RouterNet::new_v4(1, 1);
    for (auto* v : {&net.w1, &net.source_weights, &net.dest_weights})
        std::fill(v->begin(), v->end(), 0.0f);
    const int knight_b1 = KNIGHT * 64 + 1, knight_g1 = KNIGHT * 64 + 6, h3 = 23;
    net.source_bias[knight_b1] = 5.0f;
    net.source_bias[knight_g1] = 5.0f;
    net.move_bias[knight_g1 * 64 + h3] = 5.0f;
    const EngineRouter likes_h3 =
        std::get<EngineRouter>(load_engine_router(router::serialise(net, 4)));
    const EngineRouter* routers[] = {&likes_h3};

    const GameAgreement a = agreement_on_games(bytes, routers, 0);
    EXPECT_EQ(a.routers[0].positions, 3u);
    EXPECT_EQ(a.routers[0].top1, 3u);
    EXPECT_EQ(a.static_order.positions, 3u);
    EXPECT_EQ(a.static_order.top1, 1u);
    EXPECT_EQ(a.static_order.top3, 1u);
    EXPECT_NEAR(a.chance_top1, 3.0 / 20.0, 1e-9);  // 20 legal moves in each

    const GameAgreement first_two = agreement_on_games(bytes, routers, 2);
    EXPECT_EQ(first_two.static_order.positions, 2u);
    EXPECT_EQ(first_two.static_order.top1, 0u);
}

}  // namespace
}  // namespace orvane::train
