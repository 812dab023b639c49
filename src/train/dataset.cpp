/*
 * Turns self-play game files into packed training positions, and packed positions into network
 * inputs. read_game_file fetches a file's bytes, raw or through zstd, and rejects it when the
 * record walk finds a result byte that is not a result. expand_games then parses the records,
 * optionally mends each game's labels, replays it and packs the samples that keep_sample accepts,
 * tagging each with its game number. split_by_game divides the packed positions by game into
 * shuffled training and validation sets. extract rebuilds feature indices by walking the piece
 * nibbles in the same lowest-square-first order that pack wrote them.
 */
#include "train/dataset.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "core/eval/nnue/nnue_eval.h"
#include "selfplay/adjudication.h"

namespace orvane::train {

// Piece n of the occupancy walk goes to byte n/2, in the low nibble for even n and the high nibble
// for odd n; for example the third piece (n = 2) fills the low nibble of pieces[1]. The |= relies
// on p starting zeroed. The score is narrowed to int16 unchecked; expand_games only passes scores
// that keep_sample has bounded to ±MAX_SCORE.
PackedPosition pack(const Position& pos, int score, int result, std::uint32_t game) {
    PackedPosition p{};
    p.occupancy = pos.pieces();
    int n = 0;
    for (Bitboard b = p.occupancy; b; ++n) {
        const Piece piece = pos.piece_on(pop_lsb(b));
        p.pieces[n / 2] |= static_cast<std::uint8_t>(piece << (4 * (n % 2)));
    }
    p.score = static_cast<std::int16_t>(score);
    p.result = static_cast<std::uint8_t>(result);
    p.side = pos.side();
    p.game = game;
    return p;
}

// index counts occupied squares in ascending order; it is not a square number.
Piece packed_piece(const PackedPosition& p, int index) {
    return static_cast<Piece>((p.pieces[index / 2] >> (4 * (index % 2))) & 15);
}

std::string packed_fen(const PackedPosition& p) {
    std::array<Piece, 64> board;
    board.fill(NO_PIECE);
    int n = 0;
    // Walks the occupancy in the same order as pack, so the n-th nibble lands back on the n-th
    // occupied square.
    for (Bitboard b = p.occupancy; b; ++n) board[pop_lsb(b)] = packed_piece(p, n);
    // Castling and en-passant are always "-" and the move counters are always "0 1".
    return fen_placement(board) + (p.side == WHITE ? " w - - 0 1" : " b - - 0 1");
}

int feature_index(Color perspective, Square own_king, Piece piece, Square sq) {
    // Files are numbered from 0, so file index 4 and above is the e–h half that the header
    // describes.
    const std::uint8_t mirror = file_of(own_king) >= 4 ? 1 : 0;
    return nnue::feature_row(perspective, mirror, piece, sq);
}

// Needs two passes because every feature index depends on its perspective's king square, which can
// appear anywhere in the walk. A colour with no king keeps NO_SQUARE.
void extract(const PackedPosition& p, Features& out) {
    Square kings[2] = {NO_SQUARE, NO_SQUARE};
    int n = 0;
    for (Bitboard b = p.occupancy; b; ++n) {
        const Square sq = pop_lsb(b);
        const Piece piece = packed_piece(p, n);
        if (kind_of(piece) == KING) kings[color_of(piece)] = sq;
    }
    const Color us = p.side, them = p.side ^ 1;
    // The second walk must restart n at 0 so that nibble indices line up with squares again.
    n = 0;
    for (Bitboard b = p.occupancy; b; ++n) {
        const Square sq = pop_lsb(b);
        const Piece piece = packed_piece(p, n);
        out.us[n] = static_cast<std::uint16_t>(feature_index(us, kings[us], piece, sq));
        out.them[n] = static_cast<std::uint16_t>(feature_index(them, kings[them], piece, sq));
    }
    // n ends as the number of pieces, and it also picks the output bucket.
    out.count = n;
    out.bucket = nnue::output_bucket(OUTPUT_BUCKETS, n);
    // The low bit of king_key is dropped to give the stored bucket.
    out.us_king_bucket = nnue::king_key(KING_BUCKETS, us, kings[us]) >> 1;
    out.them_king_bucket = nnue::king_key(KING_BUCKETS, them, kings[them]) >> 1;
}

bool keep_sample(const game_record::Sample& s, LoadStats& stats, const EarlyPlies& early) {
    // Checks run in a fixed order and only the first failing reason is counted, so an early ply
    // that is also in check counts only as early.
    if (s.searched_ply < early.after_opening || s.ply < early.from_start) {
        ++stats.early;
        return false;
    }
    if (s.position.in_check()) {
        ++stats.in_check;
        return false;
    }
    if (is_capture(s.move) || is_promotion(s.move)) {
        ++stats.noisy;
        return false;
    }
    // Both bounds are inclusive: ±2000 is kept and 2001 is dropped.
    if (s.score > MAX_SCORE || s.score < -MAX_SCORE) {
        ++stats.extreme;
        return false;
    }
    return true;
}

void expand_games(std::span<const std::uint8_t> bytes, std::uint32_t& next_game,
                  std::vector<PackedPosition>& out, LoadStats& stats, const LabelSource& labels,
                  const EarlyPlies& early) {
    // Copies the whole span into a string stream so that game_record::read can parse it.
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::uint64_t consumed = 0;
    while (std::optional<game_record::Game> game = game_record::read(in)) {
        // Records the stream offset after the last whole game, so the bytes left over at the end
        // count as trailing bytes.
        consumed = static_cast<std::uint64_t>(in.tellg());
        // The number is taken before any drop, so dropped and corrupt games still use up an index.
        const std::uint32_t index = next_game++;
        ++stats.games;
        if (labels.relabel) {
            const std::optional<selfplay::Labels> mended = selfplay::relabel(*game, labels.tables);
            if (!mended) {
                // Either an illegal move (counted below by the replay) or a game to drop.
                if (game_record::replay(*game, [](const game_record::Sample&) {})) {
                    ++stats.dropped_games;
                    continue;
                }
            } else {
                stats.relabelled_games += mended->changed ? 1 : 0;
                // Plies past the mended scored length are cut and counted; the mended result
                // replaces the recorded one.
                stats.cut_plies += game->plies.size() - mended->scored_plies;
                game->result = mended->result;
                game->plies.resize(mended->scored_plies);
            }
        }
        const std::size_t before = out.size();
        // Per-game counts go into a local so that a corrupt game adds nothing except
        // corrupt_games.
        LoadStats counts;
        const bool legal = game_record::replay(*game, [&](const game_record::Sample& s) {
            ++counts.scored_plies;
            if (!keep_sample(s, counts, early)) return;
            const int white_result = static_cast<int>(s.result);  // 0 black won .. 2 white won
            // Turns the result to the mover's view: a white win (2) with black to move becomes 0,
            // a loss.
            const int result = s.position.side() == WHITE ? white_result : 2 - white_result;
            out.push_back(pack(s.position, s.score, result, index));
        });
        if (!legal) {
            // A corrupt record: none of its positions can be trusted.
            out.resize(before);
            ++stats.corrupt_games;
            continue;
        }
        stats.scored_plies += counts.scored_plies;
        stats.early += counts.early;
        stats.in_check += counts.in_check;
        stats.noisy += counts.noisy;
        stats.extreme += counts.extreme;
        stats.kept += out.size() - before;
    }
    stats.trailing_bytes += bytes.size() - consumed;
}

namespace {

// Single quotes around a path for the shell, with embedded quotes escaped.
std::string shell_quote(const std::string& s) {
    // Each embedded quote closes the quoting, adds an escaped quote and reopens it, so a'b becomes
    // 'a'\''b'.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The offset of the first record whose result byte is not a result, walking the records by
// their lengths (the layout of selfplay/game_record.h): a damaged file. Nothing when the file
// is whole or ends in a partial record (a run killed while writing), which the loaders count
// as trailing bytes.
std::optional<std::uint64_t> first_bad_record(std::span<const std::uint8_t> bytes) {
    // A record is a result byte, an opening count byte and a little-endian u16 scored count,
    // followed by 2 bytes per opening ply and 4 per scored ply. For example, 8 and 60 give 4 + 16
    // + 240 = 260 bytes. A walk that steps past the end, or has fewer than 4 bytes left, ends
    // without error.
    std::uint64_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] > static_cast<std::uint8_t>(game_record::Result::WHITE_WIN)) return at;
        if (bytes.size() - at < 4) break;
        const std::uint64_t opening = bytes[at + 1];
        const std::uint64_t scored = bytes[at + 2] | (bytes[at + 3] << 8);
        at += 4 + 2 * opening + 4 * scored;
    }
    return std::nullopt;
}

// The bytes of a file, raw or through `zstd -dc`.
std::vector<std::uint8_t> read_bytes(const std::string& path, std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (!path.ends_with(".zst")) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "cannot open " + path;
            return {};
        }
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) error = "cannot read " + path;
        return bytes;
    }
    // The file must exist before the shell sees it, or zstd's message is all one gets.
    if (!std::ifstream(path)) {
        error = "cannot open " + path;
        return {};
    }
    // zstd's stderr is discarded, so only the exit status reports a failure.
    const std::string command = "zstd -dc -- " + shell_quote(path) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        error = "cannot run zstd for " + path;
        return {};
    }
    std::uint8_t buffer[1 << 16];
    // Reads 64 KiB chunks until fread returns 0.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    const int status = pclose(pipe);
    // A damaged or truncated archive must not pass for a short one.
    if (status != 0)
        error = "zstd could not decompress " + path + " (is zstd installed and the file whole?)";
    return bytes;
}

}  // namespace

// Records are checked only after a successful read, and any error returns an empty vector even
// when bytes were read.
std::vector<std::uint8_t> read_game_file(const std::string& path, std::string& error) {
    error.clear();
    std::vector<std::uint8_t> bytes = read_bytes(path, error);
    if (error.empty()) {
        if (const std::optional<std::uint64_t> bad = first_bad_record(bytes)) {
            error = path + ": damaged at byte " + std::to_string(*bad)
                    + (path.ends_with(".zst") ? " of the decompressed records" : "")
                    + ": a record begins there with result " + std::to_string(bytes[*bad])
                    + " (0, 1 or 2 expected)";
        }
    }
    return error.empty() ? bytes : std::vector<std::uint8_t>{};
}

Split split_by_game(std::vector<PackedPosition> all, double fraction, std::mt19937_64& rng) {
    std::vector<std::uint32_t> games;
    {
        std::unordered_set<std::uint32_t> seen;
        for (const PackedPosition& p : all)
            if (seen.insert(p.game).second) games.push_back(p.game);
    }
    // Sorting before the shuffle makes the order depend only on the set of games and the
    // generator, not on the order of the positions.
    std::sort(games.begin(), games.end());
    std::shuffle(games.begin(), games.end(), rng);

    std::unordered_set<std::uint32_t> held_out;
    // wanted counts positions, not games: fraction 0.1 of 1000 positions gives 100.
    const auto wanted = static_cast<std::size_t>(fraction * static_cast<double>(all.size()));
    // With a fraction of 0, or fewer than two games, nothing is held out.
    if (fraction > 0 && games.size() >= 2) {
        std::unordered_map<std::uint32_t, std::size_t> sizes;
        for (const PackedPosition& p : all) ++sizes[p.game];
        std::size_t taken = 0;
        // At least one game, never every game.
        for (std::size_t i = 0; i + 1 < games.size() && (taken < wanted || held_out.empty());
             ++i) {
            held_out.insert(games[i]);
            taken += sizes[games[i]];
        }
    }
    Split split;
    for (const PackedPosition& p : all)
        (held_out.count(p.game) ? split.valid : split.train).push_back(p);
    // Frees the input before shuffling, since both sets now hold copies.
    all = {};
    // Training is shuffled before validation, so the same generator state gives the same sets.
    std::shuffle(split.train.begin(), split.train.end(), rng);
    std::shuffle(split.valid.begin(), split.valid.end(), rng);
    return split;
}

}  // namespace orvane::train
