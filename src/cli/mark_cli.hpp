// sharpsift-score --mark: after a run, the sidecar marks the window's "Mark Images" writes: a
// reject for every image below the threshold, except those whose sidecar says kept (read again
// just before the mark). The mark is a step of the history filed under `folder` (the run's FOLDER,
// or for a list of files the folder that holds them all), which --undo undoes.
//
// Threads: the caller's, after the run has ended.
#pragma once

#include "engine/files/sidecar_marks.hpp"
#include "engine/image_record.hpp"

#include <filesystem>
#include <iosfwd>
#include <vector>

namespace sharpsift {

// Writes the marks' log lines to `err`. Returns false when some sidecar was left as it was
// (malformed, changed on disk meanwhile, or not writable).
bool mark_scored_images(const std::vector<ImageRecord>& records, int threshold, SidecarNames names,
                        const std::filesystem::path& folder, std::ostream& err);

// The folder that holds every record's image (their nearest common folder).
std::filesystem::path common_folder(const std::vector<ImageRecord>& records);

}  // namespace sharpsift
