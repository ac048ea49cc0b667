// Straightforward double-precision evaluations of the three metrics, written independently of the
// code under test: explicit border reflection, full-size double planes, two-pass variance and a
// separable O(W H (W + H)) DFT. Slow; for small test images only.
#pragma once

#include <opencv2/core/mat.hpp>

namespace sharpsift::test {

// `grey` is CV_8UC1.
double reference_laplacian(const cv::Mat& grey);
double reference_sobel(const cv::Mat& grey);
double reference_fourier(const cv::Mat& grey);

}  // namespace sharpsift::test
