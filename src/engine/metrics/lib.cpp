// The blur metrics' kernels (Laplacian, Sobel), their dispatcher and recommended thresholds.
#include "engine/metrics/lib.hpp"

#include "engine/metrics/compensated_sum.hpp"
#include "engine/metrics/fourier.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sharpsift {

InvalidAlgorithm::InvalidAlgorithm(std::string_view algorithm)
    : std::invalid_argument("Invalid algorithm: " + std::string(algorithm)) {}

// The name must equal an entry of METRICS exactly. An unknown name throws InvalidAlgorithm, which
// is a std::invalid_argument, so callers never get a fallback metric.
Algorithm parse_algorithm(std::string_view algorithm) {
    for (const Metric& entry : METRICS) {
        if (entry.name == algorithm) return entry.algorithm;
    }
    throw InvalidAlgorithm(algorithm);
}

int get_default_threshold(std::string_view algorithm) {
    return get_default_threshold(parse_algorithm(algorithm));
}

// Swapping with an empty temporary gives a vector's memory back, where clear() would keep its
// capacity. The workspace stays usable: the kernels resize their row buffers on each call.
void BlurWorkspace::release() {
    grey.release();
    std::vector<std::int16_t>().swap(row_a16);
    std::vector<std::int16_t>().swap(row_b16);
    std::vector<std::int32_t>().swap(row_a);
    std::vector<double>().swap(row_d);
    fourier.release();
    focus.release();
    signature.clear();
}

// The row-by-row metrics need scratch for one row only, so the height does not matter to them:
// Sobel takes 16 bytes per column, or 96,000 bytes for a 6000-pixel row. The grey image itself is
// not counted.
std::size_t metric_memory_bytes(Algorithm algorithm, std::size_t width, std::size_t height) {
    switch (algorithm) {
        case Algorithm::laplacian: return width * sizeof(std::int16_t);
        case Algorithm::sobel: return width * (2 * sizeof(std::int16_t) + sizeof(std::int32_t) + sizeof(double));
        case Algorithm::fourier: return fourier_memory_bytes(width, height);
        case Algorithm::focus: return focus_memory_bytes({static_cast<int>(width), static_cast<int>(height)});
    }
    return 0;
}

int minimum_decode_long_side(Algorithm algorithm) {
    return algorithm == Algorithm::focus ? focus_decode_long_side() : 0;
}

namespace {

// Laplacian values per 32-bit partial sum (see laplacian_of_grey).
constexpr int LAPLACIAN_CHUNK = 2048;

// The result is the workspace's own image, so it holds only until the next conversion or release()
// on the same workspace.
const cv::Mat& to_grey(const cv::Mat& image, BlurWorkspace& workspace) {
    cv::cvtColor(image, workspace.grey, cv::COLOR_BGR2GRAY);
    return workspace.grey;
}

// Index of the neighbour of i (i - 1 or i + 1) under BORDER_REFLECT_101, for a side of length n.
int reflect101(int i, int n) {
    // A lone pixel is its own neighbour. The formulas below would give 1 for i = -1 and -1 for i =
    // 1, both outside the side.
    if (n == 1) return 0;
    // The edge pixel itself is not repeated: for n = 5, index -1 becomes 1 and index 5 becomes 3.
    if (i < 0) return -i;
    if (i >= n) return 2 * n - 2 - i;
    return i;
}

// Rows above and below row y under the reflection rule.
struct Neighbourhood {
    const std::uint8_t* above;
    const std::uint8_t* row;
    const std::uint8_t* below;
};

// In an image one row high all three pointers are the same row. They point into `grey` and are
// valid as long as its pixels are.
Neighbourhood rows_around(const cv::Mat& grey, int y) {
    return {grey.ptr<std::uint8_t>(reflect101(y - 1, grey.rows)), grey.ptr<std::uint8_t>(y),
            grey.ptr<std::uint8_t>(reflect101(y + 1, grey.rows))};
}

// Both sides are widened before the multiplication, so the product cannot overflow an int.
std::size_t pixel_count(const cv::Mat& grey) {
    return static_cast<std::size_t>(grey.rows) * static_cast<std::size_t>(grey.cols);
}

// Variance of the 4-neighbour Laplacian over all pixels, borders included. One row of values is
// held at a time, and only the two integer totals pass from row to row. The image needs at least
// one pixel, since the totals are divided by the pixel count.
double laplacian_of_grey(const cv::Mat& grey, BlurWorkspace& workspace) {
    const int width = grey.cols;
    auto& lap = workspace.row_a16;
    lap.resize(static_cast<std::size_t>(width));

    // The Laplacian of 8-bit data is an integer in [-1020, 1020]: it fits 16 bits, and the sums
    // over a chunk of LAPLACIAN_CHUNK values fit 32 bits (2048 * 1020^2 < 2^31), which lets the
    // compiler use packed multiply-adds. The totals are exact 64-bit integers.
    std::int64_t sum = 0;
    std::int64_t sum_of_squares = 0;
    for (int y = 0; y < grey.rows; ++y) {
        const auto [a, b, c] = rows_around(grey, y);
        std::int16_t* out = lap.data();
        // With one column both side neighbours are the pixel itself, so 2 * b[0] - 4 * b[0] leaves
        // -2 * b[0]. The general formula would read b[1], past the row.
        if (width == 1) {
            out[0] = static_cast<std::int16_t>(a[0] + c[0] - 2 * b[0]);
        } else {
            // The reflected left neighbour is b[1], the same pixel as the right one, hence the
            // factor 2. The last column mirrors this with b[width - 2], and the loop between them
            // needs no border test.
            out[0] = static_cast<std::int16_t>(a[0] + c[0] + 2 * b[1] - 4 * b[0]);
            for (int x = 1; x < width - 1; ++x) {
                out[x] = static_cast<std::int16_t>(a[x] + c[x] + b[x - 1] + b[x + 1] - 4 * b[x]);
            }
            out[width - 1] =
                static_cast<std::int16_t>(a[width - 1] + c[width - 1] + 2 * b[width - 2] - 4 * b[width - 1]);
        }
        for (int start = 0; start < width; start += LAPLACIAN_CHUNK) {
            const int end = std::min(width, start + LAPLACIAN_CHUNK);
            std::int32_t chunk_sum = 0;
            std::int32_t chunk_squares = 0;
            for (int x = start; x < end; ++x) {
                chunk_sum += out[x];
                chunk_squares += out[x] * out[x];
            }
            sum += chunk_sum;
            sum_of_squares += chunk_squares;
        }
    }

    // Population variance (N * S2 - S1^2) / N^2 without 128-bit arithmetic: with q the integer
    // nearest to the mean and S1 = q N + r, the variance is A / N - (r / N)^2 where
    // A = sum of (x - q)^2 = S2 - q^2 N - 2 q r is an exact 64-bit integer and |r / N| <= 1/2.
    // For integer data the variance is at least (r / N)^2, so at most one bit cancels.
    const auto n = static_cast<std::int64_t>(pixel_count(grey));
    // Integer division truncates towards zero, so r has the sign of the sum and may exceed half of
    // n; the branches below then move q one step outwards. With n = 4 and sum = 7, q = 1 and r = 3
    // become q = 2 and r = -1.
    std::int64_t q = sum / n;
    std::int64_t r = sum - q * n;
    if (2 * r > n) {
        ++q;
        r -= n;
    } else if (2 * r < -n) {
        --q;
        r += n;
    }
    // Example: the values 1, 1, 2, 3 have squares summing to 15, so with q = 2 and r = -1, a = 15
    // - 16 + 4 = 3 and the variance is 3/4 - 1/16 = 0.6875.
    const std::int64_t a = sum_of_squares - q * q * n - 2 * q * r;
    const double nd = static_cast<double>(n);
    const double f = static_cast<double>(r) / nd;
    const double variance = static_cast<double>(a) / nd - f * f;
    return variance < 0.0 ? 0.0 : variance;
}

// Mean gradient magnitude over all pixels. The row buffers are shared with the Laplacian and
// overwritten for every row, so nothing in them outlives a call.
double sobel_of_grey(const cv::Mat& grey, BlurWorkspace& workspace) {
    const int width = grey.cols;
    auto& gx = workspace.row_a16;
    auto& gy = workspace.row_b16;
    auto& squares = workspace.row_a;
    auto& magnitudes = workspace.row_d;
    gx.resize(static_cast<std::size_t>(width));
    gy.resize(static_cast<std::size_t>(width));
    squares.resize(static_cast<std::size_t>(width));
    magnitudes.resize(static_cast<std::size_t>(width));

    CompensatedSum total;
    for (int y = 0; y < grey.rows; ++y) {
        const auto [a, b, c] = rows_around(grey, y);
        // gx = (a + 2b + c) at x+1 minus the same at x-1; gy = (c - a) smoothed by 1 2 1. Both
        // are integers in [-1020, 1020], so gx^2 + gy^2 is exact and so is its sqrt's rounding.
        auto gradient = [&](int left, int x, int right) {
            gx[x] = static_cast<std::int16_t>((a[right] - a[left]) + 2 * (b[right] - b[left]) + (c[right] - c[left]));
            gy[x] = static_cast<std::int16_t>((c[left] + 2 * c[x] + c[right]) - (a[left] + 2 * a[x] + a[right]));
        };
        // Reflection makes left and right the same column here, so gx is 0 in the first column and
        // only gy counts. The last column behaves the same way.
        gradient(reflect101(-1, width), 0, reflect101(1, width));
        for (int x = 1; x < width - 1; ++x) gradient(x - 1, x, x + 1);
        // Skipped for a single column, which is already done and where width - 2 would be
        // negative.
        if (width > 1) gradient(width - 2, width - 1, reflect101(width, width));
        // The sum is at most 2 * 1020^2 = 2,080,800, well inside 32 bits.
        for (int x = 0; x < width; ++x) squares[x] = gx[x] * gx[x] + gy[x] * gy[x];
        for (int x = 0; x < width; ++x) magnitudes[x] = std::sqrt(static_cast<double>(squares[x]));
        add_row(total, magnitudes.data(), magnitudes.size());
    }
    return total.total() / static_cast<double>(pixel_count(grey));
}

}  // namespace

// Only the Fourier metric is given `stop`; the others run to their end once started.
double grey_blurriness_score(const cv::Mat& grey, Algorithm algorithm, BlurWorkspace& workspace,
                             const std::stop_token& stop) {
    CV_Assert(grey.type() == CV_8UC1);
    switch (algorithm) {
        case Algorithm::laplacian: return laplacian_of_grey(grey, workspace);
        case Algorithm::sobel: return sobel_of_grey(grey, workspace);
        case Algorithm::fourier: return mean_dft_magnitude(grey, workspace.fourier, stop);
        case Algorithm::focus: return sharpsift::focus_score(grey, workspace.focus);
    }
    // Every comparison with NaN is false, so a value that no case handles would not be reported as
    // blurry by a `score < threshold` test.
    return std::numeric_limits<double>::quiet_NaN();
}

double blurriness_score(const cv::Mat& image, Algorithm algorithm, BlurWorkspace& workspace) {
    return grey_blurriness_score(to_grey(image, workspace), algorithm, workspace);
}

double laplacian_score(const cv::Mat& image, BlurWorkspace& workspace) {
    return blurriness_score(image, Algorithm::laplacian, workspace);
}

double sobel_score(const cv::Mat& image, BlurWorkspace& workspace) {
    return blurriness_score(image, Algorithm::sobel, workspace);
}

double fourier_score(const cv::Mat& image, BlurWorkspace& workspace) {
    return blurriness_score(image, Algorithm::fourier, workspace);
}

double focus_score(const cv::Mat& image, BlurWorkspace& workspace) {
    return blurriness_score(image, Algorithm::focus, workspace);
}

// Focus takes its own path because the map also tells where the sharpest tile lies, and because
// workspace.signature is passed along with it. The comparison is strict for every metric: a score
// equal to the threshold is not blurry.
BlurTest is_grey_image_blurry(const cv::Mat& grey, Algorithm algorithm, double threshold,
                              BlurWorkspace& workspace, const std::stop_token& stop) {
    if (algorithm == Algorithm::focus) {
        const FocusMap map = focus_map(grey, workspace.focus, &workspace.signature);
        BlurTest test{map.score() < threshold, map.score()};
        // A negative index means there is no sharpest tile; the crispest fields then keep their
        // initial values.
        if (map.sharpest >= 0) {
            const cv::Rect region = map.tile_rect(map.sharpest);
            // The tile's centre, halves rounded down: x = 100 with width 65 gives 132.
            test.crispest_at = cv::Point(region.x + region.width / 2, region.y + region.height / 2);
            test.crispest_region = region;
        }
        return test;
    }
    const double score = grey_blurriness_score(grey, algorithm, workspace, stop);
    return {score < threshold, score};
}

// The converted image stays in workspace.grey after the call, until the next conversion or
// release().
BlurTest is_image_blurry(const cv::Mat& image, Algorithm algorithm, double threshold,
                         BlurWorkspace& workspace) {
    return is_grey_image_blurry(to_grey(image, workspace), algorithm, threshold, workspace);
}

namespace {
// Buffers are allocated and freed on each call. For a series of images, the overloads that take a
// workspace reuse them.
BlurTest test_with_fresh_workspace(const cv::Mat& image, Algorithm algorithm, double threshold) {
    BlurWorkspace workspace;
    return is_image_blurry(image, algorithm, threshold, workspace);
}
}  // namespace

BlurTest is_image_blurry_laplacian(const cv::Mat& image, double threshold) {
    return test_with_fresh_workspace(image, Algorithm::laplacian, threshold);
}

BlurTest is_image_blurry_sobel(const cv::Mat& image, double threshold) {
    return test_with_fresh_workspace(image, Algorithm::sobel, threshold);
}

BlurTest is_image_blurry_fourier(const cv::Mat& image, double threshold) {
    return test_with_fresh_workspace(image, Algorithm::fourier, threshold);
}

BlurTest is_image_blurry_focus(const cv::Mat& image, double threshold) {
    return test_with_fresh_workspace(image, Algorithm::focus, threshold);
}

// The name is parsed first, so an unknown one throws before any pixel is converted.
BlurTest is_image_blurry(const cv::Mat& image, std::string_view algorithm, double threshold) {
    return test_with_fresh_workspace(image, parse_algorithm(algorithm), threshold);
}

}  // namespace sharpsift
