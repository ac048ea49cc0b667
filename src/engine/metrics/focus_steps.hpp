// The focus metric's steps (focus.hpp), as its files share them: the constants and loop helpers
// more than one step uses, the working copy's rows (focus_copy.cpp), and the steps each file makes
// for focus.cpp. Private to metrics/: focus.cpp composes the steps, focus_copy.cpp makes the working copy (step 1),
// focus_cells.cpp measures its cells and noise (steps 3 and 5 to 8), focus_candidates.cpp the
// candidate tiles at full size (steps 9 to 12). Every focus file is compiled with
// -fno-trapping-math (src/engine/CMakeLists.txt).
//
// Thread safety: as focus.hpp says, pure functions; a WorkingRows, like the FocusWorkspace whose
// buffers it uses, belongs to one thread.
#pragma once

#include "engine/metrics/cpu_dispatch.hpp"
#include "engine/metrics/focus.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

namespace sharpsift::focus_steps {

// Rows of the working copy kept at a time: the pass over it needs five at once (a row of cells,
// the one below, the last row of their windows, and the row above for the noise estimate).
inline constexpr int WORKING_RING = 7;
// The window of a cell reaches WINDOW_BEFORE pixels before its 2 x 2 block and WINDOW_AFTER
// after the block's first pixel, along each axis: 6 x 6 pixels.
inline constexpr int WINDOW_BEFORE = 2;
inline constexpr int WINDOW_AFTER = 3;
inline constexpr int WINDOW = WINDOW_BEFORE + WINDOW_AFTER + 1;
// tan(22.5 degrees): the sectors' bounds.
inline constexpr float SECTOR_BOUND = 0.41421356237309503f;

// The larger and the smaller of two values, taken by value (std::max's references keep the
// compiler from vectorising some loops).
template <typename T>
SHARPSIFT_ALWAYS_INLINE T larger(T a, T b) { return a < b ? b : a; }
template <typename T>
SHARPSIFT_ALWAYS_INLINE T smaller(T a, T b) { return b < a ? b : a; }

// The orientation of a cell with the gradient (gx, gy) (step 7): 0 across, 1 down, 2 diagonal,
// 3 antidiagonal, as a float so that it selects within vector code.
SHARPSIFT_ALWAYS_INLINE float orientation_of(float gx, float gy) {
    const float across = std::abs(gx);
    const float down = std::abs(gy);
    const float slanted = gx * gy > 0.0f ? 2.0f : 3.0f;
    const float upright = across <= SECTOR_BOUND * down ? 1.0f : slanted;
    return down <= SECTOR_BOUND * across ? 0.0f : upright;
}

// The largest and smallest of r[x .. x + WINDOW), for x = from .. from + count - 1 (a row of the
// working copy's floats, or of the image's bytes).
template <typename T, typename Count>
SHARPSIFT_ALWAYS_INLINE void window_row(const T* __restrict r, int from, Count count, T* __restrict hi, T* __restrict lo) {
    static_assert(WINDOW == 6, "the window below is six pixels");
    for (int x = from; x < from + count; ++x) {
        hi[x] = larger(larger(larger(r[x], r[x + 1]), larger(r[x + 2], r[x + 3])), larger(r[x + 4], r[x + 5]));
        lo[x] = smaller(smaller(smaller(r[x], r[x + 1]), smaller(r[x + 2], r[x + 3])), smaller(r[x + 4], r[x + 5]));
    }
}

// The contrast an edge must exceed with the noise level sigma (steps 6 and 11).
inline double edge_gate(double sigma) { return FOCUS_EDGE_CONTRAST * std::max(sigma, FOCUS_NOISE_FLOOR); }

// Immerkaer's estimate of the noise level from the sum of |(I * M)(p)| over `count` pixels.
inline double immerkaer_sigma(double mask_sum, double count) { return std::sqrt(std::numbers::pi / 2.0) * mask_sum / (6.0 * count); }

// The working copy of an 8-bit grey image (step 1), row by row: a row is computed when it is first
// asked for and kept in a ring of WORKING_RING rows, so the whole copy is never held (it would be
// a few megabytes more per image in flight). Rows may be asked for in any order that never goes
// back more than WORKING_RING - 1 rows behind the furthest asked for; going back further
// recomputes the row. One pass over the copy makes the noise estimate and the cells together.
// The image rows a working row is made of are handed to `rows_read` (when given) while they are
// in the cache.
class WorkingRows {
public:
    // Takes the ring and the column sums from `workspace`, grown as the image needs.
    WorkingRows(const cv::Mat& grey, FocusWorkspace& workspace, AreaReduction* rows_read);
    WorkingRows(const WorkingRows&) = delete;
    WorkingRows& operator=(const WorkingRows&) = delete;

    // Row i of the working copy (width() floats), valid until WORKING_RING other rows are asked for.
    const float* row(int i);

private:
    const cv::Mat& grey_;
    int k_;
    int width_;
    float* ring_ = nullptr;
    std::uint16_t* column_ = nullptr;
    AreaReduction* rows_read_;
    std::array<int, WORKING_RING> held_{};
};

// Steps 3 and 5 to 8 in one pass over the working copy (focus_cells.cpp): per tile of the grid
// whose column bounds are xs and row bounds ys, and per orientation, the largest s^2 of its edge
// cells, -1 without any, into `squares` (tile by tile, row by row, FOCUS_ORIENTATIONS each).
// Returns the noise level sigma. The image rows read are handed to `rows_read` when given.
double measure_working_copy(const cv::Mat& grey, FocusWorkspace& workspace, AreaReduction* rows_read, std::span<const int> xs,
                            std::span<const int> ys, float* squares);

// Steps 9 to 12 (focus_candidates.cpp): the candidate tiles of `map`, whose tiles' E are known,
// measured on the image at its own size; fills candidates, full_noise_sigma, full_edges and sharpest.
void measure_at_full_size(const cv::Mat& grey, FocusMap& map, FocusWorkspace& workspace);

}  // namespace sharpsift::focus_steps
