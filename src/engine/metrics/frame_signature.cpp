// A frame's perceptual hash and thumbnail, from the grey image that was scored.
#include "engine/metrics/frame_signature.hpp"

#include <opencv2/img_hash.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace sharpsift {
namespace {

constexpr int WORKING_LONG_SIDE = 128;
constexpr int HASH_SIDE = 32;

// `grey` reduced by the largest integer factor that keeps its long side at least
// WORKING_LONG_SIDE.
cv::Mat working_copy(const cv::Mat& grey) {
    const int factor = std::max(1, std::max(grey.cols, grey.rows) / WORKING_LONG_SIDE);
    return factor == 1 ? grey : integer_area_reduction(grey, factor);
}

}  // namespace

cv::Mat integer_area_reduction(const cv::Mat& grey, int factor) {
    if (grey.empty() || grey.type() != CV_8UC1) throw std::invalid_argument("integer_area_reduction: not an 8-bit grey image");
    if (factor < 1) throw std::invalid_argument("integer_area_reduction: factor below 1");
    if (factor == 1) return grey;
    const int width = std::max(1, grey.cols / factor);
    const int height = std::max(1, grey.rows / factor);
    const cv::Mat whole_blocks = grey(cv::Rect(0, 0, std::min(grey.cols, width * factor), std::min(grey.rows, height * factor)));
    cv::Mat reduced;
    // Blocks of 2 x 2 (OpenCV rounds their sums its own way), blocks larger than an image, and
    // blocks whose column sums would not fit 16 bits: OpenCV's resizing.
    if (factor == 2 || whole_blocks.cols < factor || whole_blocks.rows < factor || factor > MAX_SUMMED_FACTOR) {
        cv::resize(whole_blocks, reduced, cv::Size(width, height), 0, 0, cv::INTER_AREA);
        return reduced;
    }
    // What OpenCV's area resizing computes for a whole factor (each block's integer sum times the
    // float 1 / factor^2, rounded to the nearest byte), with the rows of a block summed per column
    // first: the image is read once, row after row, instead of block by block.
    reduced.create(height, width, CV_8UC1);
    const int n = width * factor;
    std::vector<std::uint16_t> columns(static_cast<std::size_t>(n));
    std::uint16_t* __restrict sums = columns.data();
    const float scale = 1.0f / static_cast<float>(factor * factor);
    for (int i = 0; i < height; ++i) {
        const std::uint8_t* __restrict first = whole_blocks.ptr<std::uint8_t>(i * factor);
        for (int x = 0; x < n; ++x) sums[x] = first[x];
        for (int r = 1; r < factor; ++r) {
            const std::uint8_t* __restrict row = whole_blocks.ptr<std::uint8_t>(i * factor + r);
            for (int x = 0; x < n; ++x) sums[x] = static_cast<std::uint16_t>(sums[x] + row[x]);
        }
        std::uint8_t* out = reduced.ptr<std::uint8_t>(i);
        for (int j = 0; j < width; ++j) {
            int sum = 0;
            for (int c = 0; c < factor; ++c) sum += sums[j * factor + c];
            out[j] = cv::saturate_cast<std::uint8_t>(static_cast<float>(sum) * scale);
        }
    }
    return reduced;
}

FrameSignature frame_signature(const cv::Mat& grey) {
    if (grey.empty() || grey.type() != CV_8UC1) throw std::invalid_argument("frame_signature: not an 8-bit grey image");
    const cv::Mat working = working_copy(grey);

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
