// The "focus" metric: working copy, noise level, edge cells, focus map and score.
#include "engine/metrics/focus.hpp"

#include "engine/metrics/frame_signature.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <type_traits>
#include <vector>

// The loops over pixels and cells are compiled twice, for AVX2 and for the baseline instruction
// set, and the loader picks the one the processor can run (as libjpeg-turbo and OpenCV do for
// theirs). Both do the same operations in the same order on the same values (AVX2 alone brings
// no fused multiply-adds), so they give the same scores bit for bit. The helpers they call are
// inlined into each version.
// ThreadSanitizer's runtime is not up yet when the dynamic loader runs the resolvers that pick a
// version (the test programs crashed before main), so a ThreadSanitizer build keeps the plain one.
#if defined(__SANITIZE_THREAD__)
#define FOCUS_PLAIN_VECTORS_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FOCUS_PLAIN_VECTORS_ONLY 1
#endif
#endif
#if defined(__x86_64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__AVX2__) && \
    !defined(FOCUS_PLAIN_VECTORS_ONLY)
#define FOCUS_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define FOCUS_WIDE_VECTORS
#endif
// Before a loop whose rows the compiler can't tell apart (more of them than it checks at run
// time before using vector code): they never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#define FOCUS_DISTINCT_ROWS _Pragma("GCC ivdep")
#else
#define FOCUS_DISTINCT_ROWS
#endif
#if defined(__GNUC__) || defined(__clang__)
#define FOCUS_INLINE [[gnu::always_inline]] inline
#define FOCUS_LAMBDA_INLINE __attribute__((always_inline))
#else
#define FOCUS_INLINE inline
#define FOCUS_LAMBDA_INLINE
#endif

namespace sharpsift {

namespace {

// Rows of the working copy kept at a time: the pass over it needs five at once (a row of cells,
// the one below, the last row of their windows, and the row above for the noise estimate).
constexpr int WORKING_RING = 7;
// The window of a cell reaches WINDOW_BEFORE pixels before its 2 x 2 block and WINDOW_AFTER
// after the block's first pixel, along each axis: 6 x 6 pixels.
constexpr int WINDOW_BEFORE = 2;
constexpr int WINDOW_AFTER = 3;
constexpr int WINDOW = WINDOW_BEFORE + WINDOW_AFTER + 1;
// tan(22.5 degrees): the sectors' bounds.
constexpr float SECTOR_BOUND = 0.41421356237309503f;

// Tile boundaries along one side: margin + floor(k * interior / FOCUS_GRID), k = 0 .. FOCUS_GRID.
std::array<int, FOCUS_GRID + 1> tile_bounds(int side) {
    std::array<int, FOCUS_GRID + 1> bounds{};
    const long long interior = side - 2 * FOCUS_MARGIN;
    for (int k = 0; k <= FOCUS_GRID; ++k) bounds[k] = FOCUS_MARGIN + static_cast<int>(k * interior / FOCUS_GRID);
    return bounds;
}

// The larger and the smaller of two values, taken by value (std::max's references keep the
// compiler from vectorising some loops).
template <typename T>
FOCUS_INLINE T larger(T a, T b) { return a < b ? b : a; }
template <typename T>
FOCUS_INLINE T smaller(T a, T b) { return b < a ? b : a; }

// The orientation of a cell with the gradient (gx, gy) (step 7): 0 across, 1 down, 2 diagonal,
// 3 antidiagonal, as a float so that it selects within vector code.
FOCUS_INLINE float orientation_of(float gx, float gy) {
    const float across = std::abs(gx);
    const float down = std::abs(gy);
    const float slanted = gx * gy > 0.0f ? 2.0f : 3.0f;
    const float upright = across <= SECTOR_BOUND * down ? 1.0f : slanted;
    return down <= SECTOR_BOUND * across ? 0.0f : upright;
}

// Column blocks. The loops over a row at full size take the columns COLUMN_BLOCK at a time, a
// count the compiler knows, so that they become vector code without a scalar tail (the tails of
// rows a tile wide took a fifth of their time): blocks from 0, B, 2B, ... and, where n is not a
// multiple of B, one more ending at n, overlapping the one before. Each of these loops sets a
// column from its inputs alone or keeps a maximum, so a column done twice comes out the same.
// A row narrower than a block goes column by column. `columns(from, count)` does one block.
constexpr int COLUMN_BLOCK = 32;
using ColumnBlock = std::integral_constant<int, COLUMN_BLOCK>;

template <typename Columns>
FOCUS_INLINE void in_column_blocks(int n, Columns&& columns) {
    if (n < COLUMN_BLOCK) {
        columns(0, n);
        return;
    }
    for (int x = 0; x + COLUMN_BLOCK <= n; x += COLUMN_BLOCK) columns(x, ColumnBlock{});
    if (n % COLUMN_BLOCK != 0) columns(n - COLUMN_BLOCK, ColumnBlock{});
}

// The largest and smallest of r[x .. x + WINDOW), for x = from .. from + count - 1 (a row of the
// working copy's floats, or of the image's bytes).
template <typename T, typename Count>
FOCUS_INLINE void window_row(const T* __restrict r, int from, Count count, T* __restrict hi, T* __restrict lo) {
    static_assert(WINDOW == 6, "the window below is six pixels");
    for (int x = from; x < from + count; ++x) {
        hi[x] = larger(larger(larger(r[x], r[x + 1]), larger(r[x + 2], r[x + 3])), larger(r[x + 4], r[x + 5]));
        lo[x] = smaller(smaller(smaller(r[x], r[x + 1]), smaller(r[x + 2], r[x + 3])), smaller(r[x + 4], r[x + 5]));
    }
}

// The largest and smallest over WINDOW rows of bytes: rows[0 .. WINDOW) of maxima, rows[WINDOW ..
// 2 WINDOW) of minima, at the columns from .. from + count - 1.
template <typename Count>
FOCUS_INLINE void window_columns(const std::uint8_t* const* rows, int from, Count count, std::uint8_t* __restrict hi,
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

}  // namespace

int focus_reduction(cv::Size image) {
    const int long_side = std::max(image.width, image.height);
    return std::max(1, (long_side + FOCUS_WORKING_SIDE / 2) / FOCUS_WORKING_SIDE);
}

cv::Size focus_working_size(cv::Size image) {
    const int k = focus_reduction(image);
    return {std::max(1, image.width / k), std::max(1, image.height / k)};
}

std::size_t focus_memory_bytes(cv::Size image) {
    const cv::Size working = focus_working_size(image);
    const int k = focus_reduction(image);
    // A ring of WORKING_RING rows of the working copy and the column sums of one, the windows' row
    // maxima and minima (WINDOW rows each), four rows of per-column largest values and one of
    // noise sums, as wide as the working copy; and as wide as a candidate tile with its runs' and
    // windows' reach, rings of rows: 2 WINDOW + 2 of window maxima and minima (bytes), and
    // 2 FOCUS_RUN + 2 of the cells' sharpness, 2 FOCUS_RUN + 1 of their orientations and four of
    // per-column largest values (floats).
    const std::size_t width = static_cast<std::size_t>(working.width);
    const std::size_t tile_width = static_cast<std::size_t>(image.width) / FOCUS_GRID + static_cast<std::size_t>(k) + 2 * FOCUS_RUN + WINDOW;
    return WORKING_RING * width * sizeof(float) + width * static_cast<std::size_t>(k) * sizeof(std::uint16_t) +
           (2 * WINDOW + FOCUS_ORIENTATIONS + 1) * width * sizeof(float) + (2 * WINDOW + 2) * tile_width +
           (2 * (2 * FOCUS_RUN + 1) + 1 + FOCUS_ORIENTATIONS) * tile_width * sizeof(float);
}

namespace {

// A block's mean: its sum over k^2 rounded to float. In double first, then to float: the
// quotient is either exact in both or no nearer than about 2^-25 / k^2 of its size to a point
// halfway between two floats, far more than the double's error, so this is the float nearest
// to the exact quotient for any k up to 257.
float working_mean(std::uint32_t sum, double area) { return static_cast<float>(static_cast<double>(sum) / area); }

// One row of block means from the column sums of its k rows: each block's sum over K^2 as the
// float nearest to the exact quotient, which is what float division gives (the sum, at most
// 255 x 36, and K^2 are exact floats; working_mean() says the same for any k).
template <int K>
FOCUS_INLINE void block_row(const std::uint16_t* __restrict column, int width, float* __restrict out) {
    constexpr float area = static_cast<float>(K * K);
    for (int j = 0; j < width; ++j) {
        std::uint32_t sum = 0;
        for (int c = 0; c < K; ++c) sum += column[j * K + c];
        out[j] = static_cast<float>(static_cast<std::int32_t>(sum)) / area;
    }
}

// Step 1 for one row: row i of the working copy, `width` floats, into `out`: the mean of each
// k x k block of rows i k .. i k + k - 1 of the 8-bit grey image, the block's exact integer sum
// over k^2 rounded to float. `column` is scratch for width k sums.
FOCUS_WIDE_VECTORS void block_means_row(const cv::Mat& grey, int k, int i, int width, std::uint16_t* column, float* out) {
    if (k == 1) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(i);
        for (int j = 0; j < width; ++j) out[j] = static_cast<float>(row[j]);
        return;
    }
    const int n = width * k;
    const double area = static_cast<double>(k) * k;
    const std::uint8_t* first = grey.ptr<std::uint8_t>(i * k);
    for (int x = 0; x < n; ++x) column[x] = first[x];
    for (int r = 1; r < k; ++r) {
        const std::uint8_t* source = grey.ptr<std::uint8_t>(i * k + r);
        for (int x = 0; x < n; ++x) column[x] = static_cast<std::uint16_t>(column[x] + source[x]);
    }
    switch (k) {
        case 2: block_row<2>(column, width, out); break;
        case 3: block_row<3>(column, width, out); break;
        case 4: block_row<4>(column, width, out); break;
        case 5: block_row<5>(column, width, out); break;
        case 6: block_row<6>(column, width, out); break;
        default:
            for (int j = 0; j < width; ++j) {
                std::uint32_t sum = 0;
                for (int c = 0; c < k; ++c) sum += column[j * k + c];
                out[j] = working_mean(sum, area);
            }
    }
}

// The working copy of an 8-bit grey image (step 1), row by row: a row is computed when it is first
// asked for and kept in a ring of WORKING_RING rows, so the whole copy is never held (it would be
// a few megabytes more per image in flight). Rows may be asked for in any order that never goes
// back more than WORKING_RING - 1 rows behind the furthest asked for; going back further
// recomputes the row. One pass over the copy makes the noise estimate and the cells together.
// The image rows a working row is made of are handed to `rows_read` (when given) while they are
// in the cache.
class WorkingRows {
public:

    WorkingRows(const cv::Mat& grey, FocusWorkspace& workspace, AreaReduction* rows_read)
        : grey_(grey), k_(focus_reduction(grey.size())), width_(focus_working_size(grey.size()).width), rows_read_(rows_read) {
        CV_Assert(grey.type() == CV_8UC1);
        // A column's sum over k rows fits 16 bits up to k = 257, a long side of 257,000 pixels.
        CV_Assert(k_ <= 257);
        // Buffers that only grow: images of other sizes reuse them.
        const auto ring = static_cast<std::size_t>(WORKING_RING) * static_cast<std::size_t>(width_);
        if (workspace.working_rows.size() < ring) workspace.working_rows.resize(ring);
        const auto sums = static_cast<std::size_t>(width_) * static_cast<std::size_t>(k_);
        if (workspace.sums.size() < sums) workspace.sums.resize(sums);
        ring_ = workspace.working_rows.data();
        column_ = workspace.sums.data();
        held_.fill(-1);
    }
    WorkingRows(const WorkingRows&) = delete;
    WorkingRows& operator=(const WorkingRows&) = delete;

    // Row i of the working copy (width() floats), valid until WORKING_RING other rows are asked for.
    const float* row(int i) {
        const int slot = i % WORKING_RING;
        float* const out = ring_ + static_cast<std::ptrdiff_t>(slot) * width_;
        if (held_[static_cast<std::size_t>(slot)] != i) {
            block_means_row(grey_, k_, i, width_, column_, out);
            held_[static_cast<std::size_t>(slot)] = i;
            if (rows_read_ != nullptr) {
                for (int y = i * k_; y < (i + 1) * k_; ++y) rows_read_->add_row(y, grey_.ptr<std::uint8_t>(y));
            }
        }
        return out;
    }

private:
    const cv::Mat& grey_;
    int k_;
    int width_;
    float* ring_ = nullptr;
    std::uint16_t* column_ = nullptr;
    AreaReduction* rows_read_;
    std::array<int, WORKING_RING> held_{};
};

}  // namespace

void FocusWorkspace::release() {
    std::vector<float>().swap(working_rows);
    std::vector<std::uint8_t>().swap(extremes);
    std::vector<float>().swap(rows);
    std::vector<std::uint16_t>().swap(sums);
    std::vector<float>().swap(noise_sums);
}

cv::Rect FocusMap::tile_rect(int index) const {
    const auto xs = tile_bounds(working_size.width);
    const auto ys = tile_bounds(working_size.height);
    const int column = index % FOCUS_GRID;
    const int row_index = index / FOCUS_GRID;
    const int k = focus_reduction(image_size);
    return {xs[column] * k, ys[row_index] * k, (xs[column + 1] - xs[column]) * k, (ys[row_index + 1] - ys[row_index]) * k};
}

double FocusMap::score() const {
    if (candidates.empty()) return 0.0;
    // The mean of every orientation's crispest edge but the crispest orientation's.
    double sum = 0.0;
    double crispest = 0.0;
    for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
        double best = 0.0;
        for (std::size_t c = 0; c < candidates.size(); ++c) best = std::max(best, full_edges[c * FOCUS_ORIENTATIONS + static_cast<std::size_t>(o)]);
        sum += best;
        crispest = std::max(crispest, best);
    }
    return FOCUS_SCORE_SCALE * (sum - crispest) / (FOCUS_ORIENTATIONS - 1);
}

namespace {

// Immerkaer's sum of |(I * M)(p)| over the interior pixels of the rows y0, y0 + stride, ... below
// y1, columns x0 .. x1 - 1: the horizontal second difference, differenced vertically. On the
// 8-bit image itself, in exact integers.
FOCUS_WIDE_VECTORS double immerkaer_sum(const cv::Mat& image, int x0, int x1, int y0, int y1, int stride) {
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

// Adds |(I * M)(p)| of one row of the working copy (columns 0 .. n - 1 of the rows a, b, c above,
// at and below it, which reach one column further each way) into sums[0 .. n).
FOCUS_INLINE void add_immerkaer_row(const float* __restrict a, const float* __restrict b, const float* __restrict c, int n,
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
FOCUS_INLINE void cell_squares_row(const float* __restrict top, const float* __restrict bottom, const float* __restrict extremes, int n,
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
    FOCUS_DISTINCT_ROWS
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

double edge_gate(double sigma) { return FOCUS_EDGE_CONTRAST * std::max(sigma, FOCUS_NOISE_FLOOR); }

// Immerkaer's estimate of the noise level from the sum of |(I * M)(p)| over `count` pixels.
double immerkaer_sigma(double mask_sum, double count) { return std::sqrt(std::numbers::pi / 2.0) * mask_sum / (6.0 * count); }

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
    FOCUS_INLINE void add(WorkingRows& image, int y) {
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
FOCUS_WIDE_VECTORS int crispest_cells(WorkingRows& image, std::span<const int> xs, std::span<const int> ys, float edge_contrast,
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
FOCUS_WIDE_VECTORS void finish_noise(WorkingRows& image, int from, NoiseSum& noise) {
    for (int y = from; y < noise.end; ++y) noise.add(image, y);
}

// One row of cells at full size, the columns from .. from + count - 1: s where the window's
// contrast is above `gate`, else 0, and the orientation (0 to 3) of every cell.
template <typename Count>
FOCUS_INLINE void cell_row(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, const std::uint8_t* __restrict his,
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
FOCUS_INLINE void keep_longest_runs(const float* const* rows, const float* __restrict kinds, int n, int from, Count count,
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
FOCUS_WIDE_VECTORS std::array<double, FOCUS_ORIENTATIONS> crispest_runs(const cv::Mat& grey, cv::Rect cells, float gate, std::vector<std::uint8_t>& extremes,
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
    const auto extremes_of = [&](int r) FOCUS_LAMBDA_INLINE {  // row r of `region` into its slot of the ring
        const std::uint8_t* const pixels = region.ptr<std::uint8_t>(r);
        std::uint8_t* const hi = row_highs + rows_of(r % WINDOW, n);
        std::uint8_t* const lo = row_lows + rows_of(r % WINDOW, n);
        in_column_blocks(n, [&](int from, auto count) FOCUS_LAMBDA_INLINE { window_row(pixels, from, count, hi, lo); });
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
            in_column_blocks(n, [&](int from, auto count) FOCUS_LAMBDA_INLINE { window_columns(window.data(), from, count, highs, lows); });
            const std::uint8_t* top = region.ptr<std::uint8_t>(y + WINDOW_BEFORE) + WINDOW_BEFORE;
            const std::uint8_t* bottom = region.ptr<std::uint8_t>(y + WINDOW_BEFORE + 1) + WINDOW_BEFORE;
            float* const sharp_row = sharp + rows_of(y % RUN_ROWS, padded) + run;
            float* const orientation_row = orientation + rows_of(y % RUN_ROWS, n);
            in_column_blocks(n, [&](int from, auto count) FOCUS_LAMBDA_INLINE {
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
        in_column_blocks(cells.width, [&](int from, auto count) FOCUS_LAMBDA_INLINE {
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

}  // namespace

FocusMap focus_map(const cv::Mat& grey, FocusWorkspace& workspace, AreaReduction* rows_read) {
    CV_Assert(grey.type() == CV_8UC1);
    FocusMap map;
    map.image_size = grey.size();
    map.working_size = focus_working_size(grey.size());
    const int w = map.working_size.width;
    const int h = map.working_size.height;
    if (w - 2 * FOCUS_MARGIN < FOCUS_GRID || h - 2 * FOCUS_MARGIN < FOCUS_GRID) return map;

    const auto xs = tile_bounds(w);
    const auto ys = tile_bounds(h);

    // Steps 3 and 5 to 8 in one pass over the working copy, its rows made once: the noise level,
    // and the cells with the lowest gate there can be (FOCUS_EDGE_CONTRAST times the noise floor),
    // which is the gate unless the picture is noisy. Once the noise so far raises the gate, the
    // pass goes on with the noise alone, and the cells are measured again with the final gate.
    map.columns = FOCUS_GRID;
    map.rows = FOCUS_GRID;
    std::vector<float> squares(static_cast<std::size_t>(FOCUS_GRID * FOCUS_GRID * FOCUS_ORIENTATIONS), -1.0f);
    const auto lowest_gate = static_cast<float>(edge_gate(0.0));
    const double interior = static_cast<double>(w - 2 * FOCUS_MARGIN) * ((h - 2 * FOCUS_MARGIN + FOCUS_NOISE_STRIDE - 1) / FOCUS_NOISE_STRIDE);
    WorkingRows working(grey, workspace, rows_read);
    const int n = xs[FOCUS_GRID] - xs[0];
    if (workspace.noise_sums.size() < static_cast<std::size_t>(n)) workspace.noise_sums.resize(static_cast<std::size_t>(n));
    NoiseSum noise{ys[0], ys[FOCUS_GRID], xs[0], n, workspace.noise_sums.data(), interior};
    std::fill(noise.sums, noise.sums + n, 0.0f);
    const int done = crispest_cells(working, xs, ys, lowest_gate, workspace.rows, squares.data(), &noise);
    if (done < FOCUS_GRID) finish_noise(working, ys[done], noise);
    map.noise_sigma = immerkaer_sigma(noise.total, interior);
    const auto gate = static_cast<float>(edge_gate(map.noise_sigma));
    if (gate != lowest_gate) crispest_cells(working, xs, ys, gate, workspace.rows, squares.data(), nullptr);
    map.edges.resize(squares.size());
    for (std::size_t k = 0; k < squares.size(); ++k) map.edges[k] = std::sqrt(std::max(0.0, static_cast<double>(squares[k])));

    map.sharpness.assign(static_cast<std::size_t>(FOCUS_GRID * FOCUS_GRID), 0.0);
    map.flat.assign(map.sharpness.size(), true);
    for (std::size_t t = 0; t < map.sharpness.size(); ++t) {
        for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
            map.sharpness[t] = std::max(map.sharpness[t], map.edges[t * FOCUS_ORIENTATIONS + o]);
            if (squares[t * FOCUS_ORIENTATIONS + o] >= 0.0f) map.flat[t] = false;
        }
    }
    measure_at_full_size(grey, map, workspace);
    return map;
}

FocusMap focus_map(const cv::Mat& grey) {
    FocusWorkspace workspace;
    return focus_map(grey, workspace);
}

double focus_score(const cv::Mat& grey, FocusWorkspace& workspace) {
    return focus_map(grey, workspace).score();
}

}  // namespace sharpsift
