// Format signatures and the picture size read from PNG, BMP, TIFF and WebP headers.
#include "engine/decode/image_header.hpp"

#include "engine/decode/jpeg_decoder.hpp"

#include <tiffio.h>
#include <webp/demux.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharpsift {

namespace {

[[noreturn]] void damaged(const char* kind) {
    throw std::runtime_error(std::string("not a readable image: damaged ") + kind + " header");
}

// Little- and big-endian fields at a position the caller has checked.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | b[at + static_cast<std::size_t>(i)];
    return value;
}

std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | b[at + static_cast<std::size_t>(i)];
    return value;
}

// libtiff reads the file through these, a read at a time: from the file itself or from memory.
struct TiffSource {
    const ReadAt& read_at;
    std::uint64_t size;
    toff_t position = 0;
    std::string first_error;
};

tmsize_t source_read(thandle_t handle, void* buffer, tmsize_t size) {
    auto& file = *static_cast<TiffSource*>(handle);
    if (size <= 0 || file.position >= file.size) return 0;
    const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file.size - file.position);
    std::size_t got = 0;
    try {
        got = file.read_at(file.position, {static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(count)});
    } catch (const std::exception& e) {
        if (file.first_error.empty()) file.first_error = e.what();
        return -1;
    }
    file.position += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t source_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t source_seek(thandle_t handle, toff_t offset, int whence) {
    auto& file = *static_cast<TiffSource*>(handle);
    const toff_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.size : 0;
    file.position = base + offset;
    return file.position;
}

int source_close(thandle_t) { return 0; }
toff_t source_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->size; }
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

// libtiff's messages go to the file's first error, never to standard error.
int keep_error(TIFF*, void* user_data, const char*, const char* format, va_list args) {
    auto& file = *static_cast<TiffSource*>(user_data);
    if (file.first_error.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        file.first_error = text;
    }
    return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, const char* text) {
    const std::size_t size = std::strlen(text);
    return bytes.size() >= at + size && std::memcmp(bytes.data() + at, text, size) == 0;
}

}  // namespace

FileSignature detect_signature(std::span<const std::uint8_t> head) {
    if (starts_with(head, 0, "\xFF\xD8\xFF")) return FileSignature::jpeg;
    if (starts_with(head, 0, "\x89PNG\r\n\x1A\n")) return FileSignature::png;
    if (starts_with(head, 0, "BM")) return FileSignature::bmp;
    if (is_tiff(head)) return FileSignature::tiff;
    if (is_webp(head)) return FileSignature::webp;
    return FileSignature::unknown;
}

ImageHeader read_png_header(std::span<const std::uint8_t> head) {
    // Signature, then the IHDR chunk: length, "IHDR", width, height (big-endian).
    if (head.size() < 24 || !starts_with(head, 12, "IHDR")) damaged("PNG");
    const ImageHeader header{be(head, 16, 4), be(head, 20, 4), 1};
    if (header.width == 0 || header.height == 0) damaged("PNG");
    return header;
}

ImageHeader read_bmp_header(std::span<const std::uint8_t> head) {
    // File header (14 bytes), then the bitmap header, whose size says its kind: 12 bytes for
    // OS/2's, with 16-bit sides; otherwise signed 32-bit sides, a negative height meaning the
    // rows are stored top to bottom.
    if (head.size() < 18) damaged("BMP");
    const std::uint32_t header_size = le(head, 14, 4);
    if (header_size == 12) {
        if (head.size() < 22) damaged("BMP");
        const ImageHeader header{le(head, 18, 2), le(head, 20, 2), 1};
        if (header.width == 0 || header.height == 0) damaged("BMP");
        return header;
    }
    if (header_size < 36 || head.size() < 26) damaged("BMP");
    const auto width = static_cast<std::int32_t>(le(head, 18, 4));
    const auto height = static_cast<std::int32_t>(le(head, 22, 4));
    if (width <= 0 || height == 0 || height == INT32_MIN) damaged("BMP");
    return {static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height < 0 ? -height : height), 1};
}

bool is_tiff(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return false;
    const bool intel = bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
    const bool motorola = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
    return intel || motorola;
}

bool is_webp(std::span<const std::uint8_t> bytes) {
    return starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP");
}

namespace {

// A piece may hold this many times the picture's pixels, or this many pixels whatever the
// picture (a 256 x 256 tile for a 16 x 16 picture is common), and no more.
constexpr std::uint64_t MAX_PIECE_RATIO = 4;
constexpr std::uint64_t MAX_SMALL_PIECE_PIXELS = std::uint64_t{1} << 20;

}  // namespace

bool piece_too_large(std::uint64_t piece_pixels, std::uint64_t picture_pixels) {
    return piece_pixels > std::max(MAX_PIECE_RATIO * picture_pixels, MAX_SMALL_PIECE_PIXELS);
}

ImageHeader read_tiff_header(const ReadAt& read_at, std::uint64_t size) {
    TiffSource file{read_at, size, 0, {}};
    const std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, nullptr);
    // "rm": read only, never memory-map.
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("image", "rm", &file, source_read, source_write,
                                                                   source_seek, source_close, source_size, no_map,
                                                                   no_unmap, options.get()));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!tiff || TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
        throw std::runtime_error("not a readable image: damaged TIFF header" +
                                 (file.first_error.empty() ? std::string() : " (" + file.first_error + ")"));
    }
    if (width == 0 || height == 0) damaged("TIFF");

    // OpenCV decodes a TIFF a piece at a time, into a buffer of one piece: a tile, or a strip of
    // RowsPerStrip rows as wide as the image, four samples a pixel (RGBA) or more, of up to 8
    // bytes each. A piece far larger than the picture is no picture anyone wrote but a way to make
    // a small file take gigabytes.
    const bool tiled = TIFFIsTiled(tiff.get()) != 0;
    std::uint32_t piece_width = width;
    std::uint32_t piece_height = height;
    if (tiled) {
        TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &piece_width);
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &piece_height);
    } else {
        std::uint32_t rows = 0;
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rows);
        if (rows != 0 && rows != std::numeric_limits<std::uint32_t>::max()) piece_height = rows;
    }
    if (piece_width == 0) piece_width = width;
    if (piece_height == 0) piece_height = height;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const std::uint64_t piece_pixels = std::uint64_t{piece_width} * piece_height;
    if (piece_too_large(piece_pixels, pixels)) {
        throw std::runtime_error(std::string("not a readable image: a TIFF ") + (tiled ? "tile" : "strip") + " of " +
                                 std::to_string(piece_width) + " x " + std::to_string(piece_height) +
                                 " pixels for a picture of " + std::to_string(width) + " x " + std::to_string(height));
    }
    std::uint16_t samples = 1;
    std::uint16_t bits = 8;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    ImageHeader header{width, height, 1};
    header.piece_bytes = piece_pixels * std::max<std::uint64_t>(samples, 4) * std::max<std::uint64_t>((bits + 7u) / 8u, 1);
    return header;
}

ImageHeader read_webp_header(std::span<const std::uint8_t> bytes, bool whole_file) {
    const WebPData data{bytes.data(), bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    const std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(
        whole_file ? WebPDemux(&data) : WebPDemuxPartial(&data, &state), WebPDemuxDelete);
    if (!demux || (!whole_file && state < WEBP_DEMUX_PARSED_HEADER)) damaged("WebP");
    ImageHeader header{WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH),
                       WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT), 1};
    if (header.width == 0 || header.height == 0) damaged("WebP");
    if (!whole_file) return header;
    WebPChunkIterator chunk{};
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
        // The chunk holds a TIFF block; some writers put JPEG's "Exif\0\0" before it.
        const std::span<const std::uint8_t> exif(chunk.chunk.bytes, chunk.chunk.size);
        std::vector<std::uint8_t> app1;
        if (!starts_with(exif, 0, "Exif")) app1 = {'E', 'x', 'i', 'f', 0, 0};
        app1.insert(app1.end(), exif.begin(), exif.end());
        header.orientation = exif_orientation(app1).value_or(1);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return header;
}

}  // namespace sharpsift
