// When to suggest the "focus" metric: a folder of camera-size photos that a whole-frame metric
// (laplacian, sobel, fourier) calls mostly blurry. Those metrics average over the whole frame,
// so a large photo, whose every edge spreads over more pixels, scores lower than a small export
// of the same scene: at their recommended thresholds most sharp 12-24 MP frames fall below. The
// "focus" metric judges each photo at its own 100 % (metrics/focus.hpp).
//
// The rule: the table's scores come from a whole-frame metric; at least FOCUS_ADVICE_MIN_IMAGES
// of its pictures are of camera size (long side at least CAMERA_LONG_SIDE pixels, as scored);
// they are more than half of the scored pictures; and more than half of them score below the
// threshold. Pictures of unknown size count as not of camera size.
//
// Thread safety: a pure function.
#pragma once

#include "engine/image_record.hpp"
#include "engine/metrics/lib.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace sharpsift {

inline constexpr int CAMERA_LONG_SIDE = 3000;
inline constexpr std::size_t FOCUS_ADVICE_MIN_IMAGES = 3;

struct FocusAdvice {
    std::size_t camera_size = 0;  // pictures of camera size
    std::size_t below = 0;        // of those, below the threshold
    friend bool operator==(const FocusAdvice&, const FocusAdvice&) = default;
};

// Whether to suggest "focus" for `records`, scored by `scored_by`, at `threshold`; none when the
// rule above doesn't hold.
std::optional<FocusAdvice> focus_advice(Algorithm scored_by, const std::vector<ImageRecord>& records, double threshold);

}  // namespace sharpsift
