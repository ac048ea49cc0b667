// RawDecoder: a RAW's embedded preview, its green photosites at the sensor's size, or LibRaw's
// development, to grey.
#include "engine/decode/raw_decoder.hpp"

#include "engine/cancellation.hpp"
#include "engine/decode/capture_time.hpp"
#include "engine/decode/jpeg_decoder.hpp"
#include "engine/decode/pixel_limit.hpp"
#include "engine/platform/platform.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <libraw/libraw.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharpsift {

namespace {

std::string libraw_error(int code) { return libraw_strerror(code); }

void check(int code, const char* what) {
    if (code == LIBRAW_SUCCESS) return;
    if (code == LIBRAW_UNSUFFICIENT_MEMORY) throw std::bad_alloc();
    if (code == LIBRAW_CANCELLED_BY_CALLBACK) throw Cancelled();
    throw std::runtime_error(std::string(what) + ": " + libraw_error(code));
}

// Frees what dcraw_make_mem_image returns, however the caller leaves.
struct ProcessedImage {
    libraw_processed_image_t* image;
    ~ProcessedImage() { LibRaw::dcraw_clear_mem(image); }
};

// LibRaw's progress handler, called between its steps with the decoder's stop token (if any):
// 1 makes LibRaw give up with LIBRAW_CANCELLED_BY_CALLBACK.
int stop_requested(void* stop_slot, enum LibRaw_progress, int, int) {
    const std::stop_token* stop = *static_cast<const std::stop_token* const*>(stop_slot);
    return stop != nullptr && stop->stop_requested() ? 1 : 0;
}

// Whether LibRaw's data is a Bayer mosaic whose green photosites make the grey picture: three
// colours, green on every other photosite in a checkerboard (so that every red or blue one has
// four green neighbours), not stretched or turned by 45 degrees. `parity` is (row + col) % 2 of
// the green photosites.
bool bayer_greens(LibRaw& raw, int& parity) {
    const auto& idata = raw.imgdata.idata;
    if (idata.filters < 1000 || idata.colors != 3 || raw.is_fuji_rotated() != 0) return false;
    if (std::abs(raw.imgdata.sizes.pixel_aspect - 1.0) > 1e-9) return false;
    const auto green = [&raw](int row, int col) {
        const int colour = raw.COLOR(row, col);
        return colour == 1 || colour == 3;
    };
    parity = green(0, 0) ? 0 : 1;
    // The colour filters repeat every 8 rows and 2 columns.
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 2; ++col) {
            const int colour = raw.COLOR(row, col);
            if (green(row, col) != ((row + col) % 2 == parity)) return false;
            if (!green(row, col) && colour != 0 && colour != 2) return false;
        }
    }
    return true;
}

// Index of the neighbour i (i - 1 or i + 1) under BORDER_REFLECT_101, for a side of n >= 2: it
// keeps the parity, so a green photosite's neighbour across a border is still green.
int reflect101(int i, int n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * n - 2 - i;
    return i;
}

// LibRaw's output curve (dcraw's gamma_curve in its mode 2) to 8 bits: BT.709's gamma (power
// 0.45 with a linear toe of slope 4.5), `white` and above at 255; what dcraw_make_mem_image
// writes, curve[value] >> 8.
std::array<std::uint8_t, 0x10000> output_curve(int white) {
    const double power = 0.45;
    const double toe = 4.5;
    double g[6] = {power, toe, 0, 0, 0, 0};
    double bound[2] = {0, 0};
    bound[g[1] >= 1] = 1;
    if (g[1] != 0 && (g[1] - 1) * (g[0] - 1) <= 0) {
        for (int i = 0; i < 48; ++i) {
            g[2] = (bound[0] + bound[1]) / 2;
            bound[(std::pow(g[2] / g[1], -g[0]) - 1) / g[0] - 1 / g[2] > -1] = g[2];
        }
        g[3] = g[2] / g[1];
        g[4] = g[2] * (1 / g[0] - 1);
    }
    std::array<std::uint8_t, 0x10000> curve{};
    for (int i = 0; i < 0x10000; ++i) {
        const double r = static_cast<double>(i) / white;
        unsigned value = 0xFFFF;
        if (r < 1) value = static_cast<unsigned>(0x10000 * (r < g[3] ? r * g[1] : std::pow(r, g[0]) * (1 + g[4]) - g[4]));
        curve[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::min(value, 0xFFFFu) >> 8);
    }
    return curve;
}

// The white of LibRaw's automatic brightness: the level (in 8-level steps of 16 bits) above which
// lies 1 % of the picture's values, as dcraw_make_mem_image finds it from its histogram.
int auto_bright_white(const std::vector<std::uint32_t>& histogram, std::uint64_t pixels) {
    const auto share = static_cast<std::uint64_t>(static_cast<double>(pixels) * 0.01);
    std::uint64_t total = 0;
    int level = 0x2000;
    while (--level > 32) {
        if ((total += histogram[static_cast<std::size_t>(level)]) > share) break;
    }
    return level << 3;
}

}  // namespace

RawDecoder::RawDecoder() = default;
RawDecoder::~RawDecoder() = default;

void RawDecoder::on_data_error(void* self, const char*, int offset) {
    auto* decoder = static_cast<RawDecoder*>(self);
    if (decoder->data_errors_++ == 0) decoder->first_error_offset_ = offset;
}


RawSource RawDecoder::open(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, int min_long_side) {
    if (!raw_) {
        raw_ = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
        // Without a handler LibRaw prints damaged data on standard error and carries on.
        raw_->set_dataerror_handler(&RawDecoder::on_data_error, this);
        raw_->set_progress_handler(&stop_requested, &stop_);
    } else {
        raw_->recycle();
    }
    data_errors_ = 0;
    // LibRaw only reads the buffer.
    check(raw_->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size()), "not a readable RAW file");

    green_photosites_ = false;
    const auto& sizes = raw_->imgdata.sizes;
    const auto& thumbnail = raw_->imgdata.thumbnail;
    const std::uint64_t preview_long = std::max(thumbnail.twidth, thumbnail.theight);
    const std::uint64_t preview_short = std::min(thumbnail.twidth, thumbnail.theight);
    const double sensor_long = std::max(sizes.width, sizes.height);
    const double sensor_short = std::min(sizes.width, sizes.height);
    const bool sensor_sized = static_cast<double>(preview_long) >= RAW_PREVIEW_MIN_SHARE * sensor_long &&
                              static_cast<double>(preview_short) >= RAW_PREVIEW_MIN_SHARE * sensor_short;
    const bool long_enough = min_long_side > 0 && preview_long >= static_cast<std::uint64_t>(min_long_side);
    if (preview_short > 0 && thumbnail.tlength > 0 && (sensor_sized || long_enough)) {
        check_pixel_count(thumbnail.twidth, thumbnail.theight, max_pixels);
        check(raw_->unpack_thumb(), "cannot read the RAW's embedded preview");
        if (thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG) {
            source_ = RawSource::preview;
            picture_ = picture_from_header();
            return source_;
        }
    }
    check_pixel_count(sizes.raw_width, sizes.raw_height, max_pixels);
    const std::uint64_t half_long = (std::max(sizes.width, sizes.height) + 1u) / 2u;
    if (min_long_side > 0 && half_long >= static_cast<std::uint64_t>(min_long_side)) {
        source_ = RawSource::half_size;
    } else {
        green_photosites_ = bayer_greens(*raw_, green_parity_);
        source_ = RawSource::sensor;
    }
    picture_ = picture_from_header();
    return source_;
}

RawDecoder::Picture RawDecoder::picture() const { return picture_; }

RawDecoder::Picture RawDecoder::picture_from_header() const {
    // Read before any development: LibRaw's development changes the sizes it reports.
    const auto& sizes = raw_->imgdata.sizes;
    if (source_ == RawSource::preview) return {raw_->imgdata.thumbnail.twidth, raw_->imgdata.thumbnail.theight};
    const bool half = source_ == RawSource::half_size;
    Picture picture{sizes.width, sizes.height};
    if (half) picture = {(sizes.width + 1u) / 2u, (sizes.height + 1u) / 2u};
    if (green_photosites_) return picture;
    // LibRaw's development stretches sensors whose photosites aren't square, and turns Fujifilm's
    // sensors of 45 degrees into a picture that holds the sensor's area turned (at most a square
    // of (width + height) / sqrt(2) a side).
    const double aspect = sizes.pixel_aspect;
    const auto times = [](std::uint64_t side, double factor) { return static_cast<std::uint64_t>(static_cast<double>(side) * factor + 0.5); };
    if (aspect < 1 && aspect > 0) picture.height = times(picture.height, 1 / aspect);
    if (aspect > 1) picture.width = times(picture.width, aspect);
    if (raw_->is_fuji_rotated() != 0) picture.width = picture.height = times(picture.width + picture.height, 0.7072) + 1;
    return picture;
}

std::size_t RawDecoder::decode_bytes() const {
    const Picture shown = picture();
    const std::uint64_t pixels = shown.width * shown.height;
    const auto& sizes = raw_->imgdata.sizes;
    const std::uint64_t photosites = std::uint64_t{sizes.raw_width} * sizes.raw_height;
    switch (source_) {
        case RawSource::preview:
            // The preview's bytes, then decoding them: libjpeg's coefficients, or OpenCV's colour
            // picture when the grey path declines, and the grey image.
            return static_cast<std::size_t>(raw_->imgdata.thumbnail.tlength + 8 * pixels);
        case RawSource::half_size:
            // The unpacked raw data, at most four 16-bit values a photosite; the half-size
            // picture in four 16-bit channels, as 8-bit RGB, and in grey.
            return static_cast<std::size_t>(8 * photosites + (8 + 3 + 1) * pixels);
        case RawSource::sensor: break;
    }
    if (green_photosites_) {
        // The unpacked mosaic, one 16-bit value a photosite, and as much again for the decoders'
        // own buffers; the grey picture and its turned copy; the curves and three rows.
        return static_cast<std::size_t>(4 * photosites + 2 * pixels + 3 * 0x10000 + 6 * std::uint64_t{sizes.width} + 0x8000 * 4);
    }
    // The unpacked raw data, at most four 16-bit values a photosite; LibRaw's working picture in
    // four 16-bit channels (twice while it stretches or turns it), as 8-bit RGB, and in BGR or
    // grey.
    return static_cast<std::size_t>(8 * photosites + (16 + 3 + 3) * pixels);
}

std::size_t RawDecoder::colour_extra_bytes() const {
    if (source_ != RawSource::sensor || !green_photosites_) return 0;
    // LibRaw's full-size development of the mosaic already counted: its working picture in four
    // 16-bit channels, as 8-bit RGB, and in BGR (a Bayer sensor's is neither stretched nor turned).
    const Picture shown = picture();
    return static_cast<std::size_t>((8 + 3 + 3) * shown.width * shown.height);
}

std::span<const std::uint8_t> RawDecoder::preview_jpeg() {
    const auto& thumbnail = raw_->imgdata.thumbnail;
    return {reinterpret_cast<const std::uint8_t*>(thumbnail.thumb), thumbnail.tlength};
}

namespace {

// Points the decoder's progress handler at `stop` while it lives.
class StopWatch {
public:
    StopWatch(const std::stop_token*& slot, const std::stop_token& stop) : slot_(slot) { slot_ = &stop; }
    ~StopWatch() { slot_ = nullptr; }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

private:
    const std::stop_token*& slot_;
};

}  // namespace

void RawDecoder::unpack() {
    check(raw_->unpack(), "damaged RAW data");
    if (data_errors_ > 0) {
        throw std::runtime_error(first_error_offset_ < 0
                                     ? "damaged RAW data: the file ends before its image data does"
                                     : "damaged RAW data near byte " + std::to_string(first_error_offset_));
    }
}

void RawDecoder::develop(cv::Mat& out, bool colour) {
    raw_->imgdata.params.use_camera_wb = 1;
    check(raw_->dcraw_process(), "cannot develop the RAW data");
    int error = LIBRAW_SUCCESS;
    const ProcessedImage processed{raw_->dcraw_make_mem_image(&error)};
    if (processed.image == nullptr) check(error == LIBRAW_SUCCESS ? LIBRAW_UNSPECIFIED_ERROR : error, "cannot develop the RAW data");
    const auto& image = *processed.image;
    if (image.type != LIBRAW_IMAGE_BITMAP || image.colors != 3 || image.bits != 8) {
        throw std::runtime_error("cannot develop the RAW data: unexpected picture layout");
    }
    // The memory set aside came from the picture's size; the development must keep to it.
    const Picture expected = picture();
    if (std::uint64_t{image.width} * image.height > expected.width * expected.height) {
        throw std::runtime_error("cannot develop the RAW data: its picture is larger than the file says");
    }
    // LibRaw writes R, G, B; RGB2GRAY is BGR2GRAY with the channels named the other way round.
    const cv::Mat rgb(image.height, image.width, CV_8UC3, const_cast<unsigned char*>(image.data));
    cv::cvtColor(rgb, out, colour ? cv::COLOR_RGB2BGR : cv::COLOR_RGB2GRAY);
}

void RawDecoder::decode_half_size(cv::Mat& out, bool colour, const std::stop_token& stop) {
    const StopWatch watch(stop_, stop);
    raw_->imgdata.params.half_size = 1;
    unpack();
    develop(out, colour);
}

void RawDecoder::decode_sensor(cv::Mat& out, bool colour, const std::stop_token& stop) {
    const StopWatch watch(stop_, stop);
    unpack();
    if (green_photosites_ && !colour) {
        green_photosites_to_grey(out, stop);
        apply_exif_orientation(out, turned_, orientation());
        return;
    }
    // Full size, with LibRaw's fastest interpolation (bilinear); LibRaw turns it.
    raw_->imgdata.params.half_size = 0;
    raw_->imgdata.params.user_qual = 0;
    develop(out, colour);
}

void RawDecoder::green_photosites_to_grey(cv::Mat& out, const std::stop_token& stop) {
    const auto& sizes = raw_->imgdata.sizes;
    const auto& colour = raw_->imgdata.color;
    const std::uint16_t* mosaic = raw_->imgdata.rawdata.raw_image;
    if (mosaic == nullptr) throw std::runtime_error("cannot read the RAW data: no colour filter mosaic in it");
    const std::size_t pitch = sizes.raw_pitch / sizeof(std::uint16_t);
    const int top = sizes.top_margin;
    const int left = sizes.left_margin;
    const int width = std::min<int>(sizes.width, sizes.raw_width - left);
    const int height = std::min<int>(sizes.height, sizes.raw_height - top);
    if (width < 2 || height < 2 || pitch < static_cast<std::size_t>(left + width)) {
        throw std::runtime_error("cannot read the RAW data: its visible area is outside its data");
    }

    // The black level of a green photosite: the common level, the green channel's (LibRaw numbers
    // a second green 3), and the repeating pattern's entry (DNG's BlackLevelRepeatDim).
    std::array<int, 8> row_black{};
    for (int row = 0; row < 8; ++row) {
        const int green_col = (green_parity_ + row) & 1;
        row_black[static_cast<std::size_t>(row)] =
            static_cast<int>(colour.black + colour.cblack[raw_->COLOR(row, green_col)]);
    }
    const int pattern_rows = static_cast<int>(colour.cblack[4]);
    const int pattern_cols = static_cast<int>(colour.cblack[5]);
    const bool pattern = pattern_rows > 0 && pattern_cols > 0 &&
                         6 + pattern_rows * pattern_cols <= static_cast<int>(std::size(colour.cblack));
    const auto black_at = [&](int row, int col) {
        int black = row_black[static_cast<std::size_t>(row & 7)];
        if (pattern) black += static_cast<int>(colour.cblack[6 + (row % pattern_rows) * pattern_cols + col % pattern_cols]);
        return black;
    };
    int least_black = black_at(0, green_parity_);
    for (int row = 0; row < std::max(8, pattern_rows); ++row) {
        for (int col = 0; col < std::max(2, pattern_cols); ++col) {
            if ((row + col) % 2 == green_parity_) least_black = std::min(least_black, black_at(row, col));
        }
    }

    // Photosite values above black to 16 bits, the white level at 65535, as LibRaw scales them.
    const double span = std::max(1.0, static_cast<double>(colour.maximum) - least_black);
    std::vector<std::uint16_t> linear(0x10000);
    for (std::size_t v = 0; v < linear.size(); ++v) {
        linear[v] = static_cast<std::uint16_t>(std::min(65535.0, static_cast<double>(v) * 65535.0 / span + 0.5));
    }
    const auto green = [&](int row, int col) -> int {
        const int value = static_cast<int>(mosaic[static_cast<std::size_t>(row + top) * pitch + static_cast<std::size_t>(col + left)]) -
                          black_at(row, col);
        return value <= 0 ? 0 : linear[static_cast<std::size_t>(value)];
    };
    // One row of green: as it is on green photosites; elsewhere the mean of the two green
    // neighbours (above and below, or left and right) that differ least, so that an edge along
    // one of those directions is not smeared across, or of all four when both differ alike. The
    // mean of all four everywhere lowered the score of a sharp frame by 10 %, this by 3 %.
    std::vector<std::uint16_t> line(static_cast<std::size_t>(width));
    const auto green_row = [&](int row) {
        const int up = reflect101(row - 1, height);
        const int down = reflect101(row + 1, height);
        for (int col = 0; col < width; ++col) {
            int value = 0;
            if ((row + col) % 2 == green_parity_) {
                value = green(row, col);
            } else {
                const int north = green(up, col);
                const int south = green(down, col);
                const int west = green(row, reflect101(col - 1, width));
                const int east = green(row, reflect101(col + 1, width));
                const int across = std::abs(north - south);
                const int along = std::abs(west - east);
                if (across < along) {
                    value = (north + south + 1) / 2;
                } else if (along < across) {
                    value = (west + east + 1) / 2;
                } else {
                    value = (north + south + west + east + 2) / 4;
                }
            }
            line[static_cast<std::size_t>(col)] = static_cast<std::uint16_t>(value);
        }
    };

    // First pass: the histogram LibRaw's automatic brightness is taken from.
    std::vector<std::uint32_t> histogram(0x2000);
    for (int row = 0; row < height; ++row) {
        if (row % 256 == 0) stop_point(stop);
        green_row(row);
        for (const std::uint16_t value : line) ++histogram[value >> 3];
    }
    const auto curve = output_curve(auto_bright_white(histogram, std::uint64_t{static_cast<std::uint64_t>(width)} * static_cast<std::uint64_t>(height)));

    // Second pass: the grey picture.
    out.create(height, width, CV_8UC1);
    for (int row = 0; row < height; ++row) {
        if (row % 256 == 0) stop_point(stop);
        green_row(row);
        auto* target = out.ptr<std::uint8_t>(row);
        for (int col = 0; col < width; ++col) target[col] = curve[line[static_cast<std::size_t>(col)]];
    }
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
