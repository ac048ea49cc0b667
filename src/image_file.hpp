// Reads and decodes one image file the way cv::imread does in its default colour mode (8-bit BGR,
// EXIF orientation applied), but into reusable buffers and with errors a person can read.
//
// Thread safety: an ImageFileReader is used by one thread at a time.
#pragma once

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

    // The decoded image; valid until the next read. Throws std::runtime_error with a readable
    // reason when the file can't be opened, is empty, truncated or not a decodable image.
    const cv::Mat& read(const std::filesystem::path& path);

private:
    std::vector<std::uint8_t> bytes_;
    cv::Mat image_;
};

// True when `data` starts like a JPEG but ends before its end-of-image marker (a truncated
// download or copy). libjpeg decodes such files anyway, padding the missing part with grey.
bool is_truncated_jpeg(std::span<const std::uint8_t> data);

}  // namespace sharpsift
