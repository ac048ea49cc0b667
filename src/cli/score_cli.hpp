// sharpsift-score: scores a folder from the command line with the window's own ImageProcessor.
//
//   sharpsift-score [--algorithm laplacian|sobel|fourier|focus] [--threshold N] [--all-formats]
//                   [--recursive] [--move-to DIR] [--mark [--sidecar-names ext|stem]]
//                   [--no-cache] [--format tsv|jsonl [--bursts]] FOLDER
//   sharpsift-score [options] --files-from LIST [--null]
//
// stdout: "{score}\t{blurry|sharp}\t{file name}" per image as results arrive, the name escaped as
// in PostgreSQL's text COPY format (\\, \t, \n, \r).
// With --format jsonl, one JSON object per image instead (jsonl_output.hpp), failures included.
// stderr: the processor's log lines; with --move-to, after the run, the lines of a FilterSession's
// filter into DIR (in image name order), as the window logs them; with --mark, the marks' lines
// (cli/mark_cli.hpp). Exit status: 0 all scored (and
// moved), 1 some failed or the moves stopped, 2 usage error, unknown algorithm or a folder that
// can't be listed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sharpsift {

inline constexpr int EXIT_ALL_SCORED = 0;
inline constexpr int EXIT_SOME_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

int run_score_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sharpsift
