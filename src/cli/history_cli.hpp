// sharpsift-score --undo FOLDER and --history FOLDER: the steps (filters and marks) made on a
// folder, by the window or the command line, listed newest first, and the newest undone.
//
//   --undo FOLDER     undoes the newest step of FOLDER not undone yet: one line per file put back
//                     or refused (the window's lines), on standard output. Exit status 0 when
//                     everything came back, 1 otherwise (also when there is nothing to undo).
//   --history FOLDER  one line per step, newest first, tab-separated: its number, when (UTC), what
//                     (filter or mark), its state (done, acting: cut short, undone), how many
//                     images or sidecars, and the process that made it.
//
// The history is DecisionHistory::default_file() ($SHARPSIFT_HISTORY, else the user's data folder).
//
// Threads: the caller's.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace sharpsift {

// The exit status when `args` ask for --undo or --history (handled here), else nothing.
std::optional<int> run_history_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The lines --help gives these options.
std::string history_usage();

// With $SHARPSIFT_STOP_AFTER_OPERATIONS set to N, the process ends at once, as a kill would end
// it, after its N-th file operation (a move, a folder made, a sidecar written, an intent written):
// for tests of what a kill at any moment leaves behind.
void stop_after_operations_from_environment();

}  // namespace sharpsift
