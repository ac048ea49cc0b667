// FilterSession: a run's records and marks, the count at a threshold, the filter and its undo.
#include "engine/files/filter_session.hpp"

#include "engine/files/decision_undo.hpp"
#include "engine/files/filtered_folder.hpp"

#include "engine/files/shot_move.hpp"
#include "engine/image_formats.hpp"
#include "engine/platform/platform.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_set>
#include <system_error>
#include <utility>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// One file under two spellings ("x/A.jpg", "./x/A.jpg") is one file: its absolute path with dot
// segments and repeated separators taken out, without asking the file system.
fs::path::string_type spelling_key(const fs::path& path) {
    // With /w as the working folder, "x/A.jpg" and "./x//A.jpg" both give /w/x/A.jpg. Links aren't
    // resolved, so a link and the file it points to keep two keys. When no absolute path can be
    // made, the path is normalised as given.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().native();
}

std::string moved_before_text(std::size_t moved_before) {
    if (moved_before == 0) return "No image was moved before it.";
    if (moved_before == 1) return "1 image was moved before it.";
    return std::to_string(moved_before) + " images were moved before it.";
}

// The line for a filter that stopped at `record`'s shot: which image, why, and that nothing was
// replaced.
std::string filter_stop_explanation(const ImageRecord& record, const ShotMove& plan,
                                    const fs::filesystem_error& error, std::size_t moved_before) {
    std::error_code ec;
    // The error's second path is the target of the move that failed. When it differs from the
    // image's own target, a companion was at fault; an error without a second path is put down to
    // the image.
    const bool at_companion = !error.path2().empty() && error.path2() != plan.image.target;
    const std::string companion = one_line_text(error.path2().filename());
    const fs::path root = plan.target_root.empty() ? fs::path(".") : plan.target_root;
    std::string why;
    // The order of the cases matters: a clash is told by the error code itself, while a vanished
    // image and a missing folder can bring the same system message, so those two are looked up on
    // the disk before that message is used.
    if (error.code() == std::errc::file_exists) {
        why = at_companion ? "the filtered-images folder already has a file named " + companion +
                                 ", which moves with it; nothing was replaced."
                           : "the filtered-images folder already has a file of that name; nothing was replaced.";
    } else if (!fs::exists(fs::symlink_status(record.image_path, ec))) {
        why = "the file is no longer in the input folder.";
    } else if (!fs::is_directory(root, ec)) {
        why = "the filtered-images folder \"" + one_line_text(plan.target_root) + "\" does not exist; " +
              one_line_name(record.image_name) + " stays where it was.";
    } else {
        why = error.code().message() + (at_companion ? " (" + companion + ")" : std::string()) + "; " +
              one_line_name(record.image_name) + " stays where it was.";
    }
    return "Filter stopped at " + one_line_name(record.image_name) + ": " + why + " " + moved_before_text(moved_before);
}

void add_line(SessionReport& report, std::string text, std::string failure = {}) {
    report.lines.push_back({std::move(text), std::move(failure)});
}

// The lines of one file of an undo, as the window logs them.
void add_undo_line(SessionReport& report, const UndoStep& step) {
    const std::string name = one_line_name(step.file.name);
    const std::string source = one_line_text(step.file.source);
    const std::string target = one_line_text(step.file.target);
    const std::string reason = one_line_name(step.reason);
    switch (step.outcome) {
        case UndoStep::Outcome::moved_back:
            add_line(report, (step.is_image ? "Moved back filtered image: " : "Moved back companion file: ") + name +
                                 " to " + source);
            // Companions aren't counted: undo_filter_step() shows this number as images in its
            // last line.
            if (step.is_image) ++report.moved;
            break;
        case UndoStep::Outcome::taken:
            add_line(report,
                     "Undo left " + name + " in the filtered-images folder: " + source +
                         " is taken by another file; nothing was replaced.",
                     "cannot move back " + target + ": " + source + " exists");
            break;
        case UndoStep::Outcome::missing:
            add_line(report, "Undo could not move back " + name + ": it is no longer at " + target + ".",
                     "cannot move back " + target + ": it no longer exists");
            break;
        case UndoStep::Outcome::replaced:
            add_line(report,
                     "Undo left " + name + " in the filtered-images folder: " + target +
                         " is no longer the file the filter moved; nothing was moved.",
                     "cannot move back " + target + ": another file is there now");
            break;
        case UndoStep::Outcome::failed:
            add_line(report,
                     "Undo could not move back " + name + " to " + source + " (" + reason +
                         "); it stays in the filtered-images folder.",
                     "cannot move back " + target + " to " + source + ": " + reason);
            break;
    }
}

}  // namespace

// Low scores move, and the threshold itself stays: at threshold 40 a score of 39.9 moves and one
// of 40 doesn't. This function knows nothing of bursts; the member of the same name adds them.
bool would_move(const ImageRecord& record, const RecordMarks& marks, int threshold) {
    return !marks.exempt() && record.blurriness < threshold;
}

std::string images_text(std::size_t count) {
    return count == 1 ? "1 image" : std::to_string(count) + " images";
}

bool SessionReport::any_failure() const {
    return std::any_of(lines.begin(), lines.end(), [](const Line& line) { return line.is_failure(); });
}


FilterSession::FilterSession() : history_(std::make_unique<DecisionHistory>(fs::path())) {}

FilterSession::FilterSession(const fs::path& history_file) {
    try {
        history_ = std::make_unique<DecisionHistory>(history_file);
        // The last filter of an older version, kept in its journal beside the history.
        const fs::path old_journal = history_file.parent_path() / "filter-journal";
        // The import renames the journal it has taken in, so a history that is itself named
        // "filter-journal" must not be handed to it.
        if (!history_file.empty() && old_journal != history_file) import_filter_journal(*history_, old_journal);
    } catch (const HistoryError& e) {
        // A history that can't be opened doesn't end the session: the reason is kept for the
        // reports and a history with an empty path takes its place, so the other methods can use
        // history_ without a null check.
        history_error_ = e.what();
        history_ = std::make_unique<DecisionHistory>(fs::path());
    }
    try {
        // Both answers are kept. A key in unkept_ says that the user took a keep back, which add()
        // and mark() must tell apart from a keep that was never given.
        for (const auto& [key, keep] : history_->keeps()) {
            if (keep) {
                keep_marks_.set(key, true);
            } else {
                unkept_.insert(key);
            }
        }
    } catch (const HistoryError& e) {
        history_error_ = e.what();
    }
    // Starts from a clock reading, not from a fixed number that sessions would share. filter()
    // takes one number for each image it is about to move, mark() one for its whole run.
    next_shot_ = platform::now_ns();
}

FilterSession::~FilterSession() = default;

// Takes in a batch and returns the index of its first record; an empty batch gives the present
// size, which restore() relies on. A record can arrive kept for two reasons: a keep stored under
// its file's key, or a sidecar that says so.
std::size_t FilterSession::add(std::vector<ImageRecord> records) {
    const std::size_t first = records_.size();
    // No reserve of the exact new size here: records arrive a poll at a time, and growing to each
    // poll's size would move every record held at every poll (quadratic over a 100,000-file run).
    marks_.resize(first + records.size());
    const bool any_keep_marks = !keep_marks_.empty() || !unkept_.empty();
    for (ImageRecord& record : records) {
        // A kept file arrives kept (the file system is asked only when any file is kept).
        bool unkept = false;
        if (any_keep_marks) {
            const KeepMarks::Key key = KeepMarks::key_of(record.image_path);
            // marks_ has grown already while the record isn't pushed yet, so records_.size() is
            // the slot of the record at hand.
            if (keep_marks_.kept(key)) marks_[records_.size()].keep = true;
            unkept = unkept_.contains(key);
        }
        // emplace leaves an entry that exists alone, so a path added twice is found at its first
        // index.
        by_path_.emplace(record.image_path.native(), records_.size());
        bursts_.add(record);
        // The photographer's choice in the sidecar stands; a keep this program wrote and the user
        // took back does not.
        if (record.sidecar == SidecarVerdict::kept && !(unkept && keep_written_here(record))) {
            marks_[records_.size()].keep = true;
        }
        records_.push_back(std::move(record));
        // Comes after the push because tally() reads the record and its marks by index. With
        // bursts off, a record's share of the count depends on itself alone and can be added
        // singly.
        if (burst_percent_ == 0) tally(records_.size() - 1, +1);
    }
    // A new frame may change the bursts of records counted before it.
    if (burst_percent_ > 0) recount();
    return first;
}

// Leaves folder_, algorithm_, the threshold and the records let go of as they are. filter() needs
// that: it clears the session at its end, and undo() must still find the folder's history and
// bring those records back.
void FilterSession::clear() {
    resumable_filter_ = 0;  // the records moved before a stop are gone: the next filter is a new step
    records_.clear();
    marks_.clear();
    by_path_.clear();
    bursts_.clear();
    count_ = {};
}

// Drops the records let go of too, so that undoing an earlier filter can't bring them back
// wholesale into a run with other scores; undo_filter_step() then decides record by record.
void FilterSession::new_run(std::string algorithm, fs::path folder) {
    clear();
    bursts_.close_listing();
    let_go_.clear();
    let_go_step_ = 0;
    algorithm_ = std::move(algorithm);
    folder_ = std::move(folder);
}

// What is expected may change how frames group into bursts, and with it which records are below
// the threshold, so the count is made anew.
void FilterSession::expect_files(std::vector<fs::path> listed) {
    bursts_.expect(std::move(listed));
    recount();
}

void FilterSession::listing_complete() {
    if (!bursts_.listing_open()) return;
    bursts_.close_listing();
    recount();
}

void FilterSession::set_folder(fs::path folder) { folder_ = std::move(folder); }

// Matches the path exactly as it was spelled when added: after "x/A.jpg", a search for "./x/A.jpg"
// finds nothing, unlike the comparison through spelling_key().
std::optional<std::size_t> FilterSession::find(const fs::path& image_path) const {
    const auto found = by_path_.find(image_path.native());
    if (found == by_path_.end()) return std::nullopt;
    return found->second;
}

// Adds a record's share to the count (+1) or takes it out (-1). To change a mark, call it with -1
// before and +1 after: when a record of 2,000,000 bytes waiting to move is kept, the first call
// takes 1 from moving and 2,000,000 from bytes, the second adds 1 to kept. Changing the mark first
// would take the share out of the wrong counter.
void FilterSession::tally(std::size_t index, int sign) {
    if (!threshold_) return;
    const ImageRecord& record = records_[index];
    const RecordMarks& marks = marks_[index];
    const auto step = [sign](auto& counter, auto amount) { counter = sign > 0 ? counter + amount : counter - amount; };
    // Asked before the threshold, so a moved image counts as moved even when the threshold has
    // since dropped below its score.
    if (marks.moved()) {
        step(count_.moved, std::size_t{1});
    } else if (below(index, *threshold_)) {
        if (marks.keep) {
            step(count_.kept, std::size_t{1});
        } else {
            step(count_.moving, std::size_t{1});
            step(count_.bytes, record.size_bytes);
        }
    }
}

void FilterSession::recount() {
    count_ = {};
    for (std::size_t index = 0; index < records_.size(); ++index) tally(index, +1);
}

void FilterSession::set_threshold(std::optional<int> threshold) {
    threshold_ = threshold;
    recount();
}

// The same rules as tally(), for a threshold that need not be the one set, and without touching
// count_. The two must change together, or a preview and the running count would disagree.
FilterCount FilterSession::count_at(int threshold) const {
    FilterCount count;
    for (std::size_t index = 0; index < records_.size(); ++index) {
        const RecordMarks& marks = marks_[index];
        if (marks.moved()) {
            ++count.moved;
        } else if (below(index, threshold)) {
            if (marks.keep) {
                ++count.kept;
            } else {
                ++count.moving;
                count.bytes += records_[index].size_bytes;
            }
        }
    }
    return count;
}

bool FilterSession::would_move(std::size_t index, int threshold) const {
    return !marks_.at(index).exempt() && below(index, threshold);
}

// Either test is enough: the fixed threshold, or a share of the sharpest frame in the image's
// burst. The second is asked only when the percentage is above 0, and lets an image go that passes
// the threshold. at() throws on an index out of range.
bool FilterSession::below(std::size_t index, int threshold) const {
    const ImageRecord& record = records_.at(index);
    if (record.blurriness < threshold) return true;
    return burst_percent_ > 0 && under_share_of_sharpest(bursts_.place(record.image_path), record.blurriness, burst_percent_);
}

// A negative percentage becomes 0, which means that bursts are off.
void FilterSession::set_burst_percent(int percent) {
    burst_percent_ = std::max(percent, 0);
    recount();
}

// Returns the indices whose mark changed. The key's sets and the history are updated even for a
// record that already has this mark, because it may be kept by its sidecar alone, with no keep
// stored yet. A key is in keep_marks_ or in unkept_, never left in both.
std::vector<std::size_t> FilterSession::set_keep(std::span<const std::size_t> indices, bool keep) {
    std::vector<std::size_t> changed;
    for (const std::size_t index : indices) {
        const KeepMarks::Key key = KeepMarks::key_of(records_.at(index).image_path);
        keep_marks_.set(key, keep);
        if (keep) {
            unkept_.erase(key);
        } else {
            unkept_.insert(key);
        }
        try {
            history_->set_keep(key, keep);
        } catch (const HistoryError& e) {
            // The mark still holds in this session; what failed is storing it for later ones.
            history_error_ = e.what();
        }
        if (marks_.at(index).keep == keep) continue;
        // The count follows each mark as it changes, instead of counting every record again.
        tally(index, -1);
        marks_[index].keep = keep;
        tally(index, +1);
        changed.push_back(index);
    }
    return changed;
}

// Records the session holds get the given marks in place; the others are gathered and added as one
// batch, so add() runs once. Returns the index of the first one added.
std::size_t FilterSession::restore(const std::vector<MarkedRecord>& records) {
    std::vector<ImageRecord> missing;
    std::vector<RecordMarks> missing_marks;
    for (const MarkedRecord& marked : records) {
        if (const auto index = find(marked.record.image_path)) {
            tally(*index, -1);
            marks_[*index] = marked.marks;
            tally(*index, +1);
        } else {
            missing.push_back(marked.record);
            missing_marks.push_back(marked.marks);
        }
    }
    const std::size_t first = add(std::move(missing));
    for (std::size_t i = 0; i < missing_marks.size(); ++i) {
        // add() has counted the record with marks of its own finding, perhaps a keep. That share
        // comes out before the saved marks replace them.
        tally(first + i, -1);
        marks_[first + i] = missing_marks[i];
        tally(first + i, +1);
    }
    return first;
}

std::vector<MarkedRecord> FilterSession::marked_records() const {
    std::vector<MarkedRecord> out;
    out.reserve(records_.size());
    for (std::size_t index = 0; index < records_.size(); ++index) out.push_back({records_[index], marks_[index]});
    return out;
}

// The sort is stable, so images of equal name keep the order in which they were added.
std::vector<std::size_t> FilterSession::name_order() const {
    std::vector<std::size_t> order(records_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return records_[a].image_name < records_[b].image_name;
    });
    return order;
}


// Steps are stored and looked up in the history under this folder, so a step made under another
// folder isn't offered for undo here. Without a folder set, it is worked out from the first
// record.
fs::path FilterSession::step_folder() const {
    if (!folder_.empty()) return folder_;
    return input_folder();
}

// Brings a record up to the disk as it is now. When the folder gives no companions at all (an
// empty optional), the old list stays, instead of being taken for an empty one.
void FilterSession::refresh(std::size_t index, CurrentShots& current) {
    ImageRecord& record = records_[index];
    if (auto companions = current.companions(record.image_path)) {
        // What was listed and is still there, then what is there now besides.
        std::vector<fs::path> now;
        for (const fs::path& companion : record.companions) {
            if (occupied(companion)) now.push_back(companion);
        }
        for (const fs::path& companion : *companions) {
            if (std::find(now.begin(), now.end(), companion) == now.end()) now.push_back(companion);
        }
        record.companions = std::move(now);
    }
    // Read last, so that the verdict comes from the record with its new companions.
    record.sidecar = read_shot_verdict(record);
}

// True when at least one sidecar says kept and each that does was written by this program. With
// one keep of ours and one from another program the answer is false, so the foreign keep stands.
// Sidecars that are gone, unreadable or say something else have no say.
bool FilterSession::keep_written_here(const ImageRecord& record) const {
    bool any = false;
    for (const fs::path& sidecar : shot_sidecars(record)) {
        try {
            const auto bytes = read_sidecar_bytes(sidecar);
            if (!bytes) continue;
            const SidecarDecision decision = read_sidecar_decision(*bytes);
            if (decision.verdict() != SidecarVerdict::kept) continue;
            if (decision.rating && *decision.rating >= 1) return false;  // the photographer's stars
            std::error_code ec;
            // The history may know the file by its resolved path or by the sidecar's own, as where
            // a sidecar is a link, so both are asked. If it can't be resolved, the path is used as
            // it is.
            fs::path written = fs::canonical(sidecar, ec);
            if (ec) written = sidecar;
            if (!history_->wrote_keep(written) && !history_->wrote_keep(sidecar)) return false;
            any = true;
        } catch (const std::exception&) {
            // unreadable: no keep to take back
        }
    }
    return any;
}

// Checks the target folder, then goes through `order` one shot at a time: refresh it from the
// disk, write the plan to the history, move the files, mark the record. The first shot that can't
// move stops the filter, with the earlier ones left moved and the records still held. A run that
// reaches the end lets go of the records, unless the listing is still open.
SessionReport FilterSession::filter(int threshold, const fs::path& target_root, std::span<const std::size_t> order) {
    SessionReport report;
    // Nowhere to go (an empty name would be the working folder), or back into the input folder:
    // nothing moves.
    if (const auto refused = check_filtered_folder(input_folder(), target_root)) {
        add_line(report, "Not filtering: " + *refused + "; nothing was moved.", *refused);
        report.stopped = true;
        return report;
    }
    CurrentShots current;
    std::unordered_set<KeepMarks::Key> acted;  // one file under two spellings is one file
    // 0 means that no history step exists yet. It is made when the first shot is about to move, so
    // a filter with nothing to move leaves no step behind.
    std::int64_t step = 0;
    bool resumed = false;
    std::size_t moved_in_step = 0;
    const auto finish_step = [&] {
        if (step == 0) return;
        try {
            // A step in which nothing moved is closed as undone, so that undo isn't spent on it. A
            // resumed step counts as done even when this call moved nothing, because the earlier
            // call did.
            history_->set_step_state(step, moved_in_step > 0 || resumed ? StepState::done : StepState::undone);
        } catch (const HistoryError& e) {
            history_error_ = e.what();
        }
    };
    for (const std::size_t index : order) {
        const RecordMarks& marks = marks_.at(index);
        if (marks.moved()) continue;  // moved by a filter that stopped earlier
        if (!below(index, threshold)) continue;
        if (marks.keep) {
            ++report.kept;
            continue;
        }
        // Comes after the threshold and keep tests, so only records that are due to move claim
        // their file. The second spelling of a file is passed over without a line; its file has
        // gone already.
        if (!acted.insert(spelling_key(records_[index].image_path)).second) continue;
        // The shot as it is now: its companions, and a keep given since it was loaded.
        tally(index, -1);
        refresh(index, current);
        if (records_[index].sidecar == SidecarVerdict::kept) {
            marks_[index].keep = true;
            tally(index, +1);
            report.marked.push_back(index);
            ++report.kept;
            add_line(report, "Left " + one_line_name(records_[index].image_name) +
                                 " where it is: its sidecar now says kept");
            continue;
        }
        tally(index, +1);
        const ImageRecord& record = records_[index];
        const ShotMove plan = plan_shot_move(record, target_root);
        std::vector<FileMove> files;
        std::vector<HistoryEntry> entries;
        const std::int64_t shot = next_shot_++;
        ShotMoveObserver observer;
        // Runs once the moves and the folders to make are known. If the history throws here, the
        // error leaves through move_shot with nothing moved.
        observer.before = [&](const std::vector<FileMove>& moving, const std::vector<fs::path>& folders) {
            if (step == 0) {
                // A filter that goes on after a stop is the same step, undone whole.
                const auto open = resumable_filter_ ? history_->step(resumable_filter_) : std::nullopt;
                // A stop before anything moved has closed its step as undone. That one isn't
                // reopened; a new step is begun.
                if (open && open->state != StepState::undone) {
                    step = resumable_filter_;
                    resumed = true;
                    history_->set_step_state(step, StepState::acting);
                } else {
                    step = history_->begin_step(StepKind::filter, step_folder(), algorithm_);
                }
            }
            // Folders go in before the files, and the callbacks below count on that order. With
            // two folders, an image and one companion, entries 0 and 1 are the folders, 2 the
            // image and 3 the companion.
            for (const fs::path& folder : folders) {
                entries.push_back(HistoryEntry{.shot = shot, .role = HistoryEntry::Role::folder,
                                               .name = utf8_text(folder.lexically_relative(target_root)),
                                               .target = folder});
            }
            for (std::size_t i = 0; i < moving.size(); ++i) {
                // The identity is taken at the source, before the move, because undo compares it
                // with what it finds at the target. The image is first, and alone carries the
                // score and size from which its record is rebuilt.
                HistoryEntry entry{.shot = shot,
                                   .role = i == 0 ? HistoryEntry::Role::image : HistoryEntry::Role::companion,
                                   .name = moving[i].name,
                                   .source = moving[i].source,
                                   .target = moving[i].target,
                                   .identity = platform::file_identity(moving[i].source)};
                if (i == 0) {
                    entry.score = record.blurriness;
                    entry.bytes = record.size_bytes;
                }
                entries.push_back(std::move(entry));
            }
            history_->plan(step, entries);  // the intent, before anything moves
        };
        observer.made = [&](std::size_t folder) {
            history_->set_done_soon(entries[folder].id);
            after_file_operation();
        };
        observer.moved = [&](std::size_t file) {
            // The mover numbers files from 0, so the folders in front are counted and skipped:
            // with two folders, file 1 is entries[3].
            std::size_t folders = 0;
            while (folders < entries.size() && entries[folders].role == HistoryEntry::Role::folder) ++folders;
            history_->set_done_soon(entries[folders + file].id);
            after_file_operation();
        };
        try {
            // The image and its companions, together or not at all; a clash stops the filter here.
            files = move_shot(plan, observer);
        } catch (const fs::filesystem_error& e) {
            add_line(report, filter_stop_explanation(record, plan, e, report.moved), one_line_name(e.what()));
            report.stopped = true;
            // Lets the next filter go on with this step, so that one undo takes back both parts.
            // It stays 0 when no step was begun.
            resumable_filter_ = step;
            finish_step();
            return report;
        } catch (const std::exception& e) {
            add_line(report,
                     "Filter stopped at " + one_line_name(record.image_name) + ": " + one_line_name(e.what()) + ". " +
                         moved_before_text(report.moved),
                     one_line_name(e.what()));
            report.stopped = true;
            resumable_filter_ = step;
            finish_step();
            return report;
        }
        ++moved_in_step;
        tally(index, -1);
        // The front of the list is the image. From here on the record is exempt, and a filter run
        // again after a stop passes over it.
        marks_[index].moved_to = files.front().target;
        tally(index, +1);
        report.marked.push_back(index);
        add_line(report, "Moved filtered image: " + one_line_name(record.image_name) + " to " + one_line_text(files.front().target));
        for (std::size_t i = 1; i < files.size(); ++i) {
            add_line(report, "Moved companion file: " + one_line_name(files[i].name) + " to " + one_line_text(files[i].target));
        }
        ++report.moved;
    }
    add_line(report, "Done! Filtered " + std::to_string(report.moved) + " images");
    if (report.kept > 0) add_line(report, "Kept " + images_text(report.kept) + " below the threshold");
    finish_step();
    if (history_error_ && step != 0) {
        add_line(report, "The record of this filter could not be saved (" + *history_error_ + ").", *history_error_);
    }
    if (bursts_.listing_open()) {
        // The run is still going (or was stopped): the records stay, marked moved, so that the
        // frames still to come are grouped with every frame of their bursts. The next filter is a
        // step of its own.
        resumable_filter_ = 0;
        return report;
    }
    // The filter is done with these records; its undo brings them back as they are now.
    if (step != 0 && (moved_in_step > 0 || resumed)) {
        // Must come before clear(), which empties the records. They are saved whole, those that
        // didn't move included, so undo brings back the full list.
        let_go_ = marked_records();
        let_go_step_ = step;
    }
    resumable_filter_ = 0;
    clear();
    // These are indices into the records just cleared, so they point at nothing now.
    report.marked.clear();
    return report;
}

// Looks at the first record alone, on the footing that the held records share one input folder.
// Empty when there are none.
fs::path FilterSession::input_folder() const {
    if (records_.empty()) return {};
    // The image's path less its name relative to the input folder, a component at a time.
    // A record of a list of files is named by its whole path: its folder is the image's.
    const fs::path name = path_from_utf8(records_.front().image_name);
    fs::path folder = records_.front().image_path;
    if (name.has_root_path() || name.empty()) return folder.parent_path();
    // Drops one folder level for each part of the name: /in/day1/A.jpg named "day1/A.jpg" goes to
    // /in/day1, then to /in, where the name is used up.
    for (auto part = name; !part.empty() && part.has_relative_path(); part = part.parent_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

std::optional<HistoryStep> FilterSession::newest_step() const {
    try {
        return history_->newest_open_step(step_folder());
    } catch (const HistoryError&) {
        return std::nullopt;
    }
}

// A history that can't be read counts as nothing to undo. undo() itself reports that error
// instead.
bool FilterSession::can_undo() const {
    try {
        return history_->newest_open_step_only(step_folder()).has_value();
    } catch (const HistoryError&) {
        return false;
    }
}

bool FilterSession::can_undo_mark() const {
    try {
        const auto step = history_->newest_open_step_only(step_folder());
        return step && step->kind == StepKind::mark;
    } catch (const HistoryError&) {
        return false;
    }
}

// Takes back the newest open step of this folder, whether a filter or a mark, so repeated calls go
// back through the history. Having nothing to undo is a plain result, not a stop.
SessionReport FilterSession::undo() {
    std::optional<HistoryStep> step;
    try {
        step = history_->newest_open_step(step_folder());
    } catch (const HistoryError& e) {
        SessionReport report;
        add_line(report, "Undo stopped: " + one_line_name(e.what()) + ".", e.what());
        report.stopped = true;
        return report;
    }
    if (!step) {
        SessionReport report;
        add_line(report, "Undo done! Moved back 0 images");
        return report;
    }
    try {
        return step->kind == StepKind::mark ? undo_mark_step(*step) : undo_filter_step(*step);
    } catch (const HistoryError& e) {
        SessionReport report;
        add_line(report, "Undo stopped: " + one_line_name(e.what()) + ".", e.what());
        report.stopped = true;
        return report;
    }
}

// Moves the files back first, then mends the records to match: a shot that couldn't go back keeps
// its "moved" mark, and `stopped` tells that the step isn't finished.
SessionReport FilterSession::undo_filter_step(const HistoryStep& step) {
    const FilterUndo undone = sharpsift::undo_filter_step(*history_, step);
    SessionReport report;
    report.stopped = !undone.complete;
    for (const UndoStep& file : undone.steps) add_undo_line(report, file);
    // The step is no longer one to go on with; the next filter begins its own.
    if (step.id == resumable_filter_) resumable_filter_ = 0;

    // The records come back: those the filter let go of with their marks, those whose files are
    // back without the "moved" mark.
    std::vector<MarkedRecord> records;
    if (step.id == let_go_step_) {
        records = std::move(let_go_);
        let_go_.clear();
        let_go_step_ = 0;
    }
    std::set<fs::path> restored;
    for (const ImageRecord& record : undone.restored) restored.insert(record.image_path);
    for (MarkedRecord& marked : records) {
        // erase does two jobs: it tells whether this image is back, and it leaves in `restored`
        // those images that aren't among the records let go of, which the loop below handles.
        if (restored.erase(marked.record.image_path)) marked.marks.moved_to.reset();
    }
    // Records not among those let go of (a stopped filter's, or after a Load or a restart): those
    // the session holds lose their "moved" mark; the others join it when it is empty, or when it
    // holds the same folder's scores of the same algorithm.
    const bool empty_session = records_.empty() && records.empty();
    const bool same_algorithm = step.algorithm == algorithm_;
    const fs::path run_folder = records_.empty() ? folder_ : input_folder();
    for (const ImageRecord& record : undone.restored) {
        if (!restored.count(record.image_path)) continue;
        const fs::path relative = record.image_path.lexically_relative(run_folder);
        // A path outside the run's folder starts with "..": from /in, /in/day1/A.jpg gives
        // day1/A.jpg, but /other/A.jpg gives ../other/A.jpg. An empty result means that no
        // relative path exists.
        const bool in_folder = !run_folder.empty() && !relative.empty() && *relative.begin() != "..";
        if (find(record.image_path) || empty_session || (same_algorithm && in_folder)) records.push_back({record, {}});
    }
    // The scores that come back were made by the step's algorithm, so an empty session takes its
    // name along with them.
    if (empty_session && !records.empty()) algorithm_ = step.algorithm;
    restore(records);
    add_line(report, "Undo done! Moved back " + images_text(report.moved));
    return report;
}

namespace {

void add_mark_lines(SessionReport& report, const std::vector<MarkLine>& lines) {
    // A failed line serves as its own failure text; the others get an empty one.
    for (const MarkLine& line : lines) add_line(report, line.text, line.failure ? line.text : std::string());
}

}  // namespace

// The sidecars are put back on the disk first, and the verdicts read from them afterwards. Images
// the session doesn't hold have had their sidecars put back too, but there is no record to update.
SessionReport FilterSession::undo_mark_step(const HistoryStep& step) {
    const MarkUndo undone = sharpsift::undo_mark_step(*history_, step);
    SessionReport report;
    report.stopped = !undone.complete;
    add_mark_lines(report, undone.lines);
    std::vector<std::size_t> indices;
    for (const fs::path& image : undone.images) {
        if (const auto index = find(image)) indices.push_back(*index);
    }
    report.marked = reread_verdicts(indices);
    return report;
}

// Refreshes the shots, lets choose_marks() pick what to write, then has apply_marks() write it,
// with two callbacks that record each sidecar before and after. Last, the verdicts are read again
// from the disk, so the records show what is there and not what was meant. No image is moved.
SessionReport FilterSession::mark(int threshold, SidecarNames names, std::span<const std::size_t> order) {
    CurrentShots current;
    std::unordered_set<KeepMarks::Key> acted;  // one file under two spellings is one file
    std::vector<MarkCandidate> candidates;
    std::vector<std::size_t> indices;
    SessionReport report;
    std::vector<std::size_t> changed;
    for (const std::size_t index : order) {
        if (!acted.insert(spelling_key(records_.at(index).image_path)).second) continue;
        const RecordMarks& marks = marks_[index];
        if (!marks.moved()) {
            // The shot as it is now: a keep given in another program since the Load wins.
            const SidecarVerdict before = records_[index].sidecar;
            refresh(index, current);
            if (records_[index].sidecar != before) changed.push_back(index);
            // Acts only on a keep that is new since the last look. One the record already carried,
            // with the keep mark off, is one the user took back, and must not come on again here.
            if (records_[index].sidecar == SidecarVerdict::kept && before != SidecarVerdict::kept && !marks.keep) {
                add_line(report, "Left " + one_line_name(records_[index].image_name) + " alone: its sidecar now says kept");
                // As if the keep had been there at the Load: the record is kept, so the rows and
                // the count no longer offer it to a filter.
                tally(index, -1);
                marks_[index].keep = true;
                tally(index, +1);
            }
        }
        // `marks` is a reference into marks_, so a keep set just above is seen here.
        MarkCandidate candidate{records_[index], marks.keep, marks.moved()};
        // Asks for removal of a keep that this program wrote and the user took back. The cheap
        // tests go first; keep_written_here() reads sidecars from the disk and runs only when the
        // others hold.
        candidate.clear_keep = !marks.keep && !marks.moved() && records_[index].sidecar == SidecarVerdict::kept &&
                               !unkept_.empty() && unkept_.contains(KeepMarks::key_of(records_[index].image_path)) &&
                               keep_written_here(records_[index]);
        candidates.push_back(std::move(candidate));
        indices.push_back(index);
    }
    const std::vector<MarkRequest> requests = choose_marks(candidates, threshold);
    std::int64_t step = 0;
    std::size_t written = 0;
    // Filled before a write and read after it, since the second callback gets the sidecar but not
    // the id of its entry.
    std::unordered_map<fs::path::string_type, std::int64_t> entry_of;  // by the file written
    MarkObserver observer;
    std::int64_t shot = next_shot_++;
    observer.before = [&](const PlannedSidecar& planned) {
        // Begun with the first sidecar to be written, so a mark that has nothing to write leaves
        // no step for undo. The entry holds the old bytes and time as well as the new bytes: undo
        // needs the old to restore, and the new to see whether the file has changed since.
        if (step == 0) step = history_->begin_step(StepKind::mark, step_folder(), algorithm_);
        std::vector<HistoryEntry> entries{HistoryEntry{.shot = shot,
                                                       .role = HistoryEntry::Role::sidecar,
                                                       .name = utf8_text(planned.sidecar.filename()),
                                                       .source = planned.sidecar,
                                                       .target = planned.written_file,
                                                       .image = planned.image,
                                                       .previous = planned.previous,
                                                       .previous_mtime_ns = planned.previous_mtime_ns,
                                                       .written = planned.contents,
                                                       .mark = static_cast<int>(planned.mark)}};
        history_->plan(step, entries);  // the intent, before the sidecar is written
        entry_of[planned.written_file.native()] = entries.front().id;
    };
    observer.written = [&](const PlannedSidecar& planned) {
        ++written;
        // Caught here because the sidecar is written already: a history that fails now is noted,
        // and the marking goes on.
        try {
            history_->set_entry_state(entry_of.at(planned.written_file.native()), HistoryEntry::State::done);
        } catch (const HistoryError& e) {
            history_error_ = e.what();
        }
        after_file_operation();
    };
    MarkJournal journal;
    const MarkPlan plan = plan_marks(requests, names);
    const MarkReport marked = apply_marks(plan, journal, observer);
    if (step != 0) {
        try {
            // With nothing written there is nothing to take back, so the step is closed as undone.
            history_->set_step_state(step, written > 0 ? StepState::done : StepState::undone);
        } catch (const HistoryError& e) {
            history_error_ = e.what();
        }
    }
    add_mark_lines(report, marked.lines);
    std::vector<std::size_t> chosen;
    for (const std::size_t index : indices) chosen.push_back(index);
    for (const std::size_t index : reread_verdicts(chosen)) {
        // An index may be in the list from the refresh above; it is reported once.
        if (std::find(changed.begin(), changed.end(), index) == changed.end()) changed.push_back(index);
    }
    report.marked = std::move(changed);
    return report;
}

// Returns the indices whose verdict differs from the one held, so the caller needs to redraw no
// others. An index past the end is skipped. The keep marks aren't touched, and so the count stays
// right.
std::vector<std::size_t> FilterSession::reread_verdicts(const std::vector<std::size_t>& indices) {
    std::vector<std::size_t> changed;
    for (const std::size_t index : indices) {
        if (index >= records_.size()) continue;
        const SidecarVerdict verdict = read_shot_verdict(records_[index]);
        if (verdict == records_[index].sidecar) continue;
        records_[index].sidecar = verdict;
        changed.push_back(index);
    }
    return changed;
}

}  // namespace sharpsift
