// Reads camera RAW files (CR2, CR3, NEF, ARW, RAF, ORF, RW2, DNG, ...) with LibRaw, in its
// thread-safe build.
//
// Which picture a RAW's score comes from is decided from the file's header alone, so the same
// file always takes the same path and always gets the same score:
//  - the preview: the JPEG the camera embedded, when its long side is at least
//    RAW_PREVIEW_MIN_LONG_SIDE pixels. That is the camera's own rendering (white balance, tone
//    curve, sharpening), like the JPEG it writes beside the RAW, and decoding it costs a fraction
//    of developing the raw data. 1,600 px takes the previews of nearly every camera (full-size
//    ones, Olympus' 3200 x 2400, Panasonic's 1920 x 1440, Sony's 1616 x 1080), and at that size a
//    missed focus still shows as softer edges.
//  - otherwise the half-size development of the raw data: each 2 x 2 block of the colour filter
//    array becomes one pixel, with the camera's white balance, sRGB and gamma, 8 bits.
// Either picture is turned and mirrored as the RAW's orientation says (the preview's own EXIF,
// if any, is not looked at), and comes out as the 8-bit grey image the metrics start from.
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

class LibRaw;

namespace sharpsift {

inline constexpr int RAW_PREVIEW_MIN_LONG_SIDE = 1600;

enum class RawSource { preview, half_size };

class RawDecoder {
public:
    RawDecoder();
    ~RawDecoder();
    RawDecoder(const RawDecoder&) = delete;
    RawDecoder& operator=(const RawDecoder&) = delete;

    // Reads the RAW's header from `bytes`, which must stay unchanged until the next open, and
    // says which picture its score comes from. Throws std::runtime_error for a file LibRaw
    // can't read, or one whose picture is over `max_pixels`.
    RawSource open(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = MAX_IMAGE_PIXELS);

    // After open: which picture, its size (as stored, before the orientation), and at most the
    // memory decoding it takes: the preview's bytes and its decoding, or LibRaw's unpacked data
    // and development. The file's own bytes are not counted.
    RawSource source() const { return source_; }
    struct Picture {
        std::uint64_t width = 0;
        std::uint64_t height = 0;
    };
    Picture picture() const;
    std::size_t decode_bytes() const;

    // After open said preview: the embedded JPEG, valid until the next open.
    std::span<const std::uint8_t> preview_jpeg();

    // After open said half_size: develops the raw data into `out`, grey (or BGR with `colour`).
    // Throws std::runtime_error when the data is damaged.
    void decode_half_size(cv::Mat& out, bool colour = false);

    // The RAW's orientation as an EXIF value (1 to 8).
    int orientation() const;

    // After open: the capture time as LibRaw reads it (capture_time.hpp), in whole seconds (LibRaw
    // keeps no fraction of a second); nullopt when the file has none.
    std::optional<std::int64_t> capture_time_ms() const;

private:
    static void on_data_error(void* self, const char* file, int offset);

    std::unique_ptr<LibRaw> raw_;
    RawSource source_ = RawSource::preview;
    int data_errors_ = 0;
    int first_error_offset_ = 0;
};

}  // namespace sharpsift
