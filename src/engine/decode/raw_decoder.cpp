// RawDecoder: LibRaw's embedded preview or half-size development, to grey.
#include "engine/decode/raw_decoder.hpp"

#include "engine/decode/capture_time.hpp"
#include "engine/decode/pixel_limit.hpp"
#include "engine/platform/platform.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <libraw/libraw.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

namespace sharpsift {

namespace {

std::string libraw_error(int code) { return libraw_strerror(code); }

void check(int code, const char* what) {
    if (code == LIBRAW_SUCCESS) return;
    if (code == LIBRAW_UNSUFFICIENT_MEMORY) throw std::bad_alloc();
    throw std::runtime_error(std::string(what) + ": " + libraw_error(code));
}

// Frees what dcraw_make_mem_image returns, however the caller leaves.
struct ProcessedImage {
    libraw_processed_image_t* image;
    ~ProcessedImage() { LibRaw::dcraw_clear_mem(image); }
};

}  // namespace

RawDecoder::RawDecoder() = default;
RawDecoder::~RawDecoder() = default;

void RawDecoder::on_data_error(void* self, const char*, int offset) {
    auto* decoder = static_cast<RawDecoder*>(self);
    if (decoder->data_errors_++ == 0) decoder->first_error_offset_ = offset;
}

RawSource RawDecoder::open(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    if (!raw_) {
        raw_ = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
        // Without a handler LibRaw prints damaged data on standard error and carries on.
        raw_->set_dataerror_handler(&RawDecoder::on_data_error, this);
    } else {
        raw_->recycle();
    }
    data_errors_ = 0;
    // LibRaw only reads the buffer.
    check(raw_->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size()), "not a readable RAW file");

    const auto& sizes = raw_->imgdata.sizes;
    const auto& thumbnail = raw_->imgdata.thumbnail;
    if (std::max(thumbnail.twidth, thumbnail.theight) >= RAW_PREVIEW_MIN_LONG_SIDE && thumbnail.tlength > 0) {
        check_pixel_count(thumbnail.twidth, thumbnail.theight, max_pixels);
        check(raw_->unpack_thumb(), "cannot read the RAW's embedded preview");
        if (thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG) return source_ = RawSource::preview;
    }
    check_pixel_count(sizes.raw_width, sizes.raw_height, max_pixels);
    return source_ = RawSource::half_size;
}

RawDecoder::Picture RawDecoder::picture() const {
    if (source_ == RawSource::preview) return {raw_->imgdata.thumbnail.twidth, raw_->imgdata.thumbnail.theight};
    const auto& sizes = raw_->imgdata.sizes;
    return {(sizes.width + 1u) / 2u, (sizes.height + 1u) / 2u};
}

std::size_t RawDecoder::decode_bytes() const {
    const Picture shown = picture();
    const std::uint64_t pixels = shown.width * shown.height;
    if (source_ == RawSource::preview) {
        // The preview's bytes, then decoding them: libjpeg's coefficients, or OpenCV's colour
        // picture when the grey path declines, and the grey image.
        return static_cast<std::size_t>(raw_->imgdata.thumbnail.tlength + 8 * pixels);
    }
    // The unpacked raw data, at most four 16-bit values a photosite; the half-size picture in
    // four 16-bit channels, as 8-bit RGB, and in grey.
    const auto& sizes = raw_->imgdata.sizes;
    const std::uint64_t photosites = std::uint64_t{sizes.raw_width} * sizes.raw_height;
    return static_cast<std::size_t>(8 * photosites + (8 + 3 + 1) * pixels);
}

std::span<const std::uint8_t> RawDecoder::preview_jpeg() {
    const auto& thumbnail = raw_->imgdata.thumbnail;
    return {reinterpret_cast<const std::uint8_t*>(thumbnail.thumb), thumbnail.tlength};
}

void RawDecoder::decode_half_size(cv::Mat& out, bool colour) {
    auto& params = raw_->imgdata.params;
    params.half_size = 1;
    params.use_camera_wb = 1;
    check(raw_->unpack(), "damaged RAW data");
    if (data_errors_ > 0) {
        throw std::runtime_error(first_error_offset_ < 0
                                     ? "damaged RAW data: the file ends before its image data does"
                                     : "damaged RAW data near byte " + std::to_string(first_error_offset_));
    }
    check(raw_->dcraw_process(), "cannot develop the RAW data");
    int error = LIBRAW_SUCCESS;
    const ProcessedImage processed{raw_->dcraw_make_mem_image(&error)};
    if (processed.image == nullptr) check(error == LIBRAW_SUCCESS ? LIBRAW_UNSPECIFIED_ERROR : error, "cannot develop the RAW data");
    const auto& image = *processed.image;
    if (image.type != LIBRAW_IMAGE_BITMAP || image.colors != 3 || image.bits != 8) {
        throw std::runtime_error("cannot develop the RAW data: unexpected picture layout");
    }
    // LibRaw writes R, G, B; RGB2GRAY is BGR2GRAY with the channels named the other way round.
    const cv::Mat rgb(image.height, image.width, CV_8UC3, const_cast<unsigned char*>(image.data));
    cv::cvtColor(rgb, out, colour ? cv::COLOR_RGB2BGR : cv::COLOR_RGB2GRAY);
}

int RawDecoder::orientation() const {
    // LibRaw's flip codes (dcraw's) as EXIF orientations.
    static constexpr int EXIF_OF_FLIP[8] = {1, 2, 4, 3, 5, 8, 6, 7};
    const int flip = raw_ ? raw_->imgdata.sizes.flip : 0;
    return flip >= 0 && flip < 8 ? EXIF_OF_FLIP[flip] : 1;
}

std::optional<std::int64_t> RawDecoder::capture_time_ms() const {
    if (!raw_ || raw_->imgdata.other.timestamp <= 0) return std::nullopt;
    // LibRaw turned the camera's clock into seconds with mktime; back to that clock.
    const auto clock = platform::local_civil_time(static_cast<std::int64_t>(raw_->imgdata.other.timestamp));
    if (!clock) return std::nullopt;
    return civil_time_ms(clock->year, clock->month, clock->day, clock->hour, clock->minute, clock->second);
}

}  // namespace sharpsift
