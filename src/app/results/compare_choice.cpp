// choose_compare: the frames a comparison shows, and their captions.
#include "app/results/compare_choice.hpp"

#include "engine/score_text.hpp"

#include <algorithm>
#include <iterator>

namespace sharpsift::gui {

CompareChoice choose_compare(const FilterSession& session, std::size_t selected, std::optional<std::size_t> partner) {
    CompareChoice choice;
    const BurstPlace place = session.burst_place(selected);
    if (place.in_burst()) {
        // Looks through the whole session, so the burst's frames need not be next to each other in
        // it.
        for (std::size_t index = 0; index < session.size(); ++index) {
            if (session.burst_place(index).burst == place.burst) choice.frames.push_back(index);
        }
        std::sort(choice.frames.begin(), choice.frames.end(), [&](std::size_t a, std::size_t b) {
            return session.burst_place(a).frame < session.burst_place(b).frame;
        });
    } else {
        choice.frames.push_back(selected);
    }
    // A place in `frames`, not a session index: with frames {7, 4, 9} and 4 selected, it is 1. The
    // selected record is in the list on both branches above, so long as its index is valid.
    choice.left = static_cast<std::size_t>(
        std::find(choice.frames.begin(), choice.frames.end(), selected) - choice.frames.begin());
    // A partner needn't belong to the burst. One equal to the selected frame is ignored, and the
    // burst then decides.
    if (partner && *partner != selected) choice.other = partner;
    if (!choice.other && place.in_burst()) {
        const auto& frames = choice.frames;
        const auto sharpest = std::find_if(frames.begin(), frames.end(),
                                           [&](std::size_t index) { return session.burst_place(index).sharpest; });
        // With frames {4, 5, 6} and 5 the sharpest, 4 is compared with 5, and 5 with 6; were 6 the
        // sharpest, it would be compared with 5. A burst with no sharpest frame leaves `other`
        // empty. Stepping back relies on a burst having at least two frames.
        if (sharpest != frames.end() && *sharpest != selected) {
            choice.other = *sharpest;
        } else if (sharpest != frames.end()) {
            choice.other = std::next(sharpest) != frames.end() ? *std::next(sharpest) : *std::prev(sharpest);
        }
    }
    return choice;
}

QString compare_caption(const ImageRecord& record, const BurstPlace& place, bool kept) {
    QString caption = QString::fromStdString(record.image_name);
    if (place.in_burst()) {
        caption += QStringLiteral(" · frame %1 of %2").arg(place.frame).arg(place.size);
        if (!place.complete) caption += QStringLiteral(" so far");
        if (place.sharpest) caption += QStringLiteral(" ★ sharpest");
    }
    // The score is shown for single shots too.
    caption += QStringLiteral(" · %1").arg(QString::fromStdString(format_score(record.blurriness)));
    return kept ? caption + QStringLiteral(" · kept") : caption;
}

}  // namespace sharpsift::gui
