// Cached FFTW plans for the Fourier metric's batched 1-D transforms.
//
// The 2-D transform is done as two passes of 1-D transforms: real-to-complex along blocks of rows,
// whose results are stored in tiles of columns, then complex along blocks of columns gathered
// from one tile into a small contiguous buffer. Both passes stream through memory in cache-sized
// pieces, which is several times faster than one 2-D plan made without measuring.
//
// FFTW's planner is not thread-safe, only fftw_execute* is: every planner call (create, destroy)
// happens here under one process-wide mutex, and the plans handed out may be executed from any
// number of threads at once. Plans are made with FFTW_ESTIMATE (no trial runs), once per transform
// size and batch, and kept for the most recently used sizes. They use FFTW's aligned SIMD
// kernels, which are about 15% faster than the unaligned ones: every row or sequence handed to
// them must start on a 64-byte boundary, which the padded lengths below and buffers from
// allocate_fftw_* guarantee (execute_* checks it).
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace sharpsift {

// Memory aligned to 64 bytes (a cache line, and enough for FFTW's SIMD kernels).
struct FftwFree {
    void operator()(void* p) const noexcept;
};
using FftwBuffer = std::unique_ptr<double[], FftwFree>;
using FftwComplexBuffer = std::unique_ptr<std::complex<double>[], FftwFree>;

// Allocate `count` elements; throw std::bad_alloc when the memory isn't there.
FftwBuffer allocate_fftw_buffer(std::size_t count);
FftwComplexBuffer allocate_fftw_complex_buffer(std::size_t count);

// Doubles per row of `cols` reals handed to the r2c transforms: room for the row's cols / 2 + 1
// complex outputs (half as many complex values per output row), rounded up to whole 64-byte lines.
std::size_t r2c_padded_row_length(std::size_t cols);

// Distance, in complex values, from one sequence of `length` values to the next in a batch: the
// length rounded up to whole 64-byte lines.
std::size_t sequence_distance(int length);

class FftPlan;

// Transforms `howmany` consecutive padded rows of `cols` reals into as many rows of
// r2c_padded_row_length(cols) / 2 complex values, which must not overlap them; the input rows are
// overwritten. (FFTW's plans from one buffer into another are faster than in place, which copies
// through a buffer; so are the complex ones below.)
std::shared_ptr<const FftPlan> rows_r2c_plan(int cols, int howmany);
void execute_rows_r2c(const FftPlan& plan, double* rows, std::complex<double>* out);

// Transforms `howmany` complex sequences of length `length`, sequence_distance(length) apart, in
// place (exponent -2 pi i jk / n).
std::shared_ptr<const FftPlan> sequences_c2c_plan(int length, int howmany);
void execute_sequences_c2c(const FftPlan& plan, std::complex<double>* sequences);

// The same transforms from one batch into another, which must not overlap; the input batch is
// overwritten. The inverse plan transforms backward (+2 pi i, unscaled).
std::shared_ptr<const FftPlan> sequences_c2c_copy_plan(int length, int howmany);
std::shared_ptr<const FftPlan> sequences_c2c_inverse_copy_plan(int length, int howmany);
void execute_sequences_c2c(const FftPlan& plan, std::complex<double>* in, std::complex<double>* out);

}  // namespace sharpsift
