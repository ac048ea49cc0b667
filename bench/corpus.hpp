// Deterministic photo-like test images for the benchmarks.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace sharpsift::bench {

// A BGR image of 1/f noise (the power spectrum of natural scenes), one seed per image; with
// `blurred` set, a Gaussian blur (sigma 3) takes the fine detail away as defocus would.
cv::Mat natural_image(int rows, int cols, std::uint32_t seed, bool blurred);

}  // namespace sharpsift::bench
