// Training data for the router trainer: every searched ply of the self-play games becomes a
// position whose target is the move the generator's search chose. A position is stored as
// what both router layouts read, computed once with the engine's own code: the 768-input
// features and board planes from the side to move's view, and one record per legal move (its
// source, destination, promotion, move flags and its source's flags). Positions with a
// single legal move teach nothing and are left out. The trainer owns the vectors; threads
// only read them.
//
// Also here: the agreement of a ranking with the search's move (top-1, top-3), counted for a
// router file through the engine's loader and inference, and for the engine's own static move
// ordering.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/board/movegen.h"
#include "core/board/position.h"
#include "core/router/router_moe_net.h"
#include "core/router/router_net.h"
#include "selfplay/game_record.h"

namespace orvane::train {

// One legal move as the routers see it; squares are from the side to move's view.
// flags: move flags 0-17 | source flags 18-25 | from-square attacked by an enemy pawn 26
struct RouterMove {
    std::uint32_t flags;
    std::uint16_t source;  // piece type x 64 + from
    std::uint8_t to;
    std::uint8_t promo;  // 0 none, 1..4 knight, bishop, rook, queen
};
static_assert(sizeof(RouterMove) == 8);

inline constexpr int SOURCE_FLAGS_SHIFT = 18;
inline constexpr int FROM_PAWN_ATTACKED_BIT = 26;

// castling: own king side 1, own queen side 2, their king side 4, their queen side 8
struct RouterSample {
    std::uint32_t first_move;  // into RouterData::moves
    std::uint8_t move_count;   // at least 2
    std::uint8_t target;       // index of the searched move among them
    std::uint8_t feature_count;
    std::uint8_t castling;
    std::uint8_t ep;  // en-passant square, 64 for none
    std::uint32_t game;
    Bitboard pawn_attacks;       // squares attacked by an enemy pawn
    std::uint16_t features[32];  // (own 0 / enemy 384) + piece type x 64 + square
};

struct RouterData {
    std::vector<RouterSample> samples;
    std::vector<RouterMove> moves;

    std::span<const RouterMove> moves_of(const RouterSample& s) const {
        return {moves.data() + s.first_move, s.move_count};
    }
    void clear() {
        samples.clear();
        moves.clear();
    }
};

// Appends the position with `target` (a legal move) as its searched move; false, and nothing
// added, when the position has fewer than two legal moves.
bool add_position(const Position& pos, Move target, std::uint32_t game, RouterData& data);

// Counts of a load.
struct RouterLoadStats {
    std::uint64_t games = 0;
    std::uint64_t corrupt_games = 0;  // a move in the record was illegal
    std::uint64_t scored_plies = 0;
    std::uint64_t forced = 0;  // a single legal move
    std::uint64_t train = 0, valid = 0;
};

// Where the positions of a load go: about `valid_fraction` of the games (every game whose
// number falls in that share of each thousand) to `valid`, the rest to `train`, until `limit`
// training positions are loaded (0: no limit). The FENs of the first `keep_fens` validation
// positions (of training ones without validation) are kept for comparisons with the engine.
struct RouterLoad {
    double valid_fraction = 0.0;
    std::uint64_t limit = 0;
    std::size_t keep_fens = 0;
};

// Loads the games of `bytes` (concatenated records), numbering them from `next_game` on.
// Returns false once the training limit is reached.
bool load_router_games(std::span<const std::uint8_t> bytes, std::uint32_t& next_game,
                       const RouterLoad& load, RouterData& train, RouterData& valid,
                       std::vector<std::string>& fens, RouterLoadStats& stats);

// The place of `target` in a ranking (0 = first), and the share of positions where it is first
// and among the first three.
struct Agreement {
    std::uint64_t positions = 0;
    std::uint64_t top1 = 0;
    std::uint64_t top3 = 0;
    double log_loss = 0;  // sum of -log P(target), routers only

    void add(int rank) {
        ++positions;
        top1 += rank == 0;
        top3 += rank < 3;
    }
    double top1_share() const { return positions ? double(top1) / double(positions) : 0.0; }
    double top3_share() const { return positions ? double(top3) / double(positions) : 0.0; }
    double mean_log_loss() const { return positions ? log_loss / double(positions) : 0.0; }
};

// Place of scores[target]: the moves scoring higher, and those scoring the same that stand
// before it in the list.
int rank_of(std::span<const float> scores, int target);

// Place of `target` among the first three moves a fresh search tries at a node (3 when it is
// not among them): no table move, killers or counter move, and empty histories, so captures
// and queen promotions that do not lose material by SEE come first by MVV/LVA, then the quiet
// moves (all scored 0, in generation order as the picker's swaps leave it), then losing
// captures by MVV/LVA, then under-promotions, handed out by the search's own picker.
int static_order_rank(const Position& pos, std::span<const Move> moves, Move target);

// A router network as the engine loads it from a file: RRT1-RRT4 or RRT5 (by the magic).
struct EngineRouter {
    std::shared_ptr<const router::RouterNet> net;
    std::shared_ptr<const router_moe::RouterMoeNet> moe;
    std::uint32_t top_k = 0;  // RRT5 only: 0 expands every source

    void log_probs(const Position& pos, std::span<const Move> moves, std::span<float> out) const;
    std::string describe() const;
};
std::variant<EngineRouter, std::string> load_engine_router(std::span<const std::uint8_t> bytes,
                                                           std::uint32_t top_k = 0);
// The whole of a file; an error message when it cannot be read.
std::variant<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path);

// Agreement of every router and of the static ordering over the searched plies of the games
// in `bytes` with at least two legal moves, the first `limit` of them (0: all).
struct GameAgreement {
    std::vector<Agreement> routers;  // in the order given
    Agreement static_order;
    // A uniform random choice among the legal moves: its expected shares, and -log(1/n).
    double chance_top1 = 0, chance_top3 = 0, chance_log_loss = 0;
};
GameAgreement agreement_on_games(std::span<const std::uint8_t> bytes,
                                 std::span<const EngineRouter* const> routers, std::uint64_t limit);

}  // namespace orvane::train
