// Reads and decodes one image file into the 8-bit grey image the metrics start from: exactly
// cv::cvtColor(cv::imread(path), COLOR_BGR2GRAY), with imread's default colour mode and its EXIF
// orientation, but into reusable buffers and with errors a person can read.
//
// JPEGs go through JpegGreyDecoder (libjpeg straight to grey, jpeg_decoder.hpp) where it is sure
// to match OpenCV; every other file, and every JPEG it declines, goes through cv::imdecode.
//
// Two kinds of file OpenCV can't read are told by their names (image_formats.hpp): RAW files go
// through RawDecoder (raw_decoder.hpp: the embedded preview or a half-size development, turned
// as the RAW says) and HEIF files through decode_heif (heif_decoder.hpp). TIFF and WebP files go
// through cv::imdecode like PNG and BMP, after their header's size has been checked against the
// pixel limit (pixel_limit.hpp); a WebP's EXIF orientation, which OpenCV doesn't apply, is
// applied here as OpenCV does for JPEG and TIFF. Every path ends in the same 8-bit grey image.
//
// Thread safety: an ImageFileReader is used by one thread at a time.
#pragma once

#include "engine/jpeg_decoder.hpp"
#include "engine/raw_decoder.hpp"
#include "engine/retaining_allocator.hpp"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace sharpsift {

class ImageFileReader {
public:
    ImageFileReader() = default;
    ImageFileReader(const ImageFileReader&) = delete;
    ImageFileReader& operator=(const ImageFileReader&) = delete;

    // The grey image; valid until the next read. Throws std::runtime_error with a readable
    // reason when the file can't be opened, is empty, truncated, over the pixel limit or not a
    // decodable image.
    const cv::Mat& read_grey(const std::filesystem::path& path);

    // The same picture in colour (8-bit BGR), for showing it: what imread gives for the classic
    // formats, TIFF and WebP (oriented as above), the RAW's preview or development, the HEIF's
    // primary image. Valid until the next read; the same errors as read_grey.
    const cv::Mat& read_colour(const std::filesystem::path& path);

private:
    void read(const std::filesystem::path& path, bool colour);
    void read_raw(bool colour);
    // Into colour_ (kept when `colour`) and grey_; `flags` are added to cv::IMREAD_COLOR.
    void decode_with_opencv(std::span<const std::uint8_t> bytes, bool colour, int flags = 0);

    std::vector<std::uint8_t> bytes_;
    JpegGreyDecoder jpeg_;
    RawDecoder raw_;
    RetainingAllocator allocator_;    // declared before the Mats: outlives them
    cv::Mat colour_;                  // imdecode's picture (other formats), read_colour's result
    cv::Mat grey_;
    cv::Mat turned_;                  // scratch for orientations with a quarter turn
};

}  // namespace sharpsift
