// The region a "focus" score was measured in (DecidingRegion, image_record.hpp): made once from
// the metric's verdict where the record is filled, and placed in a copy of the picture of another
// size, so that the score's tooltip, the 100 % view and the focus map's outline name one place.
//
// Coordinates: every decoder hands the metrics the picture upright, its EXIF orientation (or a
// RAW's) applied (decode/image_file.hpp), so the region is in the picture as it is shown; a view
// of the same file, read through the same reader, is the same picture, perhaps at another scale.
//
// Thread safety: pure functions.
#pragma once

#include "engine/image_record.hpp"

#include <opencv2/core/types.hpp>

#include <optional>

namespace sharpsift {

// The deciding region of a verdict (BlurTest::crispest_region, metrics/lib.hpp) on a picture of
// `scored` size; none without one.
std::optional<DecidingRegion> deciding_region(const std::optional<cv::Rect>& region, cv::Size scored);

// The region in a copy of the picture that is `width` x `height` pixels (the same picture, scaled):
// its edges scaled and rounded outwards, kept within the copy. The region itself when the copy is
// the scored picture's size.
PixelRect region_in(const DecidingRegion& region, int width, int height);

}  // namespace sharpsift
