// The network the program embeds, whichever file the build chose: it must see both colours
// alike and know which side is ahead.
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/fen_mirror.h"
#include "core/board/movegen.h"
#include "core/eval/nnue/nnue_eval.h"
#include "support/position_helpers.h"

namespace orvane {
namespace {

using fen_mirror::colour_mirror;

int evaluate_fresh(std::string_view fen) {
    nnue::NnueEval nnue(nnue::default_net());
    Position pos = from_fen(fen);
    nnue.reset(pos);
    return nnue.evaluate(pos);
}

// Both perspectives share one feature block, so exchanging the colours (and the side to
// move) must give exactly the same score.
TEST(BuiltInNetwork, ColourMirroredPositionsScoreTheSame) {
    std::mt19937_64 rng(99);
    int checked = 0;
    for (int game = 0; game < 12; ++game) {
        Position pos = Position::startpos();
        for (int ply = 0; ply < 100; ++ply) {
            const std::string fen = pos.to_fen();
            ASSERT_EQ(evaluate_fresh(fen), evaluate_fresh(colour_mirror(fen))) << fen;
            ++checked;
            const std::vector<Move> moves = legal_moves(pos);
            if (moves.empty()) break;
            pos.make_move(moves[rng() % moves.size()]);
        }
    }
    EXPECT_GT(checked, 600);
}

struct AheadCase {
    const char* name;
    const char* fen;  // the side to move is clearly ahead
    int at_least;     // centipawns
};

constexpr AheadCase AHEAD[] = {
    {"queen_up", "rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 500},
    {"queen_up_black", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNB1KBNR b KQkq - 0 1", 500},
    {"rook_up", "1nbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQk - 0 1", 250},
    {"knight_up", "r1bqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 150},
    {"kq_v_k", "8/8/8/3k4/8/4K3/8/Q7 w - - 0 1", 500},
    {"passed_pawn_on_7th", "8/1P6/8/8/8/2k5/8/K7 w - - 0 1", 200},
};

class BuiltInNetworkAhead : public testing::TestWithParam<AheadCase> {};

TEST_P(BuiltInNetworkAhead, FavoursTheStrongerSide) {
    const AheadCase& c = GetParam();
    const int score = evaluate_fresh(c.fen);
    EXPECT_GE(score, c.at_least) << c.fen;
    EXPECT_LE(evaluate_fresh(colour_mirror(c.fen)), score) << c.fen;
}

INSTANTIATE_TEST_SUITE_P(Positions, BuiltInNetworkAhead, testing::ValuesIn(AHEAD),
                         [](const auto& info) { return std::string(info.param.name); });

// The static score includes the move in hand, which the networks value at 40-80 cp on their
// own scale (gen7 65, gen8 79); a network read from the wrong side or scaled wrongly is off
// by hundreds.
TEST(BuiltInNetwork, StartPositionIsNearlyLevel) {
    const int score = evaluate_fresh("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    EXPECT_LE(std::abs(score), 100) << score;
}

}  // namespace
}  // namespace orvane
