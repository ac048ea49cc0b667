// Undoing a step of the history: moving a filter's files back, putting a mark's sidecars back.
#include "engine/files/decision_undo.hpp"

#include "engine/files/shot_move.hpp"
#include "engine/image_formats.hpp"
#include "engine/platform/platform.hpp"

#include <algorithm>
#include <map>
#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

using Entry = HistoryEntry;

// Undone and left are final, so a second undo of the same step passes over those entries.
bool open_entry(const Entry& entry) { return entry.state == Entry::State::planned || entry.state == Entry::State::done; }

// Whether `now` is the file recorded as `recorded`: on the same volume the same file number; across
// volumes (a copy) the same size and modification time.
bool same_file(const platform::FileIdentity& recorded, const std::optional<platform::FileIdentity>& now) {
    if (!now || now->folder || now->link != recorded.link || now->size != recorded.size ||
        now->mtime_ns != recorded.mtime_ns) {
        return false;
    }
    return now->device != recorded.device || now->inode == recorded.inode;
}

// Keeps the filter's direction, source to target; the undo moves the other way.
FileMove move_of(const Entry& entry) { return {entry.name, entry.source, entry.target}; }

}  // namespace

// Sorts the entries by shot, then handles each shot as a unit: check what is on disk, move its
// files back or leave them all, and write the new states. The folders come after the shots, when
// they may have become empty. The entries must carry ids and identities, as
// DecisionHistory::step() reads them.
FilterUndo undo_filter_step(DecisionHistory& history, const HistoryStep& step) {
    FilterUndo undo;
    // The shots in the order they were planned, each with its files in order (the image first).
    std::vector<std::int64_t> shot_order;
    // Points into step.entries, which must outlive this call's use of it. The map sorts by shot
    // number, so shot_order keeps the planned order separately.
    std::map<std::int64_t, std::vector<const Entry*>> files_of;
    std::vector<const Entry*> folders;
    for (const Entry& entry : step.entries) {
        if (entry.role == Entry::Role::folder) {
            folders.push_back(&entry);
            continue;
        }
        // Asked before the next line, whose operator[] creates the key.
        if (!files_of.count(entry.shot)) shot_order.push_back(entry.shot);
        files_of[entry.shot].push_back(&entry);
    }
    bool any_open = false;
    // Last shot first, the reverse of the filter: shots planned as 1, 2, 3 go back as 3, 2, 1.
    for (auto shot = shot_order.rbegin(); shot != shot_order.rend(); ++shot) {
        const std::vector<const Entry*>& files = files_of[*shot];
        // Any outcome other than moved_back marks the whole undo as incomplete.
        const auto report = [&](const Entry& entry, UndoStep::Outcome outcome, std::string reason = {}) {
            undo.steps.push_back({move_of(entry), entry.role == Entry::Role::image, outcome, std::move(reason)});
            if (outcome != UndoStep::Outcome::moved_back) undo.complete = false;
        };
        std::vector<const Entry*> movable;
        for (const Entry* entry : files) {
            if (!open_entry(*entry)) continue;
            // The target is looked at first, then the source. What remains is another file at the
            // target (replaced) or none (missing). An entry without an identity can match neither
            // place, so it ends in one of those two.
            const auto at_target = platform::file_identity(entry->target);
            if (entry->identity && same_file(*entry->identity, at_target)) {
                movable.push_back(entry);
            } else if (entry->identity && same_file(*entry->identity, platform::file_identity(entry->source))) {
                // Not reported, as nothing had to be done. This also settles a file that an
                // earlier undo moved back before it was stopped and could record it.
                history.set_entry_state(entry->id, Entry::State::undone);  // it never left, or is back
            } else if (at_target) {
                report(*entry, UndoStep::Outcome::replaced);
                history.set_entry_state(entry->id, Entry::State::left);
            } else {
                report(*entry, UndoStep::Outcome::missing);
                history.set_entry_state(entry->id, Entry::State::left);
            }
        }
        // Nothing of this shot can be moved, and its open entries were settled above, so it
        // doesn't hold the step open.
        if (movable.empty()) continue;

        // All or nothing: one taken place keeps the whole shot where it is.
        bool taken = false;
        // Runs through all files instead of stopping at the first, so each taken place is
        // reported.
        for (const Entry* entry : movable) {
            if (occupied(entry->source)) {
                report(*entry, UndoStep::Outcome::taken);
                taken = true;
            }
        }
        std::vector<const Entry*> moved_back;
        if (!taken) {
            // In reverse, so companions go first and the image last.
            for (auto entry = movable.rbegin(); entry != movable.rend(); ++entry) {
                try {
                    platform::move_file((*entry)->target, (*entry)->source);
                    moved_back.push_back(*entry);
                    after_file_operation();
                } catch (const fs::filesystem_error& e) {
                    // A file can appear at the source after the check above. The move then fails
                    // with file_exists and is reported as taken, like a place found occupied
                    // earlier.
                    const bool clash = e.code() == std::errc::file_exists;
                    report(**entry, clash ? UndoStep::Outcome::taken : UndoStep::Outcome::failed,
                           clash ? std::string() : e.code().message());
                    taken = true;
                    break;
                }
            }
            if (taken) {
                // Keep the shot together: what already went back returns to the filtered folder.
                for (auto entry = moved_back.rbegin(); entry != moved_back.rend(); ++entry) {
                    try {
                        platform::move_file((*entry)->source, (*entry)->target);
                    } catch (const fs::filesystem_error&) {
                        // This file couldn't follow the others, so it stays at its source and is
                        // recorded there. The shot's other files stay open.
                        report(**entry, UndoStep::Outcome::moved_back);  // it is back, if alone
                        history.set_entry_state((*entry)->id, Entry::State::undone);
                    }
                }
                moved_back.clear();
            }
        }
        // The entries keep their open state, so a later undo can try this shot again.
        if (taken) {
            any_open = true;
            continue;
        }
        // States are written after all moves of the shot. If the process stops in between, the
        // next undo finds these files at their source and marks them undone.
        for (const Entry* entry : moved_back) {
            history.set_entry_state(entry->id, Entry::State::undone);
            report(*entry, UndoStep::Outcome::moved_back);
        }
        const Entry* image = files.front();
        // A table gets the record back only when the image itself was moved just now, not when it
        // was already in place, replaced or missing.
        if (image->role == Entry::Role::image &&
            std::find(moved_back.begin(), moved_back.end(), image) != moved_back.end()) {
            ImageRecord record{.image_name = image->name, .image_path = image->source, .blurriness = image->score,
                               .size_bytes = image->bytes};
            for (const Entry* file : files) {
                if (file != image) record.companions.push_back(file->source);
            }
            undo.restored.push_back(std::move(record));
        }
    }
    // The folders the filter made, deepest first, once nothing is left in them.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        if (!open_entry(**folder)) continue;
        std::error_code ec;
        // symlink_status doesn't follow links: a link now standing at this path is neither missing
        // nor a directory, and is not removed.
        if (!fs::exists(fs::symlink_status((*folder)->target, ec))) {
            history.set_entry_state((*folder)->id, Entry::State::undone);
        } else if (fs::is_directory(fs::symlink_status((*folder)->target, ec)) && fs::is_empty((*folder)->target, ec) &&
                   !ec && fs::remove((*folder)->target, ec)) {
            history.set_entry_state((*folder)->id, Entry::State::undone);
            after_file_operation();
        } else if (!any_open) {
            // While a shot is still in the filtered folder, the entry stays open so that the next
            // undo can remove the folder.
            history.set_entry_state((*folder)->id, Entry::State::left);  // someone else's files are in it
        }
    }
    // Done rather than undone keeps the step among those newest_open_step returns, so it can be
    // undone again for the shots that stayed.
    history.set_step_state(step.id, any_open ? StepState::done : StepState::undone);
    return undo;
}

MarkUndo undo_mark_step(DecisionHistory& history, const HistoryStep& step) {
    MarkUndo undo;
    std::size_t restored = 0;
    std::size_t removed = 0;
    bool any_open = false;
    // Newest first matters when one file was written twice. With A to B and then B to C, the
    // reverse finds C, restores B, then finds B and restores A. Going forward, the first entry
    // would find C instead of B and be left.
    for (auto it = step.entries.rbegin(); it != step.entries.rend(); ++it) {
        const Entry& entry = *it;
        if (entry.role != Entry::Role::sidecar || !open_entry(entry)) continue;
        if (std::find(undo.images.begin(), undo.images.end(), entry.image) == undo.images.end()) {
            undo.images.push_back(entry.image);
        }
        const std::string sidecar = one_line_text(entry.source.filename());
        try {
            const auto now = read_sidecar_bytes(entry.target);
            // Also true when there was no sidecar before and there is none now. An undo stopped
            // after it restored the file but before it recorded that ends here too.
            if (now == entry.previous) {
                history.set_entry_state(entry.id, Entry::State::undone);  // never written (cut short)
                continue;
            }
            // An absent file differs from any written bytes, even empty ones, so it is left as
            // well.
            if (now != entry.written) {
                undo.lines.push_back({"Undo left " + sidecar + " as it is: it " +
                                          (now ? "changed since the mark wrote it" : "is no longer there"),
                                      true});
                history.set_entry_state(entry.id, Entry::State::left);
                undo.complete = false;
                continue;
            }
            if (entry.previous) {
                platform::StagedFile staged(entry.target, *entry.previous);
                // Read again after the old bytes are staged and just before they replace the file,
                // so a change made while staging isn't overwritten.
                if (read_sidecar_bytes(entry.target) != entry.written) {
                    undo.lines.push_back({"Undo left " + sidecar + " as it is: it changed since the mark wrote it", true});
                    history.set_entry_state(entry.id, Entry::State::left);
                    undo.complete = false;
                    continue;
                }
                staged.replace_target();
                // Catalogs tell a changed sidecar by its time: it gets back the one it had.
                platform::set_modification_time(entry.target, entry.previous_mtime_ns);
                undo.lines.push_back({"Put back " + sidecar + " as it was"});
                ++restored;
            } else {
                // The form that throws, so a refused removal reaches the catch below and the entry
                // stays open.
                fs::remove(entry.target);
                undo.lines.push_back({"Removed " + sidecar + ", which the mark created"});
                ++removed;
            }
            history.set_entry_state(entry.id, Entry::State::undone);
            after_file_operation();
        } catch (const fs::filesystem_error& e) {
            undo.lines.push_back({"Undo could not put back " + sidecar + " (" + e.code().message() +
                                      "); it stays as the mark left it",
                                  true});
            // The entry keeps its state and the step ends as done, so the mark can be undone
            // again. A HistoryError isn't caught here and goes to the caller.
            undo.complete = false;
            any_open = true;
        }
    }
    undo.lines.push_back({"Undo done! Put back " + std::to_string(restored) + " sidecars and removed " +
                          std::to_string(removed)});
    history.set_step_state(step.id, any_open ? StepState::done : StepState::undone);
    return undo;
}

// Turns a filter journal into one finished step that undo_filter_step can take back. Returns
// false, with the history untouched, when the path is empty, isn't a regular file, can't be loaded
// or holds no shots.
bool import_filter_journal(DecisionHistory& history, const fs::path& journal) {
    std::error_code ec;
    if (journal.empty() || !fs::is_regular_file(journal, ec)) return false;
    const FilterJournal old(journal);
    if (old.load_error() || old.empty()) return false;
    // The input folder: the first image's path less its name relative to that folder.
    const MovedShot& first = old.shots().front();
    fs::path folder = first.record.image_path.parent_path();
    const fs::path name = path_from_utf8(first.record.image_name);
    // Takes one folder off the image's path for each part of its name. With "/photos/day1/a.jpg"
    // and the name "day1/a.jpg", the loop goes through "/photos/day1" to "/photos" and stops. An
    // absolute name says nothing about the input folder, so the image's own folder is used.
    if (!name.has_root_path()) {
        folder = first.record.image_path;
        for (auto part = name; !part.empty() && part.has_relative_path(); part = part.parent_path()) {
            folder = folder.parent_path();
        }
    }
    const std::int64_t step = history.begin_step(StepKind::filter, folder, old.algorithm());
    std::int64_t shot = 0;
    for (const MovedShot& moved : old.shots()) {
        ++shot;
        std::vector<Entry> entries;
        // The first file of a shot is its image and the others are companions. The identity is
        // read now at the target, since the files have already moved; a file no longer there gets
        // none.
        for (std::size_t i = 0; i < moved.files.size(); ++i) {
            Entry entry{.shot = shot,
                        .role = i == 0 ? Entry::Role::image : Entry::Role::companion,
                        .state = Entry::State::done,
                        .name = moved.files[i].name,
                        .source = moved.files[i].source,
                        .target = moved.files[i].target,
                        .identity = platform::file_identity(moved.files[i].target)};
            if (i == 0) {
                entry.score = moved.record.blurriness;
                entry.bytes = moved.record.size_bytes;
            }
            entries.push_back(std::move(entry));
        }
        // One transaction for each shot, with the entries already done, as no file is touched
        // here.
        history.plan(step, entries);
    }
    history.set_step_state(step, StepState::done);
    // The suffix is added to the whole name, so "journal.txt" becomes "journal.txt.imported", and
    // a later call with the old path finds no file and returns false.
    fs::path imported = journal;
    imported += ".imported";
    fs::rename(journal, imported, ec);
    return true;
}

}  // namespace sharpsift
