// The Fourier metric's 2-D transform: the mean magnitude of the full, unnormalised 2-D DFT of an
// 8-bit grey image, F(u, v) = sum over x, y of g(x, y) exp(-2 pi i (ux / W + vy / H)), over the
// image's own W x H grid (no padding, no scaling).
//
// How: two passes of batched 1-D transforms (fft_plans.hpp). Pass 1 transforms blocks of rows,
// real-to-complex, and stores the half spectrum (columns 0 .. W/2) in tiles of 16 columns. Pass 2
// transforms each tile's columns and sums their magnitudes; the columns above W/2 are complex
// conjugates of kept ones and are counted twice instead of computed. Lengths with a large prime
// factor, which FFTW's estimated plans handle slowly, go through Rader's or Bluestein's algorithm
// (prime_fft.hpp); rows of such a width are transformed in pairs, as the real and imaginary parts
// of one complex sequence. Plans are chosen by FFTW's estimate, never by timing trials, so the
// score never depends on how busy the machine was.
//
// Thread safety: mean_dft_magnitude may run on any number of threads at once, each with its own
// FourierWorkspace.
#pragma once

#include <opencv2/core/mat.hpp>

#include <memory>

namespace sharpsift {

// The transform's buffers (half spectrum, row and column blocks, Rader and Bluestein tables),
// kept from one image to the next: fresh pages cost more than the arithmetic on large photos.
// Owned and used by one thread at a time.
class FourierWorkspace {
public:
    FourierWorkspace();
    ~FourierWorkspace();
    FourierWorkspace(const FourierWorkspace&) = delete;
    FourierWorkspace& operator=(const FourierWorkspace&) = delete;

    struct Buffers;
    Buffers& buffers() { return *buffers_; }

private:
    std::unique_ptr<Buffers> buffers_;
};

// The mean of |F(u, v)| over all W x H coefficients of an 8-bit, one-channel image.
double mean_dft_magnitude(const cv::Mat& grey, FourierWorkspace& workspace);

}  // namespace sharpsift
