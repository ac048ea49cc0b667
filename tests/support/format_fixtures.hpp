// Fixtures in the formats cameras and phones write, made by the tests themselves: DNGs written
// with libtiff (raw colour-filter data, with or without an embedded JPEG preview), HEICs encoded
// with libheif, TIFFs written with libtiff, WebPs with an EXIF chunk.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sharpsift::test {

// The colour-filter-array mosaic (RGGB) of a BGR scene in 16 bits: each sensor pixel keeps the
// one colour its filter passes, scaled from 8 to 16 bits.
cv::Mat bayer_mosaic(const cv::Mat& bgr);

struct DngContents {
    cv::Mat cfa;                     // CV_16UC1, RGGB, even sides
    cv::Mat preview;                 // BGR; empty for none. Embedded as a baseline JPEG.
    int orientation = 1;             // TIFF/EXIF orientation of the whole file
    // Bytes of raw data actually written: fewer than the image needs makes a damaged file.
    std::size_t raw_bytes = std::numeric_limits<std::size_t>::max();
    // A compression other than none claimed for the raw data (8: Deflate), which it doesn't
    // have: undecodable data. 0 for none.
    std::uint16_t claimed_compression = 0;
    // The sensor's black and white levels (DNG BlackLevel, WhiteLevel) the raw data is between.
    std::uint16_t black_level = 0;
    std::uint32_t white_level = 65535;
    // Instead of `cfa`: CV_16UC3 (BGR), a linear DNG (LinearRaw, three values a pixel).
    cv::Mat linear{};
};

// A minimal DNG 1.4: IFD0 holds the preview (if any), with the raw data in a SubIFD; without a
// preview IFD0 holds the raw data.
void write_dng(const std::filesystem::path& path, const DngContents& dng);

// A TIFF with one page per image (8- or 16-bit BGR images, written as RGB), with `orientation`
// on the first page.
void write_tiff(const std::filesystem::path& path, const std::vector<cv::Mat>& pages, int orientation = 1);

// A TIFF header announcing width x height RGB pixels, with only a few bytes of image data.
// With `big_endian`, in Motorola byte order ("MM").
void write_tiff_header_only(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                            bool big_endian = false);

// A TIFF of width x height RGBA pixels stored in pieces of piece_width x piece_height pixels (tiles,
// or with `strips` strips of piece_height rows, piece_width then being the image's width), with
// only a few bytes of data: what decoding it would allocate for one piece is told by its header.
void write_tiff_pieces_only(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                            std::uint32_t piece_width, std::uint32_t piece_height, bool strips = false);

// The HEIF with the size in its first 'ispe' box (the image's spatial extent) replaced.
std::vector<std::uint8_t> heif_claiming(std::vector<std::uint8_t> heif, std::uint32_t width, std::uint32_t height);

// A WebP (lossless) with an EXIF chunk holding `orientation`.
std::vector<std::uint8_t> webp_with_exif_orientation(const cv::Mat& bgr, int orientation);

// A HEIC of the BGR image with irot/imir boxes for `orientation` (and, when `exif` is not empty,
// that EXIF block, a JPEG APP1 payload, as its EXIF metadata), or nullopt when this machine's
// libheif has no HEVC encoder; `why_not` then says so.
std::optional<std::vector<std::uint8_t>> encode_heic(const cv::Mat& bgr, int orientation, std::string& why_not,
                                                     const std::vector<std::uint8_t>& exif = {});

// libheif's own decode of a HEIF's primary image with its transformations ignored, in grey:
// the reference that the reader's result must equal once turned.
cv::Mat heif_untransformed_grey(const std::vector<std::uint8_t>& heif);

}  // namespace sharpsift::test
