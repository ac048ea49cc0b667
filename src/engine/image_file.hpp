// Reads and decodes one image file into the 8-bit grey image the metrics start from: exactly
// cv::cvtColor(cv::imread(path), COLOR_BGR2GRAY), with imread's default colour mode and its EXIF
// orientation, but into reusable buffers and with errors a person can read.
//
// JPEGs go through JpegGreyDecoder (libjpeg straight to grey, jpeg_decoder.hpp) where it is sure
// to match OpenCV; every other file, and every JPEG it declines, goes through cv::imdecode.
//
// Thread safety: an ImageFileReader is used by one thread at a time.
#pragma once

#include "engine/jpeg_decoder.hpp"
#include "engine/retaining_allocator.hpp"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sharpsift {

class ImageFileReader {
public:
    ImageFileReader() = default;
    ImageFileReader(const ImageFileReader&) = delete;
    ImageFileReader& operator=(const ImageFileReader&) = delete;

    // The grey image; valid until the next read. Throws std::runtime_error with a readable
    // reason when the file can't be opened, is empty, truncated or not a decodable image.
    const cv::Mat& read_grey(const std::filesystem::path& path);

private:
    void decode_with_opencv();

    std::vector<std::uint8_t> bytes_;
    JpegGreyDecoder jpeg_;
    RetainingAllocator allocator_;    // declared before the Mats: outlives them
    cv::Mat colour_;                  // imdecode's picture (other formats)
    cv::Mat grey_;
};

}  // namespace sharpsift
