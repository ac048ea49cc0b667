// The "focus" metric's working copy (step 1): the image reduced by exact block means, row by row.
#include "engine/metrics/focus_steps.hpp"

#include "engine/metrics/frame_signature.hpp"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>

namespace sharpsift::focus_steps {

namespace {

// A block's mean: its sum over k^2 rounded to float. In double first, then to float: the
// quotient is either exact in both or no nearer than about 2^-25 / k^2 of its size to a point
// halfway between two floats, far more than the double's error, so this is the float nearest
// to the exact quotient for any k up to 257.
float working_mean(std::uint32_t sum, double area) { return static_cast<float>(static_cast<double>(sum) / area); }

// One row of block means from the column sums of its k rows: each block's sum over K^2 as the
// float nearest to the exact quotient, which is what float division gives (the sum, at most
// 255 x 36, and K^2 are exact floats; working_mean() says the same for any k).
template <int K>
SHARPSIFT_ALWAYS_INLINE void block_row(const std::uint16_t* __restrict column, int width, float* __restrict out) {
    constexpr float area = static_cast<float>(K * K);
    for (int j = 0; j < width; ++j) {
        std::uint32_t sum = 0;
        for (int c = 0; c < K; ++c) sum += column[j * K + c];
        out[j] = static_cast<float>(static_cast<std::int32_t>(sum)) / area;
    }
}

// Step 1 for one row: row i of the working copy, `width` floats, into `out`: the mean of each
// k x k block of rows i k .. i k + k - 1 of the 8-bit grey image, the block's exact integer sum
// over k^2 rounded to float. `column` is scratch for width k sums.
SHARPSIFT_WIDE_VECTORS void block_means_row(const cv::Mat& grey, int k, int i, int width, std::uint16_t* column, float* out) {
    if (k == 1) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(i);
        for (int j = 0; j < width; ++j) out[j] = static_cast<float>(row[j]);
        return;
    }
    const int n = width * k;
    const double area = static_cast<double>(k) * k;
    const std::uint8_t* first = grey.ptr<std::uint8_t>(i * k);
    for (int x = 0; x < n; ++x) column[x] = first[x];
    for (int r = 1; r < k; ++r) {
        const std::uint8_t* source = grey.ptr<std::uint8_t>(i * k + r);
        for (int x = 0; x < n; ++x) column[x] = static_cast<std::uint16_t>(column[x] + source[x]);
    }
    switch (k) {
        case 2: block_row<2>(column, width, out); break;
        case 3: block_row<3>(column, width, out); break;
        case 4: block_row<4>(column, width, out); break;
        case 5: block_row<5>(column, width, out); break;
        case 6: block_row<6>(column, width, out); break;
        default:
            for (int j = 0; j < width; ++j) {
                std::uint32_t sum = 0;
                for (int c = 0; c < k; ++c) sum += column[j * k + c];
                out[j] = working_mean(sum, area);
            }
    }
}

}  // namespace

WorkingRows::WorkingRows(const cv::Mat& grey, FocusWorkspace& workspace, AreaReduction* rows_read)
    : grey_(grey), k_(focus_reduction(grey.size())), width_(focus_working_size(grey.size()).width), rows_read_(rows_read) {
    CV_Assert(grey.type() == CV_8UC1);
    // A column's sum over k rows fits 16 bits up to k = 257, a long side of 257,000 pixels.
    CV_Assert(k_ <= 257);
    // Buffers that only grow: images of other sizes reuse them.
    const auto ring = static_cast<std::size_t>(WORKING_RING) * static_cast<std::size_t>(width_);
    if (workspace.working_rows.size() < ring) workspace.working_rows.resize(ring);
    const auto sums = static_cast<std::size_t>(width_) * static_cast<std::size_t>(k_);
    if (workspace.sums.size() < sums) workspace.sums.resize(sums);
    ring_ = workspace.working_rows.data();
    column_ = workspace.sums.data();
    held_.fill(-1);
}

const float* WorkingRows::row(int i) {
    const int slot = i % WORKING_RING;
    float* const out = ring_ + static_cast<std::ptrdiff_t>(slot) * width_;
    if (held_[static_cast<std::size_t>(slot)] != i) {
        block_means_row(grey_, k_, i, width_, column_, out);
        held_[static_cast<std::size_t>(slot)] = i;
        if (rows_read_ != nullptr) {
            for (int y = i * k_; y < (i + 1) * k_; ++y) rows_read_->add_row(y, grey_.ptr<std::uint8_t>(y));
        }
    }
    return out;
}

}  // namespace sharpsift::focus_steps
