// Reads camera RAW files (CR2, CR3, NEF, ARW, RAF, ORF, RW2, DNG, ...) with LibRaw, in its
// thread-safe build.
//
// Which picture a RAW's score comes from is decided from the file's header alone, so the same
// file always takes the same path and always gets the same score. A RAW is judged at its
// sensor's resolution:
//  - the preview: the JPEG the camera embedded, when it is the sensor's size (each side at least
//    RAW_PREVIEW_MIN_SHARE of the sensor's visible side, which allows for cropped borders). That
//    is the camera's own rendering (white balance, tone curve, sharpening), like the JPEG it
//    writes beside the RAW, and decoding it costs a fraction of reading the raw data.
//  - otherwise the raw data at the sensor's size (RawSource::sensor). A Bayer sensor's green
//    photosites make the grey picture: each green photosite as it is, green at a red or blue one
//    from its green neighbours along the direction that differs least (the two above and below,
//    the two left and right, or all four), less the black level, clipped at the white level; the
//    tones as LibRaw develops them (the brightest 1 % of the picture at white, BT.709's gamma),
//    8 bits. Other sensors (X-Trans, Foveon, linear DNGs, monochrome, and sensors LibRaw
//    stretches or turns) are developed by LibRaw at full size with its fastest interpolation.
//    A smaller preview is a reduced view: a focus error that shows at the sensor's size can pass
//    there, so it is not used for the score.
// A caller that accepts a reduced picture (open's `min_long_side` > 0, for a fitted view) gets the
// preview when its long side is at least that, or else LibRaw's half-size development when its
// long side is; neither is ever a score's picture (the metrics ask for every pixel).
// Every picture is turned and mirrored as the RAW's orientation says (the preview's own EXIF, if
// any, is not looked at), and comes out as the 8-bit grey image the metrics start from, or in
// colour (BGR) for showing it: the colour picture of the raw data is LibRaw's full-size
// development, the same size as the grey one.
//
// Thread safety: a RawDecoder is used by one thread at a time; several may work at once.
#pragma once

#include <opencv2/core/mat.hpp>

#include "engine/decode/pixel_limit.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

class LibRaw;

namespace sharpsift {

// The least share of the sensor's visible width and height (long side to long side, short to
// short) an embedded preview must have to be taken as the sensor's picture.
inline constexpr double RAW_PREVIEW_MIN_SHARE = 0.9;

// preview: the embedded JPEG; sensor: the raw data at the sensor's size; half_size: LibRaw's
// half-size development, only for a caller that accepts a reduced picture.
enum class RawSource { preview, sensor, half_size };

class RawDecoder {
public:
    RawDecoder();
    ~RawDecoder();
    RawDecoder(const RawDecoder&) = delete;
    RawDecoder& operator=(const RawDecoder&) = delete;

    // Reads the RAW's header from `bytes`, which must stay unchanged until the next open, and
    // says which picture its score comes from. With `min_long_side` > 0 the caller accepts a
    // reduced picture whose long side is at least that (see above); 0 or a long side no picture
    // reaches gives the sensor's. Throws std::runtime_error for a file LibRaw can't read, or one
    // whose picture is over `max_pixels`.
    RawSource open(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = MAX_IMAGE_PIXELS,
                   int min_long_side = 0);

    // After open: which picture, its size (as stored, before the orientation), and at most the
    // memory decoding it to grey takes: the preview's bytes and its decoding, or LibRaw's
    // unpacked data and the grey picture (or LibRaw's development). The file's own bytes are not
    // counted. colour_extra_bytes: what decode_sensor in colour takes on top of that (LibRaw's
    // full-size development of a sensor read through the green photosites for grey).
    RawSource source() const { return source_; }
    struct Picture {
        std::uint64_t width = 0;
        std::uint64_t height = 0;
    };
    Picture picture() const;
    std::size_t decode_bytes() const;
    std::size_t colour_extra_bytes() const;
    // After open said sensor: whether the grey picture comes from the green photosites (a Bayer
    // sensor) rather than LibRaw's full-size development.
    bool reads_green_photosites() const { return green_photosites_; }

    // After open said preview: the embedded JPEG, valid until the next open.
    std::span<const std::uint8_t> preview_jpeg();

    // After open said half_size: develops the raw data into `out`, grey (or BGR with `colour`),
    // upright. Looks at `stop` while it works (throws Cancelled). Throws std::runtime_error when
    // the data is damaged.
    void decode_half_size(cv::Mat& out, bool colour = false, const std::stop_token& stop = {});

    // After open said sensor: the picture at the sensor's size into `out`, grey (or BGR with
    // `colour`), upright. Looks at `stop` while it works (throws Cancelled). Throws
    // std::runtime_error when the data is damaged.
    void decode_sensor(cv::Mat& out, bool colour = false, const std::stop_token& stop = {});

    // The RAW's orientation as an EXIF value (1 to 8).
    int orientation() const;

    // After open: the capture time as LibRaw reads it (capture_time.hpp), in whole seconds (LibRaw
    // keeps no fraction of a second); nullopt when the file has none.
    std::optional<std::int64_t> capture_time_ms() const;

private:
    static void on_data_error(void* self, const char* file, int offset);
    Picture picture_from_header() const;

    // unpack(), with damaged data and a stop request turned into exceptions.
    void unpack();
    // LibRaw's development at the current parameters into `out`.
    void develop(cv::Mat& out, bool colour);
    void green_photosites_to_grey(cv::Mat& out, const std::stop_token& stop);

    std::unique_ptr<LibRaw> raw_;
    RawSource source_ = RawSource::preview;
    Picture picture_;
    bool green_photosites_ = false;
    int green_parity_ = 0;                    // (row + col) % 2 of the green photosites
    const std::stop_token* stop_ = nullptr;  // during decode_sensor, for LibRaw's progress calls
    cv::Mat turned_;                          // scratch for orientations with a quarter turn
    int data_errors_ = 0;
    int first_error_offset_ = 0;
};

}  // namespace sharpsift
