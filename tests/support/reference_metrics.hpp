// Straightforward double-precision evaluations of the four metrics, written independently of the
// code under test: explicit border reflection, full-size double planes, two-pass variance, a
// separable O(W H (W + H)) DFT, and for "focus" the area reduction pixel by pixel, each cell's
// window scanned whole and its orientation from the gradient's angle. Slow; for small test
// images only.
#pragma once

#include <opencv2/core/mat.hpp>

#include <complex>
#include <span>
#include <vector>

namespace sharpsift::test {

// `grey` is CV_8UC1.
double reference_laplacian(const cv::Mat& grey);
double reference_sobel(const cv::Mat& grey);
double reference_fourier(const cv::Mat& grey);

// The "focus" metric as its definition reads (engine/focus.hpp), tile by tile, then cell by cell
// at full size in the candidate tiles.
struct ReferenceFocus {
    double score = 0;
    double noise_sigma = 0;
    std::vector<double> sharpness;  // per tile, row by row
    std::vector<bool> flat;
    std::vector<double> edges;      // per tile, row by row: across, down, diagonal, antidiagonal
    std::vector<int> candidates;    // tile indices, ascending
    double full_noise_sigma = 0;
    std::vector<double> full_edges; // per candidate, the four orientations
    int sharpest = -1;              // the deciding tile
};
ReferenceFocus reference_focus(const cv::Mat& grey);

// The defining sum X[k] = sum_j x[j] e^(-2 pi i jk / n), with jk reduced mod n before the sine and
// cosine.
std::vector<std::complex<double>> reference_dft(std::span<const std::complex<double>> x);

}  // namespace sharpsift::test
