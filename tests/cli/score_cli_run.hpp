// sharpsift-score run in this process, or the program run by a shell, for the command-line tests:
// status, output, errors.
#pragma once

#include "cli/score_cli.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace sharpsift::test {

struct CliResult {
    int status;
    std::string out;
    std::string err;
};

inline CliResult run_cli(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = run_score_cli(args, out, err);
    return {status, out.str(), err.str()};
}

// The lines of `text`, sorted (results arrive in any order).
inline std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// `text` quoted for a POSIX shell: in single quotes, each single quote written as '\''.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `command` in a shell; returns its exit status (-1 when it did not exit).
inline int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sharpsift::test
