/*
 * Loads a file whole into memory, turns away folders and empty, truncated or oversized files, then
 * hands the bytes to a decoder picked by the kind the file name gives. Both public methods go
 * through read, whose flag decides whether the picture ends up in grey_ or colour_. The encoded
 * bytes and the pictures live in members that later reads reuse.
 */
#include "engine/image_file.hpp"

#include "engine/heif_decoder.hpp"
#include "engine/image_formats.hpp"
#include "engine/image_header.hpp"
#include "engine/pixel_limit.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// Looks at the path only after an open has failed, to put a reason to it. The last message is what
// remains once a missing path and a folder are ruled out; it isn't tested for.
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
    // tellg gives -1 when the stream has failed, so the size stays signed until that is checked;
    // cast first, it would become a huge length.
    const std::streamoff size = in.tellg();
    if (size < 0) throw open_error(path);  // a folder opens on some systems but can't seek
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<std::size_t>(size));
    // Size 0 skips the read and leaves an empty vector, which read reports as an empty file.
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw std::runtime_error("cannot read file: read error after " +
                                 std::to_string(in.gcount()) + " of " + std::to_string(size) +
                                 " bytes");
    }
}

}  // namespace

const cv::Mat& ImageFileReader::read_grey(const fs::path& path) {
    read(path, false);
    return grey_;
}

const cv::Mat& ImageFileReader::read_colour(const fs::path& path) {
    read(path, true);
    return colour_;
}

void ImageFileReader::read(const fs::path& path, bool colour) {
    std::error_code ec;
    // The error code keeps is_directory from throwing; a missing path gives false here and gets
    // its message from read_bytes.
    if (fs::is_directory(path, ec)) throw open_error(path);
    read_bytes(path, bytes_);
    if (bytes_.empty()) throw std::runtime_error("empty file (0 bytes)");
    if (is_truncated_jpeg(bytes_)) {
        throw std::runtime_error("truncated JPEG: the file ends before the image data does");
    }
    // decode_with_opencv passes the length to cv::Mat as an int, so 2147483647 bytes is the most
    // that fits.
    if (bytes_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("file too large to decode (over 2 GiB)");
    }
    switch (image_format(path.filename())) {
        case ImageFormat::raw: read_raw(colour); break;
        case ImageFormat::heif: decode_heif(bytes_, colour ? colour_ : grey_, colour); break;
        default:
            // A colour request skips the grey-only JPEG decoder. When that decoder returns false,
            // the same bytes go to OpenCV.
            if (colour || !jpeg_.decode(bytes_, grey_)) decode_with_opencv(bytes_, colour);
            break;
    }
}

void ImageFileReader::read_raw(bool colour) {
    if (raw_.open(bytes_) == RawSource::half_size) {
        raw_.decode_half_size(colour ? colour_ : grey_, colour);  // LibRaw turns it already
        return;
    }
    const auto preview = raw_.preview_jpeg();
    if (is_truncated_jpeg(preview)) {
        throw std::runtime_error("damaged RAW file: its embedded preview ends before its image data does");
    }
    if (colour || !jpeg_.decode(preview, grey_, false)) {
        // The preview's own orientation tag is ignored because the RAW's is applied below;
        // honouring both could turn the picture twice.
        decode_with_opencv(preview, colour, cv::IMREAD_IGNORE_ORIENTATION);
    }
    apply_exif_orientation(colour ? colour_ : grey_, turned_, raw_.orientation());
}

void ImageFileReader::decode_with_opencv(std::span<const std::uint8_t> bytes, bool colour, int flags) {
    int orientation = 1;  // what OpenCV leaves to us
    if (is_tiff(bytes)) {
        const ImageHeader header = read_tiff_header(bytes);
        check_pixel_count(header.width, header.height);
    } else if (is_webp(bytes)) {
        const ImageHeader header = read_webp_header(bytes);
        check_pixel_count(header.width, header.height);
        orientation = header.orientation;
    }
    colour_.release();  // imdecode leaves a destination it could not decode into unchanged
    // A one-row view of the encoded bytes, not a copy. cv::Mat takes no const pointer, but
    // imdecode only reads through it.
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
    try {
        // The colour picture's memory comes from the retaining allocator, so one image after
        // another lands in the same buffer.
        colour_.allocator = &allocator_;
        cv::imdecode(encoded, cv::IMREAD_COLOR | flags, &colour_);
    } catch (const cv::Exception& e) {
        // OpenCV refuses images beyond its size limits, or fails to allocate them.
        throw std::runtime_error("not a readable image: " + e.err);
    }
    if (colour_.empty()) {
        throw std::runtime_error("not a readable image: unknown format or damaged data");
    }
    if (colour) {
        apply_exif_orientation(colour_, turned_, orientation);
        return;
    }
    cv::cvtColor(colour_, grey_, cv::COLOR_BGR2GRAY);
    colour_.release();
    // Turning after the conversion moves one channel instead of three.
    apply_exif_orientation(grey_, turned_, orientation);
}

}  // namespace sharpsift
