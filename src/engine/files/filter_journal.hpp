// What the last filter moved, kept so that it can be undone.
//
// A filter records each shot it moved (an image, and any files that moved with it) in the order
// it moved them. undo() moves every file back to where it was, the last moved first, with the same
// safety as the filter: platform::move_file never replaces anything. A shot goes back whole or not
// at all: when the original place of any of its files is taken now, the whole shot stays where it
// is and is reported, and it stays in the journal, so a later undo can still bring it back once
// the place is free. A file that is no longer where the filter put it is reported and dropped.
//
// Thread safety: owned and used by one thread (the window's user-interface thread).
#pragma once

#include "engine/image_record.hpp"
#include "engine/files/shot_move.hpp"

#include <cstddef>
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

class FilterJournal {
public:
    FilterJournal() = default;
    FilterJournal(const FilterJournal&) = delete;
    FilterJournal& operator=(const FilterJournal&) = delete;

    void record(MovedShot shot);
    void clear() { shots_.clear(); }
    bool empty() const { return shots_.empty(); }
    std::size_t size() const { return shots_.size(); }

    // Moves everything back, last first (see the top of this file). The journal keeps only the
    // shots that stayed.
    UndoReport undo();

private:
    std::vector<MovedShot> shots_;  // in the order the filter moved them
};

}  // namespace sharpsift
