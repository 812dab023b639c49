// One of the build's tool programs (orvane-games, orvane-datagen, ...) run to its end with a
// command line, as a user runs it: its exit code and everything it printed (standard output
// and error together). Only for tools that end by themselves.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane {

struct ToolRun {
    int exit_code;  // -1 when the tool did not exit normally
    std::string output;
};

inline ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args) {
    std::string command;  // every word in single quotes for the shell
    auto quote = [&command](const std::string& word) {
        command += '\'';
        for (char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "' ";
    };
    // The tools are built beside the engine.
    quote((std::filesystem::path(ORVANE_BINARY).parent_path() / tool).string());
    for (const std::string& a : args) quote(a);
    command += "2>&1";
    ToolRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

}  // namespace orvane
