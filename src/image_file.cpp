#include "image_file.hpp"

#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

std::runtime_error open_error(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return std::runtime_error("cannot open file: it does not exist");
    if (fs::is_directory(status)) return std::runtime_error("cannot open file: it is a folder");
    return std::runtime_error("cannot open file: permission denied or the file is locked");
}

void read_bytes(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw open_error(path);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) throw open_error(path);  // a folder opens on some systems but can't seek
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw std::runtime_error("cannot read file: read error after " +
                                 std::to_string(in.gcount()) + " of " + std::to_string(size) +
                                 " bytes");
    }
}

}  // namespace

RetainingAllocator::~RetainingAllocator() { cv::fastFree(spare_); }

cv::UMatData* RetainingAllocator::allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                                           cv::AccessFlag, cv::UMatUsageFlags) const {
    // Same layout rules as OpenCV's own allocator: continuous rows unless the caller gives steps.
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
        if (step) {
            if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                CV_Assert(total <= step[i]);
                total = step[i];
            } else {
                step[i] = total;
            }
        }
        total *= static_cast<std::size_t>(sizes[i]);
    }
    void* data = data0;
    if (data == nullptr) {
        std::unique_lock lock(mutex_);
        if (spare_ != nullptr && spare_size_ >= total) {
            data = spare_;
            total = spare_size_;
            spare_ = nullptr;
            spare_size_ = 0;
        } else {
            void* too_small = spare_;
            spare_ = nullptr;
            spare_size_ = 0;
            lock.unlock();
            cv::fastFree(too_small);
            data = cv::fastMalloc(total);
        }
    }
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(data);
    u->size = total;
    if (data0 != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
}

bool RetainingAllocator::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const {
    return data != nullptr;
}

void RetainingAllocator::deallocate(cv::UMatData* u) const {
    if (u == nullptr) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
        void* previous = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (u->size >= spare_size_) {  // keep the larger block
                previous = spare_;
                spare_ = u->origdata;
                spare_size_ = u->size;
            } else {
                previous = u->origdata;
            }
        }
        cv::fastFree(previous);
        u->origdata = nullptr;
    }
    delete u;
}

bool is_truncated_jpeg(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (n < 2 || data[0] != 0xFF || data[1] != 0xD8) return false;  // not a JPEG
    std::size_t i = 2;
    while (i < n) {
        // Find the next marker: 0xFF, optional 0xFF fill bytes, then the marker code.
        if (data[i] != 0xFF) return false;  // not a marker where one must be: damaged, not truncated
        while (i < n && data[i] == 0xFF) ++i;
        if (i >= n) return true;
        const std::uint8_t marker = data[i++];
        if (marker == 0xD9) return false;  // end of image
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
        if (i + 2 > n) return true;
        const std::size_t length = (std::size_t{data[i]} << 8) | data[i + 1];
        if (length < 2) return false;
        i += length;
        if (i > n) return true;
        if (marker == 0xDA) {
            // Entropy-coded data: runs until a 0xFF that is not stuffing (0xFF00) or a restart
            // marker (0xFFD0..0xFFD7).
            for (;;) {
                if (i + 1 >= n) return true;
                if (data[i] == 0xFF && data[i + 1] != 0x00 &&
                    !(data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7)) {
                    break;
                }
                ++i;
            }
        }
    }
    return true;
}

const cv::Mat& ImageFileReader::read(const fs::path& path) {
    image_.release();  // the previous picture's buffer goes back to the allocator
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw open_error(path);
    read_bytes(path, bytes_);
    if (bytes_.empty()) throw std::runtime_error("empty file (0 bytes)");
    if (is_truncated_jpeg(bytes_)) {
        throw std::runtime_error("truncated JPEG: the file ends before the image data does");
    }
    if (bytes_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("file too large to decode (over 2 GiB)");
    }
    const cv::Mat encoded(1, static_cast<int>(bytes_.size()), CV_8UC1, bytes_.data());
    try {
        // An empty destination (released above: imdecode leaves one it could not decode into
        // unchanged, which would pass the previous image off as this one) whose memory comes from
        // the retaining allocator, so the pixels still land in the buffer of the previous image.
        image_.allocator = &allocator_;
        cv::imdecode(encoded, cv::IMREAD_COLOR, &image_);
    } catch (const cv::Exception& e) {
        // OpenCV refuses images beyond its size limits, or fails to allocate them.
        throw std::runtime_error("not a readable image: " + e.err);
    }
    if (image_.empty()) {
        throw std::runtime_error("not a readable image: unknown format or damaged data");
    }
    return image_;
}

}  // namespace sharpsift
