// Reads and decodes one image file into the 8-bit grey image the metrics start from: exactly
// cv::cvtColor(cv::imread(path), COLOR_BGR2GRAY), with imread's default colour mode and its EXIF
// orientation, but into reusable buffers and with errors a person can read.
//
// Baseline and progressive JPEGs with one or three components are decoded with libjpeg directly,
// a band of rows at a time, each band converted to grey while it is in the cache: the same
// decoder and settings as OpenCV's, without the full-size colour image and its RGB-to-BGR copy.
// Every other file, and any JPEG this path is not sure to read exactly as OpenCV would (CMYK,
// EXIF data it can't parse without doubt, a libjpeg error), goes through cv::imdecode.
//
// Thread safety: an ImageFileReader is used by one thread at a time.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sharpsift {

// A cv::MatAllocator that keeps the last block it freed and hands it out again for a request that
// fits. Decoding one 12-MP photo after another then reuses one 36 MB buffer instead of asking the
// system for fresh pages each time, whose first touches cost more than the decoding itself.
// Must outlive every Mat allocated through it.
class RetainingAllocator : public cv::MatAllocator {
public:
    RetainingAllocator() = default;
    ~RetainingAllocator() override;
    RetainingAllocator(const RetainingAllocator&) = delete;
    RetainingAllocator& operator=(const RetainingAllocator&) = delete;

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
    void deallocate(cv::UMatData* data) const override;

private:
    mutable std::mutex mutex_;
    mutable void* spare_ = nullptr;
    mutable std::size_t spare_size_ = 0;
};

class ImageFileReader {
public:
    ImageFileReader() = default;
    ImageFileReader(const ImageFileReader&) = delete;
    ImageFileReader& operator=(const ImageFileReader&) = delete;

    // The grey image; valid until the next read. Throws std::runtime_error with a readable
    // reason when the file can't be opened, is empty, truncated or not a decodable image.
    const cv::Mat& read_grey(const std::filesystem::path& path);

private:
    bool decode_jpeg_grey();
    void decode_with_opencv();

    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> band_;  // decoded colour rows on their way to grey
    RetainingAllocator allocator_;    // declared before the Mats: outlives them
    cv::Mat colour_;                  // imdecode's picture (other formats)
    cv::Mat grey_;
    cv::Mat turned_;                  // grey_ after an EXIF quarter turn
};

// The EXIF orientation (1 to 8, or 1 when there is none) that OpenCV reads from a JPEG's first
// APP1 segment, given that segment's payload; nullopt when the payload is malformed in a way
// OpenCV might read differently (the caller then lets OpenCV decode the file).
std::optional<int> exif_orientation(std::span<const std::uint8_t> app1);

// True when `data` starts like a JPEG but ends before its end-of-image marker (a truncated
// download or copy). libjpeg decodes such files anyway, padding the missing part with grey.
bool is_truncated_jpeg(std::span<const std::uint8_t> data);

}  // namespace sharpsift
