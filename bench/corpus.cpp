// The generated benchmark corpus: 4000 x 3000 JPEGs of 1/f texture, half of them blurred.
#include "corpus.hpp"

#include <fftw3.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <random>
#include <vector>

namespace sharpsift::bench {

namespace {

// One channel of 1/f noise scaled to 0..255.
cv::Mat pink_channel(int rows, int cols, std::mt19937_64& rng) {
    // A real image has a conjugate-symmetric spectrum, so the inverse transform reads only columns
    // 0 to cols/2: 2001 of them for 4000.
    const int half = cols / 2 + 1;
    std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(rows) * half);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
    std::normal_distribution<double> amplitude(1.0, 0.3);
    for (int v = 0; v < rows; ++v) {
        // Rows past the middle hold negative frequencies, so row 2999 of 3000 gets 1/3000, just as
        // row 1 does.
        const double fy = std::min(v, rows - v) / static_cast<double>(rows);
        for (int u = 0; u < half; ++u) {
            const double fx = u / static_cast<double>(cols);
            const double f = std::hypot(fx, fy);
            // The constant term would divide by zero; the later normalising sets the mean anyway.
            const double a = f == 0.0 ? 0.0 : amplitude(rng) / f;
            spectrum[static_cast<std::size_t>(v) * half + u] = std::polar(a, phase(rng));
        }
    }
    cv::Mat plane(rows, cols, CV_64F);
    // FFTW's planner is not thread-safe, so all calls share this lock to make and destroy plans;
    // fftw_execute may run in parallel.
    static std::mutex planner;
    fftw_plan plan;
    {
        std::lock_guard lock(planner);
        // FFTW_ESTIMATE leaves the arrays untouched while planning; a measuring flag would
        // overwrite the filled spectrum.
        plan = fftw_plan_dft_c2r_2d(rows, cols, reinterpret_cast<fftw_complex*>(spectrum.data()),
                                    plane.ptr<double>(), FFTW_ESTIMATE);
    }
    fftw_execute(plan);
    {
        std::lock_guard lock(planner);
        fftw_destroy_plan(plan);
    }
    cv::Mat out;
    cv::normalize(plane, plane, 0.0, 255.0, cv::NORM_MINMAX);
    plane.convertTo(out, CV_8U);
    return out;
}

}  // namespace

cv::Mat natural_image(int rows, int cols, std::uint32_t seed, bool blurred) {
    std::mt19937_64 rng(seed);
    const cv::Mat base = pink_channel(rows, cols, rng);
    // Colour: the channels share the structure and differ a little.
    std::vector<cv::Mat> channels;
    for (int c = 0; c < 3; ++c) {
        cv::Mat channel;
        // The weights add up to 1, so values stay in 0..255: 200 in base and 100 in the new plane
        // give 185.
        cv::addWeighted(base, 0.85, pink_channel(rows, cols, rng), 0.15, 0.0, channel);
        channels.push_back(channel);
    }
    cv::Mat image;
    cv::merge(channels, image);
    if (blurred) cv::GaussianBlur(image, image, cv::Size(0, 0), 3.0);
    return image;
}

}  // namespace sharpsift::bench
