// The "focus" metric on its working copy (steps 3 and 5 to 8): the noise level, and per tile
// and orientation the crispest edge cell, in one pass over the copy's rows.
#include "engine/metrics/focus_steps.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace sharpsift::focus_steps {

namespace {

// Adds |(I * M)(p)| of one row of the working copy (columns 0 .. n - 1 of the rows a, b, c above,
// at and below it, which reach one column further each way) into sums[0 .. n).
SHARPSIFT_ALWAYS_INLINE void add_immerkaer_row(const float* __restrict a, const float* __restrict b, const float* __restrict c, int n,
                                               float* __restrict sums) {
    for (int x = 0; x < n; ++x) {
        const float above = a[x - 1] - 2.0f * a[x] + a[x + 1];
        const float middle = b[x - 1] - 2.0f * b[x] + b[x + 1];
        const float below = c[x - 1] - 2.0f * c[x] + c[x + 1];
        sums[x] += std::abs(above - 2.0f * middle + below);
    }
}

// One row of cells on the working copy, everything in registers: the window's contrast and light
// range hi^2 - lo^2 from the WINDOW rows of maxima at `extremes` and of minima after them (n
// floats each), the 2 x 2 gradient of light from the rows `top` and `bottom`, s^2 of the edge cells
// (-1 elsewhere) and their orientations; per column and orientation the largest s^2 so far is
// kept in the four rows at `best` (across, down, diagonal, antidiagonal).
SHARPSIFT_ALWAYS_INLINE void cell_squares_row(const float* __restrict top, const float* __restrict bottom, const float* __restrict extremes, int n,
                                              float edge_contrast, float* __restrict best) {
    static_assert(WINDOW == 6, "the window's rows below are six");
    const float* __restrict h0 = extremes;
    const float* __restrict h1 = h0 + n;
    const float* __restrict h2 = h1 + n;
    const float* __restrict h3 = h2 + n;
    const float* __restrict h4 = h3 + n;
    const float* __restrict h5 = h4 + n;
    const float* __restrict l0 = h5 + n;
    const float* __restrict l1 = l0 + n;
    const float* __restrict l2 = l1 + n;
    const float* __restrict l3 = l2 + n;
    const float* __restrict l4 = l3 + n;
    const float* __restrict l5 = l4 + n;
    float* __restrict best_across = best;
    float* __restrict best_down = best + n;
    float* __restrict best_diagonal = best + 2 * static_cast<std::ptrdiff_t>(n);
    float* __restrict best_antidiagonal = best + 3 * static_cast<std::ptrdiff_t>(n);
    SHARPSIFT_DISTINCT_ROWS
    for (int x = 0; x < n; ++x) {
        const float hi = larger(larger(larger(h0[x], h1[x]), larger(h2[x], h3[x])), larger(h4[x], h5[x]));
        const float lo = smaller(smaller(smaller(l0[x], l1[x]), smaller(l2[x], l3[x])), smaller(l4[x], l5[x]));
        const float contrast = hi - lo;
        const float light_range = (hi - lo) * (hi + lo);
        const float a = top[x] * top[x];
        const float b = top[x + 1] * top[x + 1];
        const float c = bottom[x] * bottom[x];
        const float d = bottom[x + 1] * bottom[x + 1];
        const float gx = 0.5f * ((b + d) - (a + c));
        const float gy = 0.5f * ((c + d) - (a + b));
        const float gradient = gx * gx + gy * gy;
        const float square = contrast > edge_contrast ? gradient / (light_range * light_range) : -1.0f;
        const float orientation = orientation_of(gx, gy);
        const float to_across = orientation == 0.0f ? square : -1.0f;
        const float to_down = orientation == 1.0f ? square : -1.0f;
        const float to_diagonal = orientation == 2.0f ? square : -1.0f;
        const float to_antidiagonal = orientation == 3.0f ? square : -1.0f;
        best_across[x] = best_across[x] < to_across ? to_across : best_across[x];
        best_down[x] = best_down[x] < to_down ? to_down : best_down[x];
        best_diagonal[x] = best_diagonal[x] < to_diagonal ? to_diagonal : best_diagonal[x];
        best_antidiagonal[x] = best_antidiagonal[x] < to_antidiagonal ? to_antidiagonal : best_antidiagonal[x];
    }
}

// Immerkaer's sum of step 3 on the working copy as it is added up, row by row: over the rows
// `first` + j FOCUS_NOISE_STRIDE below `end`, columns x0 .. x0 + n - 1, in float per column over
// runs of up to 64 rows (`sums`, n floats), then in double (`total`).
struct NoiseSum {
    int first = 0;
    int end = 0;
    int x0 = 0;
    int n = 0;
    float* sums = nullptr;
    double count = 0.0;  // the number of pixels the whole sum is over
    int in_run = 0;
    double total = 0.0;

    // Adds row y when it is one of the sampled rows; rows come in order.
    SHARPSIFT_ALWAYS_INLINE void add(WorkingRows& image, int y) {
        if ((y - first) % FOCUS_NOISE_STRIDE != 0) return;
        add_immerkaer_row(image.row(y - 1) + x0, image.row(y) + x0, image.row(y + 1) + x0, n, sums);
        if (++in_run == 64 || y + FOCUS_NOISE_STRIDE >= end) {
            for (int x = 0; x < n; ++x) total += sums[x];
            std::fill(sums, sums + n, 0.0f);
            in_run = 0;
        }
    }

    // Whether the sum so far, the current run included, already gives a gate other than `gate`
    // (the lowest): the whole sum will be no less (every term is at least 0, and float and
    // double sums of such terms never shrink), and the gate grows with it.
    bool gate_raised(float gate) const {
        double partial = 0.0;
        for (int x = 0; x < n; ++x) partial += sums[x];
        return static_cast<float>(edge_gate(immerkaer_sigma(total + partial, count))) != gate;
    }
};

// Steps 5 to 8 on the working copy, for the grid whose column bounds are xs and row bounds ys
// (cells x in [xs.front(), xs.back()), y likewise; their windows must lie in the copy): per tile
// and orientation, the largest s^2 of its edge cells (contrast above `edge_contrast`), -1 without
// any, into `squares` (tile by tile, row by row, FOCUS_ORIENTATIONS each). s^2 keeps the square
// root out of the loop over cells. With `noise` given, the same pass adds its rows into it, and
// stops after the first tile row at whose end the noise so far raises the gate above
// `edge_contrast`. Returns the tile row it stopped before. `rows` is scratch.
SHARPSIFT_WIDE_VECTORS int crispest_cells(WorkingRows& image, std::span<const int> xs, std::span<const int> ys, float edge_contrast,
                                          std::vector<float>& rows, float* squares, NoiseSum* noise) {
    const int columns = static_cast<int>(xs.size()) - 1;
    const int tile_rows = static_cast<int>(ys.size()) - 1;
    const int first = xs.front();
    const int n = xs.back() - first;

    // Row buffers: the window rows' maxima and minima (a ring of WINDOW rows each), then per
    // column the largest s^2 of each orientation down the current tile row (-1: none).
    constexpr int BEST = 2 * WINDOW;
    const std::size_t buffers = static_cast<std::size_t>(BEST + FOCUS_ORIENTATIONS) * static_cast<std::size_t>(n);
    if (rows.size() < buffers) rows.resize(buffers);
    auto buffer = [&](int k) { return rows.data() + static_cast<std::ptrdiff_t>(k) * n; };
    float* const best = buffer(BEST);
    const std::ptrdiff_t orientations_n = FOCUS_ORIENTATIONS * static_cast<std::ptrdiff_t>(n);
    std::fill(best, best + orientations_n, -1.0f);

    // The window rows of the first cell row, then one more row per cell row.
    for (int y = ys.front() - WINDOW_BEFORE; y < ys.front() + WINDOW_AFTER; ++y) {
        const int slot = (y + WINDOW) % WINDOW;
        window_row(image.row(y) + first - WINDOW_BEFORE, 0, n, buffer(slot), buffer(WINDOW + slot));
    }
    for (int r = 0; r < tile_rows; ++r) {
        for (int y = ys[r]; y < ys[r + 1]; ++y) {
            const int newest = (y + WINDOW_AFTER) % WINDOW;
            window_row(image.row(y + WINDOW_AFTER) + first - WINDOW_BEFORE, 0, n, buffer(newest), buffer(WINDOW + newest));
            if (noise != nullptr) noise->add(image, y);
            // One pass over the row of cells, everything in registers: the window's contrast and
            // light range hi^2 - lo^2, the 2 x 2 gradient of light, s^2 of the edge cells (-1
            // elsewhere) and their orientations, and per column and orientation the largest s^2
            // down the tile row so far.
            cell_squares_row(image.row(y) + first, image.row(y + 1) + first, rows.data(), n, edge_contrast, best);
        }
        // Each tile's largest s^2 per orientation, from its columns'.
        float* const band = squares + static_cast<std::ptrdiff_t>(r) * columns * FOCUS_ORIENTATIONS;
        for (int c = 0; c < columns; ++c) {
            for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
                const float* const column = best + o * static_cast<std::ptrdiff_t>(n);
                float largest = -1.0f;
                for (int x = xs[c] - first; x < xs[c + 1] - first; ++x) largest = std::max(largest, column[x]);
                band[c * FOCUS_ORIENTATIONS + o] = largest;
            }
        }
        std::fill(best, best + orientations_n, -1.0f);
        if (noise != nullptr && noise->gate_raised(edge_contrast)) return r + 1;
    }
    return tile_rows;
}

// The rest of step 3's sum: rows from `from` on.
SHARPSIFT_WIDE_VECTORS void finish_noise(WorkingRows& image, int from, NoiseSum& noise) {
    for (int y = from; y < noise.end; ++y) noise.add(image, y);
}

}  // namespace

double measure_working_copy(const cv::Mat& grey, FocusWorkspace& workspace, AreaReduction* rows_read, std::span<const int> xs,
                            std::span<const int> ys, float* squares) {
    const cv::Size working_size = focus_working_size(grey.size());
    const int w = working_size.width;
    const int h = working_size.height;
    // The noise level, and the cells with the lowest gate there can be (FOCUS_EDGE_CONTRAST times
    // the noise floor), which is the gate unless the picture is noisy. Once the noise so far raises
    // the gate, the pass goes on with the noise alone, and the cells are measured again with the
    // final gate.
    const auto lowest_gate = static_cast<float>(edge_gate(0.0));
    const double interior = static_cast<double>(w - 2 * FOCUS_MARGIN) * ((h - 2 * FOCUS_MARGIN + FOCUS_NOISE_STRIDE - 1) / FOCUS_NOISE_STRIDE);
    WorkingRows working(grey, workspace, rows_read);
    const int n = xs[FOCUS_GRID] - xs[0];
    if (workspace.noise_sums.size() < static_cast<std::size_t>(n)) workspace.noise_sums.resize(static_cast<std::size_t>(n));
    NoiseSum noise{ys[0], ys[FOCUS_GRID], xs[0], n, workspace.noise_sums.data(), interior};
    std::fill(noise.sums, noise.sums + n, 0.0f);
    const int done = crispest_cells(working, xs, ys, lowest_gate, workspace.rows, squares, &noise);
    if (done < FOCUS_GRID) finish_noise(working, ys[done], noise);
    const double noise_sigma = immerkaer_sigma(noise.total, interior);
    const auto gate = static_cast<float>(edge_gate(noise_sigma));
    if (gate != lowest_gate) crispest_cells(working, xs, ys, gate, workspace.rows, squares, nullptr);
    return noise_sigma;
}

}  // namespace sharpsift::focus_steps
