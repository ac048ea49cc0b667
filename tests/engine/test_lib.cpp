// Tests of the blur metrics against independent reference computations.
#include "support/fixtures.hpp"
#include "engine/cancellation.hpp"
#include "engine/metrics/lib.hpp"
#include "support/reference_metrics.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sharpsift {
namespace {

using test::close_relative;

constexpr double EXACT = 1e-9;  // required agreement with an independent evaluation

// ---------------------------------------------------------------- hand-computed scores

struct HandCase {
    std::string description;
    cv::Mat image;
    std::string algorithm;
    double expected;
};

std::ostream& operator<<(std::ostream& out, const HandCase& c) { return out << c.description; }

// Worked by hand with the reflected border (see the comments for the per-pixel values).
std::vector<HandCase> hand_cases() {
    // Columns 0 10 20 30 in every row: Laplacian per row 20 0 0 -20 (variance 200); Sobel gx per
    // row 0 80 80 0, gy 0 (mean 40).
    const cv::Mat ramp = test::grey_bgr({{0, 10, 20, 30}, {0, 10, 20, 30}, {0, 10, 20, 30}});
    // Checkerboard: Laplacian 40 -40 / -40 40 (variance 1600); DFT 20 0 / 0 -20 (mean 10).
    const cv::Mat checker = test::grey_bgr({{0, 10}, {10, 0}});
    // A lone bright pixel: Laplacian -36 in the middle, 18 at the four edge centres, 0 in the
    // corners: mean 4, mean square 288, variance 272.
    const cv::Mat dot = test::grey_bgr({{0, 0, 0}, {0, 9, 0}, {0, 0, 0}});
    // One row [0 10]: DFT 10, -10 (mean 10); Laplacian 20 -20 (variance 400).
    const cv::Mat pair = test::grey_bgr({{0, 10}});
    return {
        {"ramp_laplacian", ramp, "laplacian", 200.0},
        {"ramp_sobel", ramp, "sobel", 40.0},
        {"checker_laplacian", checker, "laplacian", 1600.0},
        {"checker_fourier", checker, "fourier", 10.0},
        {"dot_laplacian", dot, "laplacian", 272.0},
        {"pair_fourier", pair, "fourier", 10.0},
        {"pair_laplacian", pair, "laplacian", 400.0},
    };
}

class HandComputed : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandComputed, ScoreMatchesHandArithmetic) {
    const auto& c = GetParam();
    EXPECT_TRUE(close_relative(is_image_blurry(c.image, c.algorithm, 0).score, c.expected, 1e-12));
}

INSTANTIATE_TEST_SUITE_P(Metrics, HandComputed, ::testing::ValuesIn(hand_cases()),
                         [](const auto& info) { return info.param.description; });

// ---------------------------------------------------------------- against a plain double loop

struct SizeCase {
    int rows;
    int cols;
};

class AgainstReference : public ::testing::TestWithParam<std::tuple<SizeCase, std::string>> {};

TEST_P(AgainstReference, NoiseScoresAgreeWithPlainEvaluation) {
    const auto& [size, algorithm] = GetParam();
    const cv::Mat image = test::noise_bgr_grey(size.rows, size.cols, 7u + size.rows * 31u + size.cols);
    const cv::Mat grey = test::to_grey(image);
    double expected = 0;
    if (algorithm == "laplacian") expected = test::reference_laplacian(grey);
    if (algorithm == "sobel") expected = test::reference_sobel(grey);
    if (algorithm == "fourier") expected = test::reference_fourier(grey);
    EXPECT_TRUE(close_relative(is_image_blurry(image, algorithm, 0).score, expected, EXACT));
}

// Degenerate sides (1, 2), odd and prime sides, and an even/odd mix for the half spectrum. Widths
// with a prime factor above 13 (101, 127, 257, 34 = 2 * 17) take the two-rows-per-transform path,
// with an even and an odd number of rows and with more rows than one block holds. Rows or columns
// of 257 and 1201 (primes above 128 whose predecessors 2^8 and 2^4 * 3 * 5^2 are smooth) go
// through Rader's algorithm; those of 101, 127 and 139 through Bluestein's, and those of 34
// through FFTW's own plan.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AgainstReference,
    ::testing::Combine(::testing::Values(SizeCase{1, 1}, SizeCase{1, 7}, SizeCase{7, 1}, SizeCase{2, 2},
                                         SizeCase{2, 3}, SizeCase{3, 7}, SizeCase{16, 16},
                                         SizeCase{17, 13}, SizeCase{48, 64}, SizeCase{61, 101},
                                         SizeCase{1, 257}, SizeCase{2, 257}, SizeCase{5, 127},
                                         SizeCase{40, 34}, SizeCase{257, 9}, SizeCase{4, 1201},
                                         SizeCase{3, 139}, SizeCase{139, 6}),
                       ::testing::Values("laplacian", "sobel", "fourier")),
    [](const auto& info) {
        const SizeCase size = std::get<0>(info.param);
        return std::get<1>(info.param) + "_" + std::to_string(size.rows) + "x" + std::to_string(size.cols);
    });

// A 0/255 checkerboard maximises every filter response (|Laplacian| = 1020 inside); rows wider
// than the kernels' internal chunks must not overflow their sums.
TEST(AgainstReference, ExtremeContrastOnWideRows) {
    cv::Mat grey(3, 4099, CV_8UC1);
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) grey.at<uchar>(y, x) = (x + y) % 2 ? 255 : 0;
    }
    cv::Mat image;
    cv::cvtColor(grey, image, cv::COLOR_GRAY2BGR);
    EXPECT_TRUE(close_relative(is_image_blurry_laplacian(image).score, test::reference_laplacian(grey), EXACT));
    EXPECT_TRUE(close_relative(is_image_blurry_sobel(image).score, test::reference_sobel(grey), EXACT));
}

// A real colour photo goes through cvtColor first; the filters must agree with OpenCV's own
// double-precision Laplacian and Sobel on that grey image.
TEST(AgainstOpenCvFilters, ColourImageMatchesCvLaplacianAndSobel) {
    const cv::Mat image = test::noise_colour(83, 127, 5);
    const cv::Mat grey = test::to_grey(image);

    cv::Mat lap;
    cv::Laplacian(grey, lap, CV_64F);
    cv::Scalar mean, stddev;
    cv::meanStdDev(lap, mean, stddev);
    EXPECT_TRUE(close_relative(is_image_blurry_laplacian(image).score, stddev[0] * stddev[0], EXACT));

    cv::Mat gx, gy, magnitude;
    cv::Sobel(grey, gx, CV_64F, 1, 0, 3);
    cv::Sobel(grey, gy, CV_64F, 0, 1, 3);
    cv::magnitude(gx, gy, magnitude);
    EXPECT_TRUE(close_relative(is_image_blurry_sobel(image).score, cv::mean(magnitude)[0], EXACT));

    EXPECT_TRUE(close_relative(is_image_blurry_fourier(image).score, test::reference_fourier(grey), EXACT));
}

// ---------------------------------------------------------------- uniform images

class Uniform : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(Uniform, FlatImageHasNoEdgesAndOnlyTheZeroFrequency) {
    const auto& [rows, cols, value] = GetParam();
    const cv::Mat image = test::uniform_bgr(rows, cols, value);

    const auto laplacian = is_image_blurry(image, "laplacian", LAPLACIAN_DEFAULT_THRESHOLD);
    const auto sobel = is_image_blurry(image, "sobel", SOBEL_DEFAULT_THRESHOLD);
    const auto fourier = is_image_blurry(image, "fourier", FOURIER_DEFAULT_THRESHOLD);
    const auto focus = is_image_blurry_focus(image);
    EXPECT_EQ(focus.score, 0.0);
    EXPECT_TRUE(focus.is_blurry);
    EXPECT_EQ(laplacian.score, 0.0);
    EXPECT_EQ(sobel.score, 0.0);
    EXPECT_TRUE(close_relative(fourier.score, value, 1e-12, 1e-9));
    EXPECT_TRUE(laplacian.is_blurry);
    EXPECT_TRUE(sobel.is_blurry);
    EXPECT_TRUE(fourier.is_blurry);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Uniform,
                         ::testing::Values(std::tuple{1, 1, 0}, std::tuple{1, 9, 255},
                                           std::tuple{31, 17, 128}, std::tuple{300, 401, 77}),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "x" + std::to_string(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------- verdicts and the dispatcher

TEST(Verdict, ScoreEqualToThresholdIsNotBlurry) {
    const cv::Mat ramp = test::grey_bgr({{0, 10, 20, 30}, {0, 10, 20, 30}, {0, 10, 20, 30}});
    EXPECT_FALSE(is_image_blurry_laplacian(ramp, 200).is_blurry);
    EXPECT_TRUE(is_image_blurry_laplacian(ramp, 201).is_blurry);
    EXPECT_FALSE(is_image_blurry_sobel(ramp, 40).is_blurry);
    EXPECT_TRUE(is_image_blurry_sobel(ramp, 40.5).is_blurry);
    EXPECT_FALSE(is_image_blurry(ramp, "sobel", 40).is_blurry);
}

TEST(Dispatcher, ImageAloneUsesLaplacianWithThreshold600) {
    const cv::Mat ramp = test::grey_bgr({{0, 10, 20, 30}, {0, 10, 20, 30}, {0, 10, 20, 30}});
    const auto result = is_image_blurry(ramp);
    EXPECT_EQ(result.score, 200.0);  // the Laplacian's score, not Sobel's 40
    EXPECT_TRUE(result.is_blurry);   // 200 < 600

    // A checkerboard of 0 and 30 scores 14400, well above 600.
    const cv::Mat sharp = test::grey_bgr({{0, 30}, {30, 0}});
    EXPECT_FALSE(is_image_blurry(sharp).is_blurry);
}

TEST(Dispatcher, DefaultThresholds) {
    EXPECT_EQ(get_default_threshold("laplacian"), 600);
    EXPECT_EQ(get_default_threshold("sobel"), 70);
    EXPECT_EQ(get_default_threshold("fourier"), 50000);
    EXPECT_EQ(get_default_threshold("focus"), 43);
    EXPECT_EQ(parse_algorithm("focus"), Algorithm::focus);
    EXPECT_EQ(algorithm_name(Algorithm::focus), "focus");
}

TEST(Dispatcher, OnlyFocusAcceptsAReducedDecode) {
    EXPECT_EQ(minimum_decode_long_side(Algorithm::laplacian), 0);
    EXPECT_EQ(minimum_decode_long_side(Algorithm::sobel), 0);
    EXPECT_EQ(minimum_decode_long_side(Algorithm::fourier), 0);
    EXPECT_EQ(minimum_decode_long_side(Algorithm::focus), focus_decode_long_side());
    EXPECT_GE(focus_decode_long_side(), FOCUS_WORKING_SIDE);
}

TEST(Dispatcher, NamesAreExactAndCaseSensitive) {
    const cv::Mat image = test::uniform_bgr(4, 4, 10);
    for (const std::string name : {"Sobel", "LAPLACIAN", "fourier ", "", "canny", "Focus"}) {
        SCOPED_TRACE(name);
        try {
            is_image_blurry(image, name, 600);
            ADD_FAILURE() << "is_image_blurry accepted the name";
        } catch (const InvalidAlgorithm& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid algorithm: " + name);
        }
        try {
            get_default_threshold(name);
            ADD_FAILURE() << "get_default_threshold accepted the name";
        } catch (const InvalidAlgorithm& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid algorithm: " + name);
        }
    }
}

TEST(Failures, EmptyImageFailsInTheGreyConversion) {
    const cv::Mat empty;
    for (const std::string algorithm : {"laplacian", "sobel", "fourier", "focus"}) {
        SCOPED_TRACE(algorithm);
        EXPECT_THROW(is_image_blurry(empty, algorithm, 600), cv::Exception);
    }
}

// ---------------------------------------------------------------- workspace reuse and threads

TEST(Workspace, ReusedAcrossSizesGivesTheSameScoresAsFreshOnes) {
    BlurWorkspace workspace;
    const std::vector<cv::Mat> images{test::noise_bgr_grey(64, 80, 1), test::noise_bgr_grey(9, 13, 2),
                                      test::noise_bgr_grey(64, 80, 3), test::noise_bgr_grey(1, 5, 4),
                                      test::noise_bgr_grey(101, 61, 5)};
    for (const auto algorithm : {Algorithm::laplacian, Algorithm::sobel, Algorithm::fourier, Algorithm::focus}) {
        for (const auto& image : images) {
            BlurWorkspace fresh;
            EXPECT_EQ(blurriness_score(image, algorithm, workspace),
                      blurriness_score(image, algorithm, fresh))
                << algorithm_name(algorithm) << " " << image.rows << "x" << image.cols;
        }
    }
}

TEST(Concurrency, ManyThreadsScoringManySizesAgreeWithSequentialScores) {
    std::vector<cv::Mat> images;
    for (int i = 0; i < 24; ++i) images.push_back(test::noise_bgr_grey(20 + i % 5, 30 + (i * 7) % 11, i));
    std::vector<double> expected;
    for (const auto& image : images) expected.push_back(is_image_blurry_fourier(image).score);

    std::vector<double> actual(images.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            BlurWorkspace workspace;
            for (std::size_t i = t; i < images.size(); i += 8) {
                actual[i] = blurriness_score(images[i], Algorithm::fourier, workspace);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(actual, expected);
}

TEST(Cancellation, TheFourierPassesStopWhenAsked) {
    std::stop_source run;
    run.request_stop();
    BlurWorkspace workspace;
    for (const cv::Size size : {cv::Size(64, 48), cv::Size(401, 397)}) {  // smooth and prime sides
        const cv::Mat grey = test::noise_grey(size.height, size.width, 7);
        EXPECT_THROW(grey_blurriness_score(grey, Algorithm::fourier, workspace, run.get_token()), Cancelled);
        // The workspace is as good as before.
        EXPECT_EQ(grey_blurriness_score(grey, Algorithm::fourier, workspace),
                  grey_blurriness_score(grey, Algorithm::fourier, *std::make_unique<BlurWorkspace>()));
    }
}

// The memory set aside for a metric is at least what it takes: the Fourier metric's spectrum
// alone is 16 bytes for each of rows x (cols / 2 + 1) coefficients.
TEST(MemoryCost, CoversWhatTheMetricsAllocate) {
    for (const auto& [cols, rows] : {std::pair<std::size_t, std::size_t>{4000, 3000}, {4001, 2999}, {1, 7}}) {
        EXPECT_GE(metric_memory_bytes(Algorithm::fourier, cols, rows), 16 * rows * (cols / 2 + 1)) << cols << " x " << rows;
        EXPECT_GE(metric_memory_bytes(Algorithm::laplacian, cols, rows), 2 * cols);
        EXPECT_GE(metric_memory_bytes(Algorithm::sobel, cols, rows), 16 * cols);
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident memory includes the sanitizer's shadow memory";
#else
    // The peak resident memory of scoring grows by no more than the estimate, for a smooth size, a
    // prime width (Rader's algorithm) and a width with a large prime factor (Bluestein's).
    for (const cv::Size size : {cv::Size(1009, 500), cv::Size(997, 700), cv::Size(1600, 1200)}) {
        const cv::Mat grey = test::noise_grey(size.height, size.width, 8);
        const auto before = test::peak_resident_bytes();
        if (!before) GTEST_SKIP() << "no /proc here";
        BlurWorkspace workspace;
        grey_blurriness_score(grey, Algorithm::fourier, workspace);
        const std::uint64_t grown = *test::peak_resident_bytes() - *before;
        EXPECT_LE(grown, metric_memory_bytes(Algorithm::fourier, static_cast<std::size_t>(size.width), static_cast<std::size_t>(size.height)))
            << size;
    }
#endif
}

}  // namespace
}  // namespace sharpsift
