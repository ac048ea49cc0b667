// Cached FFTW plans for in-place 2-D real-to-complex transforms.
//
// FFTW's planner is not thread-safe, only fftw_execute* is. Every planner call (create, destroy)
// happens here under one process-wide mutex; the plans handed out may be executed concurrently.
// Plans are made once per image size with FFTW_ESTIMATE (no trial runs, no touching the data) and
// kept for the most recently used sizes.
#pragma once

#include <cstddef>
#include <memory>

namespace sharpsift {

// Memory from fftw_malloc (SIMD aligned), released with fftw_free.
struct FftwFree {
    void operator()(double* p) const noexcept;
};
using FftwBuffer = std::unique_ptr<double[], FftwFree>;

// Allocates `count` doubles; throws std::bad_alloc when the memory isn't there.
FftwBuffer allocate_fftw_buffer(std::size_t count);

// Doubles needed for an in-place r2c transform of a rows x cols real image: each row is padded to
// 2 * (cols / 2 + 1) doubles so that it can hold its cols / 2 + 1 complex outputs.
std::size_t r2c_padded_row_length(std::size_t cols);

class R2cPlan;

// Transforms `data` (rows x padded row length, aligned like fftw_malloc memory) in place.
void execute_r2c_in_place(const std::shared_ptr<const R2cPlan>& plan, double* data);

// The plan for a rows x cols in-place transform. `data` is only used to tell FFTW the alignment
// and layout; FFTW_ESTIMATE does not read or write it.
std::shared_ptr<const R2cPlan> r2c_plan_in_place(int rows, int cols, double* data);

}  // namespace sharpsift
