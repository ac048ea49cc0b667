// Decodes baseline and progressive JPEGs with one or three components straight to the 8-bit grey
// image that cv::cvtColor(cv::imread(path), COLOR_BGR2GRAY) gives, EXIF orientation included.
//
// It uses libjpeg, the decoder and settings OpenCV uses, a band of rows at a time: each band is
// converted to grey while it is in the cache, so the full-size colour picture never exists, and
// neither does OpenCV's byte-by-byte RGB-to-BGR copy. Where this path is not sure to read a file
// exactly as OpenCV would (CMYK, EXIF data it can't parse without doubt, any libjpeg error), it
// declines and the caller lets OpenCV decode the file.
//
// Thread safety: a JpegGreyDecoder is used by one thread at a time.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sharpsift {

// Its members are buffers kept from one image to the next; it holds no other state.
class JpegGreyDecoder {
public:
    // Decodes the file's bytes into `grey`; false when this path declines (the contents of `grey`
    // are then unspecified). With `use_exif_orientation` false the picture stays as stored.
    bool decode(std::span<const std::uint8_t> bytes, cv::Mat& grey, bool use_exif_orientation = true);

private:
    std::vector<std::uint8_t> band_;  // decoded colour rows on their way to grey
    cv::Mat turned_;                  // the grey image after an EXIF quarter turn
};

// The EXIF orientation (1 to 8, or 1 when there is none) that OpenCV reads from a JPEG's first
// APP1 segment, given that segment's payload; nullopt when the payload is malformed in a way
// OpenCV might read differently (the caller then lets OpenCV decode the file).
std::optional<int> exif_orientation(std::span<const std::uint8_t> app1);

// What imread does with an EXIF orientation (1 to 8): the same flips and transposes, on the grey
// image (they commute with the per-pixel grey conversion). `spare` is scratch memory.
void apply_exif_orientation(cv::Mat& grey, cv::Mat& spare, int orientation);

// True when `data` starts like a JPEG but ends before its end-of-image marker (a truncated
// download or copy). libjpeg decodes such files anyway, padding the missing part with grey.
bool is_truncated_jpeg(std::span<const std::uint8_t> data);

}  // namespace sharpsift
