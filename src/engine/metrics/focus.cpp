// The "focus" metric: working copy, noise level, edge cells, focus map and score.
#include "engine/metrics/focus.hpp"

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

// The window of a cell reaches WINDOW_BEFORE pixels before its 2 x 2 block and WINDOW_AFTER
// after the block's first pixel, along each axis: 6 x 6 pixels.
constexpr int WINDOW_BEFORE = 2;
constexpr int WINDOW_AFTER = 3;
constexpr int WINDOW = WINDOW_BEFORE + WINDOW_AFTER + 1;
// tan(22.5 degrees): the sectors' bounds.
constexpr float SECTOR_BOUND = 0.41421356237309503f;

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

// Row `y`'s largest and smallest value over the WINDOW pixels x - WINDOW_BEFORE .. x +
// WINDOW_AFTER, for x = first .. first + n - 1.
void window_row(const cv::Mat& plane, int y, int first, int n, float* hi, float* lo) {
    const float* row = plane.ptr<float>(y) + first - WINDOW_BEFORE;
    for (int x = 0; x < n; ++x) {
        hi[x] = row[x];
        lo[x] = row[x];
    }
    for (int k = 1; k < WINDOW; ++k) {
        for (int x = 0; x < n; ++x) {
            hi[x] = std::max(hi[x], row[x + k]);
            lo[x] = std::min(lo[x], row[x + k]);
        }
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
    // The working copy (floats), the windows' row maxima and minima (WINDOW rows each), five rows
    // for one row of cells, and one source row.
    return static_cast<std::size_t>(working.area()) * sizeof(float) +
           (2 * WINDOW + 5) * static_cast<std::size_t>(working.width) * sizeof(float) +
           static_cast<std::size_t>(image.width) * sizeof(double);
}

namespace {

// Step 1: the area reduction of an 8-bit grey image into `working` (CV_32FC1, computed in double
// precision and rounded to float).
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

}  // namespace

void FocusWorkspace::release() {
    working.release();
    std::vector<float>().swap(rows);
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
    if (edges.empty()) return 0.0;
    double weakest = 0.0;
    for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
        double best = 0.0;
        for (std::size_t t = 0; t < sharpness.size(); ++t) best = std::max(best, edges[t * FOCUS_ORIENTATIONS + o]);
        weakest = o == 0 ? best : std::min(weakest, best);
    }
    return FOCUS_SCORE_SCALE * weakest;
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
    const cv::Mat& image = workspace.working;
    const auto xs = tile_bounds(w);
    const auto ys = tile_bounds(h);
    const int first = FOCUS_MARGIN;
    const int n = w - 2 * FOCUS_MARGIN;

    // Row buffers: the window rows' maxima and minima (a ring of WINDOW rows each), then one row
    // of cells: contrast, squared gradient, light range, the two gradient components.
    auto& rows = workspace.rows;
    rows.assign(static_cast<std::size_t>(2 * WINDOW + 5) * static_cast<std::size_t>(n), 0.0f);
    auto buffer = [&](int k) { return rows.data() + static_cast<std::ptrdiff_t>(k) * n; };
    float* const contrast = buffer(2 * WINDOW);
    float* const gradient = buffer(2 * WINDOW + 1);
    float* const range = buffer(2 * WINDOW + 2);
    float* const gx = buffer(2 * WINDOW + 3);
    float* const gy = buffer(2 * WINDOW + 4);

    // Immerkaer's mask: the horizontal second difference, differenced vertically, summed in
    // float over short runs of rows (into the first cell row's buffer) and then in double.
    double noise_sum = 0.0;
    std::fill(contrast, contrast + n, 0.0f);
    for (int y = ys[0]; y < ys[FOCUS_GRID]; ++y) {
        const float* a = image.ptr<float>(y - 1) + first;
        const float* b = image.ptr<float>(y) + first;
        const float* c = image.ptr<float>(y + 1) + first;
        for (int x = 0; x < n; ++x) {
            const float above = a[x - 1] - 2.0f * a[x] + a[x + 1];
            const float middle = b[x - 1] - 2.0f * b[x] + b[x + 1];
            const float below = c[x - 1] - 2.0f * c[x] + c[x + 1];
            contrast[x] += std::abs(above - 2.0f * middle + below);
        }
        if ((y - ys[0]) % 64 == 63 || y + 1 == ys[FOCUS_GRID]) {
            for (int x = 0; x < n; ++x) noise_sum += contrast[x];
            std::fill(contrast, contrast + n, 0.0f);
        }
    }
    const double interior = static_cast<double>(n) * (h - 2 * FOCUS_MARGIN);
    map.noise_sigma = std::sqrt(std::numbers::pi / 2.0) * noise_sum / (6.0 * interior);
    const auto edge_contrast = static_cast<float>(FOCUS_EDGE_CONTRAST * std::max(map.noise_sigma, FOCUS_NOISE_FLOOR));

    map.columns = FOCUS_GRID;
    map.rows = FOCUS_GRID;
    map.edges.assign(static_cast<std::size_t>(FOCUS_GRID * FOCUS_GRID * FOCUS_ORIENTATIONS), 0.0);
    // Per tile and orientation, the largest s^2 so far, -1 before the first edge cell (s^2 keeps
    // the square root out of the loop over cells).
    std::vector<float> squares(map.edges.size(), -1.0f);
    // The window rows of the first cell row, then one more row per cell row.
    for (int y = ys[0] - WINDOW_BEFORE; y < ys[0] + WINDOW_AFTER; ++y) {
        const int slot = (y + WINDOW) % WINDOW;
        window_row(image, y, first, n, buffer(slot), buffer(WINDOW + slot));
    }
    for (int r = 0; r < FOCUS_GRID; ++r) {
        for (int y = ys[r]; y < ys[r + 1]; ++y) {
            const int newest = (y + WINDOW_AFTER) % WINDOW;
            window_row(image, y + WINDOW_AFTER, first, n, buffer(newest), buffer(WINDOW + newest));
            // Contrast over the window, and the light range hi^2 - lo^2.
            std::copy(buffer(0), buffer(0) + n, gx);
            std::copy(buffer(WINDOW), buffer(WINDOW) + n, gy);
            for (int k = 1; k < WINDOW; ++k) {
                const float* hi = buffer(k);
                const float* lo = buffer(WINDOW + k);
                for (int x = 0; x < n; ++x) {
                    gx[x] = std::max(gx[x], hi[x]);
                    gy[x] = std::min(gy[x], lo[x]);
                }
            }
            for (int x = 0; x < n; ++x) {
                contrast[x] = gx[x] - gy[x];
                range[x] = (gx[x] - gy[x]) * (gx[x] + gy[x]);
            }
            // The 2 x 2 gradient of light.
            const float* top = image.ptr<float>(y) + first;
            const float* bottom = image.ptr<float>(y + 1) + first;
            for (int x = 0; x < n; ++x) {
                const float a = top[x] * top[x];
                const float b = top[x + 1] * top[x + 1];
                const float c = bottom[x] * bottom[x];
                const float d = bottom[x + 1] * bottom[x + 1];
                gx[x] = 0.5f * ((b + d) - (a + c));
                gy[x] = 0.5f * ((c + d) - (a + b));
                gradient[x] = gx[x] * gx[x] + gy[x] * gy[x];
            }
            // s^2 of the edge cells (-1 elsewhere) and their orientations, then each tile's
            // largest s^2 per orientation.
            for (int x = 0; x < n; ++x) gradient[x] = contrast[x] > edge_contrast ? gradient[x] / (range[x] * range[x]) : -1.0f;
            for (int x = 0; x < n; ++x) {
                const float across = std::abs(gx[x]);
                const float down = std::abs(gy[x]);
                const float slanted = gx[x] * gy[x] > 0.0f ? 2.0f : 3.0f;
                const float upright = across <= SECTOR_BOUND * down ? 1.0f : slanted;
                range[x] = down <= SECTOR_BOUND * across ? 0.0f : upright;
            }
            float* const band = squares.data() + static_cast<std::ptrdiff_t>(r) * FOCUS_GRID * FOCUS_ORIENTATIONS;
            for (int c = 0; c < FOCUS_GRID; ++c) {
                float* const best = band + c * FOCUS_ORIENTATIONS;
                for (int x = xs[c] - first; x < xs[c + 1] - first; ++x) {
                    float& slot = best[static_cast<int>(range[x])];
                    slot = std::max(slot, gradient[x]);
                }
            }
        }
    }
    for (std::size_t k = 0; k < squares.size(); ++k) map.edges[k] = std::sqrt(std::max(0.0, static_cast<double>(squares[k])));

    map.sharpness.assign(static_cast<std::size_t>(FOCUS_GRID * FOCUS_GRID), 0.0);
    map.flat.assign(map.sharpness.size(), true);
    for (std::size_t t = 0; t < map.sharpness.size(); ++t) {
        for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
            map.sharpness[t] = std::max(map.sharpness[t], map.edges[t * FOCUS_ORIENTATIONS + o]);
            if (squares[t * FOCUS_ORIENTATIONS + o] >= 0.0f) map.flat[t] = false;
        }
        if (!map.flat[t] && (map.sharpest < 0 || map.sharpness[t] > map.sharpness[static_cast<std::size_t>(map.sharpest)])) {
            map.sharpest = static_cast<int>(t);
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
