// When to suggest the "focus" metric for a folder of camera-size photos.
#include "engine/run/focus_advice.hpp"

#include <algorithm>

namespace sharpsift {

std::optional<FocusAdvice> focus_advice(Algorithm scored_by, const std::vector<ImageRecord>& records, double threshold) {
    switch (scored_by) {
        case Algorithm::laplacian:
        case Algorithm::sobel:
        case Algorithm::fourier: break;  // whole-frame metrics
        // The scores already come from the metric that would be suggested.
        case Algorithm::focus: return std::nullopt;
    }
    FocusAdvice advice;
    for (const ImageRecord& record : records) {
        if (std::max(record.picture_width, record.picture_height) < CAMERA_LONG_SIDE) continue;
        ++advice.camera_size;
        // Reached only past the size check, so below never exceeds camera_size; a score equal to
        // the threshold isn't counted.
        if (record.blurriness < threshold) ++advice.below;
    }
    // Doubling avoids the rounding of a halved count and keeps the majority strict: 4 of 8 gives 8
    // > 8 and fails, 5 of 8 gives 10 > 8 and passes.
    const bool most_camera_size = 2 * advice.camera_size > records.size();
    const bool most_below = 2 * advice.below > advice.camera_size;
    if (advice.camera_size < FOCUS_ADVICE_MIN_IMAGES || !most_camera_size || !most_below) return std::nullopt;
    return advice;
}

}  // namespace sharpsift
