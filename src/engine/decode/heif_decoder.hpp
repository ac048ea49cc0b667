// Reads HEIF files (HEIC from phones, and any other codec libheif has a decoder for) with
// libheif: the primary image, with its rotation and mirroring applied, as the 8-bit grey image
// the metrics start from (decoded to 8-bit RGB, then the same grey conversion as every format).
//
// Thread safety: any number of threads may decode at once.
#pragma once

#include "engine/decode/image_header.hpp"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace sharpsift {

// The primary image's size, read from the file's boxes without decoding any pixel. Throws
// std::runtime_error for a file libheif can't read, and for one holding an HEVC picture coded far
// larger than that size (piece_too_large, image_header.hpp) or over the pixel limit, read from its
// sequence parameter sets (hevc_picture_size.hpp): its decoding would allocate that.
ImageHeader read_heif_header(std::span<const std::uint8_t> bytes);

// The capture time in the primary image's EXIF block (capture_time.hpp); nullopt when it has none.
// Throws as read_heif_header.
std::optional<std::int64_t> read_heif_capture_time_ms(std::span<const std::uint8_t> bytes);

// Decodes the file's bytes into `out`, grey (or BGR with `colour`). Throws std::runtime_error for
// a file libheif can't read, one whose codec has no decoder here, one over the pixel limit or
// coded far larger than its header says (checked before decoding, as read_heif_header does), and
// one that decodes to more pixels than its header says.
void decode_heif(std::span<const std::uint8_t> bytes, cv::Mat& out, bool colour = false);

}  // namespace sharpsift
