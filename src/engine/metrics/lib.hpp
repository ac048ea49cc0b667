// Blur metrics: turn one decoded image into a sharpness score.
//
// Every metric starts from the 8-bit grey image that cv::cvtColor(COLOR_BGR2GRAY) gives and is
// evaluated in double precision over every pixel, with no border cropped. A higher score means a
// sharper image; an image is blurry when its score is strictly below the threshold.
//
//   laplacian  population variance of the 3x3 Laplacian (0 1 0 / 1 -4 1 / 0 1 0)
//   sobel      mean of sqrt(gx^2 + gy^2) over the 3x3 Sobel derivatives
//   fourier    mean magnitude of the full, unnormalised 2-D DFT
//   focus      sharpness of the sharpest region of a copy of fixed size (focus.hpp)
//
// Borders follow OpenCV's default rule (BORDER_REFLECT_101). The filters run on integers, which is
// exact for 8-bit input, so the scores equal those of cv::Laplacian / cv::Sobel with CV_64F output
// without ever materialising those double-precision planes. The Fourier metric's transform, at
// the image's own size, lives in fourier.hpp. "focus" does not look at every pixel of the
// image but at a reduced copy of it: its definition is in focus.hpp.
//
// Thread safety: every function is pure and may be called from any number of threads at once.
// A BlurWorkspace must only be used by one thread at a time.
#pragma once

#include "engine/metrics/focus.hpp"
#include "engine/metrics/fourier.hpp"
#include "engine/metrics/frame_signature.hpp"

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sharpsift {

// The version of everything that turns a file into a score, for the score cache (run/score_cache):
// a cached score counts only under the version it was computed with.
//
// Bump it (by one) in the same commit as any change that can change any score of any file: a
// metric's definition or arithmetic, a decoder (libjpeg's scale choice, the RAW path, orientation,
// colour to grey), the working size of "focus", the pixel limit's or the memory budget's effect on
// what is scored. A change that only makes scoring faster with bit-identical scores keeps it.
inline constexpr int SCORE_ENGINE_VERSION = 4;

// The outcome of one test: the verdict (score < threshold) and the score.
struct BlurTest {
    bool is_blurry = false;
    double score = 0.0;
    // "focus": the centre of the region whose edges decided the score, and that region, in the
    // scored picture's own pixels (its 100 %; upright, as the decoders deliver it); none for the
    // other metrics or a picture without edges.
    std::optional<cv::Point> crispest_at{};
    std::optional<cv::Rect> crispest_region{};
};

// The blur metrics, parsed once from their names at the edge (the window's menu, the command
// line) and passed on as this type.
enum class Algorithm { laplacian, sobel, fourier, focus };

inline constexpr int LAPLACIAN_DEFAULT_THRESHOLD = 600;
inline constexpr int SOBEL_DEFAULT_THRESHOLD = 70;
inline constexpr int FOURIER_DEFAULT_THRESHOLD = 50000;
inline constexpr int FOCUS_DEFAULT_THRESHOLD = 43;

// One metric as the program offers it: its name (the menu's entry, the command line's value, the
// score heading's note), its recommended threshold, and the SCORE_ENGINE_VERSION in which its
// scale last changed (a threshold chosen under an earlier version no longer means the same).
struct Metric {
    Algorithm algorithm;
    std::string_view name;
    int recommended_threshold;
    int scale_since_version;
};

// The engine's one list of metrics, in the order the menu and --help show them. A new metric adds
// its entry here (and its case to the functions below that switch on Algorithm).
inline constexpr std::array<Metric, 4> METRICS{{
    {Algorithm::laplacian, "laplacian", LAPLACIAN_DEFAULT_THRESHOLD, 1},
    {Algorithm::sobel, "sobel", SOBEL_DEFAULT_THRESHOLD, 1},
    {Algorithm::fourier, "fourier", FOURIER_DEFAULT_THRESHOLD, 1},
    {Algorithm::focus, "focus", FOCUS_DEFAULT_THRESHOLD, 3},  // 2: at its own 100 %; 3: gated by region
}};

inline constexpr Algorithm DEFAULT_ALGORITHM = Algorithm::laplacian;

// The list's entry for `algorithm`.
constexpr const Metric& metric(Algorithm algorithm) {
    for (const Metric& entry : METRICS) {
        if (entry.algorithm == algorithm) return entry;
    }
    return METRICS.front();  // unreachable for a valid Algorithm
}

// Raised for an algorithm name other than "laplacian", "sobel", "fourier" and "focus".
class InvalidAlgorithm : public std::invalid_argument {
public:
    explicit InvalidAlgorithm(std::string_view algorithm);
};

// Exact, case-sensitive match of the names in METRICS; anything else raises InvalidAlgorithm
// ("Invalid algorithm: {algorithm}").
Algorithm parse_algorithm(std::string_view algorithm);
constexpr std::string_view algorithm_name(Algorithm algorithm) { return metric(algorithm).name; }
constexpr int get_default_threshold(Algorithm algorithm) { return metric(algorithm).recommended_threshold; }
int get_default_threshold(std::string_view algorithm);

// Whether a threshold for `algorithm` chosen (or remembered) under engine version `chosen_under`
// still means what it meant then: false once the metric's scale changed in a later version.
constexpr bool threshold_still_applies(Algorithm algorithm, int chosen_under) {
    return chosen_under >= metric(algorithm).scale_since_version;
}

// The smallest long side the metric needs the decoded grey image to keep: a reader may decode a
// larger image at a reduced scale as long as its long side stays at least this. 0: the metric
// needs every pixel at full size.
int minimum_decode_long_side(Algorithm algorithm);

// Scratch memory of the metrics (grey image, row buffers, the Fourier transform's buffers).
// Reusing one across images of the same size avoids fresh allocations, whose first page touches
// cost more than the arithmetic on large photos. Owned and used by one thread at a time.
struct BlurWorkspace {
    BlurWorkspace() = default;
    BlurWorkspace(const BlurWorkspace&) = delete;
    BlurWorkspace& operator=(const BlurWorkspace&) = delete;

    cv::Mat grey;                       // the BGR functions' grey image
    std::vector<std::int16_t> row_a16;  // one row of Laplacian values, or of Sobel gx
    std::vector<std::int16_t> row_b16;  // one row of Sobel gy
    std::vector<std::int32_t> row_a;    // one row of gx^2 + gy^2
    std::vector<double> row_d;          // one row of gradient magnitudes
    FourierWorkspace fourier;
    FocusWorkspace focus;
    // The frame signature's reduction of the image being scored: started by the caller before
    // scoring (start_signature), fed by a metric that reads every row anyway ("focus"), finished
    // by frame_signature(). Left alone when not started.
    AreaReduction signature;

    // Gives back every buffer.
    void release();
};

// At most the memory a metric's own buffers (its BlurWorkspace) take for a grey image of
// width x height, the grey image not included: what the engine sets aside for the metric before
// it scores an image. A new metric adds its case.
std::size_t metric_memory_bytes(Algorithm algorithm, std::size_t width, std::size_t height);

// Scores of an 8-bit BGR image (as cv::imread yields it). An empty image fails in cvtColor with
// OpenCV's own error.
double laplacian_score(const cv::Mat& image, BlurWorkspace& workspace);
double sobel_score(const cv::Mat& image, BlurWorkspace& workspace);
double fourier_score(const cv::Mat& image, BlurWorkspace& workspace);
double focus_score(const cv::Mat& image, BlurWorkspace& workspace);
double blurriness_score(const cv::Mat& image, Algorithm algorithm, BlurWorkspace& workspace);

// The same scores for an image already converted to 8-bit grey (what ImageFileReader::read_grey
// yields): the grey conversion is the metrics' first step, so the results are identical.
// They look at `stop` between pieces of long work (the Fourier passes) and throw Cancelled once
// it is requested.
double grey_blurriness_score(const cv::Mat& grey, Algorithm algorithm, BlurWorkspace& workspace,
                             const std::stop_token& stop = {});
BlurTest is_grey_image_blurry(const cv::Mat& grey, Algorithm algorithm, double threshold,
                              BlurWorkspace& workspace, const std::stop_token& stop = {});

BlurTest is_image_blurry_laplacian(const cv::Mat& image, double threshold = LAPLACIAN_DEFAULT_THRESHOLD);
BlurTest is_image_blurry_sobel(const cv::Mat& image, double threshold = SOBEL_DEFAULT_THRESHOLD);
BlurTest is_image_blurry_fourier(const cv::Mat& image, double threshold = FOURIER_DEFAULT_THRESHOLD);
BlurTest is_image_blurry_focus(const cv::Mat& image, double threshold = FOCUS_DEFAULT_THRESHOLD);

// The dispatcher: matches the name exactly, then applies that metric with the threshold given.
BlurTest is_image_blurry(const cv::Mat& image, std::string_view algorithm = algorithm_name(DEFAULT_ALGORITHM),
                         double threshold = LAPLACIAN_DEFAULT_THRESHOLD);
BlurTest is_image_blurry(const cv::Mat& image, Algorithm algorithm, double threshold,
                         BlurWorkspace& workspace);

}  // namespace sharpsift
