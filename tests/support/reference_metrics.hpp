// Straightforward double-precision evaluations of the three metrics, written independently of the
// code under test: explicit border reflection, full-size double planes, two-pass variance and a
// separable O(W H (W + H)) DFT. Slow; for small test images only.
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

// The defining sum X[k] = sum_j x[j] e^(-2 pi i jk / n), with jk reduced mod n before the sine and
// cosine.
std::vector<std::complex<double>> reference_dft(std::span<const std::complex<double>> x);

}  // namespace sharpsift::test
