// The size (and, for WebP, the EXIF orientation) of a TIFF or WebP file, read from its header
// without decoding any pixel, so the reader can refuse an oversized picture before OpenCV
// allocates it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>

namespace sharpsift {

struct ImageHeader {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    int orientation = 1;  // EXIF value, 1 to 8
};

// By their signatures: "II*\0", "MM\0*" (and BigTIFF's "II+\0", "MM\0+"); "RIFF....WEBP".
bool is_tiff(std::span<const std::uint8_t> bytes);
bool is_webp(std::span<const std::uint8_t> bytes);

// The first page's size, read with libtiff. The orientation stays 1: OpenCV's TIFF decoder
// applies it itself. Throws std::runtime_error when the header can't be read.
ImageHeader read_tiff_header(std::span<const std::uint8_t> bytes);

// The canvas size and the orientation from the EXIF chunk (1 without one, or when it can't be
// read), read with libwebp's demuxer. Throws std::runtime_error when the header can't be read.
ImageHeader read_webp_header(std::span<const std::uint8_t> bytes);

}  // namespace sharpsift
