// ImageFileReader: opening, checking and decoding one image file to grey, by format.
#include "engine/decode/image_file.hpp"

#include "engine/cancellation.hpp"
#include "engine/decode/heif_decoder.hpp"
#include "engine/image_formats.hpp"
#include "engine/platform/platform.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// cv::imdecode(encoded, flags, out). With SHARPSIFT_IMGCODECS_LIBRARY set (Linux builds), OpenCV's
// image codecs are loaded the first time a file needs them, not when a program starts: they bring
// about a hundred libraries with them (GDAL, HDF5, OpenEXR and more), whose loading took 0.15 s of
// every start of sharpsift-score, and a folder of JPEGs never needs them.
void opencv_imdecode(const cv::Mat& encoded, int flags, cv::Mat* out) {
#if defined(SHARPSIFT_IMGCODECS_LIBRARY)
    using Imdecode = cv::Mat (*)(const cv::_InputArray&, int, cv::Mat*);
    static_assert(std::is_same_v<decltype(cv::imdecode(std::declval<const cv::Mat&>(), 0, std::declval<cv::Mat*>())), cv::Mat>);
    struct Loaded {
        Imdecode function = nullptr;
        std::string error;
    };
    static const Loaded loaded = [] {
        Loaded result;
        // cv::imdecode(InputArray, int, Mat*) as the Itanium C++ ABI (GCC, Clang) names it.
        void* address = platform::library_symbol(SHARPSIFT_IMGCODECS_LIBRARY, "_ZN2cv8imdecodeERKNS_11_InputArrayEiPNS_3MatE", result.error);
        result.function = reinterpret_cast<Imdecode>(address);
        return result;
    }();
    if (loaded.function == nullptr) throw std::runtime_error("not a readable image: OpenCV's image codecs can't be loaded (" + loaded.error + ")");
    loaded.function(encoded, flags, out);
#else
    cv::imdecode(encoded, flags, out);
#endif
}

// Enough for the PNG, BMP and WebP headers read from the first bytes.
constexpr std::size_t HEAD_BYTES = 64 * 1024;
// A whole file is read this much at a time, looking at the stop token in between.
constexpr std::size_t READ_CHUNK_BYTES = 16 << 20;

// A readable reason for a file that can't be opened, from what the file system says about it.
std::runtime_error open_error(const fs::path& path, std::error_code open_code = {}) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec == std::errc::permission_denied) {
        // A folder on its path can't be searched: whether the file is there can't be known.
        return std::runtime_error("cannot open file: permission denied (a folder on its path can't be entered)");
    }
    if (ec || !fs::exists(status)) return std::runtime_error("cannot open file: it does not exist");
    switch (status.type()) {
        case fs::file_type::directory: return std::runtime_error("cannot open file: it is a folder");
        case fs::file_type::fifo: return std::runtime_error("cannot open file: it is a named pipe, not a regular file");
        case fs::file_type::socket: return std::runtime_error("cannot open file: it is a socket, not a regular file");
        case fs::file_type::block:
        case fs::file_type::character: return std::runtime_error("cannot open file: it is a device, not a regular file");
        case fs::file_type::regular: break;
        default: return std::runtime_error("cannot open file: not a regular file");
    }
    if (!open_code || open_code == std::errc::permission_denied) {
        return std::runtime_error("cannot open file: permission denied or the file is locked");
    }
    return std::runtime_error("cannot open file: " + open_code.message());
}

// Memory cv::imdecode takes besides the encoded bytes and the grey image: the BGR picture it
// decodes into, and for TIFF and WebP a four-channel picture on the way and a turned copy.
std::size_t opencv_picture_bytes(FileSignature signature, std::uint64_t pixels) {
    const std::uint64_t per_pixel = signature == FileSignature::tiff || signature == FileSignature::webp ? 3 + 4 + 1 : 3;
    return static_cast<std::size_t>(per_pixel * pixels);
}

// The OpenCV flag that decodes a JPEG in colour at the smallest of its scales 1/2, 1/4 and 1/8
// whose long side is still at least `min_long_side` (0, full size, when none is or it is 0).
int reduced_colour_flag(const OpenedImage& image, int min_long_side) {
    if (min_long_side <= 0) return 0;
    const std::uint64_t long_side = std::max(image.width, image.height);
    for (const auto& [denominator, flag] : {std::pair{8U, cv::IMREAD_REDUCED_COLOR_8}, std::pair{4U, cv::IMREAD_REDUCED_COLOR_4},
                                           std::pair{2U, cv::IMREAD_REDUCED_COLOR_2}}) {
        if ((long_side + denominator - 1) / denominator >= static_cast<std::uint64_t>(min_long_side)) return flag;
    }
    return 0;
}

// libheif's decoding of a primary image: its planes (up to 16 bits, full chroma), the
// interleaved RGB picture, tiles on the way.
constexpr std::uint64_t HEIF_BYTES_PER_PIXEL = 12;

}  // namespace

ImageFileReader::ImageFileReader(ImageLimits limits) : limits_(limits) {
    // OpenCV's decoders print warnings of several lines to standard error for damaged or hostile
    // files; their failures reach the caller as errors of one line instead.
    static const bool quiet = [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
        return true;
    }();
    (void)quiet;
}

ImageFileReader::~ImageFileReader() = default;

void ImageFileReader::close() {
    jpeg_.finish();
    file_.reset();
}

void ImageFileReader::release_buffers() {
    small_colour_.release();
    if (!file_) std::vector<std::uint8_t>().swap(bytes_);  // a RAW or HEIF reader may still need them
    jpeg_.release_buffers();
    colour_.release();
    grey_.release();
    turned_.release();
    allocator_.release_spare();
}

OpenedImage ImageFileReader::open(const fs::path& path, int min_long_side) {
    close();
    min_long_side_ = min_long_side;
    // The type is checked by name first, so that nothing but a regular file is ever opened (opening
    // a device can have effects of its own); ReadOnlyFile checks the opened file again.
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) throw open_error(path);
    try {
        file_ = std::make_unique<platform::ReadOnlyFile>(path);
    } catch (const platform::NotARegularFile&) {
        throw std::runtime_error("cannot open file: not a regular file");
    } catch (const fs::filesystem_error& e) {
        throw open_error(path, e.code());
    }

    OpenedImage opened;
    opened.file_bytes = file_->size();
    if (opened.file_bytes == 0) throw std::runtime_error("empty file (0 bytes)");
    if (opened.file_bytes > limits_.max_file_bytes) {
        throw std::runtime_error("file too large to decode: " + std::to_string(opened.file_bytes) +
                                 " bytes, over the limit of " + std::to_string(limits_.max_file_bytes) + " bytes");
    }
    const platform::ReadOnlyFile& file = *file_;
    const auto read_at = [&file](std::uint64_t offset, std::span<std::uint8_t> buffer) { return file.read_at(offset, buffer); };

    // RAW and HEIF files are told by their name and read whole; the others by their first bytes.
    const ImageFormat by_name = image_format(path.filename());
    head_.clear();
    if (by_name != ImageFormat::raw && by_name != ImageFormat::heif) {
        head_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(opened.file_bytes, HEAD_BYTES)));
        head_.resize(file.read_at(0, head_));
    }
    const FileSignature signature = detect_signature(head_);
    if (by_name == ImageFormat::raw) {
        // LibRaw reads a RAW's header from the whole file.
        path_ = Path::raw;
        read_whole_file({});
        raw_.open(bytes_, limits_.max_pixels, min_long_side);
        const RawDecoder::Picture picture = raw_.picture();
        opened.width = picture.width;
        opened.height = picture.height;
        opened.decode_bytes = opened.file_bytes + raw_.decode_bytes();
        opened.colour_extra_bytes = raw_.colour_extra_bytes();
        opened.capture_time_ms = raw_.capture_time_ms();
    } else if (by_name == ImageFormat::heif) {
        path_ = Path::heif;
        read_whole_file({});
        const ImageHeader header = read_heif_header(bytes_);
        opened.width = header.width;
        opened.height = header.height;
        opened.decode_bytes = opened.file_bytes + HEIF_BYTES_PER_PIXEL * header.pixels();
        opened.capture_time_ms = read_heif_capture_time_ms(bytes_);
    } else if (signature == FileSignature::jpeg) {
        path_ = Path::jpeg;
        std::uint64_t offset = 0;
        const JpegGreyDecoder::Header jpeg = jpeg_.read_header([&file, offset](std::span<std::uint8_t> buffer) mutable {
            const std::size_t got = file.read_at(offset, buffer);
            offset += got;
            return got;
        }, true, min_long_side);
        opened.width = jpeg.width;
        opened.height = jpeg.height;
        opened.decode_bytes = jpeg.decode_bytes;
        opened.capture_time_ms = jpeg.capture_time_ms;
        if (!jpeg.exact) {
            // Checked here, then decoded again by OpenCV from the whole file, which also keeps
            // every APP1 segment.
            opened.decode_bytes += 2 * opened.file_bytes + opencv_picture_bytes(signature, std::uint64_t{jpeg.width} * jpeg.height);
        }
    } else {
        ImageHeader header;
        switch (signature) {
            case FileSignature::png: header = read_png_header(head_); break;
            case FileSignature::bmp: header = read_bmp_header(head_); break;
            case FileSignature::tiff: header = read_tiff_header(read_at, opened.file_bytes); break;
            case FileSignature::webp: header = read_webp_header(head_, head_.size() == opened.file_bytes); break;
            case FileSignature::jpeg:
            case FileSignature::unknown: throw std::runtime_error("not a readable image: unknown format or damaged data");
        }
        path_ = Path::opencv;
        opened.width = header.width;
        opened.height = header.height;
        opened.decode_bytes =
            opened.file_bytes + opencv_picture_bytes(signature, header.pixels()) + header.pixels() + header.piece_bytes;
    }
    check_pixel_count(opened.width, opened.height, limits_.max_pixels);
    opened.decode_bytes += HEAD_BYTES;
    opened_ = opened;
    return opened;
}

const cv::Mat& ImageFileReader::decode_grey(const std::stop_token& stop) {
    decode(false, stop);
    return grey_;
}

const cv::Mat& ImageFileReader::decode_colour(const std::stop_token& stop) {
    decode(true, stop);
    return colour_;
}

const cv::Mat& ImageFileReader::read_grey(const fs::path& path, const std::stop_token& stop) {
    open(path);
    return decode_grey(stop);
}

const cv::Mat& ImageFileReader::read_colour(const fs::path& path) {
    open(path);
    return decode_colour();
}

void ImageFileReader::decode(bool colour, const std::stop_token& stop) {
    if (!file_) throw std::logic_error("ImageFileReader: decoding without an opened file");
    small_colour_.release();
    try {
        switch (path_) {
            case Path::jpeg:
                if (!colour && jpeg_.decode(grey_, stop)) {
                    small_colour_from_exif_thumbnail(stop);
                    break;
                }
                jpeg_.finish();
                read_whole_file(stop);
                // A checked file is read again here: it may have been cut in between (a copy still
                // being written).
                if (is_truncated_jpeg(bytes_)) {
                    throw std::runtime_error("truncated JPEG: the file ends before the image data does");
                }
                stop_point(stop);
                decode_with_opencv(bytes_, colour, colour ? reduced_colour_flag(opened_, min_long_side_) : 0);
                break;
            case Path::opencv:
                read_whole_file(stop);
                stop_point(stop);
                decode_with_opencv(bytes_, colour);
                break;
            case Path::raw: decode_raw(colour, stop); break;
            case Path::heif: decode_heif(bytes_, colour ? colour_ : grey_, colour); break;
        }
    } catch (...) {
        close();
        throw;
    }
    close();
}

void ImageFileReader::read_whole_file(const std::stop_token& stop) {
    const auto size = static_cast<std::size_t>(file_->size());
    bytes_.resize(size);
    std::size_t done = 0;
    while (done < size) {
        stop_point(stop);
        const std::size_t chunk = std::min(READ_CHUNK_BYTES, size - done);
        const std::size_t got = file_->read_at(done, std::span(bytes_).subspan(done, chunk));
        done += got;
        if (got < chunk) {
            throw std::runtime_error("cannot read file: it ended after " + std::to_string(done) + " of " +
                                     std::to_string(size) + " bytes");
        }
    }
}

void ImageFileReader::decode_raw(bool colour, const std::stop_token& stop) {
    switch (raw_.source()) {
        case RawSource::half_size: raw_.decode_half_size(colour ? colour_ : grey_, colour, stop); return;
        case RawSource::sensor: raw_.decode_sensor(colour ? colour_ : grey_, colour, stop); return;
        case RawSource::preview: break;
    }
    const auto preview = raw_.preview_jpeg();
    if (is_truncated_jpeg(preview)) {
        throw std::runtime_error("damaged RAW file: its embedded preview ends before its image data does");
    }
    bool decoded = false;
    if (!colour && detect_signature(preview) == FileSignature::jpeg) {
        const JpegGreyDecoder::Header header =
            jpeg_.read_header(read_from_memory(preview), false, min_long_side_);
        // The memory set aside came from the size LibRaw reported; the preview must keep to it.
        if (std::uint64_t{header.width} * header.height > opened_.width * opened_.height) {
            jpeg_.finish();
            throw std::runtime_error("damaged RAW file: its embedded preview is larger than the file says");
        }
        decoded = jpeg_.decode(grey_, stop);
        if (decoded) small_colour_ = jpeg_.decode_small_colour(read_from_memory(preview), stop, raw_.orientation());
    }
    if (!decoded) {
        stop_point(stop);
        decode_with_opencv(preview, colour, cv::IMREAD_IGNORE_ORIENTATION);
    }
    apply_exif_orientation(colour ? colour_ : grey_, turned_, raw_.orientation());
}

void ImageFileReader::small_colour_from_exif_thumbnail(const std::stop_token& stop) {
    // The orientation the picture was turned by, read from the same segment.
    const std::span<const std::uint8_t> app1 = jpeg_.first_app1();
    const std::span<const std::uint8_t> embedded = exif_thumbnail(app1);
    if (embedded.empty()) return;
    const int orientation = exif_orientation(app1).value_or(1);
    // Copied: reading the thumbnail's header replaces the segment it lies in.
    const std::vector<std::uint8_t> bytes(embedded.begin(), embedded.end());
    cv::Mat small;
    try {
        small = jpeg_.decode_small_colour(read_from_memory(bytes), stop, orientation, 8);
    } catch (const std::runtime_error&) {
        return;  // a damaged thumbnail: the picture stays grey
    }
    if (small.empty()) return;
    // Black bars where the photo's shape differs from the thumbnail's (3:2 in 160 x 120): the
    // middle of the thumbnail, in the picture's shape.
    const double picture = static_cast<double>(grey_.cols) / grey_.rows;
    const double shown = static_cast<double>(small.cols) / small.rows;
    cv::Rect middle(0, 0, small.cols, small.rows);
    if (picture > shown * 1.02) {
        middle.height = std::max(1, static_cast<int>(std::lround(small.cols / picture)));
        middle.y = (small.rows - middle.height) / 2;
    } else if (picture < shown / 1.02) {
        middle.width = std::max(1, static_cast<int>(std::lround(small.rows * picture)));
        middle.x = (small.cols - middle.width) / 2;
    }
    small_colour_ = small(middle).clone();
}

void ImageFileReader::decode_with_opencv(std::span<const std::uint8_t> bytes, bool colour, int flags) {
    int orientation = 1;  // what OpenCV leaves to us
    if (is_webp(bytes)) orientation = read_webp_header(bytes).orientation;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("file too large to decode (over 2 GiB)");
    }
    // OpenCV's libjpeg reads every scan, however many: a file with endless scans stops here.
    if (detect_signature(bytes) == FileSignature::jpeg && jpeg_scan_count(bytes) > MAX_JPEG_SCANS) {
        throw std::runtime_error(too_many_scans_text());
    }
    colour_.release();  // imdecode leaves a destination it could not decode into unchanged
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
    try {
        // The colour picture's memory comes from the retaining allocator, so one image after
        // another lands in the same buffer.
        colour_.allocator = &allocator_;
        opencv_imdecode(encoded, cv::IMREAD_COLOR | flags, &colour_);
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
    const int long_side = std::max(colour_.cols, colour_.rows);
    if (long_side > SMALL_COLOUR_LONG_SIDE) {
        // A whole factor, so each pixel is the mean of the same block (OpenCV's fast area path).
        const int factor = long_side / SMALL_COLOUR_LONG_SIDE + 1;
        cv::resize(colour_, small_colour_, cv::Size(std::max(1, colour_.cols / factor), std::max(1, colour_.rows / factor)),
                   0, 0, cv::INTER_AREA);
    } else {
        colour_.copyTo(small_colour_);
    }
    colour_.release();
    apply_exif_orientation(grey_, turned_, orientation);
    apply_exif_orientation(small_colour_, turned_, orientation);
}

}  // namespace sharpsift
