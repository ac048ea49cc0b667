// sharpsift-score run in this process, for the command-line tests: status, output, errors.
#pragma once

#include "cli/score_cli.hpp"

#include <algorithm>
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

}  // namespace sharpsift::test
