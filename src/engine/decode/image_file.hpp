// Reads and decodes one image file into the 8-bit grey image the metrics start from: exactly
// cv::cvtColor(cv::imread(path), COLOR_BGR2GRAY), with imread's default colour mode and its EXIF
// orientation, but into reusable buffers and with errors a person can read.
//
// A file is read in two steps, and every format goes through the same checks. open() checks the
// file and reads its header: only a regular file (or a link to one) is opened, never blocking on
// a named pipe or a device; its size is checked before anything is read; the header gives the
// picture's size, checked against the pixel limit (pixel_limit.hpp), and the memory decoding it
// takes. Nothing large is allocated before decode_grey() (RAW and HEIF files excepted, whose
// headers their libraries read from the whole file in memory), so the caller can first make sure
// that memory is there.
//
// JPEGs are streamed through JpegGreyDecoder (libjpeg straight to grey, jpeg_decoder.hpp) where
// it is sure to match OpenCV; PNG, BMP, TIFF and WebP files, and every JPEG it declines, are read
// whole and decoded by cv::imdecode. A WebP's EXIF orientation, which OpenCV doesn't apply, is
// applied here as OpenCV does for JPEG and TIFF. Other contents are refused: their size could not
// be checked first. Two kinds of file OpenCV can't read are told by their names
// (image_formats.hpp): RAW files go through RawDecoder (raw_decoder.hpp: the embedded preview when
// it is the sensor's size, otherwise the raw data at the sensor's size, turned as the RAW says) and
// HEIF files through decode_heif
// (heif_decoder.hpp). Every path ends in the same 8-bit grey image.
//
// Thread safety: an ImageFileReader is used by one thread at a time.
#pragma once

#include "engine/decode/image_header.hpp"
#include "engine/decode/jpeg_decoder.hpp"
#include "engine/decode/pixel_limit.hpp"
#include "engine/decode/raw_decoder.hpp"
#include "engine/decode/retaining_allocator.hpp"

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace sharpsift {

namespace platform {
class ReadOnlyFile;
}

// OpenCV's decoders take the encoded file as one buffer of at most 2 GiB - 1 bytes.
inline constexpr std::uint64_t DEFAULT_MAX_FILE_BYTES = (std::uint64_t{1} << 31) - 1;

// The limits every file is checked against before its pixels are decoded.
struct ImageLimits {
    std::uint64_t max_pixels = MAX_IMAGE_PIXELS;
    std::uint64_t max_file_bytes = DEFAULT_MAX_FILE_BYTES;
};

// What open() learnt from a file.
struct OpenedImage {
    // The picture decoded (for a RAW, its sensor-sized preview or its raw data at the sensor's
    // size; with `min_long_side` > 0 possibly a smaller preview or the half-size development), as
    // stored, before any orientation.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t file_bytes = 0;
    // Peak memory of decoding it to grey: encoded bytes held, the decoders' buffers and the grey
    // image. The metrics' own buffers come on top (metric_memory_bytes, lib.hpp).
    std::size_t decode_bytes = 0;
    // What decode_colour takes on top of decode_bytes besides the colour picture itself: for a
    // RAW read from its green photosites for grey, LibRaw's full-size development. 0 otherwise.
    std::size_t colour_extra_bytes = 0;
    // When the photo was taken (capture_time.hpp): from a JPEG's first APP1 segment, a HEIF's
    // EXIF block or LibRaw (whole seconds); nullopt for the other formats and without EXIF dates.
    std::optional<std::int64_t> capture_time_ms;
};

class ImageFileReader {
public:
    explicit ImageFileReader(ImageLimits limits = {});
    ~ImageFileReader();
    ImageFileReader(const ImageFileReader&) = delete;
    ImageFileReader& operator=(const ImageFileReader&) = delete;

    // Opens the file and reads its header (closing any file opened before). Throws
    // std::runtime_error with a readable reason when the file can't be opened, is not a regular
    // file, is empty or too large, has an unknown format, a damaged header, or too many pixels.
    // With `min_long_side` > 0 the caller accepts a reduced grey image whose long side is at
    // least that (or the whole image when it is smaller): JPEGs, and RAW files' JPEG previews,
    // are then decoded at a reduced scale (JpegGreyDecoder::read_header), a RAW may give a
    // preview smaller than its sensor or its half-size development (raw_decoder.hpp), other
    // formats still whole. 0 gives exactly what imread gives, and a RAW at its sensor's size.
    OpenedImage open(const std::filesystem::path& path, int min_long_side = 0);

    // Decodes the opened file; the grey image is valid until the next open. Looks at `stop`
    // between pieces of work (throws Cancelled). Throws std::runtime_error when the file is
    // truncated or not a decodable image. Closes the file.
    const cv::Mat& decode_grey(const std::stop_token& stop = {});

    // After decode_grey: a small colour copy of the same picture, upright, for a thumbnail (never
    // for a score), where one comes cheaply: a JPEG's EXIF thumbnail (exif_thumbnail, its black
    // bars cut off), a RAW's JPEG preview decoded again by libjpeg at 1/8 scale
    // (JpegGreyDecoder::decode_small_colour), the colour picture OpenCV decoded the other formats
    // into, reduced to at most SMALL_COLOUR_LONG_SIDE. Empty for a JPEG without an EXIF thumbnail
    // (decoding it again, even at 1/8 scale, costs about half of its decode), a RAW read from its
    // raw data, a HEIF, and a grey file. Valid until the next open.
    const cv::Mat& small_colour() const { return small_colour_; }
    static constexpr int SMALL_COLOUR_LONG_SIDE = 256;

    // The same picture in colour (8-bit BGR), for showing it: what imread gives for the classic
    // formats, TIFF and WebP (oriented as above), the RAW's preview or development, the HEIF's
    // primary image. Valid until the next open; the same errors as decode_grey. After open with
    // `min_long_side` > 0 a JPEG is decoded at the smallest of the scales 1/2, 1/4 and 1/8 whose
    // long side is still at least that (OpenCV's reduced colour decoding).
    const cv::Mat& decode_colour(const std::stop_token& stop = {});

    // open, then decode_grey or decode_colour.
    const cv::Mat& read_grey(const std::filesystem::path& path, const std::stop_token& stop = {});
    const cv::Mat& read_colour(const std::filesystem::path& path);

    // Closes the opened file, if any.
    void close();

    // Gives back the buffers kept from one image to the next (an opened file stays open).
    void release_buffers();

private:
    enum class Path { jpeg, opencv, raw, heif };

    void decode(bool colour, const std::stop_token& stop);
    void read_whole_file(const std::stop_token& stop);
    void decode_raw(bool colour, const std::stop_token& stop);
    // small_colour_ from the EXIF thumbnail of the JPEG jpeg_ just decoded, if it has one.
    void small_colour_from_exif_thumbnail(const std::stop_token& stop);
    // Into colour_ (kept when `colour`) and grey_; `flags` are added to cv::IMREAD_COLOR.
    void decode_with_opencv(std::span<const std::uint8_t> bytes, bool colour, int flags = 0);

    ImageLimits limits_;
    std::unique_ptr<platform::ReadOnlyFile> file_;
    Path path_ = Path::opencv;
    int min_long_side_ = 0;            // open()'s request, for a RAW's preview
    OpenedImage opened_;
    std::vector<std::uint8_t> head_;   // the file's first bytes, for its header
    std::vector<std::uint8_t> bytes_;  // the whole file, for the decoders that take it so
    JpegGreyDecoder jpeg_;
    RawDecoder raw_;
    RetainingAllocator allocator_;     // declared before the Mats: outlives them
    cv::Mat colour_;                   // imdecode's picture (other formats), decode_colour's result
    cv::Mat grey_;
    cv::Mat turned_;                   // scratch for orientations with a quarter turn
    cv::Mat small_colour_;             // decode_grey's small colour copy
};

}  // namespace sharpsift
