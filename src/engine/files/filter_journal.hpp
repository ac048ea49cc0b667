// What the last filter moved, kept so that it can be undone: the record of versions before the
// DecisionHistory (decision_history.hpp), which now records every filter. It is kept to read such
// a record once (import_filter_journal in decision_undo.hpp) and for its undo's outcomes (UndoStep).
//
// A filter records each shot it moved (an image, and any files that moved with it) in the order
// it moved them. undo() moves every file back to where it was, the last moved first, with the same
// safety as the filter: platform::move_file never replaces anything. A shot goes back whole or not
// at all: when the original place of any of its files is taken now, the whole shot stays where it
// is and is reported, and it stays in the journal, so a later undo can still bring it back once
// the place is free. A file that is no longer where the filter put it is reported and dropped.
//
// A journal may be kept in a file (see journal_file()), so that the last filter can be undone
// after the program was closed: made with a file, the journal reads what the file holds, and every
// change is written to it. begin() and undo() replace the file's contents atomically
// (platform::write_file_atomically); record() appends one complete block, which reaches the disk
// at flush(). The file is UTF-8 text, one line per item, fields separated by tabs:
//
//     sharpsift-filter-journal<TAB>1                          (format name and version)
//     algorithm<TAB>focus                                    (the metric that scored the records)
//     shot<TAB>NAME<TAB>IMAGE PATH<TAB>SCORE<TAB>BYTES          (one block per shot, in order)
//     companion<TAB>PATH                                     (the record's companions)
//     file<TAB>NAME<TAB>SOURCE<TAB>TARGET                      (what moved, the image first)
//     end
//
// Every field is percent-encoded: bytes outside printable ASCII, '%' and the tab are written as
// %XX; a path is written as its native code units (on Windows %uXXXX for those outside ASCII),
// so any file name, valid UTF-8 or not, reads back as the same path. Scores are the shortest text
// that reads back as the same double. A block without its "end" line (a write cut short) is
// ignored; a file of another version, or one that can't be read, gives an empty journal and a
// load_error(), and is left as it is until the next begin().
//
// Thread safety: owned and used by one thread (the window's user-interface thread).
#pragma once

#include "engine/image_record.hpp"
#include "engine/files/shot_move.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sharpsift {

// One shot a filter moved: its record and its files as move_shot reported them, the image first.
struct MovedShot {
    ImageRecord record;
    std::vector<FileMove> files;
};

// How one file fared in an undo, in the order the undo went.
struct UndoStep {
    enum class Outcome {
        moved_back,  // it is back at its source
        taken,       // its source is taken by another file: the shot stays where it is
        missing,     // it is no longer at its target: nothing to move back
        failed,      // the move back failed for another reason (`reason` says which)
        replaced,    // another file is at its target now: it is left there, not moved
    };
    FileMove file;
    bool is_image = true;  // false for a file that moved with the image
    Outcome outcome = Outcome::moved_back;
    std::string reason;
};

struct UndoReport {
    std::vector<UndoStep> steps;
    std::vector<ImageRecord> restored;  // records whose image is back at its source
    std::vector<MovedShot> stayed;      // shots still in the filtered-images folder
};

// Where the window keeps its journal: sharpsift/filter-journal in platform::user_data_folder()
// (the folder is made when missing). Empty when the system names no data folder.
std::filesystem::path journal_file();

class FilterJournal {
public:
    static constexpr int FORMAT_VERSION = 1;

    // Kept in memory only.
    FilterJournal() = default;
    // Kept in `file` too; reads what it holds now (a missing file is an empty journal).
    explicit FilterJournal(std::filesystem::path file);
    FilterJournal(const FilterJournal&) = delete;
    FilterJournal& operator=(const FilterJournal&) = delete;

    // Starts the journal of a new filter: what the last one moved can no longer be undone.
    // `algorithm` names the metric whose scores the records hold.
    void begin(std::string algorithm);
    void record(MovedShot shot);
    // Puts the records appended since the last flush on the disk.
    void flush();
    // Forgets everything, in the file too.
    void clear() { begin({}); }
    bool empty() const { return shots_.empty(); }
    std::size_t size() const { return shots_.size(); }
    const std::vector<MovedShot>& shots() const { return shots_; }
    const std::string& algorithm() const { return algorithm_; }

    // Moves everything back, last first (see the top of this file). The journal keeps only the
    // shots that stayed.
    UndoReport undo();

    // Why the file could not be read when the journal was made (none when it could).
    const std::optional<std::string>& load_error() const { return load_error_; }
    // Why the last write to the file failed (none once a later write succeeded). The journal in
    // memory is complete either way.
    const std::optional<std::string>& save_error() const { return save_error_; }

    // The journal's text, and reading it back (throws std::runtime_error on a malformed text;
    // a last block without its "end" is left out).
    static std::string serialise(const std::string& algorithm, const std::vector<MovedShot>& shots);
    static std::vector<MovedShot> parse(const std::string& text, std::string& algorithm);

private:
    void rewrite();
    void append(const MovedShot& shot);

    std::vector<MovedShot> shots_;  // in the order the filter moved them
    std::string algorithm_;
    std::filesystem::path file_;    // empty: in memory only
    std::optional<std::string> load_error_;
    std::optional<std::string> save_error_;
};

}  // namespace sharpsift
