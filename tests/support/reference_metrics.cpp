// Independent, plain reference computations of the metrics for the tests.
#include "support/reference_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <complex>
#include <numbers>
#include <vector>

namespace sharpsift::test {

namespace {

// BORDER_REFLECT_101: ... 2 1 | 0 1 2 ... n-1 | n-2 n-3 ...
int mirror(int i, int n) {
    // A single row or column has nothing to reflect: with n = 1 the loop below would swing between
    // 1 and -1 for ever.
    if (n == 1) return 0;
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
    // With n = 4, -2 becomes 2 and 5 becomes 6 - 5 = 1. One reflection may land beyond the other
    // end, hence the loop: with n = 2, 3 becomes -1, then 1.
    return i;
}

// Coordinates may lie outside the image, so the filters below need no border cases of their own.
// The result is a double, so their sums neither wrap nor round to integers.
double pixel(const cv::Mat& grey, int y, int x) {
    return grey.at<unsigned char>(mirror(y, grey.rows), mirror(x, grey.cols));
}

// Needs at least one value: an empty list gives 0 / 0, a NaN.
long double mean_of(const std::vector<double>& values) {
    long double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<long double>(values.size());
}

}  // namespace

// Variance of the 4-neighbour Laplacian over all pixels, borders included. A 3 x 3 image of zeros
// with a 1 in the centre gives -4 there, 2 at the four side pixels (the mirror shows them the
// centre twice) and 0 in the corners: mean 4/9, variance 32/9 - 16/81 = 272/81.
double reference_laplacian(const cv::Mat& grey) {
    std::vector<double> lap;
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            lap.push_back(pixel(grey, y - 1, x) + pixel(grey, y + 1, x) + pixel(grey, y, x - 1) +
                          pixel(grey, y, x + 1) - 4.0 * pixel(grey, y, x));
        }
    }
    const long double mean = mean_of(lap);
    long double squares = 0;
    for (double v : lap) squares += (v - mean) * (v - mean);
    // Divided by N, not N - 1: the population variance.
    return static_cast<double>(squares / static_cast<long double>(lap.size()));
}

// Mean gradient length with unscaled 3 x 3 kernels. On a ramp rising by 1 per column, gx is 2 + 4
// + 2 = 8 inside and 0 in the first and last columns, whose mirrored neighbours are equal; five
// columns wide, that averages 24 / 5 = 4.8.
double reference_sobel(const cv::Mat& grey) {
    static constexpr int kx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    static constexpr int ky[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    std::vector<double> magnitude;
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            double gx = 0;
            double gy = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    gx += kx[dy + 1][dx + 1] * pixel(grey, y + dy, x + dx);
                    gy += ky[dy + 1][dx + 1] * pixel(grey, y + dy, x + dx);
                }
            }
            magnitude.push_back(std::sqrt(gx * gx + gy * gy));
        }
    }
    return static_cast<double>(mean_of(magnitude));
}

// Direct O(n^2) sum, for any length; an empty input gives an empty result.
std::vector<std::complex<double>> reference_dft(std::span<const std::complex<double>> x) {
    const auto n = static_cast<long long>(x.size());
    std::vector<std::complex<double>> out(x.size());
    for (long long k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (long long j = 0; j < n; ++j) {
            // The reduction leaves the angle's meaning unchanged and keeps it within one turn,
            // where its rounding error stays small: for n = 4 and j = k = 3, 9 becomes 1, a
            // quarter turn.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(j * k % n) / static_cast<double>(n);
            sum += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

// Mean magnitude of the unnormalised 2-D spectrum, the constant term included. An image of one
// grey level c has only that term, c W H, so its mean over the W H coefficients is c, up to
// rounding.
double reference_fourier(const cv::Mat& grey) {
    const int w = grey.cols;
    const int h = grey.rows;
    // Rows first: r(y, u) = sum_x g(x, y) e^(-2 pi i u x / W).
    std::vector<std::vector<std::complex<double>>> rows;
    for (int y = 0; y < h; ++y) {
        std::vector<std::complex<double>> row;
        for (int x = 0; x < w; ++x) row.emplace_back(pixel(grey, y, x));
        rows.push_back(reference_dft(row));
    }
    // Then columns: F(u, v) = sum_y r(y, u) e^(-2 pi i v y / H).
    std::vector<double> magnitude;
    for (int u = 0; u < w; ++u) {
        std::vector<std::complex<double>> column;
        for (int y = 0; y < h; ++y) column.push_back(rows[y][u]);
        // Magnitudes are collected column by column; their order doesn't matter to the mean.
        for (const auto& value : reference_dft(column)) magnitude.push_back(std::abs(value));
    }
    return static_cast<double>(mean_of(magnitude));
}

namespace {

using Plane = std::vector<std::vector<double>>;  // [y][x]

Plane plane(int rows, int cols) { return Plane(static_cast<std::size_t>(rows), std::vector<double>(static_cast<std::size_t>(cols), 0.0)); }

// The mean of each k x k block of the source, rounded to float.
Plane block_means(const cv::Mat& grey, int k, int w, int h) {
    Plane out = plane(h, w);
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            double sum = 0.0;
            for (int y = i * k; y < (i + 1) * k; ++y) {
                for (int x = j * k; x < (j + 1) * k; ++x) sum += grey.at<unsigned char>(y, x);
            }
            out[i][j] = static_cast<float>(sum / (k * k));  // the definition stores the copy as floats
        }
    }
    return out;
}

}  // namespace

// Works in two stages. On a copy reduced by k it measures noise and edge sharpness in 16 x 16
// tiles and picks candidate tiles for each orientation; then it measures only those tiles again at
// full size, and the score comes from that second pass. An early return leaves the fields not yet
// reached at their defaults, so a score of 0 with sharpest at -1 means that nothing could be
// judged.
ReferenceFocus reference_focus(const cv::Mat& grey) {
    ReferenceFocus result;
    // The reduction factor: the long side over 1000, rounded (at least 1).
    const int long_side = std::max(grey.cols, grey.rows);
    // A long side of 1499 gives 1, 1500 gives 2, and 400 would round to 0 but is held at 1.
    const int k = std::max(1, static_cast<int>(std::floor(long_side / 1000.0 + 0.5)));
    // Rows and columns left over after the last whole block are dropped.
    const int w = std::max(1, grey.cols / k);
    const int h = std::max(1, grey.rows / k);
    // Margin kept free on each side. The windows below reach 2 pixels back and 3 ahead, so
    // interior pixels can be read without mirroring.
    const int m = 4;
    // Each of the 16 tiles along a side needs at least one interior pixel. This also returns
    // before block_means could read past a side shorter than k, whose size was raised to 1 above.
    if (w - 2 * m < 16 || h - 2 * m < 16) return result;
    const Plane image = block_means(grey, k, w, h);

    // Immerkaer's estimate on every second interior row.
    double mask_sum = 0.0;
    long long noise_pixels = 0;
    for (int y = m; y < h - m; y += 2) {
        for (int x = m; x < w - m; ++x) {
            static constexpr double M[3][3] = {{1, -2, 1}, {-2, 4, -2}, {1, -2, 1}};
            double response = 0.0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) response += M[dy + 1][dx + 1] * image[y + dy][x + dx];
            }
            mask_sum += std::abs(response);
            ++noise_pixels;
        }
    }
    // The mask's squared weights add up to 36, so Gaussian noise of deviation sigma gives
    // responses of deviation 6 sigma, whose mean absolute value is 6 sigma sqrt(2 / pi). This
    // solves for sigma.
    result.noise_sigma = std::sqrt(std::numbers::pi / 2) * mask_sum / (6.0 * static_cast<double>(noise_pixels));
    // Even without noise, a window must span more than 16 grey levels to count as an edge.
    const double least_contrast = 16.0 * std::max(result.noise_sigma, 1.0);

    // Light, and the tile of each interior pixel.
    Plane light = plane(h, w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) light[y][x] = image[y][x] * image[y][x];
    }
    // First interior position of tile k along a side; here k is a tile number, not the reduction
    // factor. Tiles may differ by a pixel: for a side of 100 the bounds run 4, 9, 15, 21.
    // bound(16) is side - m, the end of the interior.
    auto bound = [&](int k, int side) { return m + static_cast<int>(static_cast<long long>(k) * (side - 2 * m) / 16); };
    auto tile_along = [&](int v, int side) {
        // Expects v in [m, side - m), which keeps the result within 0 to 15.
        int k = 0;
        while (bound(k + 1, side) <= v) ++k;
        return k;
    };

    // Orientation from the gradient's angle modulo 180 degrees, in sectors of 45 degrees
    // centred on 0 (across), 45 (diagonal), 90 (down) and 135 (antidiagonal).
    static constexpr int SECTOR_TO_ORIENTATION[4] = {0, 2, 1, 3};
    result.edges.assign(16 * 16 * 4, 0.0);
    std::vector<bool> has_edge(16 * 16, false);
    for (int y = m; y < h - m; ++y) {
        for (int x = m; x < w - m; ++x) {
            double hi = image[y][x];
            double lo = image[y][x];
            // The gradient is taken on the 2 x 2 cell starting at (x, y); this 6 x 6 window adds
            // two pixels around it on every side.
            for (int v = y - 2; v <= y + 3; ++v) {
                for (int u = x - 2; u <= x + 3; ++u) {
                    hi = std::max(hi, image[v][u]);
                    lo = std::min(lo, image[v][u]);
                }
            }
            // Passing this test also means hi > lo, so the division below never has a zero
            // divisor.
            if (!(hi - lo > least_contrast)) continue;
            const double gx = (light[y][x + 1] + light[y + 1][x + 1] - light[y][x] - light[y + 1][x]) / 2;
            const double gy = (light[y + 1][x] + light[y + 1][x + 1] - light[y][x] - light[y][x + 1]) / 2;
            // The gradient of the squared levels as a share of their range in the window. A
            // vertical step within one pixel gives hi^2 - lo^2 over itself, 1, the largest value
            // possible; the same step spread over several pixels gives less.
            const double sharpness = std::hypot(gx, gy) / (hi * hi - lo * lo);
            double angle = std::atan2(gy, gx) * 180.0 / std::numbers::pi;
            if (angle < 0) angle += 180.0;
            // Light-to-dark and dark-to-light edges share a sector. An angle of -100 has become
            // 80, which gives sector 2; 170 rounds up to 4 and wraps to 0, since it is nearly
            // horizontal again.
            const int sector = static_cast<int>(std::floor(angle / 45.0 + 0.5)) % 4;
            const int tile = tile_along(y, h) * 16 + tile_along(x, w);
            // Set even when the gradient in the cell itself is 0, so a tile can have sharpness 0
            // and still not be flat.
            has_edge[static_cast<std::size_t>(tile)] = true;
            double& best = result.edges[static_cast<std::size_t>(tile * 4 + SECTOR_TO_ORIENTATION[sector])];
            best = std::max(best, sharpness);
        }
    }
    for (int t = 0; t < 256; ++t) {
        double sharpness = 0.0;
        for (int o = 0; o < 4; ++o) sharpness = std::max(sharpness, result.edges[static_cast<std::size_t>(t * 4 + o)]);
        result.sharpness.push_back(sharpness);
        result.flat.push_back(!has_edge[static_cast<std::size_t>(t)]);
    }

    // Candidates: per orientation the six tiles with the largest E (lower index first on ties),
    // E above 0.
    std::vector<bool> chosen(256, false);
    for (int o = 0; o < 4; ++o) {
        std::vector<bool> taken(256, false);
        for (int k = 0; k < 6; ++k) {
            int pick = -1;
            for (int t = 0; t < 256; ++t) {
                const double e = result.edges[static_cast<std::size_t>(t * 4 + o)];
                // The strict comparison keeps the earlier tile on a tie.
                if (!taken[static_cast<std::size_t>(t)] && e > 0.0 && (pick < 0 || e > result.edges[static_cast<std::size_t>(pick * 4 + o)])) pick = t;
            }
            if (pick < 0) break;
            taken[static_cast<std::size_t>(pick)] = true;
            chosen[static_cast<std::size_t>(pick)] = true;
        }
    }
    // A tile picked for several orientations is listed once, and the indices come out ascending:
    // at most 24 of them.
    for (int t = 0; t < 256; ++t) {
        if (chosen[static_cast<std::size_t>(t)]) result.candidates.push_back(t);
    }
    if (result.candidates.empty()) return result;

    // Full size: Immerkaer's estimate on every (4 k)-th row of the image itself.
    const int W = grey.cols;
    const int H = grey.rows;
    auto G = [&](int y, int x) { return static_cast<double>(grey.at<unsigned char>(y, x)); };
    const int stride = 4 * k;
    double full_sum = 0.0;
    long long counted = 0;
    for (int y = m; y < H - m; y += stride) {
        for (int x = m; x < W - m; ++x) {
            static constexpr double M[3][3] = {{1, -2, 1}, {-2, 4, -2}, {1, -2, 1}};
            double response = 0.0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) response += M[dy + 1][dx + 1] * G(y + dy, x + dx);
            }
            full_sum += std::abs(response);
            ++counted;
        }
    }
    result.full_noise_sigma = std::sqrt(std::numbers::pi / 2) * full_sum / (6.0 * static_cast<double>(counted));
    const double noise_gate = 16.0 * std::max(result.full_noise_sigma, 1.0);
    // The cell lambda reads this by reference, and the loop over candidates sets it anew for each
    // tile before measuring any cell there.
    double full_gate = noise_gate;

    // A cell's s and orientation at full size (s = 0 off edges or where its window leaves the image).
    struct Cell {
        double s = 0;
        int orientation = 0;
    };
    auto cell = [&](int x, int y) {
        Cell c;
        // Needed for the neighbours along an edge: a cell at x = W - 5 may ask for x = W - 3,
        // whose window would reach column W.
        if (x < 2 || y < 2 || x + 3 > W - 1 || y + 3 > H - 1) return c;
        double hi = G(y, x);
        double lo = hi;
        for (int v = y - 2; v <= y + 3; ++v) {
            for (int u = x - 2; u <= x + 3; ++u) {
                hi = std::max(hi, G(v, u));
                lo = std::min(lo, G(v, u));
            }
        }
        if (!(hi - lo > full_gate)) return c;
        auto L = [&](int v, int u) { return G(v, u) * G(v, u); };
        const double gx = (L(y, x + 1) + L(y + 1, x + 1) - L(y, x) - L(y + 1, x)) / 2;
        const double gy = (L(y + 1, x) + L(y + 1, x + 1) - L(y, x) - L(y, x + 1)) / 2;
        c.s = std::hypot(gx, gy) / (hi * hi - lo * lo);
        double angle = std::atan2(gy, gx) * 180.0 / std::numbers::pi;
        if (angle < 0) angle += 180.0;
        c.orientation = SECTOR_TO_ORIENTATION[static_cast<int>(std::floor(angle / 45.0 + 0.5)) % 4];
        return c;
    };
    // The tile's rectangle in the image: its working-copy bounds times k.
    static constexpr int ALONG_X[4] = {0, 1, 1, 1};
    // Steps along the edge, at right angles to the gradient. For orientation 0 the gradient runs
    // across, so the step is (0, 1), down the edge; for the diagonal, 2, it is (1, -1).
    static constexpr int ALONG_Y[4] = {1, 0, -1, 1};
    for (const int t : result.candidates) {
        const int col = t % 16;
        const int row = t / 16;
        const int x0 = std::max(m, bound(col, w) * k);
        const int x1 = std::min(W - m, bound(col + 1, w) * k);
        const int y0 = std::max(m, bound(row, h) * k);
        const int y1 = std::min(H - m, bound(row + 1, h) * k);
        // The gate: the noise's, or 0.35 of the rectangle's levels (every k-th pixel of every k-th
        // row) from rank floor(0.05 N) of the sorted samples to the same rank from the top.
        std::vector<double> levels;
        for (int y = y0; y < y1; y += k) {
            for (int x = x0; x < x1; x += k) levels.push_back(G(y, x));
        }
        std::sort(levels.begin(), levels.end());
        // Without a sample, size() - 1 would wrap around in the index below.
        if (levels.empty()) levels.push_back(0.0);
        const auto rank = static_cast<std::size_t>(std::floor(0.05 * static_cast<double>(levels.size())));
        // With 100 samples the rank is 5, so levels[94] - levels[5] is used: 200 - 40 gives 0.35 *
        // 160 = 56. Fewer than 20 samples give rank 0, the full range.
        full_gate = std::max(noise_gate, 0.35 * (levels[levels.size() - 1 - rank] - levels[rank]));
        double best[4] = {0, 0, 0, 0};
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const Cell c = cell(x, y);
                if (c.s <= 0) continue;
                // The mean s over five cells along the edge, within two cells of the rectangle.
                double sum = 0.0;
                for (int j = -2; j <= 2; ++j) {
                    const int u = x + j * ALONG_X[c.orientation];
                    const int v = y + j * ALONG_Y[c.orientation];
                    if (u < x0 - 2 || u >= x1 + 2 || v < y0 - 2 || v >= y1 + 2) continue;
                    sum += cell(u, v).s;
                }
                // Always divided by 5, though cells may be off the edge or skipped: three cells of
                // 0.5 and two of 0 give 0.3. Short edges and isolated specks thus count for less.
                best[c.orientation] = std::max(best[c.orientation], sum / 5);
            }
        }
        // Kept in the order of the candidates, so candidate c's value for orientation o is at c *
        // 4 + o.
        result.full_edges.insert(result.full_edges.end(), best, best + 4);
    }
    const std::size_t count = result.candidates.size();
    double weakest = std::numeric_limits<double>::infinity();
    int weakest_o = 0;
    std::vector<double> per_orientation;
    for (int o = 0; o < 4; ++o) {
        double best = 0.0;
        for (std::size_t c = 0; c < count; ++c) best = std::max(best, result.full_edges[c * 4 + static_cast<std::size_t>(o)]);
        per_orientation.push_back(best);
        // On a tie the lower orientation stays the weakest. Its number has to be noted here,
        // because the sort below loses it.
        if (best < weakest) {
            weakest = best;
            weakest_o = o;
        }
    }
    // The three least crisp orientations' mean.
    std::sort(per_orientation.begin(), per_orientation.end());
    // The crispest orientation is left out: 0.2, 0.3, 0.4 and 0.9 give 100 * 0.9 / 3 = 30.
    result.score = 100.0 * (per_orientation[0] + per_orientation[1] + per_orientation[2]) / 3.0;
    double top = -1.0;
    for (std::size_t c = 0; c < count; ++c) {
        double value = result.full_edges[c * 4 + static_cast<std::size_t>(weakest_o)];
        // When no candidate has an edge in the weakest orientation, all would tie at 0, so each is
        // judged by its best orientation instead.
        if (weakest <= 0) value = *std::max_element(result.full_edges.begin() + static_cast<std::ptrdiff_t>(c * 4),
                                                    result.full_edges.begin() + static_cast<std::ptrdiff_t>(c * 4 + 4));
        // Starting from -1, the first candidate is taken even at 0; on a tie the lowest tile index
        // stays.
        if (value > top) {
            top = value;
            result.sharpest = result.candidates[c];
        }
    }
    return result;
}

}  // namespace sharpsift::test
