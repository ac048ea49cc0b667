// FilterSession: a run's records and marks, the count at a threshold, the filter and its undo.
#include "engine/files/filter_session.hpp"

#include "engine/files/filtered_folder.hpp"

#include "engine/files/shot_move.hpp"
#include "engine/image_formats.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <system_error>
#include <utility>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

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
    const bool at_companion = !error.path2().empty() && error.path2() != plan.image.target;
    const std::string companion = one_line_text(error.path2().filename());
    const fs::path root = plan.target_root.empty() ? fs::path(".") : plan.target_root;
    std::string why;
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
        case UndoStep::Outcome::failed:
            add_line(report,
                     "Undo could not move back " + name + " to " + source + " (" + reason +
                         "); it stays in the filtered-images folder.",
                     "cannot move back " + target + " to " + source + ": " + reason);
            break;
    }
}

}  // namespace

bool would_move(const ImageRecord& record, const RecordMarks& marks, int threshold) {
    return !marks.exempt() && record.blurriness < threshold;
}

std::string images_text(std::size_t count) {
    return count == 1 ? "1 image" : std::to_string(count) + " images";
}

bool SessionReport::any_failure() const {
    return std::any_of(lines.begin(), lines.end(), [](const Line& line) { return line.is_failure(); });
}

std::size_t FilterSession::add(std::vector<ImageRecord> records) {
    const std::size_t first = records_.size();
    // No reserve of the exact new size here: records arrive a poll at a time, and growing to each
    // poll's size would move every record held at every poll (quadratic over a 100,000-file run).
    marks_.resize(first + records.size());
    for (ImageRecord& record : records) {
        // A kept file arrives kept (the file system is asked only when any file is kept).
        if (!keep_marks_.empty() && keep_marks_.kept(KeepMarks::key_of(record.image_path))) {
            marks_[records_.size()].keep = true;
        }
        by_path_.emplace(record.image_path.native(), records_.size());
        bursts_.add(record);
        // The photographer's choice in the sidecar stands.
        if (record.sidecar == SidecarVerdict::kept) marks_[records_.size()].keep = true;
        records_.push_back(std::move(record));
        if (burst_percent_ == 0) tally(records_.size() - 1, +1);
    }
    // A new frame may change the bursts of records counted before it.
    if (burst_percent_ > 0) recount();
    return first;
}

void FilterSession::clear() {
    records_.clear();
    marks_.clear();
    by_path_.clear();
    bursts_.clear();
    count_ = {};
}

void FilterSession::new_run(std::string algorithm, fs::path folder) {
    clear();
    bursts_.close_listing();
    let_go_.clear();
    algorithm_ = std::move(algorithm);
    folder_ = std::move(folder);
}

void FilterSession::expect_files(std::vector<fs::path> listed) {
    bursts_.expect(std::move(listed));
    recount();
}

void FilterSession::listing_complete() {
    if (!bursts_.listing_open()) return;
    bursts_.close_listing();
    recount();
}

std::optional<std::size_t> FilterSession::find(const fs::path& image_path) const {
    const auto found = by_path_.find(image_path.native());
    if (found == by_path_.end()) return std::nullopt;
    return found->second;
}

void FilterSession::tally(std::size_t index, int sign) {
    if (!threshold_) return;
    const ImageRecord& record = records_[index];
    const RecordMarks& marks = marks_[index];
    const auto step = [sign](auto& counter, auto amount) { counter = sign > 0 ? counter + amount : counter - amount; };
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

bool FilterSession::below(std::size_t index, int threshold) const {
    const ImageRecord& record = records_.at(index);
    if (record.blurriness < threshold) return true;
    return burst_percent_ > 0 && under_share_of_sharpest(bursts_.place(record.image_path), record.blurriness, burst_percent_);
}

void FilterSession::set_burst_percent(int percent) {
    burst_percent_ = std::max(percent, 0);
    recount();
}

std::vector<std::size_t> FilterSession::set_keep(std::span<const std::size_t> indices, bool keep) {
    std::vector<std::size_t> changed;
    for (const std::size_t index : indices) {
        keep_marks_.set(KeepMarks::key_of(records_.at(index).image_path), keep);
        if (marks_.at(index).keep == keep) continue;
        // The count follows each mark as it changes, instead of counting every record again.
        tally(index, -1);
        marks_[index].keep = keep;
        tally(index, +1);
        changed.push_back(index);
    }
    return changed;
}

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

std::vector<std::size_t> FilterSession::name_order() const {
    std::vector<std::size_t> order(records_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return records_[a].image_name < records_[b].image_name;
    });
    return order;
}

SessionReport FilterSession::filter(int threshold, const fs::path& target_root, std::span<const std::size_t> order) {
    SessionReport report;
    // Nowhere to go (an empty name would be the working folder), or back into the input folder:
    // nothing moves, and the last filter can still be undone.
    if (const auto refused = check_filtered_folder(input_folder(), target_root)) {
        add_line(report, "Not filtering: " + *refused + "; nothing was moved.", *refused);
        report.stopped = true;
        return report;
    }
    // A filter that moves something ends the chance to undo the last one (at its first move).
    bool begun = false;
    for (const std::size_t index : order) {
        const ImageRecord& record = records_.at(index);
        const RecordMarks& marks = marks_[index];
        if (marks.moved()) continue;  // moved by a filter that stopped earlier
        if (!below(index, threshold)) continue;
        if (marks.keep) {
            ++report.kept;
            continue;
        }
        const ShotMove plan = plan_shot_move(record, target_root);
        std::vector<FileMove> files;
        try {
            // The image and its companions, together or not at all; a clash stops the filter here.
            files = move_shot(plan);
        } catch (const fs::filesystem_error& e) {
            add_line(report, filter_stop_explanation(record, plan, e, report.moved), one_line_name(e.what()));
            report.stopped = true;
            finish_journal(report);
            return report;
        } catch (const std::exception& e) {
            add_line(report,
                     "Filter stopped at " + one_line_name(record.image_name) + ": " + one_line_name(e.what()) + ". " +
                         moved_before_text(report.moved),
                     one_line_name(e.what()));
            report.stopped = true;
            finish_journal(report);
            return report;
        }
        if (!begun) {
            journal_.begin(algorithm_);
            let_go_.clear();
            forget_mark();
            begun = true;
        }
        journal_.record({record, files});
        tally(index, -1);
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
    if (bursts_.listing_open()) {
        // The run is still going (or was stopped): the records stay, marked moved, so that the
        // frames still to come are grouped with every frame of their bursts.
        finish_journal(report);
        return report;
    }
    // The filter is done with these records; its undo brings them back as they are now.
    if (begun) let_go_ = marked_records();
    finish_journal(report);
    clear();
    report.marked.clear();
    return report;
}

fs::path FilterSession::input_folder() const {
    if (records_.empty()) return {};
    // The image's path less its name relative to the input folder, a component at a time.
    fs::path folder = records_.front().image_path;
    for (auto part = path_from_utf8(records_.front().image_name); !part.empty(); part = part.parent_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

SessionReport FilterSession::undo() {
    const std::string journal_algorithm = journal_.algorithm();
    const UndoReport undone = journal_.undo();
    SessionReport report;
    for (const UndoStep& step : undone.steps) add_undo_line(report, step);

    // The records come back: those the filter let go of with their marks, those whose files are
    // back without the "moved" mark.
    std::vector<MarkedRecord> records = std::move(let_go_);
    let_go_.clear();
    std::set<fs::path> restored;
    for (const ImageRecord& record : undone.restored) restored.insert(record.image_path);
    for (MarkedRecord& marked : records) {
        if (restored.erase(marked.record.image_path)) marked.marks.moved_to.reset();
    }
    // Records not among those let go of (a stopped filter's, or after a Load or a restart): those
    // the session holds lose their "moved" mark; the others join it when it is empty, or when it
    // holds the same folder's scores of the same algorithm.
    const bool empty_session = records_.empty() && records.empty();
    const bool same_algorithm = journal_algorithm == algorithm_;
    for (const ImageRecord& record : undone.restored) {
        if (!restored.count(record.image_path)) continue;
        const fs::path relative = record.image_path.lexically_relative(folder_);
        const bool in_folder = !folder_.empty() && !relative.empty() && *relative.begin() != "..";
        if (find(record.image_path) || empty_session || (same_algorithm && in_folder)) records.push_back({record, {}});
    }
    if (empty_session && !records.empty()) algorithm_ = journal_algorithm;
    restore(records);
    add_line(report, "Undo done! Moved back " + images_text(report.moved));
    return report;
}

namespace {

void add_mark_lines(SessionReport& report, const std::vector<MarkLine>& lines) {
    for (const MarkLine& line : lines) add_line(report, line.text, line.failure ? line.text : std::string());
}

}  // namespace

SessionReport FilterSession::mark(int threshold, SidecarNames names, std::span<const std::size_t> order) {
    // A mark ends the chance to undo the last filter, or the last mark.
    forget_filter();
    forget_mark();
    std::vector<MarkCandidate> candidates;
    std::vector<std::size_t> indices;
    for (const std::size_t index : order) {
        candidates.push_back({records_.at(index), marks_[index].keep, marks_[index].moved()});
        indices.push_back(index);
    }
    std::vector<MarkRequest> requests = choose_marks(candidates, threshold);
    std::set<fs::path> chosen;
    for (const MarkRequest& request : requests) chosen.insert(request.record.image_path);
    for (const std::size_t index : indices) {
        if (chosen.count(records_[index].image_path)) marked_by_mark_.push_back(index);
    }
    const MarkReport marked = apply_marks(plan_marks(requests, names), mark_journal_);
    SessionReport report;
    add_mark_lines(report, marked.lines);
    report.marked = reread_verdicts(marked_by_mark_);
    if (mark_journal_.empty()) marked_by_mark_.clear();
    return report;
}

SessionReport FilterSession::undo_mark() {
    SessionReport report;
    add_mark_lines(report, mark_journal_.undo());
    report.marked = reread_verdicts(marked_by_mark_);
    if (mark_journal_.empty()) marked_by_mark_.clear();
    return report;
}

void FilterSession::forget_mark() {
    mark_journal_.clear();
    marked_by_mark_.clear();
}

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

void FilterSession::finish_journal(SessionReport& report) {
    journal_.flush();
    if (const auto& error = journal_.save_error()) {
        add_line(report, "The record of this filter could not be saved (" + *error + "): Undo works until the program closes.",
                 *error);
    }
}

void FilterSession::forget_filter() {
    journal_.clear();
    let_go_.clear();
}

}  // namespace sharpsift
