// A filter session: the records of one run, what the user and the filter have done with them
// (kept, moved), what a filter would move at a threshold, the filter itself and its undo.
//
// Every decision about which files leave the input folder is made here, without any toolkit: the
// window shows a session (its table, count line and histogram read it) and prints its reports in
// the log pane; sharpsift-score --move-to runs one and prints the same lines on standard error.
//
//  - Records are added in arrival order and keep their index until clear(); an index is what the
//    caller's rows refer to. Each record has RecordMarks; a record without marks has them empty.
//  - A filter first checks the filtered-images folder (check_filtered_folder): given, existing, not
//    the input folder; else its report is one "Not filtering: ..." line and nothing changes.
//  - A filter at threshold T moves, in the order the caller gives, every record that would_move:
//    score strictly below T (or, with the burst rule on, a frame of a burst under its share of the
//    burst's sharpest; never the sharpest), not kept, not moved already. The records' bursts
//    (bursts.hpp) are regrouped as records arrive. Each shot (the image and its
//    companions) moves all or nothing through move_shot, which never replaces a file. The first
//    shot that can't move stops the filter: the report ends with one line naming it and why, and
//    the records moved before it stay, marked moved, so the next filter goes on after them.
//  - A filter that ran to its end lets go of the records (the table starts empty again); if it
//    moved anything, the records with their marks are kept for its undo. While the run's listing
//    is open (expect_files, until listing_complete: a run going, or stopped) it keeps them, marked
//    moved, as a stopped filter does: the frames still to come find their bursts whole.
//  - Bursts whose frames may not all be scored yet (bursts.hpp: an image of the listing still to
//    come among or next to them) are incomplete: no sharpest, and the burst rule moves none of
//    their frames, in a filter, a mark or the count.
//  - Each filter and each mark acts on the disk as it is at that moment: just before a shot is
//    moved or marked, its companions are found again (CurrentShots: a sidecar made since the Load
//    moves with its image; the RAW partner and sidecars of any case are found for a list of files
//    as for a folder) and its sidecars read again: a keep found then (a rating of 1 or more, or
//    PickLabel 3, in any of them) wins, and the shot is left alone with one line. One file named
//    under two spellings is acted on once.
//  - Every filter and mark is a step of the DecisionHistory (decision_history.hpp), filed under
//    the session's folder: what it will do is written before it does it. undo() undoes the newest
//    step of the folder (set_folder, else the run's, else the newest of any folder), whichever
//    kind, one step per call, back through every step (decision_undo.hpp): across clear(),
//    new_run() and, with a history file, a restart. A filter that goes on after a stop is the same
//    step, undone whole. Records whose files come back join the session only when it is empty or
//    holds the same folder's scores of the same algorithm (after a Load of another folder only the
//    files move back); those a completed filter let go of come back with their marks.
//  - Keep marks belong to the file (KeepMarks, by the file's resolved path) and are kept in the
//    history: a record of a kept file arrives kept, after any clear(), new_run() or restart, until
//    set_keep unkeeps it.
//  - The count (what a filter would move at the session's threshold) follows every change of a
//    mark without counting every record again.
//  - A record whose XMP sidecars say kept (a rating of 1 or more, or digiKam's PickLabel 3) arrives
//    kept: the photographer chose it, so a filter leaves it (the user may still unkeep it). When the
//    keep is one a mark of this program wrote (PickLabel 3, no rating) and the user unkept the
//    file, it arrives unkept, and the next mark takes that keep back out of the sidecar.
//  - mark(), the filter's sibling, leaves every file where it is and writes the decisions into the
//    records' XMP sidecars instead (sidecar_marks.hpp: a reject below the threshold, a keep for
//    the kept, nothing for an image whose sidecar says kept); the records' sidecar verdicts are
//    read again afterwards.
//
// Threads: owned and used by one thread (the window's user-interface thread, or the command
// line's main thread).
#pragma once

#include "engine/files/bursts.hpp"
#include "engine/files/current_shot.hpp"
#include "engine/files/decision_history.hpp"
#include "engine/files/filter_journal.hpp"
#include "engine/files/keep_marks.hpp"
#include "engine/files/sidecar_marks.hpp"
#include "engine/image_record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sharpsift {

// What the user and the filter have done with one record, beside its score.
struct RecordMarks {
    bool keep = false;                              // the user keeps it: a filter leaves it
    std::optional<std::filesystem::path> moved_to;  // where a filter moved the image

    bool moved() const { return moved_to.has_value(); }
    // Kept or moved already: a filter leaves it, whatever the threshold.
    bool exempt() const { return keep || moved(); }
    bool empty() const { return !exempt(); }

    friend bool operator==(const RecordMarks&, const RecordMarks&) = default;
};

// A record with its marks, as a session hands them out and takes them back.
struct MarkedRecord {
    ImageRecord record;
    RecordMarks marks;
};

// Whether a filter at `threshold` would move the record: strictly below it, neither kept nor moved.
bool would_move(const ImageRecord& record, const RecordMarks& marks, int threshold);

// What a filter at one threshold would do: the records it would move and their bytes (the image
// and its companions as scored), those below the threshold it leaves because they are kept, and
// those moved already.
struct FilterCount {
    std::size_t moving = 0;
    std::size_t kept = 0;
    std::size_t moved = 0;
    std::uintmax_t bytes = 0;

    friend bool operator==(const FilterCount&, const FilterCount&) = default;
};

// "1 image", "12 images".
std::string images_text(std::size_t count);

// What a filter or an undo did, as the lines the caller prints in this order.
struct SessionReport {
    struct Line {
        std::string text;     // the line as the log shows it, without its line break
        std::string failure;  // for a line that reports a failure, its technical text (for
                              // standard error); empty for the others
        bool is_failure() const { return !failure.empty(); }
        friend bool operator==(const Line&, const Line&) = default;
    };
    std::vector<Line> lines;
    std::size_t moved = 0;  // filter: images moved; undo: images moved back
    std::size_t kept = 0;   // filter: images below the threshold left because they are kept
    bool stopped = false;   // filter: it stopped at a shot that could not move
    // Filter: the records it marked moved, by index (empty when it ran to its end and let go of
    // the records). Undo: nothing.
    std::vector<std::size_t> marked;

    bool any_failure() const;
};

class FilterSession {
public:
    // The history kept in memory only, or in the database `history_file` (DecisionHistory), whose
    // steps can then be undone by any later session, window or command line.
    FilterSession();
    explicit FilterSession(const std::filesystem::path& history_file);
    ~FilterSession();
    FilterSession(const FilterSession&) = delete;
    FilterSession& operator=(const FilterSession&) = delete;

    // Records, by index in arrival order.
    // Appends the records, without marks; returns the index of the first.
    std::size_t add(std::vector<ImageRecord> records);
    // Drops every record and mark (keep marks stay with their files). Every step stays undoable.
    void clear();
    // clear(), for a new run of `algorithm` over `folder`: the records a filter let go of no
    // longer belong to the table (its undo still moves their files back). The folder becomes the
    // session's folder.
    void new_run(std::string algorithm, std::filesystem::path folder);
    // The folder whose steps undo() undoes, without a run (the window's input folder at start).
    void set_folder(std::filesystem::path folder);
    const std::string& algorithm() const { return algorithm_; }
    // The run's listing (the image paths its records will have): until listing_complete(), a
    // burst with a listed image still to come next to it is incomplete (see the top). new_run()
    // forgets it.
    void expect_files(std::vector<std::filesystem::path> listed);
    // The run ended: every image that will come has come.
    void listing_complete();
    bool listing_open() const { return bursts_.listing_open(); }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const ImageRecord& record(std::size_t index) const { return records_.at(index); }
    const RecordMarks& marks(std::size_t index) const { return marks_.at(index); }
    const std::vector<ImageRecord>& records() const { return records_; }
    // The index of the record of that image file, if the session holds it.
    std::optional<std::size_t> find(const std::filesystem::path& image_path) const;

    // Marks. Each returns the indices whose marks changed. Keeps and unkeeps go into the history.
    std::vector<std::size_t> set_keep(std::span<const std::size_t> indices, bool keep);
    // Gives each record its marks, adding the records the session doesn't hold (by image path).
    // Returns the index of the first added record (size() before, when none was added).
    std::size_t restore(const std::vector<MarkedRecord>& records);
    std::vector<MarkedRecord> marked_records() const;

    // Whether a filter at `threshold` would move the record at `index`.
    bool would_move(std::size_t index, int threshold) const;
    // Whether the record at `index` is below `threshold` for a filter, marks aside: its score is
    // below it, or the burst rule takes it.
    bool below(std::size_t index, int threshold) const;

    // The records' bursts, and where the record at `index` stands in its burst.
    const BurstGrouping& bursts() const { return bursts_; }
    BurstPlace burst_place(std::size_t index) const { return bursts_.place(records_.at(index).image_path); }
    // The rule "In a burst, also move frames under N % of its sharpest" (0: off, the default).
    void set_burst_percent(int percent);
    int burst_percent() const { return burst_percent_; }
    // The threshold the count is kept at; none: nothing is counted (the count is all zeros).
    void set_threshold(std::optional<int> threshold);
    std::optional<int> threshold() const { return threshold_; }
    const FilterCount& count() const { return count_; }
    // A count at any threshold, from scratch.
    FilterCount count_at(int threshold) const;

    // Moves, in `order` (indices; a record not in it stays), every record that would move at
    // `threshold` into `target_root`, which must exist. See the top of this file.
    SessionReport filter(int threshold, const std::filesystem::path& target_root,
                         std::span<const std::size_t> order);
    // The indices in image name order (UTF-8 bytes, so code-point order), the command line's.
    std::vector<std::size_t> name_order() const;

    // Undoes the newest step of the session's folder, a filter or a mark (see the top). A filter's
    // undo moves its files back and puts its records back; a mark's puts its sidecars back.
    // `marked` holds the records whose sidecar verdict changed. `stopped` is set when something
    // did not come back.
    SessionReport undo();
    // The same as undo() (the newest step, whichever it is).
    SessionReport undo_mark() { return undo(); }
    // Whether there is a step to undo, and whether the newest is a mark.
    bool can_undo() const;
    bool can_undo_mark() const;
    // The newest step undo() would undo.
    std::optional<HistoryStep> newest_step() const;
    // Why the history file could not be used (the history is then kept in memory only).
    const std::optional<std::string>& history_error() const { return history_error_; }
    DecisionHistory& history() { return *history_; }

    // Marks, in `order`, the records choose_marks picks at `threshold` in their sidecars, new ones
    // named as `names` says (see the top). The report's `marked` holds the records whose sidecar
    // verdict changed.
    SessionReport mark(int threshold, SidecarNames names, std::span<const std::size_t> order);

private:
    // The folder the records were listed from (empty without records).
    std::filesystem::path input_folder() const;
    // The folder steps are filed under and undone for.
    std::filesystem::path step_folder() const;
    // Finds the shot's companions and sidecar verdict as they are on disk now.
    void refresh(std::size_t index, CurrentShots& current);
    // Whether every sidecar keep of the record is one a mark of this program wrote (PickLabel 3
    // alone).
    bool keep_written_here(const ImageRecord& record) const;
    // Adds (`sign` +1) or takes away (-1) one record's part of the count.
    void tally(std::size_t index, int sign);
    void recount();
    SessionReport undo_filter_step(const HistoryStep& step);
    SessionReport undo_mark_step(const HistoryStep& step);

    std::vector<ImageRecord> records_;
    std::vector<RecordMarks> marks_;  // one per record
    // By image path (its native text: hashing it is far cheaper than comparing paths).
    std::unordered_map<std::filesystem::path::string_type, std::size_t> by_path_;
    std::optional<int> threshold_;
    BurstGrouping bursts_;
    int burst_percent_ = 0;
    FilterCount count_;
    std::unique_ptr<DecisionHistory> history_;
    std::optional<std::string> history_error_;
    std::int64_t resumable_filter_ = 0;  // the step of a filter that stopped, which the next goes on
    std::int64_t let_go_step_ = 0;       // the step whose completed filter let go of let_go_
    std::vector<MarkedRecord> let_go_;   // the records a completed filter let go of, for its undo
    std::int64_t next_shot_ = 0;         // numbers the shots of the steps this session writes
    // Reads the sidecar verdicts of `indices` again; returns those that changed.
    std::vector<std::size_t> reread_verdicts(const std::vector<std::size_t>& indices);
    KeepMarks keep_marks_;              // the kept files, beyond this session's records
    std::unordered_set<KeepMarks::Key> unkept_;  // files the user unkept
    std::string algorithm_;             // the run's, recorded in the history
    std::filesystem::path folder_;      // the run's input folder, or the one set
};

}  // namespace sharpsift
