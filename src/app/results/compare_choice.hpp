// What a comparison of frames shows (C and Shift+C in the results table): the current frame's
// burst in capture order, the frame it is compared with, and each frame's caption. Plain logic
// over a FilterSession, apart from the compare window that shows it.
//
// Threads: the user-interface thread (it reads the session the table owns).
#pragma once

#include "engine/files/filter_session.hpp"

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace sharpsift::gui {

struct CompareChoice {
    std::vector<std::size_t> frames;   // the session's indices of the burst, in capture order
    std::size_t left = 0;              // the current frame's place in `frames`
    std::optional<std::size_t> other;  // the frame beside it; none: nothing to compare it with
};

// The frames to compare for the session's record `selected`: its burst (itself alone for a single
// shot), and on the other side `partner` (the frame chosen by Shift+C, when it is another one),
// else the burst's sharpest, and for the sharpest itself the frame after it (before it when it is
// the last).
CompareChoice choose_compare(const FilterSession& session, std::size_t selected, std::optional<std::size_t> partner);

// The caption of a frame in the comparison: its name, where it stands in its burst, its score, and
// "kept" when it is.
QString compare_caption(const ImageRecord& record, const BurstPlace& place, bool kept = false);

}  // namespace sharpsift::gui
