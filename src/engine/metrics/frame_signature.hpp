// What a frame looks like, in a few bytes: a perceptual hash to tell frames of one scene from
// frames of another, and a small picture for showing it. Both come from the grey image that was
// scored, so making them reads nothing again. Free functions, no state: any thread.
#pragma once

#include "engine/image_record.hpp"

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace sharpsift {

// The long side of a thumbnail, in pixels (a smaller image keeps its size).
inline constexpr int THUMBNAIL_LONG_SIDE = 80;

struct FrameSignature {
    std::uint64_t perceptual_hash = 0;
    Thumbnail thumbnail;
};

// The signature of an 8-bit grey image (at least 1 x 1). The image is first reduced by area
// averaging (an integer factor, so every output pixel averages the same block) to a copy whose
// long side is 128 to 255 pixels; the thumbnail is that copy reduced by area to
// THUMBNAIL_LONG_SIDE, and the hash OpenCV's pHash (the signs of the 8 x 8 lowest DCT
// frequencies against their median) of the copy reduced by area to 32 x 32. Hashing an area
// reduction instead of letting pHash shrink the frame itself keeps the hash from aliasing: fine
// texture would otherwise change it from one frame to the next.
FrameSignature frame_signature(const cv::Mat& grey);

// The largest factor integer_area_reduction() sums in 16 bits (255 x 257 = 65535).
inline constexpr int MAX_SUMMED_FACTOR = 257;

// `grey` (8-bit, one channel) reduced by area averaging by a whole `factor` (at least 1): each
// pixel of the floor(cols / factor) x floor(rows / factor) result (at least 1 x 1) is the mean of
// a factor x factor block, the rows and columns past the last whole block left out. Exactly what
// OpenCV's area resizing gives for it, whose generic loop visits the image block by block and
// takes several milliseconds for a 12 MP photo; this one reads it row by row, several times faster.
cv::Mat integer_area_reduction(const cv::Mat& grey, int factor);

// The number of bits in which two hashes differ (0 to 64).
int hash_distance(std::uint64_t a, std::uint64_t b);

}  // namespace sharpsift
