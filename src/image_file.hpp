// Reads and decodes one image file the way cv::imread does in its default colour mode (8-bit BGR,
// EXIF orientation applied), but into reusable buffers and with errors a person can read.
//
// Thread safety: an ImageFileReader is used by one thread at a time.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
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

    // The decoded image; valid until the next read. Throws std::runtime_error with a readable
    // reason when the file can't be opened, is empty, truncated or not a decodable image.
    const cv::Mat& read(const std::filesystem::path& path);

private:
    std::vector<std::uint8_t> bytes_;
    RetainingAllocator allocator_;  // declared before image_: outlives it
    cv::Mat image_;
};

// True when `data` starts like a JPEG but ends before its end-of-image marker (a truncated
// download or copy). libjpeg decodes such files anyway, padding the missing part with grey.
bool is_truncated_jpeg(std::span<const std::uint8_t> data);

}  // namespace sharpsift
