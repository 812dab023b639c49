// "setoption" driven in-process: how the name and value are read out of the line, and the
// effect of each option as later commands show it (search output, eval, messages).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "uci/engine.h"
#include "uci/engine_process.h"

// These two symbols bound the network embedded in the program; end minus begin is its byte size,
// used below to write an exact copy of it into a file.
extern "C" const std::uint8_t orvane_default_net_begin[];
extern "C" const std::uint8_t orvane_default_net_end[];

namespace {

using orvane::testing::count_prefix;
using orvane::testing::InfoLine;
using orvane::testing::parse_info;
using orvane::testing::StdoutPipe;
using orvane::uci::Engine;

// Runs the lines with standard output captured and returns what they printed; when
// `bestmoves` is given, first waits until that many searches have printed their bestmove.
std::vector<std::string> exchange(Engine& engine, const std::vector<std::string>& lines,
                                  std::size_t bestmoves = 0) {
    // Standard output is captured only while this object is live. handle() may start a search that
    // prints later from another thread, which is why the wait below is needed before the lines are
    // taken.
    StdoutPipe out;
    for (const std::string& l : lines) engine.handle(l);
    // With bestmoves left at 0 the condition holds at once, so plain commands are not waited on;
    // only searches need it.
    const bool ended = out.wait_for([bestmoves](const std::vector<std::string>& got) {
        return count_prefix(got, "bestmove") >= bestmoves;
    });
    out.restore();  // the reader has then seen everything
    std::vector<std::string> got = out.take_lines();
    // If the wait ended without enough bestmoves, the failure is recorded but the lines seen so
    // far are still returned, so the caller's own checks still run.
    EXPECT_TRUE(ended) << "no bestmove after " << ::testing::PrintToString(lines);
    return got;
}

// The info lines of one search to `depth` from the current position.
std::vector<InfoLine> search_infos(Engine& engine, int depth,
                                   std::vector<std::string>* others = nullptr) {
    // The exchange waits for exactly one bestmove. Lines that parse as info go to infos, and every
    // other line except the bestmove goes to others when the caller asks for them.
    std::vector<InfoLine> infos;
    for (const std::string& line : exchange(engine, {"go depth " + std::to_string(depth)}, 1)) {
        if (auto info = parse_info(line))
            infos.push_back(*info);
        else if (others && !line.starts_with("bestmove"))
            others->push_back(line);
    }
    return infos;
}

// Counts the info lines that share the depth of the final one, which gives the number of PV lines
// at the deepest iteration. For depths 1,1,1,2,2,2 it gives 3; with no lines it gives 0.
std::size_t lines_at_last_depth(const std::vector<InfoLine>& infos) {
    if (infos.empty()) return 0;
    return static_cast<std::size_t>(
        std::count_if(infos.begin(), infos.end(),
                      [&](const InfoLine& i) { return i.depth == infos.back().depth; }));
}

// line is one command to handle; reply is the exact list of lines it must print, empty meaning
// silent.
struct Case {
    std::string line;
    std::vector<std::string> reply;
};

// Unknown names come back lower-cased in quotes, which shows how the name is cut out. It is taken
// from after the word "name", or from the start when "name" is missing, up to "value", with runs
// of blanks joined into one. "Name" in capitals is not taken as the keyword, so it becomes part of
// the name, and a "value" placed before "name" is passed over.
TEST(SetoptionParsing, NameIsReadUpToValueAndLowerCased) {
    Engine engine;
    const std::vector<Case> table = {
        {"setoption name Foo Bar value 1", {"info string unknown option 'foo bar'"}},
        {"setoption Foo Bar value 1", {"info string unknown option 'foo bar'"}},  // no "name"
        {"setoption Name MultiPV value 2", {"info string unknown option 'name multipv'"}},
        {"setoption name   Spaced \t  Out   value x", {"info string unknown option 'spaced out'"}},
        {"setoption name Foo value", {"info string unknown option 'foo'"}},
        {"setoption name Foo", {"info string unknown option 'foo'"}},
        {"setoption value 5 name Foo", {"info string unknown option 'foo'"}},
        {"setoption name name value value", {"info string unknown option 'name'"}},
        {"setoption name Multi PV value 2", {"info string unknown option 'multi pv'"}},
        {"setoption name MultiPV2 value 2", {"info string unknown option 'multipv2'"}},
        {"setoption name Hashes value 1", {"info string unknown option 'hashes'"}},
        {"setoption name Foo  Bar value 1", {"info string unknown option 'foo bar'"}},
        {"setoption name value 3", {"info string unknown option ''"}},
        {"setoption name", {"info string unknown option ''"}},
        {"setoption value 3", {"info string unknown option ''"}},
        {"setoption", {"info string unknown option ''"}},
        {"setoption name \xC3\x84\xC3\x96\xC3\x9C \xC3\x80\xC3\x89 value 1",  // ÄÖÜ ÀÉ
         {"info string unknown option '\xC3\xA4\xC3\xB6\xC3\xBC \xC3\xA0\xC3\xA9'"}},
        {"setoption name \xCE\x91\xCE\x92\xCE\x93 value 1",  // ΑΒΓ
         {"info string unknown option '\xCE\xB1\xCE\xB2\xCE\xB3'"}},
        // ПРИВЕТ Ё
        {"setoption name \xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\x81 value 1",
         {"info string unknown option '\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
          "\xD1\x91'"}},
        {"setoption name \xC3\x97 value 1",
         {"info string unknown option '\xC3\x97'"}},  // × has no case
        {"setoption name \xFF\xC3 value 1",
         {"info string unknown option '\xFF\xC3'"}},  // not UTF-8
        // Unicode white space separates words like a blank.
        {"setoption\xC2\xA0name\xE2\x80\x82"
         "Foo\xE3\x80\x80value 1",
         {"info string unknown option 'foo'"}},
        // Known names in any letter case are not unknown.
        {"setoption name MULTIPV value 1", {}},
        {"setoption name multipv value 1", {}},
        {"setoption name mOVE oVERHEAD value 10", {}},
        {"setoption name move   overhead value 10", {}},
        {"setoption name CLEAR HASH", {}},
        {"setoption name clear hash value now", {}},
        {"setoption name Threads value 999", {}},
        {"setoption name Threads value 1", {}},
        {"setoption name uci_showwdl value false", {}},
        {"setoption name hash value 16", {}},
        {"setoption name Hash value 0", {}},  // the table's smallest size
        {"setoption name Hash value +8", {}},
        {"setoption name Hash value 8 MB", {}},
        {"setoption name Hash", {}},
    };
    // One engine serves the whole table, so each line also checks that the earlier lines left
    // nothing behind. Each line is a separate exchange so replies cannot mix.
    for (const Case& c : table) EXPECT_EQ(exchange(engine, {c.line}), c.reply) << c.line;
}

TEST(SetoptionEffects, MultiPvIsClampedAndMalformedValuesAreIgnored) {
    struct Step {
        std::string line;
        std::size_t lines_per_depth;
    };
    // The expected counts carry over from step to step: a value the parser rejects leaves the
    // previous one. After 3, the values "abc", "-1", "2 3" and an empty value all keep 3.
    // 4294967297 is 2^32+1, and the expected 20 is the number of legal moves at the start, so the
    // value is clamped to 256 rather than wrapped around to 1.
    const std::vector<Step> steps = {
        {"setoption name MultiPV value 3", 3},
        {"setoption name MultiPV value abc", 3},  // unchanged
        {"setoption name MultiPV value -1", 3},
        {"setoption name MultiPV value 2 3", 3},
        {"setoption name MultiPV value", 3},
        {"setoption name multipv value 0", 1},  // clamped to 1
        {"setoption MultiPV value +2", 2},  // without "name"
        {"setoption name MultiPV value 99999999999999999999", 2},  // out of range: ignored
        {"setoption name MULTIPV value 4294967297", 20},  // clamped to 256: every root move
        {"setoption name MultiPV value 1", 1},
    };
    Engine engine;
    // Each setoption line must be silent before the search that shows its effect. Depth 2 is
    // enough for a final iteration that carries every PV line.
    for (const Step& s : steps) {
        EXPECT_EQ(exchange(engine, {s.line}), std::vector<std::string>{}) << s.line;
        const std::vector<InfoLine> infos = search_infos(engine, 2);
        EXPECT_EQ(lines_at_last_depth(infos), s.lines_per_depth) << s.line;
        for (const InfoLine& i : infos) EXPECT_NE(i.multipv, std::optional<int>(1)) << s.line;
    }
}

// Only the word "true", in any letter case and standing alone, turns a check option on; "1",
// "yes", "on", "truee" and "true true" all leave it off.
TEST(SetoptionEffects, CheckValuesAreTrueOnlyForTheWordTrue) {
    struct Step {
        std::string value;
        bool on;
    };
    const std::vector<Step> steps = {
        {"true", true},       {"false", false}, {"TRUE", true},   {"yes", false},
        {"True", true},       {"1", false},     {"tRuE", true},   {"on", false},
        {"true true", false}, {"", false},      {"truee", false},
    };
    Engine engine;
    for (const Step& s : steps) {
        EXPECT_EQ(exchange(engine, {"setoption name UCI_ShowWDL value " + s.value}),
                  std::vector<std::string>{});
        // A depth-1 search gives exactly one info line. With UCI_ShowWDL on, that line also
        // carries both a wdl field and a multipv field.
        const std::vector<InfoLine> infos = search_infos(engine, 1);
        ASSERT_EQ(infos.size(), 1u) << s.value;
        EXPECT_EQ(infos[0].wdl.has_value(), s.on) << "'" << s.value << "'";
        EXPECT_EQ(infos[0].multipv.has_value(), s.on) << "'" << s.value << "'";
    }
    // The same spellings drive GoalMoves. When it is on, a depth-2 search prints three extra lines
    // starting with "info string orvane "; these are caught through others, since they are neither
    // info lines nor the bestmove.
    for (const Step& s : steps) {
        EXPECT_EQ(exchange(engine, {"setoption name GoalMoves value " + s.value}),
                  std::vector<std::string>{});
        std::vector<std::string> others;
        search_infos(engine, 2, &others);
        EXPECT_EQ(count_prefix(others, "info string orvane "), s.on ? 3u : 0u)
            << "'" << s.value << "'";
    }
}

// Each UseNNUE line answers with the evaluator now in force, even when it does not change; two
// "false" steps in a row both print. The eval line that follows must match the regex for that
// evaluator.
TEST(SetoptionEffects, UseNnueChoosesTheEvaluator) {
    static const std::regex NNUE(R"(NNUE eval \(side to move\): -?\d+ cp)");
    static const std::regex HAND(R"(hand-written eval \(side to move\): -?\d+ cp)");
    struct Step {
        std::string value;
        bool nnue;
    };
    const std::vector<Step> steps = {
        {"false", false}, {"false", false}, {"TRUE", true}, {"true", true},
        {"no", false},    {"True", true},   {"0", false},   {"FALSE", false},
        {"yes", false},
    };
    Engine engine;
    // The built-in network is in use from the start.
    const std::vector<std::string> first = exchange(engine, {"eval"});
    ASSERT_EQ(first.size(), 1u);
    // The first eval is taken before any setoption, so it shows the default evaluator.
    EXPECT_TRUE(std::regex_match(first[0], NNUE)) << first[0];
    for (const Step& s : steps) {
        const std::vector<std::string> reply =
            exchange(engine, {"setoption name UseNNUE value " + s.value, "eval"});
        ASSERT_EQ(reply.size(), 2u) << s.value;
        EXPECT_EQ(reply[0],
                  std::string("info string evaluation: ") + (s.nnue ? "NNUE" : "hand-written"));
        EXPECT_TRUE(std::regex_match(reply[1], s.nnue ? NNUE : HAND)) << reply[1];
        // Either pool searches.
        EXPECT_FALSE(search_infos(engine, 2).empty()) << s.value;
    }
}

// MultiPV 2, UCI_ShowWDL and Threads are set once, before any switch; each switch of evaluator
// must leave them in force. This shows as two PV lines at the last depth, each with a wdl field.
TEST(SetoptionEffects, SettingsSurviveAnEvaluatorSwitch) {
    Engine engine;
    EXPECT_EQ(exchange(engine, {"setoption name MultiPV value 2",
                                "setoption name UCI_ShowWDL value true",
                                "setoption name Threads value 2"}),
              std::vector<std::string>{});
    for (const std::string value : {"false", "true"}) {
        EXPECT_EQ(exchange(engine, {"setoption name UseNNUE value " + value}),
                  std::vector<std::string>{std::string("info string evaluation: ")
                                           + (value == "true" ? "NNUE" : "hand-written")});
        const std::vector<InfoLine> infos = search_infos(engine, 2);
        EXPECT_EQ(lines_at_last_depth(infos), 2u) << value;
        for (const InfoLine& i : infos) EXPECT_TRUE(i.wdl) << value;
    }
}

// Each pair is a Hash size in MB and the expected ending of the reply, empty meaning silence. A
// refused size names the size in force before it: 4 after the first step, 1 after the fifth.
// 18446744073709551615 is 2^64-1 and 99999999999 needs more than 32 bits; both are answered as too
// large rather than dropped as malformed.
TEST(SetoptionEffects, HashTooLargeKeepsTheOldSize) {
    // The message names the size in force before the command.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"4", ""},
        {"262144", "; keeping Hash 4 MB"},
        {"18446744073709551615", "; keeping Hash 4 MB"},
        {"99999999999", "; keeping Hash 4 MB"},
        {"1", ""},
        {"262144", "; keeping Hash 1 MB"},
    };
    static const std::regex TOO_BIG(R"(info string .+; keeping Hash \d+ MB)");
    Engine engine;
    for (const auto& [mb, suffix] : table) {
        const std::vector<std::string> reply =
            exchange(engine, {"setoption name Hash value " + mb});
        if (suffix.empty()) {
            EXPECT_TRUE(reply.empty()) << mb;
            continue;
        }
        ASSERT_EQ(reply.size(), 1u) << mb;
        EXPECT_TRUE(std::regex_match(reply[0], TOO_BIG)) << reply[0];
        EXPECT_TRUE(reply[0].ends_with(suffix)) << reply[0];
    }
    // After the refused resizes the engine must still search with the size it kept.
    EXPECT_FALSE(search_infos(engine, 3).empty());
}

// Values are matched in any letter case with outer blanks trimmed, and the reply names the mode in
// its own spelling: LAZYSMP becomes Lazy, and Mcts, Gumbel and gumbel-sh all become GumbelSH.
// Unknown spellings, values with inner blanks and empty values print nothing. RouterMode prints
// nothing for either value shown.
TEST(SetoptionEffects, CombosAcceptTheirSpellingsOnly) {
    const std::vector<Case> table = {
        {"setoption name SMPMode value YBWC", {"info string SMPMode set to YBWC"}},
        {"setoption name smpmode value  ybwc ", {"info string SMPMode set to YBWC"}},
        {"setoption name SMPMode value LAZYSMP", {"info string SMPMode set to Lazy"}},
        {"setoption name SMPMode value AbDaDa", {"info string SMPMode set to ABDADA"}},
        {"setoption name SMPMode value Lazy SMP", {}},
        {"setoption name SMPMode value ybwc2", {}},
        {"setoption name SMPMode value splitpoints", {}},
        {"setoption name SMPMode value", {}},
        {"setoption name SearchMode value ab", {"info string SearchMode set to AB"}},
        {"setoption name SearchMode value ALPHA-BETA", {"info string SearchMode set to AB"}},
        {"setoption name SearchMode value voi", {"info string SearchMode set to VOI"}},
        {"setoption name SearchMode value gumbelsh", {"info string SearchMode set to GumbelSH"}},
        {"setoption name SearchMode value Mcts", {"info string SearchMode set to GumbelSH"}},
        {"setoption name SearchMode value Gumbel", {"info string SearchMode set to GumbelSH"}},
        {"setoption name SearchMode value gumbel-sh", {"info string SearchMode set to GumbelSH"}},
        {"setoption name SearchMode value alphabeta", {"info string SearchMode set to AB"}},
        {"setoption name SearchMode value minimax", {}},
        {"setoption name SearchMode value gumbel sh", {}},
        {"setoption name SearchMode value", {}},
        {"setoption name RouterMode value replace", {}},
        {"setoption name RouterMode value anything", {}},
    };
    Engine engine;
    for (const Case& c : table) EXPECT_EQ(exchange(engine, {c.line}), c.reply) << c.line;
}

// Files the options name, made in a fresh directory whose name has a blank in it.
class OptionFiles : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time out of each other's folder. The
    // blank in the name makes every path below contain a space, so values must keep their inner
    // blanks.
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("orvane options " + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes the bytes exactly in binary mode and returns the full path, ready to pass as an
    // option value.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }

    std::filesystem::path dir_;
};

// good is a byte-for-byte copy of the built-in network, so loading it must give the same eval as
// at start. junk, empty and missing must each be refused with the eval left unchanged.
TEST_F(OptionFiles, EvalFileLoadsOrKeepsTheCurrentNetwork) {
    const std::string good = write(
        "built in.nnue",
        std::string(reinterpret_cast<const char*>(orvane_default_net_begin),
                    static_cast<std::size_t>(orvane_default_net_end - orvane_default_net_begin)));
    const std::string junk = write("junk.nnue", "this is not a network");
    const std::string empty = write("empty.nnue", "");
    const std::string missing = (dir_ / "missing.nnue").string();
    Engine engine;
    const std::vector<std::string> start_eval = exchange(engine, {"eval"});

    // "<internal>" and an empty value both select the built-in network with the same message.
    EXPECT_EQ(exchange(engine, {"setoption name EvalFile value <internal>"}),
              std::vector<std::string>{"info string using the built-in network"});
    EXPECT_EQ(exchange(engine, {"setoption name EvalFile value"}),
              std::vector<std::string>{"info string using the built-in network"});
    // The value keeps its inner blanks and loses the outer ones.
    EXPECT_EQ(exchange(engine, {"setoption name EvalFile value   " + good + "  "}),
              std::vector<std::string>{"info string loaded network " + good});
    EXPECT_EQ(exchange(engine, {"eval"}), start_eval);
    for (const std::string& bad : {junk, empty, missing}) {
        const std::vector<std::string> reply =
            exchange(engine, {"setoption name EvalFile value " + bad});
        ASSERT_EQ(reply.size(), 1u) << bad;
        EXPECT_TRUE(reply[0].starts_with("info string cannot use " + bad + ": ")) << reply[0];
        EXPECT_TRUE(reply[0].ends_with("; keeping the current network")) << reply[0];
        EXPECT_EQ(exchange(engine, {"eval"}), start_eval);
    }
    // With the hand-written evaluator the network is stored for later.
    EXPECT_EQ(exchange(engine, {"setoption name UseNNUE value false"}),
              std::vector<std::string>{"info string evaluation: hand-written"});
    // While the hand-written evaluator is in force, a good network is still loaded but stored, and
    // the reply gives a second line saying so. Switching UseNNUE back on then uses it, and since
    // it equals the built-in one the eval matches start_eval.
    EXPECT_EQ(
        exchange(engine, {"setoption name EvalFile value " + good}),
        (std::vector<std::string>{"info string loaded network " + good,
                                  "info string the network is used only when UseNNUE is true"}));
    EXPECT_EQ(exchange(engine, {"setoption name UseNNUE value true"}),
              std::vector<std::string>{"info string evaluation: NNUE"});
    EXPECT_EQ(exchange(engine, {"eval"}), start_eval);
    EXPECT_FALSE(search_infos(engine, 3).empty());
}

// The tables must hold KQvK, so a search in that position can count tablebase hits. "<empty>"
// unloads them silently, after which the hit count is 0.
TEST_F(OptionFiles, SyzygyPathLoadsAndUnloadsTables) {
    const std::string tables = std::string(ORVANE_SOURCE_DIR) + "/../shared/syzygy";
    ASSERT_TRUE(std::filesystem::exists(tables + "/KQvK.rtbw")) << "missing " << tables;
    const std::string kqk = "position fen 8/8/8/4k3/8/8/8/KQ6 w - - 0 1";
    Engine engine;
    EXPECT_EQ(exchange(engine, {"setoption name SyzygyPath value " + tables}),
              std::vector<std::string>{"info string loaded Syzygy tables up to 5 pieces"});
    EXPECT_EQ(exchange(engine, {kqk}), std::vector<std::string>{});
    std::vector<InfoLine> infos = search_infos(engine, 2);
    ASSERT_FALSE(infos.empty());
    EXPECT_GT(infos.back().tbhits, 0u);

    EXPECT_EQ(exchange(engine, {"setoption name SyzygyPath value <empty>"}),
              std::vector<std::string>{});
    // ucinewgame comes before the position again, so the search after unloading starts from a
    // fresh game rather than from the earlier search's state.
    EXPECT_EQ(exchange(engine, {"ucinewgame", kqk}), std::vector<std::string>{});
    infos = search_infos(engine, 2);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().tbhits, 0u);

    EXPECT_EQ(exchange(engine, {"setoption name SyzygyPath value"}), std::vector<std::string>{});
    // Paths without tables are named quoted, with escapes.
    EXPECT_EQ(exchange(engine, {"setoption name SyzygyPath value /nonexistent/tables"}),
              std::vector<std::string>{
                  "info string no Syzygy tables found in \"/nonexistent/tables\""});
    // The path is quoted in the message with a backslash before each quote and backslash, so a"b\c
    // appears as "a\"b\\c".
    EXPECT_EQ(exchange(engine, {"setoption name SyzygyPath value a\"b\\c"}),
              std::vector<std::string>{"info string no Syzygy tables found in \"a\\\"b\\\\c\""});
    // A directory without tables: an error, and no tables afterwards.
    const std::vector<std::string> reply =
        exchange(engine, {"setoption name SyzygyPath value " + dir_.string()});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(reply[0].starts_with("info string ")) << reply[0];
    EXPECT_NE(reply[0].find(dir_.string()), std::string::npos) << reply[0];
    EXPECT_EQ(exchange(engine, {"ucinewgame", kqk}), std::vector<std::string>{});
    infos = search_infos(engine, 2);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().tbhits, 0u);
}

// "<empty>" and a value of blanks only both switch the router off. A missing file is refused with
// a message naming the path, including its space, and searching still works afterwards.
TEST_F(OptionFiles, RouterFileOffAndUnreadable) {
    Engine engine;
    EXPECT_EQ(exchange(engine, {"setoption name RouterFile value <empty>"}),
              std::vector<std::string>{"info string router off"});
    EXPECT_EQ(exchange(engine, {"setoption name routerfile value    "}),
              std::vector<std::string>{"info string router off"});
    const std::string missing = (dir_ / "missing router.bin").string();
    const std::vector<std::string> reply =
        exchange(engine, {"setoption name RouterFile value " + missing});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(reply[0].starts_with("info string cannot use router " + missing + ": "))
        << reply[0];
    EXPECT_FALSE(search_infos(engine, 3).empty());
}

// All three files share one path, overwritten each time. Content that starts with "RRT5" gets the
// RRT5-specific message, while "RRT1" and "x" get the general one.
TEST_F(OptionFiles, RouterFileRejectsMalformedFiles) {
    Engine engine;
    for (const std::string& bytes :
         {std::string("RRT5junk"), std::string("RRT1"), std::string("x")}) {
        const std::string path = write("bad router", bytes);
        const std::vector<std::string> reply =
            exchange(engine, {"setoption name RouterFile value " + path});
        ASSERT_EQ(reply.size(), 1u) << bytes;
        const std::string prefix = bytes.starts_with("RRT5") ? "info string cannot use RRT5 router "
                                                             : "info string cannot use router ";
        EXPECT_TRUE(reply[0].starts_with(prefix + path + ": ")) << reply[0];
    }
    EXPECT_FALSE(search_infos(engine, 3).empty());
}

// Every network and router shipped in networks/ loads through its option as a user would set
// it, and the engine searches with it; at least one trained router is shipped.
TEST(ShippedFiles, EveryNetworkAndRouterLoads) {
    // Only .nnue and .rrt files count. Each file gets a fresh engine, so no file is judged with
    // another one's setting in force.
    const std::filesystem::path folder = std::filesystem::path(ORVANE_SOURCE_DIR) / "networks";
    std::size_t routers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        const std::string kind = entry.path().extension().string();
        if (kind != ".nnue" && kind != ".rrt") continue;
        Engine engine;
        const std::string option = kind == ".nnue" ? "EvalFile" : "RouterFile";
        // For a router only the start of the reply is fixed, the path followed by " (", and the
        // rest of the line is not checked.
        const std::string loaded = kind == ".nnue" ? "info string loaded network " + path
                                                   : "info string loaded router " + path + " (";
        const std::vector<std::string> reply =
            exchange(engine, {"setoption name " + option + " value " + path});
        ASSERT_EQ(reply.size(), 1u) << path;
        EXPECT_TRUE(reply[0].starts_with(loaded)) << reply[0];
        EXPECT_FALSE(search_infos(engine, 6).empty()) << path;
        // The bool adds 1 for each router file, feeding the at-least-one check below.
        routers += kind == ".rrt";
    }
    EXPECT_GE(routers, 1u);
}

// Files far larger than any network or router are refused by their size before a byte is
// read (a terabyte-long sparse file would otherwise be read into memory).
TEST_F(OptionFiles, HugeFilesAreRefusedUnread) {
    // Resizing the empty file to 2^40 bytes gives it that length without writing it, and
    // 1099511627776 in the expected messages is that size. The eval and a search afterwards show
    // that the current network was kept.
    Engine engine;
    const std::vector<std::string> start_eval = exchange(engine, {"eval"});
    const std::string huge = write("huge", "");
    std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
    EXPECT_EQ(exchange(engine, {"setoption name EvalFile value " + huge}),
              std::vector<std::string>{"info string cannot use " + huge
                                       + ": network file has 1099511627776 bytes; a (768->1024)x2->1"
                                         " network needs 1579010 (1579072 padded), or 1591304"
                                         " (1591360 padded) with a W/D/L head (other sizes: "
                                         "king/output buckets); keeping the current network"});
    EXPECT_EQ(exchange(engine, {"setoption name RouterFile value " + huge}),
              std::vector<std::string>{"info string cannot use router " + huge
                                       + ": router file has 1099511627776 bytes, more than any "
                                         "router has (268435456)"});
    EXPECT_EQ(exchange(engine, {"eval"}), start_eval);
    EXPECT_FALSE(search_infos(engine, 3).empty());
}

// Every option gets every value, including negatives, overflows, hex, exponents, an empty string
// and a byte that is not UTF-8. Each must be silent, except UseNNUE: none of these values is
// "true", so it reports the hand-written evaluator each time.
TEST(SetoptionEffects, EveryOptionAcceptsAbsurdValues) {
    // Nothing here may crash or leave the engine unable to search.
    const std::vector<std::string> names = {
        "Hash",         "Threads",     "Move Overhead",  "PolicyMinDepth", "RouterPlies",
        "RouterReduce", "RouterOrder", "RouterMinDepth", "RouterMode",     "RouterOrderBonus",
        "RouterTopK",   "UseNNUE",     "MultiPV",        "UCI_ShowWDL",    "GoalMoves",
        "ABDADA",       "SMPMode",     "SearchMode",     "GumbelTemp",     "Ponder",
        "UCI_LimitStrength", "UCI_Elo"};
    const std::vector<std::string> values = {"-2147483648",
                                             "2147483647",
                                             "4294967295",
                                             "-1",
                                             "0",
                                             "+0",
                                             "--1",
                                             "1e9",
                                             "0x10",
                                             "",
                                             "\xFF",
                                             "9223372036854775807",
                                             "18446744073709551616"};
    Engine engine;
    for (const std::string& name : names) {
        for (const std::string& value : values) {
            // A huge Hash or thread count would only test the machine.
            if ((name == "Hash" || name == "Threads") && value.size() > 2) continue;
            // Silently ignored, except that UseNNUE names the evaluator it leaves in force.
            const std::vector<std::string> expected =
                name == "UseNNUE" ? std::vector<std::string>{"info string evaluation: hand-written"}
                                  : std::vector<std::string>{};
            EXPECT_EQ(exchange(engine, {"setoption name " + name + " value " + value}), expected)
                << name << " " << value;
        }
        // A clock search must still end by itself whatever the overhead.
        for (const std::string go : {"go nodes 2000", "go wtime 300 btime 300"}) {
            const std::vector<std::string> reply = exchange(engine, {go}, 1);
            ASSERT_FALSE(reply.empty()) << name;
            EXPECT_TRUE(reply.back().starts_with("bestmove ")) << name << ": " << reply.back();
        }
    }
}

}  // namespace
