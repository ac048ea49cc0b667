// The "focus" metric: its public entry points, the focus map composed of its steps, and the score.
// The steps are in focus_copy.cpp, focus_cells.cpp and focus_candidates.cpp (focus_steps.hpp).
#include "engine/metrics/focus.hpp"

#include "engine/metrics/focus_steps.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sharpsift {

using namespace focus_steps;

namespace {

// Tile boundaries along one side: margin + floor(k * interior / FOCUS_GRID), k = 0 .. FOCUS_GRID.
std::array<int, FOCUS_GRID + 1> tile_bounds(int side) {
    std::array<int, FOCUS_GRID + 1> bounds{};
    const long long interior = side - 2 * FOCUS_MARGIN;
    for (int k = 0; k <= FOCUS_GRID; ++k) bounds[k] = FOCUS_MARGIN + static_cast<int>(k * interior / FOCUS_GRID);
    return bounds;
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
    // and per tile and orientation the largest s^2 of its edge cells.
    map.columns = FOCUS_GRID;
    map.rows = FOCUS_GRID;
    std::vector<float> squares(static_cast<std::size_t>(FOCUS_GRID * FOCUS_GRID * FOCUS_ORIENTATIONS), -1.0f);
    map.noise_sigma = measure_working_copy(grey, workspace, rows_read, xs, ys, squares.data());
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
