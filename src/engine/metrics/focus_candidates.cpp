// The "focus" metric at full size (steps 9 to 12): the candidate tiles, their noise gate and the
// runs of crisp cells along their edges, measured on the image's own pixels, and the deciding tile.
#include "engine/metrics/focus_steps.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace sharpsift::focus_steps {

namespace {

// Column blocks. The loops over a row at full size take the columns COLUMN_BLOCK at a time, a
// count the compiler knows, so that they become vector code without a scalar tail (the tails of
// rows a tile wide took a fifth of their time): blocks from 0, B, 2B, ... and, where n is not a
// multiple of B, one more ending at n, overlapping the one before. Each of these loops sets a
// column from its inputs alone or keeps a maximum, so a column done twice comes out the same.
// A row narrower than a block goes column by column. `columns(from, count)` does one block.
constexpr int COLUMN_BLOCK = 32;
using ColumnBlock = std::integral_constant<int, COLUMN_BLOCK>;

template <typename Columns>
SHARPSIFT_ALWAYS_INLINE void in_column_blocks(int n, Columns&& columns) {
    if (n < COLUMN_BLOCK) {
        columns(0, n);
        return;
    }
    for (int x = 0; x + COLUMN_BLOCK <= n; x += COLUMN_BLOCK) columns(x, ColumnBlock{});
    if (n % COLUMN_BLOCK != 0) columns(n - COLUMN_BLOCK, ColumnBlock{});
}

// The largest and smallest over WINDOW rows of bytes: rows[0 .. WINDOW) of maxima, rows[WINDOW ..
// 2 WINDOW) of minima, at the columns from .. from + count - 1.
template <typename Count>
SHARPSIFT_ALWAYS_INLINE void window_columns(const std::uint8_t* const* rows, int from, Count count, std::uint8_t* __restrict hi,
                                            std::uint8_t* __restrict lo) {
    static_assert(WINDOW == 6, "the window below is six rows");
    const std::uint8_t* __restrict h0 = rows[0];
    const std::uint8_t* __restrict h1 = rows[1];
    const std::uint8_t* __restrict h2 = rows[2];
    const std::uint8_t* __restrict h3 = rows[3];
    const std::uint8_t* __restrict h4 = rows[4];
    const std::uint8_t* __restrict h5 = rows[5];
    const std::uint8_t* __restrict l0 = rows[6];
    const std::uint8_t* __restrict l1 = rows[7];
    const std::uint8_t* __restrict l2 = rows[8];
    const std::uint8_t* __restrict l3 = rows[9];
    const std::uint8_t* __restrict l4 = rows[10];
    const std::uint8_t* __restrict l5 = rows[11];
    for (int x = from; x < from + count; ++x) {
        hi[x] = larger(larger(larger(h0[x], h1[x]), larger(h2[x], h3[x])), larger(h4[x], h5[x]));
        lo[x] = smaller(smaller(smaller(l0[x], l1[x]), smaller(l2[x], l3[x])), smaller(l4[x], l5[x]));
    }
}

// Immerkaer's sum of |(I * M)(p)| over the interior pixels of the rows y0, y0 + stride, ... below
// y1, columns x0 .. x1 - 1: the horizontal second difference, differenced vertically. On the
// 8-bit image itself, in exact integers.
SHARPSIFT_WIDE_VECTORS double immerkaer_sum(const cv::Mat& image, int x0, int x1, int y0, int y1, int stride) {
    CV_DbgAssert(image.type() == CV_8UC1);
    const int n = x1 - x0;
    double total = 0.0;
    for (int y = y0; y < y1; y += stride) {
        const std::uint8_t* a = image.ptr<std::uint8_t>(y - 1) + x0;
        const std::uint8_t* b = image.ptr<std::uint8_t>(y) + x0;
        const std::uint8_t* c = image.ptr<std::uint8_t>(y + 1) + x0;
        std::int64_t row = 0;
        for (int x = 0; x < n; ++x) {
            const int above = a[x - 1] - 2 * a[x] + a[x + 1];
            const int middle = b[x - 1] - 2 * b[x] + b[x + 1];
            const int below = c[x - 1] - 2 * c[x] + c[x + 1];
            row += std::abs(above - 2 * middle + below);
        }
        total += static_cast<double>(row);
    }
    return total;
}

// One row of cells at full size, the columns from .. from + count - 1: s where the window's
// contrast is above `gate`, else 0, and the orientation (0 to 3) of every cell.
template <typename Count>
SHARPSIFT_ALWAYS_INLINE void cell_row(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, const std::uint8_t* __restrict his,
                                      const std::uint8_t* __restrict los, int from, Count count, float gate, float* __restrict sharp,
                                      float* __restrict orientation) {
    for (int x = from; x < from + count; ++x) {
        const auto hi = static_cast<float>(his[x]);
        const auto lo = static_cast<float>(los[x]);
        const auto t0 = static_cast<float>(top[x]);
        const auto t1 = static_cast<float>(top[x + 1]);
        const auto b0 = static_cast<float>(bottom[x]);
        const auto b1 = static_cast<float>(bottom[x + 1]);
        const float a = t0 * t0;
        const float b = t1 * t1;
        const float c = b0 * b0;
        const float d = b1 * b1;
        const float gx = 0.5f * ((b + d) - (a + c));
        const float gy = 0.5f * ((c + d) - (a + b));
        const float contrast = hi - lo;
        // Above the gate the light range is at least 16 x 16; the floor only keeps the division
        // of cells below it finite.
        const float light_range = contrast * (hi + lo);
        const float range = light_range < 1.0f ? 1.0f : light_range;
        const float crispness = std::sqrt(gx * gx + gy * gy) / range;
        sharp[x] = hi - lo > gate ? crispness : 0.0f;
        orientation[x] = orientation_of(gx, gy);
    }
}

// For the cells of row 0 of `rows` that are edges (s > 0): the sum of s over the run of
// 2 FOCUS_RUN + 1 cells along the edge, for the cell's orientation (kinds, 0 to 3), kept in that
// orientation's row of `best` (four rows of n) where larger; the columns from .. from + count - 1.
// rows[j + FOCUS_RUN] points at column 0 of the row j rows below, j = -FOCUS_RUN .. FOCUS_RUN,
// each readable FOCUS_RUN columns before and after columns 0 .. n - 1.
template <typename Count>
SHARPSIFT_ALWAYS_INLINE void keep_longest_runs(const float* const* rows, const float* __restrict kinds, int n, int from, Count count,
                                               float* __restrict best) {
    static_assert(FOCUS_RUN == 2, "the runs' sums below have five terms");
    const float* __restrict r0 = rows[0];  // two rows above
    const float* __restrict r1 = rows[1];
    const float* __restrict r2 = rows[2];  // the cells' own row
    const float* __restrict r3 = rows[3];
    const float* __restrict r4 = rows[4];  // two rows below
    float* __restrict best_across = best;
    float* __restrict best_down = best + n;
    float* __restrict best_diagonal = best + 2 * static_cast<std::ptrdiff_t>(n);
    float* __restrict best_antidiagonal = best + 3 * static_cast<std::ptrdiff_t>(n);
    for (int x = from; x < from + count; ++x) {
        const float at = r2[x];
        // Across runs down (0, 1), down runs across (1, 0), diagonal along (1, -1), antidiagonal
        // along (1, 1): p + j step, j = -2 .. 2, summed in that order, pairwise.
        const float across = ((r0[x] + r1[x]) + at) + (r3[x] + r4[x]);
        const float down = ((r2[x - 2] + r2[x - 1]) + at) + (r2[x + 1] + r2[x + 2]);
        const float diagonal = ((r4[x - 2] + r3[x - 1]) + at) + (r1[x + 1] + r0[x + 2]);
        const float antidiagonal = ((r0[x - 2] + r1[x - 1]) + at) + (r3[x + 1] + r4[x + 2]);
        const float kind = kinds[x];
        const bool edge = at > 0.0f;
        const float to_across = edge && kind == 0.0f ? across : 0.0f;
        const float to_down = edge && kind == 1.0f ? down : 0.0f;
        const float to_diagonal = edge && kind == 2.0f ? diagonal : 0.0f;
        const float to_antidiagonal = edge && kind == 3.0f ? antidiagonal : 0.0f;
        best_across[x] = best_across[x] < to_across ? to_across : best_across[x];
        best_down[x] = best_down[x] < to_down ? to_down : best_down[x];
        best_diagonal[x] = best_diagonal[x] < to_diagonal ? to_diagonal : best_diagonal[x];
        best_antidiagonal[x] = best_antidiagonal[x] < to_antidiagonal ? to_antidiagonal : best_antidiagonal[x];
    }
}

// Step 11 for one candidate: per orientation, the largest s' over the cells in `cells` (image
// coordinates) of `grey`, where s' is the mean of s over the run of 2 FOCUS_RUN + 1 cells along
// the cell's edge (0 for a cell that is not an edge; cells outside the image's usable area count
// as not edges). `extremes` and `planes` are scratch.
SHARPSIFT_WIDE_VECTORS std::array<double, FOCUS_ORIENTATIONS> crispest_runs(const cv::Mat& grey, cv::Rect cells, float gate, std::vector<std::uint8_t>& extremes,
                                                         std::vector<float>& planes) {
    std::array<double, FOCUS_ORIENTATIONS> best{};
    const int run = FOCUS_RUN;
    // The cells whose s is needed: the candidate's, and `run` more each way where their windows
    // lie in the image.
    const cv::Rect usable(WINDOW_BEFORE, WINDOW_BEFORE, grey.cols - WINDOW_BEFORE - WINDOW_AFTER, grey.rows - WINDOW_BEFORE - WINDOW_AFTER);
    const cv::Rect wide = cv::Rect(cells.x - run, cells.y - run, cells.width + 2 * run, cells.height + 2 * run) & usable;
    if (wide.empty() || cells.empty()) return best;
    const cv::Rect reach(wide.x - WINDOW_BEFORE, wide.y - WINDOW_BEFORE, wide.width + WINDOW - 1, wide.height + WINDOW - 1);
    const cv::Mat region = grey(reach);
    const int n = wide.width;
    const int m = wide.height;
    // The rows are measured top to bottom, each once, and only the last few are kept: rings of the
    // RUN_ROWS last rows of s (each with `run` zeros either side: cells a run may reach outside
    // the image's usable area) and of their orientations, a row of zeros for the rows outside it,
    // and per column of `cells` its largest s' so far.
    constexpr int RUN_ROWS = 2 * FOCUS_RUN + 1;
    const int padded = n + 2 * run;
    const auto rows_of = [](int count, int width) { return static_cast<std::size_t>(count) * static_cast<std::size_t>(width); };
    planes.assign(rows_of(RUN_ROWS + 1, padded) + rows_of(RUN_ROWS, n) + rows_of(FOCUS_ORIENTATIONS, cells.width), 0.0f);
    float* const sharp = planes.data();
    const float* const zeros = sharp + rows_of(RUN_ROWS, padded);
    float* const orientation = sharp + rows_of(RUN_ROWS + 1, padded);
    float* const column_best = orientation + rows_of(RUN_ROWS, n);
    // A ring of the WINDOW last rows of maxima and minima over WINDOW pixels, then one row of the
    // windows' maxima and minima.
    extremes.resize(rows_of(2 * WINDOW + 2, n));
    std::uint8_t* const row_highs = extremes.data();
    std::uint8_t* const row_lows = row_highs + rows_of(WINDOW, n);
    std::uint8_t* const highs = row_lows + rows_of(WINDOW, n);
    std::uint8_t* const lows = highs + n;
    const auto extremes_of = [&](int r) SHARPSIFT_LAMBDA_INLINE {  // row r of `region` into its slot of the ring
        const std::uint8_t* const pixels = region.ptr<std::uint8_t>(r);
        std::uint8_t* const hi = row_highs + rows_of(r % WINDOW, n);
        std::uint8_t* const lo = row_lows + rows_of(r % WINDOW, n);
        in_column_blocks(n, [&](int from, auto count) SHARPSIFT_LAMBDA_INLINE { window_row(pixels, from, count, hi, lo); });
    };
    for (int r = 0; r < WINDOW - 1; ++r) extremes_of(r);
    const int x0 = cells.x - wide.x;
    const int y0 = cells.y - wide.y;
    for (int y = 0; y < m + run; ++y) {
        if (y < m) {
            // Row y of `wide`: its windows span the rows y .. y + WINDOW - 1 of `region`.
            const int last = y + WINDOW - 1;
            extremes_of(last);
            std::array<const std::uint8_t*, 2 * WINDOW> window{};
            for (int j = 0; j < WINDOW; ++j) {
                window[static_cast<std::size_t>(j)] = row_highs + rows_of((y + j) % WINDOW, n);
                window[static_cast<std::size_t>(WINDOW + j)] = row_lows + rows_of((y + j) % WINDOW, n);
            }
            in_column_blocks(n, [&](int from, auto count) SHARPSIFT_LAMBDA_INLINE { window_columns(window.data(), from, count, highs, lows); });
            const std::uint8_t* top = region.ptr<std::uint8_t>(y + WINDOW_BEFORE) + WINDOW_BEFORE;
            const std::uint8_t* bottom = region.ptr<std::uint8_t>(y + WINDOW_BEFORE + 1) + WINDOW_BEFORE;
            float* const sharp_row = sharp + rows_of(y % RUN_ROWS, padded) + run;
            float* const orientation_row = orientation + rows_of(y % RUN_ROWS, n);
            in_column_blocks(n, [&](int from, auto count) SHARPSIFT_LAMBDA_INLINE {
                cell_row(top, bottom, highs, lows, from, count, gate, sharp_row, orientation_row);
            });
        }
        // The cells `run` rows up have every row of their runs measured.
        const int centre = y - run;
        if (centre < y0 || centre >= y0 + cells.height) continue;
        std::array<const float*, RUN_ROWS> runs{};
        for (int j = -run; j <= run; ++j) {
            const int row = centre + j;
            runs[static_cast<std::size_t>(j + run)] = (row >= 0 && row < m ? sharp + rows_of(row % RUN_ROWS, padded) : zeros) + run + x0;
        }
        const float* const kinds = orientation + rows_of(centre % RUN_ROWS, n) + x0;
        in_column_blocks(cells.width, [&](int from, auto count) SHARPSIFT_LAMBDA_INLINE {
            keep_longest_runs(runs.data(), kinds, cells.width, from, count, column_best);
        });
    }
    for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
        const float* const column = column_best + static_cast<std::ptrdiff_t>(o) * cells.width;
        float largest = 0.0f;
        for (int x = 0; x < cells.width; ++x) largest = std::max(largest, column[x]);
        best[static_cast<std::size_t>(o)] = largest / (2.0 * run + 1);
    }
    return best;
}

// The spread of the grey levels of `cells` in `grey` (step 11): sampled on every `stride`-th row
// and column from its top-left pixel, the lowest level with more than FOCUS_RANGE_TAIL of the
// samples at or below it to the highest with more than that share at or above it.
int tile_spread(const cv::Mat& grey, cv::Rect cells, int stride) {
    std::array<std::uint32_t, 256> counts{};
    std::uint32_t samples = 0;
    for (int y = cells.y; y < cells.y + cells.height; y += stride) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
        for (int x = cells.x; x < cells.x + cells.width; x += stride) ++counts[row[x]];
    }
    for (const std::uint32_t count : counts) samples += count;
    const double tail = FOCUS_RANGE_TAIL * static_cast<double>(samples);
    int lo = 0;
    for (std::uint32_t below = 0; lo < 255; ++lo) {
        below += counts[static_cast<std::size_t>(lo)];
        if (static_cast<double>(below) > tail) break;
    }
    int hi = 255;
    for (std::uint32_t above = 0; hi > 0; --hi) {
        above += counts[static_cast<std::size_t>(hi)];
        if (static_cast<double>(above) > tail) break;
    }
    return std::max(0, hi - lo);
}

}  // namespace

// Steps 10 to 12: the candidate tiles, measured on the image at its own size.
void measure_at_full_size(const cv::Mat& grey, FocusMap& map, FocusWorkspace& workspace) {
    // Candidates: per orientation, the FOCUS_CANDIDATES tiles with the largest E (first on ties),
    // among those with an edge of that orientation.
    const int tiles = map.columns * map.rows;
    std::vector<bool> chosen(static_cast<std::size_t>(tiles), false);
    std::vector<int> order(static_cast<std::size_t>(tiles));
    for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
        for (int t = 0; t < tiles; ++t) order[static_cast<std::size_t>(t)] = t;
        auto e = [&](int t) { return map.edges[static_cast<std::size_t>(t * FOCUS_ORIENTATIONS + o)]; };
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return e(a) > e(b); });
        for (int k = 0; k < FOCUS_CANDIDATES && k < tiles && e(order[static_cast<std::size_t>(k)]) > 0.0; ++k) {
            chosen[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])] = true;
        }
    }
    for (int t = 0; t < tiles; ++t) {
        if (chosen[static_cast<std::size_t>(t)]) map.candidates.push_back(t);
    }
    if (map.candidates.empty()) return;

    // Noise at full size: Immerkaer's estimate over every stride-th interior row, stride
    // FOCUS_FULL_NOISE_STRIDE times the reduction factor k.
    const int w = grey.cols;
    const int h = grey.rows;
    const int k = focus_reduction(grey.size());
    const int stride = FOCUS_FULL_NOISE_STRIDE * k;
    const int sampled = (h - 2 * FOCUS_MARGIN + stride - 1) / stride;
    const double mask_sum = immerkaer_sum(grey, FOCUS_MARGIN, w - FOCUS_MARGIN, FOCUS_MARGIN, h - FOCUS_MARGIN, stride);
    map.full_noise_sigma = immerkaer_sigma(mask_sum, static_cast<double>(w - 2 * FOCUS_MARGIN) * sampled);
    const double noise_gate = edge_gate(map.full_noise_sigma);

    // Each candidate's cells in the image: its rectangle, kept FOCUS_MARGIN pixels from the
    // image's edges; its gate the noise's or a share of its own spread of grey levels.
    for (const int t : map.candidates) {
        const cv::Rect cells = map.tile_rect(t) & cv::Rect(FOCUS_MARGIN, FOCUS_MARGIN, w - 2 * FOCUS_MARGIN, h - 2 * FOCUS_MARGIN);
        const auto gate = static_cast<float>(std::max(noise_gate, FOCUS_RANGE_SHARE * tile_spread(grey, cells, k)));
        const auto best = crispest_runs(grey, cells, gate, workspace.extremes, workspace.rows);
        map.full_edges.insert(map.full_edges.end(), best.begin(), best.end());
    }

    // The deciding tile: the weakest orientation's crispest candidate, or, when that orientation
    // has no edge at full size, the candidate with the crispest edge of any orientation.
    const std::size_t count = map.candidates.size();
    auto full = [&](std::size_t c, int o) { return map.full_edges[c * FOCUS_ORIENTATIONS + static_cast<std::size_t>(o)]; };
    int weakest = 0;
    double weakest_value = 0.0;
    for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
        double best = 0.0;
        for (std::size_t c = 0; c < count; ++c) best = std::max(best, full(c, o));
        if (o == 0 || best < weakest_value) {
            weakest = o;
            weakest_value = best;
        }
    }
    std::size_t deciding = 0;
    double deciding_value = -1.0;
    for (std::size_t c = 0; c < count; ++c) {
        double value = full(c, weakest);
        if (weakest_value <= 0.0) {
            value = 0.0;
            for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) value = std::max(value, full(c, o));
        }
        if (value > deciding_value) {
            deciding = c;
            deciding_value = value;
        }
    }
    map.sharpest = map.candidates[deciding];
}

}  // namespace sharpsift::focus_steps
