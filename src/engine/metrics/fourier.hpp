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

#include <cstddef>
#include <memory>
#include <stop_token>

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

    // Gives back every buffer.
    void release();

private:
    std::unique_ptr<Buffers> buffers_;
};

// The mean of |F(u, v)| over all W x H coefficients of an 8-bit, one-channel image. Looks at
// `stop` between blocks of rows and of columns and throws Cancelled once it is requested.
double mean_dft_magnitude(const cv::Mat& grey, FourierWorkspace& workspace, const std::stop_token& stop = {});

// At most the memory mean_dft_magnitude's workspace takes for an image of width x height: the
// half spectrum (16 bytes for every two pixels), the row and column blocks and, for a side with a
// large prime factor, the tables of Rader's or Bluestein's algorithm.
std::size_t fourier_memory_bytes(std::size_t width, std::size_t height);

}  // namespace sharpsift
