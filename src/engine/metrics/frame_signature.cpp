// A frame's perceptual hash and thumbnail, from the grey image that was scored.
#include "engine/metrics/frame_signature.hpp"

#include <opencv2/img_hash.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace sharpsift {
namespace {

constexpr int WORKING_LONG_SIDE = 128;
constexpr int HASH_SIDE = 32;

// `grey` reduced by the largest integer factor that keeps its long side at least
// WORKING_LONG_SIDE (the few rows and columns past the last whole block are left out).
cv::Mat integer_area_reduction(const cv::Mat& grey) {
    const int factor = std::max(1, std::max(grey.cols, grey.rows) / WORKING_LONG_SIDE);
    if (factor == 1) return grey;
    const int width = std::max(1, grey.cols / factor);
    const int height = std::max(1, grey.rows / factor);
    const cv::Mat whole_blocks = grey(cv::Rect(0, 0, std::min(grey.cols, width * factor), std::min(grey.rows, height * factor)));
    cv::Mat reduced;
    cv::resize(whole_blocks, reduced, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return reduced;
}

}  // namespace

FrameSignature frame_signature(const cv::Mat& grey) {
    if (grey.empty() || grey.type() != CV_8UC1) throw std::invalid_argument("frame_signature: not an 8-bit grey image");
    const cv::Mat working = integer_area_reduction(grey);

    FrameSignature signature;
    const int long_side = std::max(working.cols, working.rows);
    cv::Mat thumbnail = working;
    if (long_side > THUMBNAIL_LONG_SIDE) {
        const double scale = static_cast<double>(THUMBNAIL_LONG_SIDE) / long_side;
        const cv::Size size(std::max(1, static_cast<int>(std::lround(working.cols * scale))),
                            std::max(1, static_cast<int>(std::lround(working.rows * scale))));
        cv::resize(working, thumbnail, size, 0, 0, cv::INTER_AREA);
    }
    thumbnail = thumbnail.isContinuous() ? thumbnail : thumbnail.clone();
    signature.thumbnail.width = thumbnail.cols;
    signature.thumbnail.height = thumbnail.rows;
    signature.thumbnail.grey.assign(thumbnail.datastart, thumbnail.datastart + thumbnail.total());

    cv::Mat small;
    cv::resize(working, small, cv::Size(HASH_SIDE, HASH_SIDE), 0, 0,
               working.cols >= HASH_SIDE && working.rows >= HASH_SIDE ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat hash;
    cv::img_hash::pHash(small, hash);
    for (int i = 0; i < 8; ++i) signature.perceptual_hash = (signature.perceptual_hash << 8) | hash.at<std::uint8_t>(0, i);
    return signature;
}

int hash_distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

}  // namespace sharpsift
