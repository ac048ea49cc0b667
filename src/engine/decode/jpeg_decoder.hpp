// Decodes baseline and progressive JPEGs with one or three components straight to the 8-bit grey
// image that cv::cvtColor(cv::imread(path), COLOR_BGR2GRAY) gives, EXIF orientation included.
//
// It uses libjpeg, the decoder and settings OpenCV uses, a band of rows at a time: each band is
// converted to grey while it is in the cache, so the full-size colour picture never exists, and
// neither does OpenCV's byte-by-byte RGB-to-BGR copy. The file is streamed through libjpeg, a
// buffer at a time, and read in two steps: the header first (the image's size and what decoding
// it costs, before any large allocation), then the pixels.
//
// Where this path is not sure to read a file exactly as OpenCV would (CMYK, EXIF data it can't
// parse without doubt), it still decodes the data to check it, and then declines: the caller lets
// OpenCV decode the file. Data that ends before the image does (a file cut short, or entropy data
// that runs out before the last row, which libjpeg would pad with grey) is an error either way.
//
// Thread safety: a JpegGreyDecoder is used by one thread at a time.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace sharpsift {

// Where a JpegGreyDecoder reads from: fills `buffer` with the file's next bytes and returns how
// many (fewer only at the end of the file, 0 there). May throw; the decoder turns that into its
// own error.
using ReadNext = std::function<std::size_t(std::span<std::uint8_t> buffer)>;

class JpegGreyDecoder {
public:
    JpegGreyDecoder();
    ~JpegGreyDecoder();
    JpegGreyDecoder(const JpegGreyDecoder&) = delete;
    JpegGreyDecoder& operator=(const JpegGreyDecoder&) = delete;

    struct Header {
        std::uint32_t width = 0;   // as stored, before the EXIF orientation
        std::uint32_t height = 0;
        // Peak memory of decoding it here: libjpeg's buffers (all of its coefficients, for a
        // progressive or multi-scan file), the bands, the grey image and its turned copy.
        std::size_t decode_bytes = 0;
        // False when decode() will only check the data and decline (see above).
        bool exact = true;
        // From the first APP1 segment's EXIF data (capture_time.hpp), when it has one.
        std::optional<std::int64_t> capture_time_ms;
    };

    // Starts reading a JPEG from `source` and reads its header. Throws std::runtime_error when the
    // file ends within the header ("truncated JPEG: ...") or libjpeg can't read it ("not a
    // readable image: ..."). With `use_exif_orientation` false the picture stays as stored.
    // With `min_long_side` > 0, decode() gives a reduced picture: libjpeg decodes the luma alone
    // at the smallest of its halving scales M/8 (jpeg_scale_eighths) whose long side is still at least
    // `min_long_side` (full size when the image is smaller). Far less work for a metric that
    // reduces the image anyway, but no longer what OpenCV decodes. The header's size stays the
    // stored one; its decode_bytes are those of the reduced picture.
    Header read_header(ReadNext source, bool use_exif_orientation = true, int min_long_side = 0);

    // Decodes the image whose header was read into `grey`, looking at `stop` between bands and
    // buffers (throws Cancelled). Returns false when the header said it is not exact: the data
    // was checked to its end, but `grey` is unspecified. Throws std::runtime_error "truncated
    // JPEG: ..." when the data ends before the last row or before the end-of-image marker, "not
    // a readable image: ..." for damaged data, and the source's read errors. Ends the reading.
    bool decode(cv::Mat& grey, const std::stop_token& stop);

    // A small colour copy of the JPEG at `source`, for a thumbnail, never for a score: decoded by
    // libjpeg at 1/8 scale (its DCT scaling: each 8 x 8 block becomes one pixel, the
    // coefficients' inverse transform is skipped), as 8-bit BGR, upright (the first APP1's EXIF
    // orientation, or `orientation` when it is given: a RAW's preview takes its RAW's). Empty for
    // a file that isn't three-component YCbCr or RGB (the caller keeps a grey thumbnail); a
    // damaged file throws as decode() does. Ends any reading in progress.
    // `eighths`: the scale in eighths (8: full size, for a picture that is small already).
    cv::Mat decode_small_colour(ReadNext source, const std::stop_token& stop, std::optional<int> orientation = std::nullopt,
                                int eighths = 1);

    // The first APP1 segment's payload that the last read_header kept (empty without one); valid
    // until the next read_header or release_buffers.
    std::span<const std::uint8_t> first_app1() const;

    // Ends reading the current file, if any, and frees libjpeg's state for it.
    void finish();

    // Gives back the buffers kept from one image to the next.
    void release_buffers();

private:
    struct State;

    void decode_rows(cv::Mat& grey, const std::stop_token& stop);
    void decode_colour_rows(cv::Mat& rgb, const std::stop_token& stop);
    [[noreturn]] void fail();

    std::unique_ptr<State> state_;    // libjpeg's decompressor, its error jump and the source
    std::vector<std::uint8_t> band_;  // decoded colour rows on their way to grey
    cv::Mat turned_;                  // the grey image after an EXIF quarter turn
};

// The thumbnail a camera or phone embeds in the EXIF data (IFD1's JPEGInterchangeFormat), as
// the bytes of a JPEG within `app1` (an APP1 payload, "Exif\0\0" and a TIFF block); empty
// without one or when its offsets don't fit the segment. Stored as the main image is, before the
// EXIF orientation; often 160 x 120, with black bars when the photo is not 4:3.
std::span<const std::uint8_t> exif_thumbnail(std::span<const std::uint8_t> app1);

// The EXIF orientation (1 to 8, or 1 when there is none) that OpenCV reads from a JPEG's first
// APP1 segment, given that segment's payload; nullopt when the payload is malformed in a way
// OpenCV might read differently (the caller then lets OpenCV decode the file).
std::optional<int> exif_orientation(std::span<const std::uint8_t> app1);

// What imread does with an EXIF orientation (1 to 8): the same flips and transposes, on the grey
// image (they commute with the per-pixel grey conversion). `spare` is scratch memory.
void apply_exif_orientation(cv::Mat& grey, cv::Mat& spare, int orientation);

// The scale numerator M (of M/8) for an image with this long side: the smallest of 1, 2 and 4
// whose scaled long side, ceil(long_side M / 8), is at least min_long_side, else 8 (full size,
// also for 0). Only the halving scales: libjpeg's other ones (3/8, 5/8, 6/8, 7/8) resample
// within each 8 x 8 block with a kernel that keeps edges crisper than an area reduction would,
// so what a metric sees at the pixel level would depend on the file's size.
int jpeg_scale_eighths(long long long_side, int min_long_side);

// A source reading from bytes in memory (which must outlive the reading).
ReadNext read_from_memory(std::span<const std::uint8_t> bytes);

// The most scans a JPEG may have. A progressive file from a camera or an editor has about ten; each
// scan is a pass over the whole image, so a file of thousands of tiny scans would cost minutes.
// Files with more fail with too_many_scans_text(), before the scan after the limit is decoded.
inline constexpr std::size_t MAX_JPEG_SCANS = 1000;
std::string too_many_scans_text();

// How many scans (start-of-scan markers) the JPEG in `data` has, counted without decoding.
std::size_t jpeg_scan_count(std::span<const std::uint8_t> data);

// True when `data` starts like a JPEG but ends before its end-of-image marker (a truncated
// download or copy). libjpeg decodes such files anyway, padding the missing part with grey.
bool is_truncated_jpeg(std::span<const std::uint8_t> data);

}  // namespace sharpsift
