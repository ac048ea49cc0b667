// A frame's perceptual hash and thumbnail, from the grey image that was scored.
#include "engine/metrics/frame_signature.hpp"

#include <opencv2/img_hash.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sharpsift {
namespace {

constexpr int WORKING_LONG_SIDE = 128;
constexpr int HASH_SIDE = 32;

// The factor by which the signature reduces `grey`: the largest integer that keeps its long side
// at least WORKING_LONG_SIDE.
int signature_factor(const cv::Mat& grey) { return std::max(1, std::max(grey.cols, grey.rows) / WORKING_LONG_SIDE); }

}  // namespace

cv::Mat integer_area_reduction(const cv::Mat& grey, int factor) {
    AreaReduction reduction;
    reduction.start(grey, factor);
    return reduction.finish();
}

void AreaReduction::start(const cv::Mat& grey, int factor) {
    if (grey.empty() || grey.type() != CV_8UC1) throw std::invalid_argument("integer_area_reduction: not an 8-bit grey image");
    if (factor < 1) throw std::invalid_argument("integer_area_reduction: factor below 1");
    const int width = std::max(1, grey.cols / factor);
    const int height = std::max(1, grey.rows / factor);
    grey_ = grey(cv::Rect(0, 0, std::min(grey.cols, width * factor), std::min(grey.rows, height * factor)));
    factor_ = factor;
    summed_rows_ = 0;
    last_row_ = grey_.rows;
    // Blocks of 2 x 2 (OpenCV rounds their sums its own way), blocks larger than an image, and
    // blocks whose column sums would not fit 16 bits: OpenCV's resizing, at the end.
    by_rows_ = factor > 2 && factor <= MAX_SUMMED_FACTOR && grey_.cols >= factor && grey_.rows >= factor;
    // A fresh picture each time: the one finish() returned last may still be in use.
    reduced_ = factor == 1 ? grey_ : cv::Mat(height, width, CV_8UC1);
    if (by_rows_) sums_.resize(static_cast<std::size_t>(grey_.cols));
}

void AreaReduction::add_row(int y, const std::uint8_t* row) {
    if (!by_rows_ || grey_.empty() || y < summed_rows_ || y >= last_row_) return;
    while (summed_rows_ < y) sum_next_row(grey_.ptr<std::uint8_t>(summed_rows_));
    sum_next_row(row);
}

cv::Mat AreaReduction::finish() {
    if (grey_.empty()) throw std::logic_error("AreaReduction: finish() without start()");
    if (!by_rows_ && factor_ > 1) cv::resize(grey_, reduced_, reduced_.size(), 0, 0, cv::INTER_AREA);
    while (by_rows_ && summed_rows_ < last_row_) sum_next_row(grey_.ptr<std::uint8_t>(summed_rows_));
    cv::Mat reduced = std::move(reduced_);
    clear();
    return reduced;
}

void AreaReduction::clear() {
    grey_.release();
    reduced_.release();
    by_rows_ = false;
}

// What OpenCV's area resizing computes for a whole factor (each block's integer sum times the
// float 1 / factor^2, rounded to the nearest byte), with the rows of a block summed per column
// first: the image is read once, row after row, instead of block by block.
void AreaReduction::sum_next_row(const std::uint8_t* row) {
    const int n = grey_.cols;
    std::uint16_t* __restrict sums = sums_.data();
    const std::uint8_t* __restrict pixels = row;
    const int in_block = summed_rows_ % factor_;
    if (in_block == 0) {
        for (int x = 0; x < n; ++x) sums[x] = pixels[x];
    } else {
        for (int x = 0; x < n; ++x) sums[x] = static_cast<std::uint16_t>(sums[x] + pixels[x]);
    }
    ++summed_rows_;
    if (in_block != factor_ - 1) return;
    const float scale = 1.0f / static_cast<float>(factor_ * factor_);
    std::uint8_t* out = reduced_.ptr<std::uint8_t>(summed_rows_ / factor_ - 1);
    for (int j = 0; j < reduced_.cols; ++j) {
        int sum = 0;
        for (int c = 0; c < factor_; ++c) sum += sums[j * factor_ + c];
        out[j] = cv::saturate_cast<std::uint8_t>(static_cast<float>(sum) * scale);
    }
}

void start_signature(const cv::Mat& grey, AreaReduction& reduction) {
    if (grey.empty() || grey.type() != CV_8UC1) throw std::invalid_argument("frame_signature: not an 8-bit grey image");
    reduction.start(grey, signature_factor(grey));
}

FrameSignature frame_signature(const cv::Mat& grey) {
    AreaReduction reduction;
    start_signature(grey, reduction);
    return frame_signature(reduction);
}

void add_thumbnail_colour(Thumbnail& thumbnail, const cv::Mat& small_bgr) {
    if (thumbnail.empty() || small_bgr.empty() || small_bgr.type() != CV_8UC3) return;
    const cv::Size size(thumbnail.chroma_width(), thumbnail.chroma_height());
    cv::Mat reduced;
    cv::resize(small_bgr, reduced, size, 0, 0,
               small_bgr.cols >= size.width && small_bgr.rows >= size.height ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat ycrcb;
    cv::cvtColor(reduced, ycrcb, cv::COLOR_BGR2YCrCb);
    const std::size_t plane = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);
    thumbnail.chroma.resize(2 * plane);
    cv::Mat cr(size, CV_8UC1, thumbnail.chroma.data());
    cv::Mat cb(size, CV_8UC1, thumbnail.chroma.data() + plane);
    cv::extractChannel(ycrcb, cr, 1);
    cv::extractChannel(ycrcb, cb, 2);
}

FrameSignature frame_signature(AreaReduction& reduction) {
    const cv::Mat working = reduction.finish();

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
