#include "engine/focus.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace sharpsift {

namespace {

constexpr int DIRECTIONS = 4;
// The four directions e of the second differences: along x, along y and the two diagonals.
struct Step {
    int x;
    int y;
};
constexpr std::array<Step, DIRECTIONS> DIRECTION_STEPS{{{1, 0}, {0, 1}, {1, 1}, {1, -1}}};
// Smoothing kernels: [1 2 1] / 4 before the fine differences, [1 4 6 4 1] / 16 after it for
// the coarse ones.
constexpr std::array<double, 3> PRE_SMOOTHING{1.0 / 4, 2.0 / 4, 1.0 / 4};
constexpr std::array<double, 5> BINOMIAL{1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};

// 2-D kernel of `taps` along x and then y, as a square of odd side.
using Kernel = std::vector<std::vector<double>>;

Kernel separable(std::span<const double> taps) {
    Kernel k(taps.size(), std::vector<double>(taps.size()));
    for (std::size_t y = 0; y < taps.size(); ++y) {
        for (std::size_t x = 0; x < taps.size(); ++x) k[y][x] = taps[y] * taps[x];
    }
    return k;
}

Kernel convolve(const Kernel& a, const Kernel& b) {
    const std::size_t n = a.size() + b.size() - 1;
    Kernel out(n, std::vector<double>(n, 0.0));
    for (std::size_t ay = 0; ay < a.size(); ++ay) {
        for (std::size_t ax = 0; ax < a.size(); ++ax) {
            for (std::size_t by = 0; by < b.size(); ++by) {
                for (std::size_t bx = 0; bx < b.size(); ++bx) out[ay + by][ax + bx] += a[ay][ax] * b[by][bx];
            }
        }
    }
    return out;
}

// I(p - e) - 2 I(p) + I(p + e) as a 3 x 3 kernel.
Kernel second_difference(Step e) {
    Kernel k(3, std::vector<double>(3, 0.0));
    k[1 - e.y][1 - e.x] += 1.0;
    k[1][1] -= 2.0;
    k[1 + e.y][1 + e.x] += 1.0;
    return k;
}

double sum_of_squares(const Kernel& k) {
    double sum = 0.0;
    for (const auto& row : k) {
        for (double v : row) sum += v * v;
    }
    return sum;
}

// What white noise of variance 1 adds to the mean squared fine and coarse differences along each
// direction: the sums of the squared coefficients of the whole filters.
struct NoiseGains {
    std::array<double, DIRECTIONS> fine{};
    std::array<double, DIRECTIONS> coarse{};
};

NoiseGains noise_gains() {
    NoiseGains gains;
    const Kernel pre = separable(PRE_SMOOTHING);
    const Kernel pre_and_binomial = convolve(pre, separable(BINOMIAL));
    for (int d = 0; d < DIRECTIONS; ++d) {
        const Kernel difference = second_difference(DIRECTION_STEPS[d]);
        gains.fine[d] = sum_of_squares(convolve(pre, difference));
        gains.coarse[d] = sum_of_squares(convolve(pre_and_binomial, difference));
    }
    return gains;
}

// For each output index along one side, the first source index and the weights of the source
// pixels its interval [j f, (j + 1) f) covers (f = source / output length), summing to 1.
struct AreaWeights {
    std::vector<int> first;
    std::vector<int> offset;  // into weights; offset[j + 1] - offset[j] taps for output j
    std::vector<double> weights;
};

AreaWeights area_weights(int source, int output) {
    AreaWeights w;
    const double f = static_cast<double>(source) / output;
    w.offset.push_back(0);
    for (int j = 0; j < output; ++j) {
        const double begin = j * f;
        const double end = j + 1 == output ? source : (j + 1) * f;
        const int first = static_cast<int>(std::floor(begin));
        const int last = std::min(source, static_cast<int>(std::ceil(end)));
        w.first.push_back(first);
        for (int x = first; x < last; ++x) {
            const double covered = std::min<double>(x + 1, end) - std::max<double>(x, begin);
            w.weights.push_back(covered / f);
        }
        w.offset.push_back(static_cast<int>(w.weights.size()));
    }
    return w;
}

// Tile boundaries along one side: margin + floor(k * interior / FOCUS_GRID), k = 0 .. FOCUS_GRID.
std::array<int, FOCUS_GRID + 1> tile_bounds(int side) {
    std::array<int, FOCUS_GRID + 1> bounds{};
    const long long interior = side - 2 * FOCUS_MARGIN;
    for (int k = 0; k <= FOCUS_GRID; ++k) bounds[k] = FOCUS_MARGIN + static_cast<int>(k * interior / FOCUS_GRID);
    return bounds;
}

// Sums over one tile: squared fine and coarse differences per direction.
struct TileSums {
    std::array<double, DIRECTIONS> fine{};
    std::array<double, DIRECTIONS> coarse{};
};

// `out` = `in` smoothed by `taps` along x and then y, at every pixel at least `margin` from the
// edges (where the kernel only reads pixels at least `margin` - radius from them); `across`
// holds the pass along x. Tap by tap over whole rows, so the compiler can vectorise the loops.
template <std::size_t N>
void smooth(const cv::Mat& in, const std::array<double, N>& taps, int margin, cv::Mat& across, cv::Mat& out) {
    constexpr int radius = static_cast<int>(N / 2);
    const int w = in.cols;
    const int h = in.rows;
    const int n = w - 2 * margin;
    across.create(h, w, CV_32FC1);
    out.create(h, w, CV_32FC1);
    for (int y = margin - radius; y < h - margin + radius; ++y) {
        const float* src = in.ptr<float>(y) + margin - radius;
        float* dst = across.ptr<float>(y) + margin;
        std::fill(dst, dst + n, 0.0f);
        for (int k = 0; k < static_cast<int>(N); ++k) {
            const auto tap = static_cast<float>(taps[k]);
            for (int x = 0; x < n; ++x) dst[x] += tap * src[x + k];
        }
    }
    for (int y = margin; y < h - margin; ++y) {
        float* dst = out.ptr<float>(y) + margin;
        std::fill(dst, dst + n, 0.0f);
        for (int k = 0; k < static_cast<int>(N); ++k) {
            const auto tap = static_cast<float>(taps[k]);
            const float* src = across.ptr<float>(y - radius + k) + margin;
            for (int x = 0; x < n; ++x) dst[x] += tap * src[x];
        }
    }
}

// Adds the squared second differences along the four directions at row y of `plane`, columns
// first .. first + n - 1, to sums[d * n + x - first]. Element by element, so it vectorises.
void add_squared_differences(const cv::Mat& plane, int y, int first, int n, float* sums) {
    const float* above = plane.ptr<float>(y - 1) + first;
    const float* row = plane.ptr<float>(y) + first;
    const float* below = plane.ptr<float>(y + 1) + first;
    float* along_x = sums;
    float* along_y = sums + n;
    float* diagonal = sums + 2 * n;
    float* antidiagonal = sums + 3 * n;
    for (int x = 0; x < n; ++x) {
        const float twice = 2.0f * row[x];
        const float a = row[x - 1] - twice + row[x + 1];
        const float b = above[x] - twice + below[x];
        const float c = above[x - 1] - twice + below[x + 1];
        const float d = below[x - 1] - twice + above[x + 1];
        along_x[x] += a * a;
        along_y[x] += b * b;
        diagonal[x] += c * c;
        antidiagonal[x] += d * d;
    }
}

}  // namespace

cv::Size focus_working_size(cv::Size image) {
    const int long_side = std::max(image.width, image.height);
    if (long_side <= FOCUS_WORKING_SIDE) return image;
    const double scale = static_cast<double>(FOCUS_WORKING_SIDE) / long_side;
    auto side = [&](int s) {
        return s == long_side ? FOCUS_WORKING_SIDE : std::max(1, static_cast<int>(std::lround(s * scale)));
    };
    return {side(image.width), side(image.height)};
}

std::size_t focus_memory_bytes(cv::Size image) {
    const cv::Size working = focus_working_size(image);
    // Three planes of floats (the working copy, later the smoothed copy; a smoothing pass along
    // x; the pre-smoothed copy), eight rows of column sums and one source row.
    return 3 * static_cast<std::size_t>(working.area()) * sizeof(float) +
           8 * static_cast<std::size_t>(working.width) * sizeof(float) +
           static_cast<std::size_t>(image.width) * sizeof(double);
}

void reduce_to_working_size(const cv::Mat& grey, cv::Mat& working, std::vector<double>& row) {
    CV_Assert(grey.type() == CV_8UC1);
    const cv::Size size = focus_working_size(grey.size());
    working.create(size, CV_32FC1);
    if (size == grey.size()) {
        grey.convertTo(working, CV_32F);
        return;
    }
    const AreaWeights across = area_weights(grey.cols, size.width);
    const AreaWeights down = area_weights(grey.rows, size.height);
    row.resize(static_cast<std::size_t>(grey.cols));
    for (int i = 0; i < size.height; ++i) {
        std::fill(row.begin(), row.end(), 0.0);
        for (int t = down.offset[i]; t < down.offset[i + 1]; ++t) {
            const double weight = down.weights[t];
            const std::uint8_t* source = grey.ptr<std::uint8_t>(down.first[i] + (t - down.offset[i]));
            for (int x = 0; x < grey.cols; ++x) row[x] += weight * source[x];
        }
        float* out = working.ptr<float>(i);
        for (int j = 0; j < size.width; ++j) {
            double sum = 0.0;
            const double* in = row.data() + across.first[j];
            for (int t = across.offset[j]; t < across.offset[j + 1]; ++t) sum += across.weights[t] * in[t - across.offset[j]];
            out[j] = static_cast<float>(sum);
        }
    }
}

void FocusWorkspace::release() {
    working.release();
    across.release();
    fine.release();
    std::vector<float>().swap(column_sums);
    std::vector<double>().swap(row);
}

cv::Rect FocusMap::tile_rect(int index) const {
    const auto xs = tile_bounds(working_size.width);
    const auto ys = tile_bounds(working_size.height);
    const int column = index % FOCUS_GRID;
    const int row_index = index / FOCUS_GRID;
    const double fx = static_cast<double>(image_size.width) / working_size.width;
    const double fy = static_cast<double>(image_size.height) / working_size.height;
    const int x0 = static_cast<int>(std::floor(xs[column] * fx));
    const int y0 = static_cast<int>(std::floor(ys[row_index] * fy));
    const int x1 = std::min(image_size.width, static_cast<int>(std::ceil(xs[column + 1] * fx)));
    const int y1 = std::min(image_size.height, static_cast<int>(std::ceil(ys[row_index + 1] * fy)));
    return {x0, y0, x1 - x0, y1 - y0};
}

double FocusMap::score() const {
    return sharpest < 0 ? 0.0 : FOCUS_SCORE_SCALE * sharpness[static_cast<std::size_t>(sharpest)];
}

FocusMap focus_map(const cv::Mat& grey, FocusWorkspace& workspace) {
    CV_Assert(grey.type() == CV_8UC1);
    FocusMap map;
    map.image_size = grey.size();
    map.working_size = focus_working_size(grey.size());
    const int w = map.working_size.width;
    const int h = map.working_size.height;
    if (w - 2 * FOCUS_MARGIN < FOCUS_GRID || h - 2 * FOCUS_MARGIN < FOCUS_GRID) return map;

    reduce_to_working_size(grey, workspace.working, workspace.row);
    const auto xs = tile_bounds(w);
    const auto ys = tile_bounds(h);
    const int first = FOCUS_MARGIN;
    const int n = w - 2 * FOCUS_MARGIN;

    // Per-column sums over the rows of one band of tiles, element by element (so the loops
    // vectorise), folded into the tiles' double sums at the end of each band.
    auto& columns = workspace.column_sums;
    columns.assign(static_cast<std::size_t>(2 * DIRECTIONS) * static_cast<std::size_t>(n), 0.0f);
    auto column = [&](int k) { return columns.data() + static_cast<std::ptrdiff_t>(k) * n; };

    // Immerkaer's mask on the working copy: the horizontal second difference, differenced
    // vertically. Done first: the working copy's buffer is reused below.
    double noise_sum = 0.0;
    {
        float* sums = column(0);
        for (int y = ys[0]; y < ys[FOCUS_GRID]; ++y) {
            const float* a = workspace.working.ptr<float>(y - 1) + first;
            const float* b = workspace.working.ptr<float>(y) + first;
            const float* c = workspace.working.ptr<float>(y + 1) + first;
            for (int x = 0; x < n; ++x) {
                const float above = a[x - 1] - 2.0f * a[x] + a[x + 1];
                const float middle = b[x - 1] - 2.0f * b[x] + b[x + 1];
                const float below = c[x - 1] - 2.0f * c[x] + c[x + 1];
                sums[x] += std::abs(above - 2.0f * middle + below);
            }
            if ((y - ys[0]) % 64 == 63 || y + 1 == ys[FOCUS_GRID]) {  // keep the float sums short
                for (int x = 0; x < n; ++x) noise_sum += sums[x];
                std::fill(sums, sums + n, 0.0f);
            }
        }
    }

    // P (pre-smoothed, from 1 pixel off the edges) into `fine`, S (smoothed again, from
    // FOCUS_MARGIN - 1 off them, where the differences read it) into the working copy's buffer.
    smooth(workspace.working, PRE_SMOOTHING, 1, workspace.across, workspace.fine);
    smooth(workspace.fine, BINOMIAL, FOCUS_MARGIN - 1, workspace.across, workspace.working);
    const cv::Mat& image = workspace.fine;
    const cv::Mat& smoothed = workspace.working;

    std::vector<TileSums> tiles(FOCUS_GRID * FOCUS_GRID);
    for (int r = 0; r < FOCUS_GRID; ++r) {
        std::fill(columns.begin(), columns.end(), 0.0f);
        for (int y = ys[r]; y < ys[r + 1]; ++y) {
            add_squared_differences(image, y, first, n, column(0));
            add_squared_differences(smoothed, y, first, n, column(DIRECTIONS));
        }
        for (int c = 0; c < FOCUS_GRID; ++c) {
            TileSums& t = tiles[static_cast<std::size_t>(r) * FOCUS_GRID + static_cast<std::size_t>(c)];
            for (int d = 0; d < DIRECTIONS; ++d) {
                const float* fine = column(d);
                const float* coarse = column(DIRECTIONS + d);
                for (int x = xs[c] - first; x < xs[c + 1] - first; ++x) {
                    t.fine[d] += fine[x];
                    t.coarse[d] += coarse[x];
                }
            }
        }
    }

    const double interior = static_cast<double>(w - 2 * FOCUS_MARGIN) * (h - 2 * FOCUS_MARGIN);
    map.noise_sigma = std::sqrt(std::numbers::pi / 2.0) * noise_sum / (6.0 * interior);
    const double v = map.noise_sigma * map.noise_sigma;
    static const NoiseGains gain = noise_gains();
    double mean_coarse_gain = 0.0;
    for (double g : gain.coarse) mean_coarse_gain += g / DIRECTIONS;
    const double flat_limit = FOCUS_FLAT_FACTOR * mean_coarse_gain * std::max(v, FOCUS_NOISE_FLOOR);

    map.columns = FOCUS_GRID;
    map.rows = FOCUS_GRID;
    map.sharpness.assign(tiles.size(), 0.0);
    map.flat.assign(tiles.size(), true);
    for (int r = 0; r < FOCUS_GRID; ++r) {
        for (int c = 0; c < FOCUS_GRID; ++c) {
            const std::size_t index = static_cast<std::size_t>(r) * FOCUS_GRID + static_cast<std::size_t>(c);
            const TileSums& t = tiles[index];
            const double count = static_cast<double>(xs[c + 1] - xs[c]) * (ys[r + 1] - ys[r]);
            double structure = 0.0;
            double weakest_detail = 0.0;
            for (int d = 0; d < DIRECTIONS; ++d) {
                const double fine = t.fine[d] / count - FOCUS_NOISE_REMOVAL * v * gain.fine[d];
                const double coarse = t.coarse[d] / count - FOCUS_NOISE_REMOVAL * v * gain.coarse[d];
                structure += coarse / DIRECTIONS;
                weakest_detail = d == 0 ? fine : std::min(weakest_detail, fine);
            }
            if (!(structure > flat_limit)) continue;
            map.flat[index] = false;
            map.sharpness[index] = std::max(0.0, weakest_detail) / structure;
            if (map.sharpest < 0 || map.sharpness[index] > map.sharpness[static_cast<std::size_t>(map.sharpest)]) {
                map.sharpest = static_cast<int>(index);
            }
        }
    }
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
