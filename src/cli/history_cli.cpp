// sharpsift-score --undo and --history: the history of a folder's decisions from the command line.
#include "cli/history_cli.hpp"

#include "engine/files/decision_history.hpp"
#include "engine/files/filter_session.hpp"
#include "engine/image_formats.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// These agree with the statuses history_usage() promises; EXIT_NOT_ALL also covers a history that
// can't be opened and a folder with nothing to undo.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_NOT_ALL = 1;
constexpr int EXIT_BAD_USAGE = 2;

// "2026-12-18 10:15:03 UTC".
std::string utc_text(std::int64_t ns) {
    using namespace std::chrono;
    // Whole-number division drops the fraction of a second: 1'700'000'000'123'456'789 ns becomes
    // 1'700'000'000 s, printed as 2023-11-14 22:13:20 UTC.
    const sys_seconds at{seconds{ns / 1'000'000'000}};
    // floor rounds down even before 1970, so the time of day left after taking the day away is not
    // negative.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

std::string count_text(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Builds one tab-separated line for --history. What is counted depends on the kind: a filter's
// entries are told apart by role, while for any other kind each entry counts as one sidecar.
std::string step_line(const HistoryStep& step) {
    std::string what;
    if (step.kind == StepKind::filter) {
        std::size_t images = 0;
        std::size_t files = 0;
        for (const HistoryEntry& entry : step.entries) {
            if (entry.role == HistoryEntry::Role::image) ++images;
            // An image entry counts here as well as above, and a folder entry in neither: one
            // image, one further file and one folder give "1 image (2 files)".
            if (entry.role != HistoryEntry::Role::folder) ++files;
        }
        what = count_text(images, "image", "images") + " (" + count_text(files, "file", "files") + ")";
    } else {
        what = count_text(step.entries.size(), "sidecar", "sidecars");
    }
    return std::to_string(step.id) + "\t" + utc_text(step.started_ns) + "\t" + step_kind_text(step.kind) + "\t" +
           step_state_text(step.state) + "\t" + what + "\tprocess " + std::to_string(step.owner);
}

}  // namespace

std::string history_usage() {
    return "  --undo FOLDER  undo the newest step (a filter's moves or a mark's sidecars) made on FOLDER,\n"
           "                 by the window or the command line and not undone yet: every file goes back\n"
           "                 only while it is still the one that was moved or written, one line per file\n"
           "                 put back or refused. Run it again to undo the step before. Exit status 0\n"
           "                 when everything came back, 1 otherwise.\n"
           "  --history FOLDER  list the steps made on FOLDER, newest first: number, time (UTC), filter\n"
           "                 or mark, state (done, acting: cut short, undone), what it acted on.\n"
           "                 The history is kept in $SHARPSIFT_HISTORY, else sharpsift/history.sqlite\n"
           "                 in $XDG_DATA_HOME (else ~/.local/share).\n";
}

// Gathers the action, its folder and whether anything else was given, and judges them after the
// loop; only a second action ends the loop early. Without an action the result is empty and the
// caller goes on to read the arguments as scoring options.
std::optional<int> run_history_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<std::string> action;
    std::optional<std::string> folder;
    bool other = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        for (const char* flag : {"--undo", "--history"}) {
            const std::string name(flag);
            // The "=" is part of the test, so a longer option that merely begins with the same
            // letters is not taken for this one.
            if (arg == name || arg.starts_with(name + "=")) {
                if (action) {
                    err << "sharpsift-score: give one of --undo and --history\n";
                    return EXIT_BAD_USAGE;
                }
                action = name;
                if (arg == name) {
                    // Takes the next argument whatever it looks like and steps past it, so the
                    // loop doesn't see it again. `arg` was bound before the step and still names
                    // the flag in the checks that follow.
                    if (i + 1 < args.size()) folder = args[++i];
                } else {
                    folder = arg.substr(name.size() + 1);
                }
            }
        }
        if (arg != "--undo" && arg != "--history" && !arg.starts_with("--undo=") && !arg.starts_with("--history=") &&
            !(i > 0 && (args[i - 1] == "--undo" || args[i - 1] == "--history"))) {
            other = true;
        }
    }
    // Comes before the complaints below, which make sense only once one of the two flags was seen.
    if (!action) return std::nullopt;
    // Covers both a flag that is the last argument and "--undo=" with nothing after it.
    if (!folder || folder->empty()) {
        err << "sharpsift-score: " << *action << " needs a FOLDER\n";
        return EXIT_BAD_USAGE;
    }
    if (other) {
        err << "sharpsift-score: " << *action << " FOLDER takes no other option\n";
        return EXIT_BAD_USAGE;
    }
    const fs::path history_file = DecisionHistory::default_file();
    if (*action == "--history") {
        try {
            const DecisionHistory history(history_file);
            const auto steps = history.steps(fs::path(*folder));
            // Goes to standard error, so standard output holds step lines and nothing else; a
            // folder without steps still ends with status 0.
            if (steps.empty()) err << "No steps recorded for " << one_line_name(*folder) << "\n";
            for (const HistoryStep& step : steps) out << step_line(step) << '\n';
            out.flush();
            return EXIT_DONE;
        } catch (const HistoryError& e) {
            err << "sharpsift-score: " << e.what() << "\n";
            return EXIT_NOT_ALL;
        }
    }
    FilterSession session(history_file);
    // The session reports a history it could not open as a text, where the listing above gets an
    // exception; without a history there is nothing to undo from, so this stops here.
    if (const auto& error = session.history_error()) {
        err << "sharpsift-score: " << *error << "\n";
        return EXIT_NOT_ALL;
    }
    // Has to come before can_undo() and undo(), which take no folder of their own.
    session.set_folder(fs::path(*folder));
    if (!session.can_undo()) {
        err << "Nothing to undo in " << one_line_name(*folder) << "\n";
        return EXIT_NOT_ALL;
    }
    const SessionReport report = session.undo();
    for (const SessionReport::Line& line : report.lines) out << line.text << '\n';
    out.flush();
    // A report that stopped early and one that ran through with some files refused both mean that
    // not everything came back.
    return report.stopped || report.any_failure() ? EXIT_NOT_ALL : EXIT_DONE;
}

void stop_after_operations_from_environment() {
    const char* text = std::getenv("SHARPSIFT_STOP_AFTER_OPERATIONS");
    if (text == nullptr || *text == '\0') return;
    long limit = 0;
    const auto [end, ec] = std::from_chars(text, text + std::char_traits<char>::length(text), limit);
    // Text that doesn't start with a number, a number too large for a long, zero and negatives all
    // leave the hook unset, so the process runs on as usual.
    if (ec != std::errc() || limit <= 0) return;
    // The count lives behind a shared pointer because the lambda's own captures are const when it
    // is called, and so that copies of the hook share one tally. With a limit of 3 the first two
    // calls return and the third ends the process with status 86.
    auto count = std::make_shared<long>(0);
    set_after_file_operation([count, limit] {
        if (++*count >= limit) std::_Exit(86);  // as a kill: no flushing, no destructors
    });
}

}  // namespace sharpsift
