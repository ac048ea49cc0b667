// What a frame looks like, in a few bytes: a perceptual hash to tell frames of one scene from
// frames of another, and a small picture for showing it. Both come from the grey image that was
// scored, so making them reads nothing again; a metric that reads the whole image anyway can hand
// its rows over as it goes (AreaReduction), so that they are not read twice. The functions keep
// no state: any thread.
#pragma once

#include "engine/image_record.hpp"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

namespace sharpsift {

// The long side of a thumbnail, in pixels (a smaller image keeps its size).
inline constexpr int THUMBNAIL_LONG_SIDE = 80;

struct FrameSignature {
    std::uint64_t perceptual_hash = 0;
    Thumbnail thumbnail;
};

class AreaReduction;

// The signature of an 8-bit grey image (at least 1 x 1). The image is first reduced by area
// averaging (an integer factor, so every output pixel averages the same block) to a copy whose
// long side is 128 to 255 pixels; the thumbnail is that copy reduced by area to
// THUMBNAIL_LONG_SIDE, and the hash OpenCV's pHash (the signs of the 8 x 8 lowest DCT
// frequencies against their median) of the copy reduced by area to 32 x 32. Hashing an area
// reduction instead of letting pHash shrink the frame itself keeps the hash from aliasing: fine
// texture would otherwise change it from one frame to the next.
FrameSignature frame_signature(const cv::Mat& grey);

// The same in two steps, for a pass that reads the image anyway to hand its rows to the reduction
// in between (see AreaReduction): start_signature() starts `reduction` for `grey`, which must stay
// unchanged until frame_signature() finishes it.
void start_signature(const cv::Mat& grey, AreaReduction& reduction);
FrameSignature frame_signature(AreaReduction& reduction);

// Adds the colours of `small_bgr` (the same picture, upright, at any small size; 8-bit BGR) to
// `thumbnail` as its chroma (Thumbnail::chroma). An empty picture leaves it grey.
void add_thumbnail_colour(Thumbnail& thumbnail, const cv::Mat& small_bgr);

// The largest factor integer_area_reduction() sums in 16 bits (255 x 257 = 65535).
inline constexpr int MAX_SUMMED_FACTOR = 257;

// `grey` (8-bit, one channel) reduced by area averaging by a whole `factor` (at least 1): each
// pixel of the floor(cols / factor) x floor(rows / factor) result (at least 1 x 1) is the mean of
// a factor x factor block, the rows and columns past the last whole block left out. Exactly what
// OpenCV's area resizing gives for it, whose generic loop visits the image block by block and
// takes several milliseconds for a 12 MP photo; this one reads it row by row, several times faster.
cv::Mat integer_area_reduction(const cv::Mat& grey, int factor);

// integer_area_reduction() gathered row by row. A pass that reads the image anyway hands each row
// it reads to add_row(), and the rows are summed there, while they are in the cache, instead of
// being read again from memory; finish() reads the rows no one handed over. The result is the
// same bytes whichever rows were handed over, in whatever order: a row counts once, where it comes
// next from the top; one further down first brings in the rows above it from the image, one
// already summed is passed over.
// Thread safety: one thread at a time. Copies deleted: it holds a view of the image.
class AreaReduction {
public:
    AreaReduction() = default;
    AreaReduction(const AreaReduction&) = delete;
    AreaReduction& operator=(const AreaReduction&) = delete;

    // Starts over for `grey` (8-bit, one channel, unchanged until finish()) reduced by `factor`.
    void start(const cv::Mat& grey, int factor);
    // Row y of that image, whose pixels are at `row`. Ignored when nothing was started.
    void add_row(int y, const std::uint8_t* row);
    // The reduction. Ends the image: rows handed over afterwards are ignored until the next start().
    cv::Mat finish();
    // Ends the image without a result (and lets go of it).
    void clear();

private:
    void sum_next_row(const std::uint8_t* row);

    cv::Mat grey_;  // the image, or empty when nothing was started
    int factor_ = 1;
    int summed_rows_ = 0;  // rows 0 .. summed_rows_ - 1 are summed
    int last_row_ = 0;     // rows from here on are past the last whole block
    bool by_rows_ = false;  // false: OpenCV's resizing (see integer_area_reduction)
    std::vector<std::uint16_t> sums_;  // per column, the sum of the current block's rows so far
    cv::Mat reduced_;
};

// The number of bits in which two hashes differ (0 to 64).
int hash_distance(std::uint64_t a, std::uint64_t b);

}  // namespace sharpsift
