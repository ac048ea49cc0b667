// The deciding region of a "focus" score, and where it lies in a copy of another size.
#include "engine/picture_region.hpp"

#include <algorithm>
#include <cmath>

namespace sharpsift {

std::optional<DecidingRegion> deciding_region(const std::optional<cv::Rect>& region, cv::Size scored) {
    if (!region) return std::nullopt;
    const cv::Rect& r = *region;
    // The scored size travels with the rectangle because region_in needs it as the divisor for its
    // scales.
    return DecidingRegion{{r.x, r.y, r.width, r.height}, scored.width, scored.height};
}

PixelRect region_in(const DecidingRegion& region, int width, int height) {
    // A recorded size of zero or less gives no scale to divide by, so the rectangle comes back as
    // stored, not clamped to the copy.
    if (region.picture_width <= 0 || region.picture_height <= 0 ||
        (width == region.picture_width && height == region.picture_height)) {
        return region.rect;
    }
    const double sx = static_cast<double>(width) / region.picture_width;
    const double sy = static_cast<double>(height) / region.picture_height;
    const int left = std::clamp(static_cast<int>(std::floor(region.rect.x * sx)), 0, width);
    const int top = std::clamp(static_cast<int>(std::floor(region.rect.y * sy)), 0, height);
    // Scales the far edge, not the width: at half size, x 11 and width 4 give edges 5 and 8, where
    // a scaled width of 2 would stop short. The lower bound `left` keeps the width from going
    // negative.
    const int right = std::clamp(static_cast<int>(std::ceil((region.rect.x + region.rect.width) * sx)), left, width);
    const int bottom = std::clamp(static_cast<int>(std::ceil((region.rect.y + region.rect.height) * sy)), top, height);
    return {left, top, right - left, bottom - top};
}

}  // namespace sharpsift
