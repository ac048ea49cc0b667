// sharpsift-score: scores a folder from the command line with the window's own ImageProcessor.
//
//   sharpsift-score [--algorithm laplacian|sobel|fourier|focus] [--threshold N] [--all-formats]
//                   [--recursive] [--move-to DIR] [--mark [--sidecar-names ext|stem]]
//                   [--no-cache] [--format tsv|jsonl [--bursts]] [--shard K/N] FOLDER
//   sharpsift-score [options] --files-from LIST [--null] [--shard K/N]
//
// stdout: "{score}\t{blurry|sharp}\t{file name}" per image as results arrive, the name escaped as
// in PostgreSQL's text COPY format (\\, \t, \n, \r).
// With --format jsonl, one JSON object per image instead (jsonl_output.hpp), failures included.
// stderr: the processor's log lines; with --move-to, after the run, the lines of a FilterSession's
// filter into DIR (in image name order), as the window logs them; with --mark, the marks' lines
// (cli/mark_cli.hpp). Exit status: 0 all scored (and
// moved), 1 some failed or the moves stopped, 2 usage error, unknown algorithm or a folder that
// can't be listed, 3 standard output could not be written (every write is checked; the run then
// stops at once, with one line on stderr unless the reader went away: EPIPE ends quietly).
// With --shard K/N only that part of the files is scored (engine/files/run_part.hpp).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sharpsift {

inline constexpr int EXIT_ALL_SCORED = 0;
inline constexpr int EXIT_SOME_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_OUTPUT_FAILED = 3;  // standard output could not be written

int run_score_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sharpsift
