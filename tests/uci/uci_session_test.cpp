// Scripted UCI sessions against the real program: exact replies where the output is fixed,
// the info-line grammar and legality of every printed move where it depends on the search,
// and the way a session ends (quit, end of input) with exit code 0 and a silent stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/search/strength.h"
#include "uci/engine.h"
#include "support/bench_signature.h"
#include "uci/engine_process.h"

namespace {

using namespace std::chrono_literals;
using orvane::Move;
using orvane::MoveList;
using orvane::from_fen;
using orvane::Position;
using orvane::testing::BestMove;
using orvane::testing::EngineProcess;
using orvane::testing::HANG_LIMIT;
using orvane::testing::InfoLine;
using orvane::testing::is_legal_line;
using orvane::testing::parse_bestmove;
using orvane::testing::parse_info;

// The first line the program prints on start: every Session test demands it in SetUp, and the
// SessionEnd tests expect it as the first line they read. ORVANE_BUILD_LEVEL comes from the build,
// so the expected text follows whatever level the test binary was built with.
const std::string BANNER = std::string("Orvane 0.1.0 (") + ORVANE_BUILD_LEVEL + ")";
// Besides feeding "position fen", this is also the exact text "d" must print after "position
// startpos", "ucinewgame" or an empty "moves" list.
constexpr const char* START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// A middlegame position with castling rights on both sides, used by perft, depth, limit and
// parallel tests; "position fen KIWIPETE" must print back through "d" unchanged.
constexpr const char* KIWIPETE =
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

// The whole reply to "uci", compared as a vector, so both the options and their order are pinned.
// The tuning build adds its spin options between UCI_Elo and "uciok", as the tuning test checks,
// so this list is the normal build's reply.
const std::vector<std::string> UCI_REPLY = {
    "id name Orvane 0.1.0",
    "id author the Orvane authors",
    "option name Hash type spin default 16 min 1 max 262144",
    "option name Clear Hash type button",
    "option name Threads type spin default 1 min 1 max 256",
    "option name Move Overhead type spin default 10 min 0 max 5000",
    "option name PolicyMinDepth type spin default 0 min 0 max 64",
    "option name RouterFile type string default <empty>",
    "option name RouterPlies type spin default 2 min 0 max 8",
    "option name RouterReduce type spin default 6 min 0 max 100",
    "option name RouterOrder type check default false",
    "option name RouterMinDepth type spin default 2 min 1 max 64",
    "option name RouterMode type combo default Delta var Delta var Replace",
    "option name RouterOrderBonus type spin default 0 min 0 max 10000",
    "option name RouterTopK type spin default 0 min 0 max 16",
    "option name SyzygyPath type string default <empty>",
    "option name UseNNUE type check default true",
    "option name EvalFile type string default <internal>",
    "option name MultiPV type spin default 1 min 1 max 256",
    "option name UCI_ShowWDL type check default false",
    "option name UCI_Chess960 type check default false",
    "option name GoalMoves type check default false",
    "option name ABDADA type check default false",
    "option name SMPMode type combo default Lazy var Lazy var YBWC var ABDADA",
    "option name SearchMode type combo default AB var AB var VOI var GumbelSH",
    "option name GumbelTemp type spin default 0 min 0 max 200",
    "option name Ponder type check default false",
    "option name UCI_LimitStrength type check default false",
    "option name UCI_Elo type spin default 3000 min 1320 max 3000",
    "uciok",
};

// What one search printed, checked line by line against the root position.
struct SearchOutput {
    // Parsed info lines in the order printed, goal lines left out; depth-limited tests index it as
    // infos[depth - 1].
    std::vector<InfoLine> infos;
    // Raw text of the "info string orvane" lines, collected only when check_search is called with
    // goals set.
    std::vector<std::string> goal_lines;
    // Filled from the last line before any other check, so callers see the move even when a later
    // check fails.
    BestMove best;
};

// Every line before "bestmove" must be an info line (or, when `goals` is set, a goal-move
// line); every PV must be legal from `root`; "bestmove" must name a legal move, or "0000"
// exactly when the root has none, and its ponder move must be legal after it.
void check_search(const std::vector<std::string>& lines, const Position& root, SearchOutput& out,
                  bool goals = false) {
    // An ASSERT in this void helper returns from the helper only; the calling test goes on with
    // whatever `out` holds by then.
    ASSERT_FALSE(lines.empty()) << "the search printed nothing";
    // search_lines stops at the first line starting with "bestmove", so a search that timed out
    // leaves some other line last and fails here.
    const std::optional<BestMove> best = parse_bestmove(lines.back());
    ASSERT_TRUE(best) << "the search did not end with bestmove; last line: " << lines.back();
    out.best = *best;
    // Group 1 is the outcome, group 2 a move with optional promotion letter, and groups 3 to 8 the
    // integer and tenths digits of W, D and L in turn.
    static const std::regex GOAL(
        R"(info string orvane (win|draw|lose) ([a-h][1-8][a-h][1-8][qrbn]?) )"
        R"(W(\d+)\.(\d) D(\d+)\.(\d) L(\d+)\.(\d))");
    // Written as i + 1 < size so the last line, the bestmove already parsed above, is skipped.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Without `goals`, such a line goes to parse_info like any other line and must pass as an
        // info line.
        if (goals && line.starts_with("info string orvane ")) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, GOAL)) << line;
            // {m[2]} builds a one-move line from the matched move text, so the named move must be
            // legal at the root.
            EXPECT_TRUE(is_legal_line(root, {m[2]})) << line;
            // Each percentage becomes tenths: integer part times ten plus the tenths digit. For
            // "W53.2 D40.1 L6.7" that is 532 + 401 + 67 = 1000, so the three printed values must
            // add to exactly 100.0.
            int permille = 0;
            for (int k : {3, 5, 7}) permille += std::stoi(m[k]) * 10 + std::stoi(m[k + 1]);
            EXPECT_EQ(permille, 1000) << line;
            out.goal_lines.push_back(line);
            continue;
        }
        const std::optional<InfoLine> info = parse_info(line);
        ASSERT_TRUE(info) << "not an info line: '" << line << "'";
        EXPECT_GE(info->depth, 1) << line;
        // The engine's nps must equal nodes * 1000 / time in integer division, with a time of 0
        // read as 1 ms: 5000 nodes at time 0 must print nps 5000000, 5000 at 3 ms must print
        // 1666666.
        EXPECT_EQ(info->nps, info->nodes * 1000 / std::max<std::uint64_t>(info->time, 1)) << line;
        // hashfull is per mille, so 1000 is the ceiling.
        EXPECT_LE(info->hashfull, 1000u) << line;
        // Every move of the PV is played from the root in turn; one illegal move anywhere fails
        // the line.
        EXPECT_TRUE(is_legal_line(root, info->pv)) << "illegal PV: " << line;
        // Mate scores count moves and carry the side in their sign, so a mate of 0 is never valid.
        if (info->mate) {
            EXPECT_NE(info->score, 0) << line;
        }
        // WDL may only appear on a line that also carries a multipv index, and its three per-mille
        // parts must add to 1000.
        if (info->wdl) {
            EXPECT_TRUE(info->multipv) << "WDL output without the multipv index: " << line;
            EXPECT_EQ((*info->wdl)[0] + (*info->wdl)[1] + (*info->wdl)[2], 1000u) << line;
        }
        if (info->multipv) {
            // Indices start at 1.
            EXPECT_GE(*info->multipv, 1) << line;
        }
        // A line indexed 1 must carry WDL; so without WDL the best line of each depth carries no
        // index at all, which MultiPvPrintsOneLinePerRootMove relies on.
        if (info->multipv == 1) {
            EXPECT_TRUE(info->wdl) << "multipv 1 printed without WDL: " << line;
        }
        // Only lines that parsed get here; goal lines took the continue above.
        out.infos.push_back(*info);
    }
    // With no legal move the bestmove must be the null move "0000" and nothing may be named to
    // ponder.
    if (!orvane::testing::has_legal_move(root)) {
        EXPECT_EQ(best->best, "0000");
        EXPECT_FALSE(best->ponder);
        return;
    }
    // An ASSERT, because the ponder check below plays this move first and means nothing if it is
    // illegal.
    ASSERT_TRUE(is_legal_line(root, {best->best})) << lines.back();
    if (best->ponder) {
        // The ponder move is checked as the reply to the best move, both played from the root in
        // order.
        EXPECT_TRUE(is_legal_line(root, {best->best, *best->ponder})) << lines.back();
    }
}

// One engine process per test; the member is built before SetUp, which demands the banner before
// the test body runs.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        // read_line gives no value when the process ends or prints nothing.
        const std::optional<std::string> banner = engine.read_line();
        ASSERT_TRUE(banner) << "no banner";
        // An ASSERT in SetUp skips the test body when the banner is wrong.
        ASSERT_EQ(*banner, BANNER);
    }

    // Every session ends with exit code 0, nothing left unread and nothing on stderr.
    void TearDown() override {
        // When ended_ is true the quit and exit code are skipped, but the output and stderr checks
        // below still run.
        if (!ended_) {
            engine.send("quit");
            const std::optional<int> code = engine.wait_exit();
            // A death by signal is reported with its number.
            EXPECT_EQ(code, std::optional<int>(0)) << "signal " << engine.signal_number();
        }
        // Every test must read all the output it caused, a search's bestmove included, or it fails
        // here.
        EXPECT_EQ(engine.pending_output(), "");
        // stderr passes through unexpected_errors and whatever that leaves must be empty.
        EXPECT_EQ(orvane::testing::unexpected_errors(engine.error_text()), "");
    }

    // Sends the lines and returns what they printed (read up to the "readyok" of a following
    // "isready"); for commands that finish before the next line is read.
    std::vector<std::string> run(const std::vector<std::string>& lines) {
        // Lines go out first and are answered in order, so sync reads their replies and then the
        // "readyok" of its own "isready".
        for (const std::string& l : lines) engine.send(l);
        std::vector<std::string> out = engine.sync();
        // When no "readyok" comes, the lines read so far are still returned and compared by the
        // caller.
        EXPECT_TRUE(engine.synced_ok()) << "no readyok after " << ::testing::PrintToString(lines);
        return out;
    }

    // Reads the position as "d" prints it; the "FEN: " prefix is five characters, hence substr(5).
    std::string fen() {
        for (const std::string& line : run({"d"}))
            if (line.starts_with("FEN: ")) return line.substr(5);
        // An empty string is returned so the caller's comparison fails too, with its own context.
        ADD_FAILURE() << "'d' printed no FEN line";
        return {};
    }

    // Sends the go command and returns its lines up to and including "bestmove", which must
    // come within `within`.
    std::vector<std::string> search_lines(const std::string& go,
                                          std::chrono::milliseconds within = HANG_LIMIT) {
        // read_until_prefix_within returns the lines up to and including the first "bestmove"
        // line, or what came before the deadline.
        engine.send(go);
        std::vector<std::string> lines = engine.read_until_prefix_within("bestmove", within);
        // The lines are returned even after a timeout, so check_search then fails on the missing
        // bestmove as well.
        EXPECT_FALSE(engine.timed_out()) << "no bestmove within " << within.count() << " ms after '"
                                         << go << "'";
        return lines;
    }

    // Reads and checks in one call; `out` comes back as far as check_search filled it, even after
    // a failed ASSERT inside it.
    SearchOutput search(const std::string& go, const Position& root, bool goals = false,
                        std::chrono::milliseconds within = HANG_LIMIT) {
        SearchOutput out;
        const std::vector<std::string> lines = search_lines(go, within);
        check_search(lines, root, out, goals);
        return out;
    }

    // Reads until the first info line of a running search.
    void wait_for_info() {
        // Waiting for the first "info depth" line makes sure the search is running before the test
        // sends the next command.
        const std::vector<std::string> lines = engine.read_until_prefix("info depth");
        ASSERT_FALSE(lines.empty());
        // Another last line means the output ended or the search printed something else first.
        ASSERT_TRUE(lines.back().starts_with("info depth")) << lines.back();
    }

    EngineProcess engine;
    // Nothing in this file sets it, so every Session test quits in TearDown.
    bool ended_ = false;
};

// A second "uci" must give the identical list: printing the options changes none of them.
TEST_F(Session, UciPrintsIdentificationAndEveryOptionInOrder) {
    EXPECT_EQ(run({"uci"}), UCI_REPLY);
    // A second "uci" prints the same list.
    EXPECT_EQ(run({"uci"}), UCI_REPLY);
}

// One raw write and the exact lines it must produce.
struct Exchange {
    // Line ends, stray bytes and missing newlines are all part of what is tested.
    std::string bytes;  // sent as they are: the test supplies line ends
    std::vector<std::string> reply;
};

// Commands are trimmed of outer white space, Unicode spaces included, but are case-sensitive:
// "Quit" is unknown and does not end the session. Inner spacing and bytes that are not valid UTF-8
// come back as sent.
TEST_F(Session, SmallCommandsAnswerExactly) {
    // A 100,000-character word must come back whole in the unknown-command reply.
    const std::string long_word(100'000, 'x');
    // Blank lines, "stop" with nothing running and "ucinewgame" print nothing; two commands in one
    // write give two replies.
    const std::vector<Exchange> table = {
        {"isready\n", {"readyok"}},
        {"isready\r\n", {"readyok"}},
        {"\t isready \t\r\n", {"readyok"}},
        {"\xC2\xA0isready\xE2\x80\x83\n", {"readyok"}},  // no-break space, em space
        {"\n", {}},
        {"   \n", {}},
        {"\t\t\r\n", {}},
        {"\r\n", {}},
        {"stop\n", {}},
        {"ucinewgame\n", {}},
        {"Quit\n", {"info string unknown command: Quit"}},
        {"UCI\n", {"info string unknown command: UCI"}},
        {"IsReady\n", {"info string unknown command: IsReady"}},
        {"  xyzzy   plugh\t\r\n", {"info string unknown command: xyzzy   plugh"}},
        {"quitnow\n", {"info string unknown command: quitnow"}},
        {"\xFF\xFE\n", {"info string unknown command: \xFF\xFE"}},
        {long_word + "\n", {"info string unknown command: " + long_word}},
        {"isready\nisready\n", {"readyok", "readyok"}},
    };
    for (const Exchange& e : table) {
        // The bytes go out as they are, without the line end send adds.
        engine.send_raw(e.bytes);
        // Here "readyok" is itself among the expected replies, so the reply is read with
        // sync_by_echo rather than the isready-based sync that run uses.
        const std::vector<std::string> reply = engine.sync_by_echo();
        // Both printouts are cut (60 bytes sent, 300 characters of reply) so the 100,000-character
        // case does not flood the failure message.
        EXPECT_TRUE(reply == e.reply) << ::testing::PrintToString(e.bytes.substr(0, 60)) << " -> "
                                      << ::testing::PrintToString(reply).substr(0, 300);
    }
}

// The commands of one case, everything they print together, and the position "d" shows afterwards.
struct PositionCase {
    std::vector<std::string> commands;
    std::vector<std::string> reply;
    // Compared with the text after "FEN: " in the reply to "d".
    std::string fen;  // the position afterwards, as "d" prints it
};

// Moves are applied up to the first illegal one, which is reported while the rest are dropped; a
// "position" without "startpos" or "fen" leaves the previous position in place; words between
// "startpos" and "moves" are skipped.
TEST_F(Session, PositionCommandKeepsOrReplacesThePosition) {
    // The en passant field shows only when a pawn can take: "-" here after e2e4, "d6" in the table
    // after e4e5 d7d5.
    const std::string E4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
    const std::string E4_NF3 = "rnbqkbnr/pppppppp/8/8/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 1";
    // The reply to any "position" command that names neither "startpos" nor "fen".
    const std::string EXPECTED = "info string expected 'startpos' or 'fen'";
    // Counters: four knight moves make the halfmove clock 4 and the move number 3; a FEN without
    // counters gets 0 1; a promotion needs its piece letter; a second "moves" word is rejected as
    // a move.
    const std::vector<PositionCase> table = {
        {{"position startpos moves e2e4 e2e4 g1f3"}, {"info string illegal move e2e4"}, E4},
        {{"position startpos moves e2e4", "position moves d2d4"}, {EXPECTED}, E4},
        {{"position startpos moves e2e4", "position foo"}, {EXPECTED}, E4},
        {{"position startpos moves e2e4", "position"}, {EXPECTED}, E4},
        {{"position startpos moves e2e4", "position moves"}, {EXPECTED}, E4},
        {{"position startpos moves e2e4", "position Startpos"}, {EXPECTED}, E4},
        {{"position startpos foo bar moves e2e4"}, {}, E4},
        {{"position startpos moves"}, {}, START_FEN},
        {{"position startpos moves e7e5"}, {"info string illegal move e7e5"}, START_FEN},
        {{"position startpos moves e2e4 g8f6x b8c6"}, {"info string illegal move g8f6x"}, E4},
        {{"position startpos moves E2E4"}, {"info string illegal move E2E4"}, START_FEN},
        {{"position startpos moves e2e4 0000"}, {"info string illegal move 0000"}, E4},
        {{"position startpos moves g1f3 g8f6 f3g1 f6g8"},
         {},
         "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 4 3"},
        {{"position startpos moves e2e4 e7e5 g1f3 b8c6 f1c4 g8f6 e1g1"},
         {},
         "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQ1RK1 b kq - 5 4"},
        {{"position fen " + std::string(START_FEN) + " moves e2e4 g8f6 e4e5 d7d5"},
         {},
         "rnbqkb1r/ppp1pppp/5n2/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3"},
        {{"position fen 8/P7/8/8/8/8/8/k6K w - - 0 1 moves a7a8q"},
         {},
         "Q7/8/8/8/8/8/8/k6K b - - 0 1"},
        {{"position fen 8/P7/8/8/8/8/8/k6K w - - 0 1 moves a7a8n"},
         {},
         "N7/8/8/8/8/8/8/k6K b - - 0 1"},
        {{"position fen 8/P7/8/8/8/8/8/k6K w - - 0 1 moves a7a8"},
         {"info string illegal move a7a8"},
         "8/P7/8/8/8/8/8/k6K w - - 0 1"},
        {{"position fen   4k3/8/8/8/8/8/8/4K3   w   -   -  "}, {}, "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
        {{"position fen 4k3/8/8/8/8/8/8/4K3 b - - 12 40 moves e8d7"},
         {},
         "8/3k4/8/8/8/8/8/4K3 w - - 13 41"},
        {{"position fen " + std::string(KIWIPETE)}, {}, KIWIPETE},
        // The FEN part ends at the first "moves".
        {{"position fen 4k3/8/8/8/8/8/8/4K3 w - - 0 1 moves e1d1 moves"},
         {"info string illegal move moves"},
         "4k3/8/8/8/8/8/8/3K4 b - - 1 1"},
    };
    // Every case starts from the start position so no case depends on the one before it.
    for (const PositionCase& c : table) {
        run({"position startpos"});
        std::vector<std::string> reply;
        for (const std::string& command : c.commands)
            for (const std::string& l : run({command})) reply.push_back(l);
        EXPECT_EQ(reply, c.reply) << ::testing::PrintToString(c.commands);
        EXPECT_EQ(fen(), c.fen) << ::testing::PrintToString(c.commands);
    }
    // "ucinewgame" goes back to the start position.
    run({"position startpos moves e2e4", "ucinewgame"});
    EXPECT_EQ(fen(), START_FEN);
}

// Empty FEN, an empty board, a bad side letter, nine files in a rank, seven ranks, a bad piece
// letter, words and bytes that are not valid UTF-8: each must give one error line and no change.
TEST_F(Session, BadFenIsReportedAndChangesNothing) {
    // "position fen moves e2e4" leaves an empty FEN, since the FEN part ends at "moves".
    const std::vector<std::string> bad = {
        "position fen",
        "position fen moves e2e4",
        "position fen 8/8/8/8/8/8/8/8 w - - 0 1",
        "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1",
        "position fen rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP w KQkq - 0 1",
        "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNZ w KQkq - 0 1",
        "position fen hello world",
        "position fen \xFF\xFE\xFD",
    };
    // The position set up before each bad command, which must survive it unchanged.
    const std::string before = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
    static const std::regex BAD_FEN(R"(info string bad FEN: .+)");
    // Each bad command follows a fresh startpos e2e4, so an unchanged position shows the bad FEN
    // did not touch it.
    for (const std::string& line : bad) {
        run({"position startpos moves e2e4"});
        const std::vector<std::string> reply = run({line});
        // Exactly one line: the error, and nothing from a half-applied position.
        ASSERT_EQ(reply.size(), 1u) << line;
        EXPECT_TRUE(std::regex_match(reply[0], BAD_FEN)) << line << " -> " << reply[0];
        EXPECT_EQ(fen(), before) << line;
    }
}

// The divide lines in generator order, the empty line and the total line.
void check_perft(const std::vector<std::string>& reply, Position pos, int depth) {
    // Moves are taken in generator order, so the engine's divide lines must come in that same
    // order.
    MoveList moves;
    orvane::movegen::generate_all(pos, moves);
    // One line per move, the empty line and the total; with no legal move that is just two lines.
    ASSERT_EQ(reply.size(), static_cast<std::size_t>(moves.size()) + 2);
    std::uint64_t total = 0;
    for (int i = 0; i < moves.size(); ++i) {
        pos.make_move(moves[i]);
        // Below depth 2 each move counts 1, so depths 0 and 1 give the same lines; deeper, the
        // child is counted at depth - 1.
        const std::uint64_t count = depth < 2 ? 1 : orvane::movegen::perft(pos, depth - 1);
        // pos is a copy taken by value, so make and unmake here leave the caller's position alone.
        pos.unmake_move(moves[i]);
        total += count;
        EXPECT_EQ(reply[i], orvane::move_to_uci(moves[i]) + ": " + std::to_string(count));
    }
    EXPECT_EQ(reply[moves.size()], "");
    // Two spaces before the parenthesis, then the elapsed milliseconds and the rate.
    static const std::regex TOTAL(R"(Nodes searched: (\d+)  \((\d+) ms, (\d+) nps\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply.back(), m, TOTAL)) << reply.back();
    EXPECT_EQ(std::stoull(m[1]), total);
    const std::uint64_t ms = std::stoull(m[2]);
    // The reported time is at least 1 ms, which also keeps the division below defined.
    EXPECT_GE(ms, 1u);
    // Integer division again: 20 nodes in 1 ms must print 20000 nps.
    EXPECT_EQ(std::stoull(m[3]), total * 1000 / ms);
}

// The depth column is the depth the engine must use: "perft 0", "abc" and "-2" act as 1, "+2"
// reads as 2, and a "perft" word after "go depth 5" counts for "go".
TEST_F(Session, PerftDividesTheCurrentPosition) {
    struct Case {
        std::string position, command;
        int depth;
    };
    const std::vector<Case> table = {
        {"position startpos", "perft", 1},
        {"position startpos", "perft 0", 1},
        {"position startpos", "perft abc", 1},
        {"position startpos", "perft -2", 1},
        {"position startpos", "perft 2", 2},
        {"position startpos", "perft +2 extra words", 2},
        {"position startpos", "go perft 2", 2},
        {"position startpos", "go perft", 1},
        {"position startpos", "go perft -3", 1},
        {"position startpos", "go perft x", 1},
        {"position startpos", "go depth 5 perft 1", 1},
        {"position startpos moves e2e4", "perft 3", 3},
        {"position fen " + std::string(KIWIPETE), "perft 2", 2},
        {"position fen 8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", "go perft 3", 3},
        // No legal move: only the empty line and a total of 0.
        {"position fen 8/8/8/8/8/8/1qk5/K7 w - - 0 1", "perft 2", 2},
    };
    for (const Case& c : table) {
        // Each position is set afresh and the reference count is built from the FEN the engine
        // itself reports.
        run({c.position});
        const std::vector<std::string> reply = run({c.command});
        SCOPED_TRACE(c.position + " / " + c.command);
        // Read after the perft, so the check below compares it with a second reading.
        const std::string fen_text = fen();
        check_perft(reply, from_fen(fen_text), c.depth);
        // Perft leaves the position as it was.
        EXPECT_EQ(fen(), fen_text);
    }
    // The start position's 20 moves, counted one each.
    run({"position startpos"});
    const std::vector<std::string> reply = run({"perft"});
    ASSERT_EQ(reply.size(), 22u);
    EXPECT_TRUE(reply.back().starts_with("Nodes searched: 20  (")) << reply.back();
}

// One info line per depth from 1 to the limit, even when a mate or a single legal move is found at
// once.
TEST_F(Session, DepthLimitedSearchReportsEveryIteration) {
    struct Case {
        std::string fen;
        int depth;
    };
    const std::vector<Case> table = {
        {START_FEN, 1},
        {START_FEN, 5},
        {KIWIPETE, 4},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 6},
        {"rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - 0 2", 3},  // mate in one
        {"4k3/8/8/8/8/8/8/4K3 b - - 0 1", 4},  // bare kings
        {"k7/8/1K6/8/8/8/8/7R b - - 0 1", 3},  // one legal move
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.fen + " depth " + std::to_string(c.depth));
        run({"ucinewgame", "position fen " + c.fen});
        const Position root = from_fen(c.fen);
        const SearchOutput out = search("go depth " + std::to_string(c.depth), root);
        // Exactly one line per iteration: no iteration may be skipped, repeated or cut short under
        // "go depth".
        ASSERT_EQ(out.infos.size(), static_cast<std::size_t>(c.depth));
        for (int d = 1; d <= c.depth; ++d) {
            const InfoLine& info = out.infos[d - 1];
            EXPECT_EQ(info.depth, d);
            // By default lines carry neither a multipv index nor WDL.
            EXPECT_FALSE(info.multipv);
            EXPECT_FALSE(info.wdl);
            EXPECT_FALSE(info.pv.empty());
            if (d > 1) {
                // Node counts are totals for the whole search so far, so they never fall from one
                // depth to the next.
                EXPECT_GE(info.nodes, out.infos[d - 2].nodes);
            }
        }
        // One thread: the move played is the last completed line's first move.
        const InfoLine& last = out.infos.back();
        // The best move is the first move of the last line and the ponder move its second, or none
        // when the PV has one move.
        EXPECT_EQ(out.best.best, last.pv[0]);
        if (last.pv.size() > 1)
            EXPECT_EQ(out.best.ponder, std::optional<std::string>(last.pv[1]));
        else
            EXPECT_FALSE(out.best.ponder);
    }
}

// Scores of the last line, rebuilt as "mate N" or "cp N"; "mate -1" is the side to move being
// mated after its only move.
TEST_F(Session, MateScoresArePrintedInMoves) {
    struct Case {
        std::string fen;
        int depth;
        std::string score;  // of the last line
        // Empty in the mate-in-two case, where the first move is left open.
        std::string best;  // empty: any legal move
    };
    const std::vector<Case> table = {
        {"k7/8/1K6/8/8/8/8/7R w - - 0 1", 4, "mate 1", "h1h8"},
        {"K7/8/1k6/8/8/8/8/7r b - - 0 1", 4, "mate 1", "h1h8"},
        {"rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - 0 2", 3, "mate 1", "d8h4"},
        // Black's only move walks into mate.
        {"k7/8/1K6/8/8/8/8/7R b - - 0 1", 4, "mate -1", "a8b8"},
        // Mate in two: the king steps up, then the rook mates.
        {"7k/8/5K2/8/8/8/8/R7 w - - 0 1", 6, "mate 2", ""},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.fen);
        run({"ucinewgame", "position fen " + c.fen});
        const SearchOutput out =
            search("go depth " + std::to_string(c.depth), from_fen(c.fen));
        ASSERT_FALSE(out.infos.empty());
        const InfoLine& last = out.infos.back();
        // A mate-in-one at depth 4 must still be printed as mate 1, not as a centipawn value.
        EXPECT_EQ(std::string(last.mate ? "mate " : "cp ") + std::to_string(last.score), c.score);
        if (!c.best.empty()) {
            EXPECT_EQ(out.best.best, c.best);
        }
    }
}

// Checkmate, two stalemates, a mate reached through "moves" and a mate made by the last move
// given: each limit must still end with "bestmove 0000".
TEST_F(Session, NoLegalMovePrintsNullBestmove) {
    const std::vector<std::string> positions = {
        "position fen 8/8/8/8/8/8/1qk5/K7 w - - 0 1",  // checkmate
        "position fen 8/8/8/8/8/1q6/2k5/K7 w - - 0 1",  // stalemate
        "position fen 7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",  // stalemate
        "position startpos moves f2f3 e7e5 g2g4 d8h4",  // fool's mate
        "position fen 7k/5Q2/6K1/8/8/8/8/8 w - - 0 1 moves f7f8",  // mate by the move
    };
    // Clocks, movetime, nodes and a bare "go" are all covered.
    const std::vector<std::string> limits = {
        "go depth 1", "go depth 5", "go nodes 100", "go movetime 10", "go wtime 1000 btime 1000",
        "go"};
    for (const std::string& p : positions) {
        for (const std::string& go : limits) {
            SCOPED_TRACE(p + " / " + go);
            run({p});
            // search_lines rather than search, as only the last line is checked here.
            const std::vector<std::string> lines = search_lines(go);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "bestmove 0000");
        }
        // Even with no move an infinite search waits for "stop".
        run({p});
        // "go infinite" returns no bestmove even with nothing to search.
        engine.send("go infinite");
        // sync's own "readyok" is consumed, so an empty reply proves no bestmove came before it.
        EXPECT_EQ(engine.sync(), std::vector<std::string>{});
        // The held "bestmove 0000" comes before sync's "readyok", so it appears in run's reply.
        EXPECT_EQ(run({"stop"}), std::vector<std::string>{"bestmove 0000"});
    }
}

// What a limit promises with one thread: the iterations it allows (0: any number), and a
// node limit the completed iterations keep to within the 2048 nodes between two looks at the
// count (the first iteration always completes). Every search, clocks and movetime included,
// answers within ANSWER_LIMIT: a guard against hangs and gross overruns, not a speed test.
struct LimitCase {
    // The go command; depth and nodes below are what its limits must produce.
    std::string go;
    // The exact number of iterations when non-zero, e.g. "go depth -3" must give exactly one.
    int depth = 0;
    // A node ceiling when non-zero: "go nodes 500" must end with at most 500 + 2048 = 2548 nodes
    // on the last line.
    std::uint64_t nodes = 0;
};

// Much longer than any time given below, so only a hang or gross overrun trips it.
constexpr std::chrono::milliseconds ANSWER_LIMIT{10'000};

// Malformed or overflowing values are ignored and the rest of the line still counts: "go nodes abc
// depth 2" searches to depth 2, and "go nodes 0" still completes its first iteration.
TEST_F(Session, EachLimitKeepsItsPromise) {
    const std::vector<LimitCase> limits = {
        {"go nodes 500", 0, 500},
        {"go depth abc nodes 2000", 0, 2000},
        {"go nodes 20000", 0, 20000},
        {"go nodes 0", 1},  // nothing beyond the first iteration
        {"go nodes 1 depth 30", 1},
        {"go depth 0", 1},
        {"go depth -3", 1},
        {"go depth 1", 1},
        {"go nodes abc depth 2", 2},
        {"go wtime 99999999999999999999999 depth 2", 2},
        {"go depth 2 depth", 2},
        {"go searchmoves depth 2", 2},
        {"go movetime 200"},
        {"go movetime 50"},
        {"go movetime 0"},
        {"go movetime -5"},
        {"go wtime 2000 btime 2000"},
        {"go wtime 100 btime 100"},
        {"go wtime 50 winc 10 movestogo 1"},
        {"go wtime 0"},
        {"go wtime -100"},
        {"go movestogo 0 wtime 100"},
    };
    for (const std::string& f : {std::string(START_FEN), std::string(KIWIPETE)}) {
        for (const LimitCase& c : limits) {
            SCOPED_TRACE(f + " / " + c.go);
            run({"ucinewgame", "position fen " + f});
            // Timed cases are checked only for a legal answer within ANSWER_LIMIT.
            const SearchOutput out = search(c.go, from_fen(f), false, ANSWER_LIMIT);
            ASSERT_FALSE(out.infos.empty());
            if (c.depth) {
                EXPECT_EQ(out.infos.size(), static_cast<std::size_t>(c.depth));
                EXPECT_EQ(out.infos.back().depth, c.depth);
            }
            if (c.nodes) {
                // Checked on the last printed line, which is the last completed iteration.
                EXPECT_LE(out.infos.back().nodes, c.nodes + 2048);
            }
        }
    }
}

// A value word that is not a number is not consumed, so it is then read as the next keyword.
TEST_F(Session, ValueWordsAreAlsoReadAsKeywords) {
    // "go depth infinite": the depth is malformed, and "infinite" is then read as a keyword.
    for (const std::string go : {"go depth infinite", "go movetime infinite", "go nodes infinite"}) {
        SCOPED_TRACE(go);
        run({"position startpos"});
        engine.send(go);
        wait_for_info();
        // Reaching depth 3 with no bestmove shows the search was made infinite rather than ended
        // by a tiny limit.
        std::vector<std::string> lines = engine.read_until(
            [](const std::string& l) { return l.starts_with("info depth 3") || l.starts_with("bestmove"); });
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("info depth 3")) << lines.back();
        // The search must be stopped, or its bestmove would be left unread for the next round and
        // TearDown.
        engine.send("stop");
        SearchOutput out;
        check_search(engine.read_until_prefix("bestmove"), Position::startpos(), out);
    }
    // "go nodes depth 2": no node limit, depth 2.
    run({"position startpos"});
    // "nodes" takes no value from "depth", which then sets the depth limit to 2.
    const SearchOutput out = search("go nodes depth 2", Position::startpos());
    EXPECT_EQ(out.infos.size(), 2u);
}

TEST_F(Session, SearchmovesRestrictsTheRootMoves) {
    run({"position startpos"});
    const Position root = Position::startpos();
    // Only the listed moves may be played or lead any printed line.
    SearchOutput out = search("go depth 4 searchmoves a2a3 h2h4", root);
    const std::set<std::string> allowed = {"a2a3", "h2h4"};
    EXPECT_TRUE(allowed.contains(out.best.best)) << out.best.best;
    for (const InfoLine& info : out.infos) EXPECT_TRUE(allowed.contains(info.pv[0])) << info.pv[0];

    // One allowed move; the list ends at the first word that is not a legal move.
    out = search("go searchmoves b1a3 e2e5 e2e4 depth 3", root);
    EXPECT_EQ(out.best.best, "b1a3");
    for (const InfoLine& info : out.infos) EXPECT_EQ(info.pv[0], "b1a3");
}

// The search keeps running while other commands are answered.
TEST_F(Session, InfiniteSearchAnswersIsreadyAndWaitsForStop) {
    run({"position startpos"});
    engine.send("go infinite");
    wait_for_info();
    // "isready" is answered while the search goes on; no bestmove comes before it.
    engine.send("isready");
    std::vector<std::string> lines = engine.read_until(
        [](const std::string& l) { return l == "readyok" || l.starts_with("bestmove"); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "readyok");
    // "d" and "uci" work during the search and do not stop it.
    engine.send("d");
    // The output of "d" and "uci" both come before "uciok", which must come before any bestmove.
    engine.send("uci");
    lines = engine.read_until(
        [](const std::string& l) { return l == "uciok" || l.starts_with("bestmove"); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "uciok");
    lines.clear();
    engine.send("stop");
    lines = engine.read_until_prefix("bestmove");
    SearchOutput out;
    // The stopped search must still name a legal move from the start position.
    check_search(lines, Position::startpos(), out);
    // Stopped once: a second "stop" prints nothing.
    EXPECT_EQ(run({"stop"}), std::vector<std::string>{});
}

// Each of these commands ends the running search first; lines_after counts the command's own
// output, e.g. 22 for "perft 1" from the start position.
TEST_F(Session, CommandsThatNeedThePoolStopTheSearchFirst) {
    // The stopped search prints its bestmove before anything the command prints, and the
    // command then takes effect as usual.
    const std::string e4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
    struct Case {
        std::string command, fen_after;
        std::size_t lines_after;  // what the command itself prints
    };
    const std::vector<Case> table = {
        {"position startpos moves e2e4", e4, 0},  {"ucinewgame", START_FEN, 0},
        {"go depth 1", START_FEN, 0},             {"setoption name MultiPV value 1", START_FEN, 0},
        {"eval", START_FEN, 1},                   {"perft 1", START_FEN, 22},
        {"setoption name Clear Hash", START_FEN, 0}, {"stop", START_FEN, 0}};
    for (const Case& c : table) {
        SCOPED_TRACE(c.command);
        run({"position startpos"});
        engine.send("go infinite");
        wait_for_info();
        engine.send(c.command);
        SearchOutput out;
        // The first bestmove belongs to the stopped infinite search.
        check_search(engine.read_until_prefix("bestmove"), Position::startpos(), out);
        if (c.command.starts_with("go")) {
            SearchOutput second;
            // "go depth 1" then runs its own search, with exactly one info line.
            check_search(engine.read_until_prefix("bestmove"), Position::startpos(), second);
            EXPECT_EQ(second.infos.size(), 1u);
        }
        // The command's output comes after the bestmove and before sync's "readyok".
        EXPECT_EQ(engine.sync().size(), c.lines_after);
        EXPECT_TRUE(engine.synced_ok());
        // "position" and "ucinewgame" take effect after the stop, as they would with nothing
        // running.
        EXPECT_EQ(fen(), c.fen_after);
    }
}

TEST_F(Session, ClockOfTheSideNotToMoveIsIgnored) {
    // Black to move and only White's clock: no time limit, so the search goes on until
    // "stop"; a search that took White's millisecond would end after a few iterations.
    for (const std::string& p :
         {std::string("position startpos moves e2e4"), std::string("position startpos")}) {
        SCOPED_TRACE(p);
        run({p});
        // After e2e4 Black moves, so only White's clock is given; in the other case only Black's.
        const bool black = p.ends_with("e2e4");
        engine.send(black ? "go wtime 1 winc 0 movestogo 1" : "go btime 1 binc 0 movestogo 1");
        const std::vector<std::string> lines = engine.read_until([](const std::string& l) {
            const auto info = parse_info(l);
            // Depth 5 before any bestmove shows the one-millisecond clock was ignored.
            return l.starts_with("bestmove") || (info && info->depth >= 5);
        });
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("info depth")) << lines.back();
        engine.send("stop");
        const std::vector<std::string> rest = engine.read_until_prefix("bestmove");
        ASSERT_FALSE(rest.empty());
        EXPECT_TRUE(rest.back().starts_with("bestmove "));
    }
    // The side to move's own clock does end the search by itself.
    run({"position startpos moves e2e4"});
    // btime 1 must end the search by itself, well within HANG_LIMIT.
    search("go btime 1 wtime 100000000",
           from_fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"));
}

// The score is for the side to move, in centipawns.
TEST_F(Session, HandWrittenEvaluationIsReported) {
    static const std::regex EVAL(R"(hand-written eval \(side to move\): (-?\d+) cp)");
    run({"setoption name UseNNUE value false", "position startpos"});
    std::vector<std::string> reply = run({"eval"});
    ASSERT_EQ(reply.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply[0], m, EVAL)) << reply[0];
    // The same position with colours swapped scores the same for the side to move.
    const int white_view = std::stoi(m[1]);
    run({"position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1"});
    reply = run({"eval"});
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_TRUE(std::regex_match(reply[0], m, EVAL)) << reply[0];
    EXPECT_EQ(std::stoi(m[1]), white_view);
    // The hand-written pool searches too.
    run({"position startpos"});
    // The hand-written evaluation drives a normal search too.
    search("go depth 4", Position::startpos());
}

// Each setup runs depth and node searches on two positions, then a stopped infinite search; all
// must give legal output.
TEST_F(Session, ParallelAndRootModesSearchLegally) {
    const std::vector<std::vector<std::string>> setups = {
        {"setoption name Threads value 3"},
        {"setoption name Threads value 3", "setoption name ABDADA value true"},
        {"setoption name Threads value 3", "setoption name SMPMode value YBWC"},
        {"setoption name Threads value 2", "setoption name SMPMode value ABDADA"},
        {"setoption name Threads value 2", "setoption name SMPMode value YBWC",
         "setoption name UseNNUE value false"},
        {"setoption name Threads value 999", "setoption name Threads value 2"},
        {"setoption name SearchMode value VOI"},
        {"setoption name SearchMode value GumbelSH", "setoption name GumbelTemp value 100"},
        {"setoption name SearchMode value GumbelSH", "setoption name Threads value 2"},
        {"setoption name PolicyMinDepth value 2"},
    };
    for (const std::vector<std::string>& setup : setups) {
        SCOPED_TRACE(::testing::PrintToString(setup));
        // Put everything back first.
        run({"setoption name Threads value 1", "setoption name SMPMode value Lazy",
             "setoption name ABDADA value false", "setoption name SearchMode value AB",
             "setoption name UseNNUE value true", "setoption name PolicyMinDepth value 0",
             "setoption name GumbelTemp value 0", "ucinewgame"});
        // The setups include "Threads 999" followed by "Threads 2"; the later setting counts.
        run(setup);
        for (const std::string& f : {std::string(START_FEN), std::string(KIWIPETE)}) {
            run({"position fen " + f});
            const SearchOutput out = search("go depth 5", from_fen(f));
            EXPECT_FALSE(out.infos.empty());
            // Also checked only for legal output.
            search("go nodes 3000", from_fen(f));
        }
        // A stopped infinite search with helpers still names a legal move.
        run({"position fen " + std::string(KIWIPETE)});
        engine.send("go infinite");
        wait_for_info();
        engine.send("stop");
        SearchOutput out;
        check_search(engine.read_until_prefix("bestmove"), from_fen(KIWIPETE), out);
    }
}

// With MultiPV 3 each depth prints three lines, the first without an index and the other two
// indexed 2 and 3.
TEST_F(Session, MultiPvPrintsOneLinePerRootMove) {
    run({"setoption name MultiPV value 3", "position startpos"});
    const SearchOutput out = search("go depth 3", Position::startpos());
    // Three depths times three lines.
    ASSERT_EQ(out.infos.size(), 9u);
    for (std::size_t i = 0; i < out.infos.size(); ++i) {
        const InfoLine& info = out.infos[i];
        EXPECT_EQ(info.depth, static_cast<int>(i / 3) + 1);
        if (i % 3 == 0)
            EXPECT_FALSE(info.multipv);
        else
            EXPECT_EQ(info.multipv, std::optional<int>(static_cast<int>(i % 3) + 1));
    }
    // Three different first moves per depth, best first.
    for (std::size_t d = 0; d < 3; ++d) {
        std::set<std::string> firsts;
        for (std::size_t k = 0; k < 3; ++k) firsts.insert(out.infos[d * 3 + k].pv[0]);
        // The three lines of one depth begin with three different moves.
        EXPECT_EQ(firsts.size(), 3u);
        EXPECT_GE(out.infos[d * 3].score, out.infos[d * 3 + 1].score);
        // Within one depth, scores fall or stay level down the list.
        EXPECT_GE(out.infos[d * 3 + 1].score, out.infos[d * 3 + 2].score);
    }
    // More lines than legal moves: one line per legal move.
    run({"setoption name MultiPV value 256", "position fen k7/8/1K6/8/8/8/8/7R b - - 0 1"});
    const SearchOutput one =
        search("go depth 2", from_fen("k7/8/1K6/8/8/8/8/7R b - - 0 1"));
    EXPECT_EQ(one.infos.size(), 2u);
}

// With UCI_ShowWDL every line carries multipv 1 and WDL, even with one line per depth.
TEST_F(Session, WdlOutputCarriesTheMultipvIndex) {
    run({"setoption name UCI_ShowWDL value true", "position startpos"});
    SearchOutput out = search("go depth 3", Position::startpos());
    ASSERT_EQ(out.infos.size(), 3u);
    for (const InfoLine& info : out.infos) {
        EXPECT_EQ(info.multipv, std::optional<int>(1));
        EXPECT_TRUE(info.wdl);
    }
    // A mate score is a certain win for the side to move.
    const std::string mate = "k7/8/1K6/8/8/8/8/7R w - - 0 1";
    run({"position fen " + mate});
    out = search("go depth 3", from_fen(mate));
    ASSERT_TRUE(out.infos.back().wdl);
    // A forced mate for the side to move must be printed as 1000 0 0.
    EXPECT_EQ(*out.infos.back().wdl, (std::array<unsigned, 3>{1000, 0, 0}));
    // UCI_ShowWDL stays on, so here both lines of each depth carry an index: 1, 2, 1, 2.
    run({"setoption name MultiPV value 2", "position startpos"});
    out = search("go depth 2", Position::startpos());
    ASSERT_EQ(out.infos.size(), 4u);
    for (std::size_t i = 0; i < out.infos.size(); ++i)
        EXPECT_EQ(out.infos[i].multipv, std::optional<int>(static_cast<int>(i % 2) + 1));
}

// The value "TRUE" in capitals is accepted for a check option.
TEST_F(Session, GoalMovesPrintsWinDrawLoseSummary) {
    run({"setoption name GoalMoves value TRUE"});
    for (const std::string& f :
         {std::string(START_FEN), std::string("k7/8/1K6/8/8/8/8/7R w - - 0 1")}) {
        run({"position fen " + f});
        const SearchOutput out = search("go depth 3", from_fen(f), true);
        // Three goal lines per search, always in the order win, draw, lose.
        ASSERT_EQ(out.goal_lines.size(), 3u);
        EXPECT_TRUE(out.goal_lines[0].starts_with("info string orvane win "));
        EXPECT_TRUE(out.goal_lines[1].starts_with("info string orvane draw "));
        EXPECT_TRUE(out.goal_lines[2].starts_with("info string orvane lose "));
    }
    // The mate is the surest win.
    const std::vector<std::string> lines = search_lines("go depth 3");
    ASSERT_GE(lines.size(), 4u);
    // The last four lines are win, draw, lose and the bestmove, so the goal lines come after every
    // info line; h1h8 is the mate.
    EXPECT_TRUE(lines[lines.size() - 4].starts_with("info string orvane win h1h8 W100.0 D0.0 L0.0"))
        << lines[lines.size() - 4];
    // "stop" ends the search and the analysis after it: nothing is analysed.
    run({"position startpos"});
    engine.send("go infinite");
    wait_for_info();
    engine.send("stop");
    SearchOutput stopped;
    check_search(engine.read_until_prefix("bestmove"), Position::startpos(), stopped, true);
    // A stopped search prints no goal lines.
    EXPECT_TRUE(stopped.goal_lines.empty());
    // A timed search's analysis keeps to the time the search was given, even with 218 moves
    // to look at (at 5,000 nodes each, more than the whole clock).
    const std::string many = "R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1";
    run({"position fen " + many});
    // Checked with a one-second deadline, the whole of White's clock.
    search("go wtime 1000 btime 1000", from_fen(many), true, 1000ms);
    // "stop" during the analysis of an untimed search: the bestmove at once.
    run({"position fen " + std::string(KIWIPETE)});
    engine.send("go depth 9");
    // Once depth 9 is printed the search has ended by itself and what follows is its analysis.
    engine.read_until([](const std::string& l) { return l.starts_with("info depth 9 "); });
    engine.send("stop");
    // The bestmove must come within a second of "stop".
    check_search(engine.read_until_prefix_within("bestmove", 1000ms), from_fen(KIWIPETE), stopped,
                 true);
    // With tablebases the analysis leaves nothing behind for the next search, on another
    // position: its moves are that position's own.
    run({"setoption name SyzygyPath value " + std::string(ORVANE_SOURCE_DIR) + "/../shared/syzygy"});
    for (const char* f : {"8/8/8/4k3/8/8/8/KQ6 w - - 0 1", "4k3/8/8/8/8/8/8/4K2R w K - 0 1",
                          "8/8/8/8/8/2k5/8/K2q4 w - - 0 1"}) {
        run({"position fen " + std::string(f)});
        // Each search is checked for goal moves legal in its own position.
        search("go depth 3", from_fen(f), true);
    }
    // "<empty>" turns the tablebases off again for the rest of the test.
    run({"setoption name SyzygyPath value <empty>"});
    // No goal lines without a best move.
    run({"position fen 8/8/8/8/8/8/1qk5/K7 w - - 0 1"});
    // Nothing but "bestmove 0000": no info and no goal lines.
    EXPECT_EQ(search_lines("go depth 2"), std::vector<std::string>{"bestmove 0000"});
    run({"setoption name GoalMoves value false", "position startpos"});
    // With GoalMoves off no goal line comes, even though the check allows them.
    EXPECT_TRUE(search("go depth 2", Position::startpos(), true).goal_lines.empty());
}

// An infinite or pondering search that ends by itself (the mate found at once, a single
// legal move, its depth limit) keeps its bestmove until "stop", or "ponderhit" for a
// pondering one: with one thread and with two in every parallel mode. Under a short clock
// the split points of YBWC end with the main thread's time.
TEST_F(Session, SearchesThatEndByThemselvesWaitForStopOrPonderhit) {
    // White mates at once, so the iterations run through to 127, the deepest one.
    const std::string mate = "k7/8/1K6/8/8/8/8/7R w - - 0 1";
    // Black's only move: pondering ends after depth 1.
    const std::string single = "k7/8/1K6/8/8/8/8/7R b - - 0 1";  // Kb8 only
    struct Case {
        std::string fen, go;
        int last_depth;
        std::string release;
    };
    // Each case reads up to its last iteration, checks that no bestmove follows, then releases the
    // search with the given command.
    const std::vector<Case> cases = {
        {mate, "go infinite", 127, "stop"},
        {START_FEN, "go infinite depth 3", 3, "stop"},
        {mate, "go ponder wtime 100 btime 100", 127, "ponderhit"},
        {single, "go ponder wtime 100000 btime 100000", 1, "ponderhit"},
        {START_FEN, "go ponder depth 3", 3, "stop"},
        {START_FEN, "go ponder wtime 50 btime 50 depth 3", 3, "ponderhit"},
    };
    const std::pair<std::string, std::string> setups[] = {
        {"Lazy", "1"}, {"Lazy", "2"}, {"YBWC", "2"}, {"ABDADA", "2"}};
    for (const auto& [mode, threads] : setups) {
        // Set once per setup; ucinewgame below does not reset them.
        run({"setoption name SMPMode value " + mode, "setoption name Threads value " + threads});
        for (const Case& c : cases) {
            SCOPED_TRACE(mode + " x" + threads + " " + c.fen + " / " + c.go);
            run({"ucinewgame", "position fen " + c.fen});
            engine.send(c.go);
            const std::string last = "info depth " + std::to_string(c.last_depth) + " ";
            std::vector<std::string> lines = engine.read_until([&](const std::string& l) {
                return l.starts_with(last) || l.starts_with("bestmove");
            });
            ASSERT_FALSE(lines.empty());
            ASSERT_TRUE(lines.back().starts_with(last)) << lines.back();
            // sync's "readyok" arrives while the finished search still holds its move.
            EXPECT_EQ(orvane::testing::count_prefix(engine.sync(), "bestmove"), 0u);
            engine.send(c.release);
            SearchOutput out;
            // After the release the bestmove must come and be legal.
            check_search(engine.read_until_prefix("bestmove"), from_fen(c.fen), out);
        }
        if (mode == "YBWC") {
            for (const char* f : {KIWIPETE, START_FEN}) {
                run({"position fen " + std::string(f)});
                // A 200 ms clock must still give an answer within 2 seconds under YBWC.
                search("go wtime 200 btime 200", from_fen(f), false, 2000ms);
            }
        }
    }
}

TEST_F(Session, PonderingFollowsPonderhitAndStop) {
    run({"setoption name Ponder value true", "position startpos"});
    // The bestmove names a ponder move.
    EXPECT_TRUE(search("go depth 6", Position::startpos()).best.ponder);
    // Pondering past what the clock allows: nothing before "ponderhit", then the move.
    engine.send("go ponder wtime 300 btime 300");
    const std::vector<std::string> deep = engine.read_until([](const std::string& l) {
        const auto info = parse_info(l);
        return l.starts_with("bestmove") || (info && info->depth >= 8);
    });
    ASSERT_FALSE(deep.empty());
    EXPECT_TRUE(deep.back().starts_with("info depth")) << deep.back();
    EXPECT_EQ(orvane::testing::count_prefix(engine.sync(), "bestmove"), 0u);
    engine.send("ponderhit");
    SearchOutput out;
    // After "ponderhit" the clock counts, so the bestmove must come within ANSWER_LIMIT.
    check_search(engine.read_until_prefix_within("bestmove", ANSWER_LIMIT), Position::startpos(),
                 out);
    // "stop" while pondering, then the game goes on as usual.
    engine.send("go ponder wtime 60000 btime 60000 winc 100 binc 100");
    wait_for_info();
    engine.send("stop");
    check_search(engine.read_until_prefix("bestmove"), Position::startpos(), out);
    run({"position startpos moves e2e4"});
    // The next ordinary search works after a stopped ponder search.
    search("go depth 3", from_fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"));
    // "ponderhit" with nothing pondering changes nothing and prints nothing; during an
    // infinite search it does not end the wait for "stop".
    EXPECT_EQ(run({"ponderhit"}), std::vector<std::string>{});
    run({"position fen k7/8/1K6/8/8/8/8/7R w - - 0 1"});
    engine.send("go infinite depth 2");
    engine.read_until([](const std::string& l) { return l.starts_with("info depth 2 "); });
    engine.send("ponderhit");
    // Depth 2 is done, yet "ponderhit" during "go infinite" does not release the bestmove.
    EXPECT_EQ(orvane::testing::count_prefix(engine.sync(), "bestmove"), 0u);
    engine.send("stop");
    check_search(engine.read_until_prefix("bestmove"), from_fen("k7/8/1K6/8/8/8/8/7R w - - 0 1"), out);
}

// The search ends on a mate no longer than asked, or else at its depth limit, printing the mate it
// did find.
TEST_F(Session, GoMateEndsAtTheMateOrAtItsOtherLimits) {
    const std::string mate2 = "7k/8/5K2/8/8/8/8/R7 w - - 0 1";
    struct Case {
        std::string fen, go;
        // Mate 2 is the only mate in this position, so any found mate reads 2.
        int mate;   // the mate found (0: none) ...
        // 0 means the search stopped at the mate; 127 is the deepest iteration.
        int depth;  // ... or the depth limit that ended the search
    };
    // A mate value of 0, negative or beyond the 64-bit range is ignored, and the depth limit alone
    // ends the search.
    const std::vector<Case> table = {
        {mate2, "go mate 2", 2, 0},
        {mate2, "go mate 5", 2, 0},
        {mate2, "go mate 9223372036854775807", 2, 0},  // any mate
        {mate2, "go mate 1 depth 7", 2, 7},           // no mate in one: the depth ends it
        {mate2, "go mate 1", 2, 127},                 // ... or alone, the deepest iteration
        {START_FEN, "go mate 0 depth 3", 0, 3},        // no mate is shorter than one move:
        {START_FEN, "go mate -3 depth 3", 0, 3},       // ignored
        {START_FEN, "go mate 99999999999999999999 depth 2", 0, 2},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.fen + " / " + c.go);
        run({"ucinewgame", "position fen " + c.fen});
        const SearchOutput out = search(c.go, from_fen(c.fen));
        ASSERT_FALSE(out.infos.empty());
        const InfoLine& last = out.infos.back();
        EXPECT_EQ(last.mate, c.mate != 0);
        if (c.mate) {
            EXPECT_EQ(last.score, c.mate);
        }
        // Found: the search stops at once, far from the depth limit.
        if (c.depth) {
            EXPECT_EQ(last.depth, c.depth);
        } else {
            // Stopping at the mate keeps the search far below the depth limit, at most depth 8
            // here.
            EXPECT_LE(last.depth, 8);
        }
        // Whichever way it ends, the move played is the last line's first move.
        EXPECT_EQ(out.best.best, last.pv[0]);
    }
}

// The best move's score at depth 8 at full strength, and the score of `move` there.
std::pair<long long, long long> full_strength_scores(EngineProcess& engine, const std::string& fen,
                                                     const std::string& move) {
    // The score of the last info line before the bestmove; a mate maps to plus or minus 100,000,
    // so missing a mate costs more than any centipawn loss.
    auto last_score = [&](const std::string& go) {
        engine.send(go);
        long long score = 0;
        for (const std::string& l : engine.read_until_prefix("bestmove"))
            if (const auto info = parse_info(l))
                score = info->mate ? (info->score > 0 ? 100'000 : -100'000) : info->score;
        return score;
    };
    engine.send("position fen " + fen);
    // The elements of a braced list are evaluated in order, so the full search runs before the one
    // restricted to `move`.
    return {last_score("go depth 8"), last_score("go depth 8 searchmoves " + move)};
}

// At each level the move played, scored by a full-strength depth-8 search, must be within 400
// centipawns of the best: best 300 and chosen -50 passes, a missed mate (100,000) fails.
TEST_F(Session, WeakerLevelsKeepMatesAndMaterial) {
    const std::string mate = "k7/8/1K6/8/8/8/8/7R w - - 0 1";
    const std::vector<std::string> fens = {
        "rnbqkbnr/pppp1ppp/8/4p3/3Q4/8/PPPP1PPP/RNB1KBNR w KQkq - 0 3",  // the queen is attacked
        "r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4",  // Qxf7 mates
        "rnb1kbnr/pppp1ppp/8/4p3/4P2q/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",    // Nxh4 wins the queen
    };
    for (const int elo : {1320, 1500, 2000, 2500, 3000}) {
        SCOPED_TRACE(elo);
        // ucinewgame here starts each level afresh.
        run({"setoption name UCI_LimitStrength value true",
             "setoption name UCI_Elo value " + std::to_string(elo), "ucinewgame"});
        for (const std::string& f : fens) {
            run({"setoption name UCI_LimitStrength value true", "position fen " + f});
            const SearchOutput out = search("go wtime 20000 btime 20000", from_fen(f));
            // Turned off so the scoring searches run at full strength.
            run({"setoption name UCI_LimitStrength value false"});
            const auto [best, chosen] = full_strength_scores(engine, f, out.best.best);
            EXPECT_GE(chosen, best - 400) << f << ": " << out.best.best;
        }
        run({"setoption name UCI_LimitStrength value true", "position fen " + mate});
        // Every level must play the mate in one.
        EXPECT_EQ(search("go wtime 20000 btime 20000", from_fen(mate)).best.best, "h1h8");
    }
}

// Each level keeps its depth and node caps, and a level that deviates often must at least once
// play other than its best line.
TEST_F(Session, WeakerLevelsKeepTheirCapsAndSometimesPlayAnotherLine) {
    const std::vector<std::string> fens = {
        START_FEN, KIWIPETE, "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4",
        "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N2N2/PP2BPPP/R2QKB1R w KQ - 0 8",
        "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2",
        "r2q1rk1/pp2ppbp/2np1np1/8/3NP1b1/2N1BP2/PPPQ2PP/R3KB1R w KQ - 3 9"};
    // A move that is to deviate searches four lines, any other one: a level that never
    // deviates always searches one.
    for (const int elo : {1320, 1500, 2000, 2600}) {
        SCOPED_TRACE(elo);
        // The level's caps are read from the same table the engine uses for this Elo.
        const orvane::StrengthLevel level = orvane::strength::level_for_elo(elo);
        run({"setoption name UCI_LimitStrength value true",
             "setoption name UCI_Elo value " + std::to_string(elo), "ucinewgame"});
        int other_lines = 0;
        for (const std::string& f : fens) {
            run({"position fen " + f});
            const SearchOutput out = search("go wtime 60000 btime 60000", from_fen(f));
            ASSERT_FALSE(out.infos.empty());
            const InfoLine& last = out.infos.back();
            EXPECT_LE(last.depth, level.depth) << f;
            // Four lines may be searched when deviating, hence four times the node cap, plus 2048
            // for the gap between node count checks.
            EXPECT_LE(last.nodes, 4 * level.nodes + 2048) << f;
            int most_lines = 1;
            // The first line carries no index, so a missing index counts as 1.
            for (const InfoLine& info : out.infos) most_lines = std::max(most_lines, info.multipv.value_or(1));
            // Either one line or exactly strength::LINES, and several lines only at a level that
            // can deviate.
            EXPECT_TRUE(most_lines == 1 || (most_lines == orvane::strength::LINES && level.deviate_permille > 0))
                << f;
            std::string best_line;
            for (const InfoLine& info : out.infos)
                if (info.depth == last.depth && info.multipv.value_or(1) == 1) best_line = info.pv[0];
            other_lines += out.best.best != best_line;
        }
        // Only at a deviation rate of at least 250 per mille must one of the six positions show
        // it.
        if (level.deviate_permille >= 250) EXPECT_GT(other_lines, 0);
    }
}

// An info or bestmove line without its clock readings (time, nps).
std::string without_clock(const std::string& line) {
    // Words are read separated by white space, so runs of spaces collapse into one in the result.
    std::string out;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
        // The word and the value after it are both dropped: "info depth 3 nodes 900 time 12 nps
        // 75000 pv e2e4" becomes "info depth 3 nodes 900 pv e2e4".
        if (w == "time" || w == "nps") {
            words >> w;
            continue;
        }
        out += out.empty() ? w : " " + w;
    }
    return out;
}

TEST(SessionStrength, TheSameGameGivesTheSameSearch) {
    // Engines at the same level, fed the same commands, search alike: the choice depends on
    // the positions and the game count, not on the clock. A level searches on the main thread
    // alone whatever the thread settings, so the lines it reports, node counts included, are
    // those of one thread.
    const std::vector<std::string> fens = {START_FEN, KIWIPETE,
                                           "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4",
                                           "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
                                           "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2"};
    // The one-thread run comes first and becomes the reference for every other setting.
    const std::vector<std::vector<std::string>> settings = {
        {},
        {"Threads value 2"},
        {"Threads value 2", "SMPMode value ABDADA"},
        {"Threads value 2", "ABDADA value true"},
        {"Threads value 2", "SMPMode value YBWC"},
    };
    std::vector<std::string> one_thread;
    for (const std::vector<std::string>& options : settings) {
        std::string name = "one thread";
        // The last option is enough to tell the settings apart in the trace.
        if (!options.empty()) name = options.back();
        SCOPED_TRACE(name);
        // A fresh process per setting, so nothing is left over from the run before it.
        EngineProcess engine;
        // The banner is only read past here; its text is checked by the Session tests.
        ASSERT_TRUE(engine.read_line());
        for (const std::string& o : options) engine.send("setoption name " + o);
        engine.send("setoption name UCI_LimitStrength value true");
        std::vector<std::string> seen;
        for (const int elo : {1400, 2000}) {
            engine.send("setoption name UCI_Elo value " + std::to_string(elo));
            // Three games per level, each opened by ucinewgame.
            for (int game = 0; game < 3; ++game) {
                engine.send("ucinewgame");
                for (const std::string& f : fens) {
                    engine.send("position fen " + f);
                    // A clock so long that only the level's caps end the search.
                    engine.send("go wtime 3600000 btime 3600000");
                    // The commands before this are not followed by isready, so the lines are read
                    // straight up to the bestmove.
                    const std::vector<std::string> lines = engine.read_until_prefix("bestmove");
                    ASSERT_FALSE(lines.empty());
                    for (const std::string& l : lines)
                        if (l.starts_with("info depth") || l.starts_with("bestmove"))
                            seen.push_back(without_clock(l));
                }
            }
        }
        engine.send("quit");
        EXPECT_EQ(engine.wait_exit(), std::optional<int>(0));
        // Stored, not compared: this is the reference.
        if (options.empty()) {
            one_thread = seen;
            continue;
        }
        // The four-iterator form stops at the end of the shorter range, so both iterators at their
        // ends means equal length and equal lines.
        const auto [a, b] = std::mismatch(seen.begin(), seen.end(), one_thread.begin(), one_thread.end());
        EXPECT_TRUE(a == seen.end() && b == one_thread.end())
            << "line " << (a - seen.begin()) << ": " << (a == seen.end() ? "(none)" : *a)
            << "\nwith one thread: " << (b == one_thread.end() ? "(none)" : *b);
    }
}

TEST_F(Session, LongGameHistoryIsAccepted) {
    std::string line = "position startpos moves";
    // 500 rounds of four knight moves return to the start each time, 2000 plies in all.
    for (int i = 0; i < 500; ++i) line += " g1f3 g8f6 f3g1 f6g8";
    EXPECT_EQ(run({line}), std::vector<std::string>{});
    // Each round adds 4 to the halfmove clock and 2 to the move number: 500 times 4 is 2000 and 1
    // plus 500 times 2 is 1001.
    EXPECT_EQ(fen(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 2000 1001");
    // Searching from a long history full of repeated positions must still give legal output.
    search("go depth 3", from_fen(START_FEN));
}

// Ways a session ends.

TEST(SessionEnd, QuitDuringAnInfiniteSearchExitsWithZero) {
    EngineProcess engine;
    engine.send("go infinite");
    // The output up to here includes the banner, since no fixture read it.
    const std::vector<std::string> lines = engine.read_until_prefix("info depth 2");
    ASSERT_FALSE(lines.empty());
    engine.send("quit");
    // A reply to this after quit would show up as a "readyok" last line.
    engine.send("isready");  // read no more after quit
    const std::vector<std::string> rest =
        engine.read_until([](const std::string&) { return false; });
    ASSERT_FALSE(rest.empty());
    // The running search still prints its bestmove before the program exits.
    EXPECT_TRUE(rest.back().starts_with("bestmove ")) << rest.back();
    EXPECT_EQ(engine.wait_exit(), std::optional<int>(0));
    // stderr must be empty outright, with nothing filtered.
    EXPECT_EQ(engine.error_text(), "");
}

TEST(SessionEnd, EndOfInputStopsAnInfiniteSearch) {
    EngineProcess engine;
    engine.send("go infinite");
    ASSERT_FALSE(engine.read_until_prefix("info depth 2").empty());
    // End of input acts like "quit": the search stops and prints its bestmove.
    engine.close_input();
    const std::vector<std::string> rest =
        engine.read_until([](const std::string&) { return false; });
    ASSERT_FALSE(rest.empty()) << "no bestmove at end of input";
    EXPECT_TRUE(rest.back().starts_with("bestmove ")) << rest.back();
    EXPECT_EQ(engine.wait_exit(), std::optional<int>(0));
    EXPECT_EQ(engine.error_text(), "");
}

TEST(SessionEnd, QuitStopsADeepSearch) {
    EngineProcess engine;
    engine.send("position fen " + std::string(KIWIPETE));
    // Deep enough not to end by itself before "quit".
    engine.send("go depth 100");
    ASSERT_FALSE(engine.read_until_prefix("info depth 2").empty());
    engine.send("quit");
    const std::vector<std::string> rest =
        engine.read_until([](const std::string&) { return false; });
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(rest.back().starts_with("bestmove ")) << rest.back();
    EXPECT_EQ(engine.wait_exit(), std::optional<int>(0));
}

TEST(SessionEnd, EndOfInputWhenIdleAndLastLineWithoutNewline) {
    EngineProcess engine;
    // The unterminated last line is still carried out when input ends.
    engine.send_raw("isready\nisready");  // the last line has no line end
    engine.close_input();
    const std::vector<std::string> lines =
        engine.read_until([](const std::string&) { return false; });
    // The banner and both replies, nothing else.
    EXPECT_EQ(lines, (std::vector<std::string>{BANNER, "readyok", "readyok"}));
    EXPECT_EQ(engine.wait_exit(), std::optional<int>(0));
    EXPECT_EQ(engine.error_text(), "");
}

TEST(SessionEnd, NothingAfterQuitIsRead) {
    EngineProcess engine;
    // Both commands after "quit" are already in the pipe but must be ignored.
    engine.send_raw("isready\nquit\nisready\nuci\n");
    const std::vector<std::string> lines =
        engine.read_until([](const std::string&) { return false; });
    EXPECT_EQ(lines, (std::vector<std::string>{BANNER, "readyok"}));
    EXPECT_EQ(engine.wait_exit(), std::optional<int>(0));
}

TEST(SessionEnd, ManyCommandsInOneWrite) {
    // A GUI may send a whole batch before reading anything.
    EngineProcess engine;
    std::string batch;
    // Each round sends a search and an "isready" straight after it; 50 rounds and then "quit".
    for (int i = 0; i < 50; ++i) batch += "position startpos moves e2e4\ngo depth 2\nisready\n";
    batch += "quit\n";
    engine.send_raw(batch);
    const std::vector<std::string> lines =
        engine.read_until([](const std::string&) { return false; });
    int bestmoves = 0, ready = 0;
    for (const std::string& l : lines) {
        bestmoves += l.starts_with("bestmove ");
        ready += l == "readyok";
    }
    // Every search answers once, even those interrupted by the next "position" and the last one
    // cut by "quit".
    EXPECT_EQ(bestmoves, 50);
    EXPECT_EQ(ready, 50);
    EXPECT_EQ(engine.wait_exit(), std::optional<int>(0));
}

TEST(SessionEnd, BenchPrintsThePinnedSignatures) {
    namespace signature = orvane::bench_signature;
    const std::string depth = std::to_string(signature::DEPTH);
    // "bench DEPTH" with and without "hce" as command-line arguments; the node counts must equal
    // the pinned signatures, which the tuning test also uses for its default search.
    const std::pair<std::vector<std::string>, std::uint64_t> runs[] = {
        {{"bench", depth}, signature::NNUE}, {{"bench", depth, "hce"}, signature::HCE}};
    for (const auto& [args, nodes] : runs) {
        // Run as a bench from the command line, so the first line is the bench result, not the
        // banner.
        EngineProcess engine(args);
        EXPECT_EQ(engine.read_line(), "Bench: " + std::to_string(nodes) + " nodes (depth " + depth
                                          + ", 16 positions)");
        // The speed line varies, so only its prefix is checked.
        EXPECT_TRUE(engine.read_line().value_or("").starts_with("Speed: "));
        EXPECT_EQ(engine.wait_exit(), std::optional<int>(0));
    }
}

}  // namespace
