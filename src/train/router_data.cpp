/*
 * Turns recorded self-play games into router training samples, and measures how well rankings
 * agree with the searched moves. add_position flattens one position into a RouterSample plus a
 * contiguous run of RouterMove records in a RouterData, using the engine's move generator, flag
 * code and RRT5 input planes. load_router_games replays each game record through it, sends each
 * game to training or validation by its number, and rolls back games whose replay fails.
 * agreement_on_games replays games the same way but stores nothing: it ranks the searched move
 * under each loaded EngineRouter and under the static move ordering.
 */
#include "train/router_data.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/board/see.h"
#include "core/search/move_ordering.h"

namespace orvane::train {
namespace {

// A game's share of the validation set is decided by its number, mixed so that neighbouring
// games fall apart (splitmix64's finaliser).
bool is_validation_game(std::uint32_t game, double fraction) {
    std::uint64_t z = game + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // z is reduced to a residue below one million and compared with the fraction's share. With
    // fraction 0.05, residues 0 to 49999 go to validation, about 5% of games. Only the game number
    // decides, so a given number lands on the same side on every load, and a fraction of 0 sends
    // no game to validation.
    return double(z % 1'000'000) < fraction * 1'000'000.0;
}

// Reads a 64-float board plane as a bitboard: any nonzero entry sets its square's bit.
Bitboard plane_bits(const float* plane) {
    Bitboard b = 0;
    for (int sq = 0; sq < 64; ++sq)
        if (plane[sq] != 0.0f) b |= bit(sq);
    return b;
}

}  // namespace

bool add_position(const Position& pos, Move target, std::uint32_t game, RouterData& data) {
    MoveList list;
    movegen::generate_all(pos, list);
    const int n = list.size();
    // Returns before anything is appended, so a rejected position leaves data untouched;
    // load_router_games counts these as forced plies.
    if (n < 2) return false;
    int target_index = -1;
    for (int i = 0; i < n; ++i)
        if (list[i] == target) target_index = i;
    // The sample stores the target as an index into this move list, so a target that is not in the
    // list is treated as fatal rather than skipped.
    if (target_index < 0) fatal("router sample: the searched move is not legal");

    std::uint32_t move_flags[MAX_MOVES];
    std::array<std::uint8_t, 64> source_flags;
    // compute_flags fills move_flags in the list's order and source_flags per unmirrored board
    // square, which is why source_flags is read with the raw from square below.
    router::compute_flags(pos, {list.moves, std::size_t(n)}, move_flags, source_flags);
    // The board planes come from the engine's RRT5 input, so both layouts read one board.
    float planes[router_moe::INPUT_PLANES * 64];
    router_moe::input_planes(pos, planes);

    RouterSample s{};
    // The move records are appended below in list order, right after the existing ones, so
    // first_move is the index the first of them will take and target indexes into that run.
    s.first_move = static_cast<std::uint32_t>(data.moves.size());
    s.move_count = static_cast<std::uint8_t>(n);
    s.target = static_cast<std::uint8_t>(target_index);
    s.game = game;
    for (int k = 0; k < 4; ++k)
        if (planes[(router_moe::PLANE_CASTLE + k) * 64] != 0.0f) s.castling |= 1u << k;
    const Bitboard ep = plane_bits(planes + router_moe::PLANE_EP * 64);
    // The en-passant square is the lowest set square of its plane, or NO_SQUARE when the plane is
    // empty.
    s.ep = ep ? lsb(ep) : NO_SQUARE;
    s.pawn_attacks = plane_bits(planes + router_moe::PLANE_PAWN_ATTACKS * 64);

    const Color us = pos.side();
    // XOR with 56 mirrors the rank and keeps the file: for black, square 60 becomes 4 and 12
    // becomes 52, while white's squares stay as they are.
    const int flip = us == BLACK ? 56 : 0;
    for (Bitboard occ = pos.pieces(); occ;) {
        const int sq = pop_lsb(occ);
        const Piece p = pos.piece_on(sq);
        // Each piece gives an own/enemy offset plus kind x 64 plus its mirrored square, so a
        // kind-k piece of the side not to move on mirrored square q gives 384 + 64k + q. A board
        // holds at most 32 pieces, which fits the 32 feature slots.
        s.features[s.feature_count++] = static_cast<std::uint16_t>((color_of(p) == us ? 0 : 384)
                                                                   + kind_of(p) * 64 + (sq ^ flip));
    }
    for (int i = 0; i < n; ++i) {
        const Move m = list[i];
        const int from = move_from(m);
        const int mfrom = from ^ flip;
        std::uint32_t flags =
            move_flags[i] | std::uint32_t(source_flags[from]) << SOURCE_FLAGS_SHIFT;
        if (s.pawn_attacks & bit(mfrom)) flags |= 1u << FROM_PAWN_ATTACKED_BIT;
        // source is the moving piece's kind x 64 + mirrored from square, the destination is
        // mirrored too, and promo is the promoted kind, or 0 for any other move.
        data.moves.push_back({flags,
                              static_cast<std::uint16_t>(kind_of(pos.piece_on(from)) * 64 + mfrom),
                              static_cast<std::uint8_t>(move_to(m) ^ flip),
                              static_cast<std::uint8_t>(is_promotion(m) ? promoted_kind(m) : 0)});
    }
    data.samples.push_back(s);
    return true;
}

bool load_router_games(std::span<const std::uint8_t> bytes, std::uint32_t& next_game,
                       const RouterLoad& load, RouterData& train, RouterData& valid,
                       std::vector<std::string>& fens, RouterLoadStats& stats) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    // Only training samples count toward the limit; a limit of 0 never fills, so the whole byte
    // stream is read.
    auto full = [&] { return load.limit && train.samples.size() >= load.limit; };
    while (!full()) {
        const std::optional<game_record::Game> game = game_record::read(in);
        // Loading ends at the first read that yields no game.
        if (!game) break;
        // The number is taken before replay, so a corrupt game still uses up a number, and the
        // games after it keep the same numbers and so the same split side.
        const std::uint32_t index = next_game++;
        ++stats.games;
        const bool validation = is_validation_game(index, load.valid_fraction);
        RouterData& to = validation ? valid : train;
        // Sizes before the game, so a failed replay can be cut back to them.
        const std::size_t samples_before = to.samples.size(), moves_before = to.moves.size();
        const std::size_t fens_before = fens.size();
        std::uint64_t plies = 0, forced = 0;
        const bool legal = game_record::replay(*game, [&](const game_record::Sample& s) {
            // Once the limit is reached, the remaining plies of this game are skipped; the
            // positions already added from it stay.
            if (full()) return;
            ++plies;
            if (!add_position(s.position, s.move, index, to)) {
                ++forced;
                return;
            }
            // FENs come from validation positions, or from training positions when no validation
            // share is asked for, until keep_fens of them are held.
            if (fens.size() < load.keep_fens && (validation || load.valid_fraction <= 0))
                fens.push_back(s.position.to_fen());
        });
        if (!legal) {
            // A corrupt record: none of its positions can be trusted.
            to.samples.resize(samples_before);
            to.moves.resize(moves_before);
            fens.resize(fens_before);
            ++stats.corrupt_games;
            continue;
        }
        stats.scored_plies += plies;
        stats.forced += forced;
        (validation ? stats.valid : stats.train) += to.samples.size() - samples_before;
    }
    // True means the limit was not reached, so the caller may load further bytes.
    return !full();
}

int rank_of(std::span<const float> scores, int target) {
    const float t = scores[target];
    int rank = 0;
    for (int i = 0; i < int(scores.size()); ++i)
        rank += scores[i] > t || (i < target && scores[i] == t);
    return rank;
}

int static_order_rank(const Position& pos, std::span<const Move> moves, Move target) {
    ordering::MovePicker picker;
    for (Move m : moves) {
        // A fresh search has no history, so quiet moves keep 0 and the picker decides their order.
        std::int32_t score = 0;  // a quiet move's history in a fresh search
        if (ordering::is_under_promotion(m))
            score = ordering::UNDER_PROMOTION;
        else if (is_noisy(m))
            score = (see::see_ge(pos, m, 0) ? ordering::GOOD_CAPTURE : ordering::BAD_CAPTURE)
                    + ordering::mvv_lva(pos, m);
        picker.add(m, score);
    }
    // Only three picks are needed: any later place is reported as 3, which Agreement::add counts
    // as neither top-1 nor top-3.
    for (int rank = 0; rank < 3; ++rank) {
        const Move m = picker.next_move().move;
        if (m == NULL_MOVE) break;
        if (m == target) return rank;
    }
    return 3;
}

void EngineRouter::log_probs(const Position& pos, std::span<const Move> moves,
                             std::span<float> out) const {
    // load_engine_router sets one of the two pointers: net for the older layouts, or moe for RRT5,
    // which also takes top_k.
    if (net)
        net->log_probs(pos, moves, out);
    else
        moe->log_probs(pos, moves, top_k, out);
}

std::string EngineRouter::describe() const {
    // Appended piece by piece: GCC 12 warns falsely about number + text concatenations.
    std::string text;
    auto put = [&](std::string_view words, std::uint32_t value) {
        text += words;
        text += std::to_string(value);
    };
    if (net) {
        // For example, version 4 with h1 256 and h2 32 reads RRT4 256x32; a net whose h2 is 0
        // omits the x part.
        put("RRT", std::uint32_t(net->version));
        put(" ", net->h1);
        if (net->h2) put("x", net->h2);
    } else {
        put("RRT5 C=", moe->channels);
        put(" B=", moe->blocks);
        put(" E=", moe->expert_units);
        put(" top-K ", top_k);
    }
    return text;
}

std::variant<EngineRouter, std::string> load_engine_router(std::span<const std::uint8_t> bytes,
                                                           std::uint32_t top_k) {
    EngineRouter router;
    router.top_k = top_k;
    // Files shorter than four bytes or without the RRT5 magic go to the RouterNet parser, and any
    // load error comes back as its message.
    if (bytes.size() >= 4
        && std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "RRT5") {
        auto parsed = router_moe::RouterMoeNet::from_bytes(bytes);
        if (auto* e = std::get_if<router::LoadError>(&parsed)) return e->message;
        router.moe = std::get<std::shared_ptr<const router_moe::RouterMoeNet>>(parsed);
        return router;
    }
    auto parsed = router::RouterNet::from_bytes(bytes);
    if (auto* e = std::get_if<router::LoadError>(&parsed)) return e->message;
    router.net = std::get<std::shared_ptr<const router::RouterNet>>(parsed);
    return router;
}

std::variant<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot open " + path;
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    // Stopping at end of file is normal for this read; only a bad stream is reported.
    if (in.bad()) return "cannot read " + path;
    return bytes;
}

GameAgreement agreement_on_games(std::span<const std::uint8_t> bytes,
                                 std::span<const EngineRouter* const> routers,
                                 std::uint64_t limit) {
    GameAgreement result;
    result.routers.resize(routers.size());
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    float log_probs[MAX_MOVES];
    // The limit counts positions, not games; static_order gains one position for each position
    // measured, so it serves as the counter.
    auto full = [&] { return limit && result.static_order.positions >= limit; };
    while (!full()) {
        const std::optional<game_record::Game> game = game_record::read(in);
        if (!game) break;
        game_record::replay(*game, [&](const game_record::Sample& s) {
            if (full()) return;
            MoveList list;
            movegen::generate_all(s.position, list);
            const std::span<const Move> moves{list.moves, std::size_t(list.size())};
            // Positions with one legal move are left out, as add_position does for training data,
            // so the shares are taken over the same kind of positions the routers learn from.
            if (moves.size() < 2) return;
            int target = 0;
            while (moves[target] != s.move) ++target;
            for (std::size_t r = 0; r < routers.size(); ++r) {
                // One buffer serves every router; each fills the first moves.size() entries before
                // its rank and loss are taken.
                const std::span<float> out{log_probs, moves.size()};
                routers[r]->log_probs(s.position, moves, out);
                result.routers[r].add(rank_of(out, target));
                result.routers[r].log_loss -= out[target];
            }
            result.static_order.add(static_order_rank(s.position, moves, s.move));
            // The chance values are sums over positions. With 20 legal moves, a uniform pick adds
            // 1/20 = 0.05 to top-1, 3/20 = 0.15 to top-3 and log 20 (about 3.0) to the log loss;
            // with 2 moves, top-3 adds 1.
            const double n = double(moves.size());
            result.chance_top1 += 1.0 / n;
            result.chance_top3 += std::min(3.0, n) / n;
            result.chance_log_loss += std::log(n);
        });
    }
    return result;
}

}  // namespace orvane::train
