// sharpsift-score --mark: after a run, the sidecar marks the window's "Mark Images" writes: a
// reject for every image below the threshold, except those whose sidecar already says kept.
//
// Threads: the caller's, after the run has ended.
#pragma once

#include "engine/files/sidecar_marks.hpp"
#include "engine/image_record.hpp"

#include <iosfwd>
#include <vector>

namespace sharpsift {

// Writes the marks' log lines to `err`. Returns false when some sidecar was left as it was
// (malformed, changed on disk meanwhile, or not writable).
bool mark_scored_images(const std::vector<ImageRecord>& records, double threshold, SidecarNames names,
                        std::ostream& err);

}  // namespace sharpsift
