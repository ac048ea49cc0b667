// DecisionHistory: every filter and mark as a step of a durable history, in one SQLite database
// shared by every Sharpsift process of the user (windows and sharpsift-score), so that any of them
// can undo the steps made on a folder, one at a time, newest first, after a Load, a Clear or a
// restart.
//
//  - A step belongs to one folder (its key: the folder's resolved absolute path, KeepMarks::key_of)
//    and is a filter or a mark. Its state is acting (begun, perhaps cut short by a kill), done, or
//    undone; it records the process that made it and when.
//  - Each file a step acts on is one entry, written before the file is touched (the intent), and
//    marked done once it was: a filter's image, companions and the folders it makes, with the
//    identity each file had before it moved (device, file number, size, modification time); a
//    mark's sidecars, with their bytes and modification time before (or that there was none), the
//    bytes written, and the file really written (a link's target).
//  - The database is in WAL mode with a busy timeout: several processes read and write it at once,
//    each write a transaction of its own, waiting for its turn. A filter's done marks wait for its
//    next intent and go in the same transaction. Steps are never shared: each
//    process adds its own, and an undo acts on one step.
//  - Keep and unkeep marks given in the window are kept here too, by file key.
//
// Threads: one thread at a time per object; other objects (in this process or others) may use the
// same file at the same time.
#pragma once

#include "engine/platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace sharpsift {

// The database could not be opened, read or written. what() is one line.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class StepKind { filter, mark };
enum class StepState { acting, done, undone };

const char* step_kind_text(StepKind kind);    // "filter", "mark"
const char* step_state_text(StepState state);  // "acting", "done", "undone"

struct HistoryEntry {
    enum class Role { image, companion, folder, sidecar };
    enum class State {
        planned = 0,  // written before acting: the file may or may not have been touched
        done = 1,     // the file was moved, made or written
        undone = 2,   // put back (or found never touched)
        left = 3,     // an undo found another file in its place and left it for good
    };
    std::int64_t id = 0;
    std::int64_t shot = 0;  // the entries of one shot (a filter) or one image (a mark) share it
    Role role = Role::image;
    State state = State::planned;
    std::string name{};               // as logged: the path relative to the input folder, or the sidecar's name
    std::filesystem::path source{};   // filter: where the file was; mark: the sidecar as named
    std::filesystem::path target{};   // filter: where it went; mark: the file written (a link's target)
    std::optional<platform::FileIdentity> identity{};  // filter: the file before it moved
    // Image entries of a filter: the record, to put it back in a table after an undo.
    double score = 0.0;
    std::uintmax_t bytes = 0;
    // Sidecar entries of a mark.
    std::filesystem::path image{};            // the image the mark was for
    std::optional<std::string> previous{};    // the bytes before; none: there was no sidecar
    std::int64_t previous_mtime_ns = 0;
    std::string written{};
    int mark = 0;                            // SidecarMark as a number
};

struct HistoryStep {
    std::int64_t id = 0;
    std::filesystem::path folder;  // the folder's key as a path
    StepKind kind = StepKind::filter;
    StepState state = StepState::acting;
    std::int64_t owner = 0;        // the process that made it
    std::int64_t started_ns = 0;   // ns since 1970
    std::string algorithm;         // a filter's: the metric that scored its records
    std::vector<HistoryEntry> entries;  // in the order they were planned
};

class DecisionHistory {
public:
    // Opens (creating when missing, with its folder) the database `file`; an empty path keeps the
    // history in memory, for this object only. Throws HistoryError.
    explicit DecisionHistory(const std::filesystem::path& file);
    ~DecisionHistory();
    DecisionHistory(const DecisionHistory&) = delete;
    DecisionHistory& operator=(const DecisionHistory&) = delete;

    // Where the window and sharpsift-score keep the history: $SHARPSIFT_HISTORY when set (a file
    // name), else sharpsift/history.sqlite in platform::user_data_folder(); empty when neither is
    // known.
    static std::filesystem::path default_file();
    // The key a folder's steps are filed under (KeepMarks::key_of).
    static std::filesystem::path folder_key(const std::filesystem::path& folder);

    const std::filesystem::path& file() const { return file_; }

    // A new step, acting, owned by this process. Returns its id.
    std::int64_t begin_step(StepKind kind, const std::filesystem::path& folder, const std::string& algorithm);
    void set_step_state(std::int64_t step, StepState state);
    // Writes the entries (one transaction), before anything is done to their files; sets their ids.
    void plan(std::int64_t step, std::vector<HistoryEntry>& entries);
    void set_entry_state(std::int64_t entry, HistoryEntry::State state);
    // Marks the entry done with the next write (the next plan, step state or flush), so that a
    // filter writes one transaction a shot instead of one a file. Until then it reads planned,
    // which an undo checks against the disk all the same (as after a kill).
    void set_done_soon(std::int64_t entry);
    // Writes the done marks still waiting (also when the object is destroyed).
    void flush();

    // The newest step of `folder` (its key) that is not undone; with an empty folder, of any folder.
    std::optional<HistoryStep> newest_open_step(const std::filesystem::path& folder) const;
    // The same step without its entries (cheap: what a button asks).
    std::optional<HistoryStep> newest_open_step_only(const std::filesystem::path& folder) const;
    // The steps of `folder` (its key), newest first, without their entries' bytes.
    std::vector<HistoryStep> steps(const std::filesystem::path& folder) const;
    std::optional<HistoryStep> step(std::int64_t id) const;

    // Keep marks by file key (KeepMarks::key_of): true kept, false unkept.
    void set_keep(const std::filesystem::path::string_type& key, bool keep);
    std::unordered_map<std::filesystem::path::string_type, bool> keeps() const;

    // Whether the newest mark entry written into `written_file` (a sidecar, as really written) is a
    // keep this program wrote and that was not undone.
    bool wrote_keep(const std::filesystem::path& written_file) const;

private:
    void write_done_soon();  // inside a transaction

    struct Connection;
    std::unique_ptr<Connection> db_;
    std::filesystem::path file_;
    std::vector<std::int64_t> done_soon_;
};

// Called after every file operation a filter, a mark or an undo makes (a move, a folder made, a
// sidecar written or removed), and after each intent is written: where tests stop the process at
// a chosen moment. None by default.
void set_after_file_operation(std::function<void()> hook);
void after_file_operation();

}  // namespace sharpsift
