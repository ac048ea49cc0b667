// Undoing one step of the DecisionHistory: a filter's moves or a mark's sidecars, put back file by
// file, each only while it is still the file the step moved or wrote.
//
//  - A filter's shot goes back whole or not at all, its image last: a file is moved back only
//    when the file at its target has the identity it had when it moved (device and file number on
//    one volume, size and modification time always); a file found at its place already (the step
//    was cut short before it moved) is back; another file at its target is named and left there
//    for good; a taken place keeps the whole shot where it is, for a later undo. Folders the
//    filter made are removed once they are empty again. Never replaces anything.
//  - A mark's sidecar gets back its bytes and modification time (or is removed, when the mark made
//    it) only while it holds exactly what the mark wrote; one that holds what it held before is
//    back already; one that changed is named and left as it is.
//  - Each entry's state is written as it goes; the step is undone once every entry is back or
//    left, else it stays for a later undo.
//
// Threads: the caller's; the history object is the caller's too.
#pragma once

#include "engine/files/decision_history.hpp"
#include "engine/files/filter_journal.hpp"
#include "engine/files/sidecar_marks.hpp"

#include <filesystem>
#include <vector>

namespace sharpsift {

struct FilterUndo {
    std::vector<UndoStep> steps;        // in the order the undo went
    std::vector<ImageRecord> restored;  // records whose image is back
    bool complete = true;               // every file is back
};
FilterUndo undo_filter_step(DecisionHistory& history, const HistoryStep& step);

struct MarkUndo {
    std::vector<MarkLine> lines;                 // the summary last
    std::vector<std::filesystem::path> images;   // the images whose sidecars were looked at
    bool complete = true;                        // every sidecar is back
};
MarkUndo undo_mark_step(DecisionHistory& history, const HistoryStep& step);

// Takes the last filter of an older version's journal (FilterJournal, the file "filter-journal"
// beside the history) into the history as a done filter step, then renames the journal to
// "filter-journal.imported". The files' identities are those they have in the filtered-images
// folder now. Does nothing when there is no such journal, or it holds nothing; a journal that
// can't be read stays as it is. Returns whether a step was added.
bool import_filter_journal(DecisionHistory& history, const std::filesystem::path& journal);

}  // namespace sharpsift
