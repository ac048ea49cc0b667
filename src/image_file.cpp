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
    image_.release();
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
        // A fresh Mat each time: imdecode leaves a destination it could not decode into unchanged,
        // so a reused one would hand back the previous image as if this file had decoded.
        image_ = cv::imdecode(encoded, cv::IMREAD_COLOR);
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
