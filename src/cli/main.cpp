// sharpsift-score's entry point.
#include "cli/score_cli.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Has to come before the first input or output on the standard streams to have a defined
    // effect.
    std::ios::sync_with_stdio(false);
    return sharpsift::run_score_cli(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                    std::cerr);
}
