/*
 * Reads picture sizes out of TIFF and WebP bytes already in memory, through libtiff and libwebp's
 * demuxer. libtiff expects a file, so a small set of callbacks plays one over a span, with a
 * MemoryFile carrying the position and the first error message between them. The signature tests
 * tell a caller which of the two readers fits. Library handles are held in unique_ptrs, so a throw
 * on a damaged header still frees them.
 */
#include "engine/image_header.hpp"

#include "engine/jpeg_decoder.hpp"

#include <tiffio.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharpsift {

namespace {

// libtiff reads the file through these, from memory.
struct MemoryFile {
    // Borrowed, not owned: the caller's bytes have to outlive the TIFF handle.
    std::span<const std::uint8_t> bytes;
    toff_t position = 0;
    std::string first_error;
};

// Gives fewer bytes than asked near the end, and 0 at or past it. With 100 bytes, position 90 and
// size 20, it copies 10 and moves to 100.
tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
    auto& file = *static_cast<MemoryFile*>(handle);
    if (size <= 0 || file.position >= file.bytes.size()) return 0;
    // Can't wrap around, since the position was found to be below the size above.
    const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file.bytes.size() - file.position);
    std::memcpy(buffer, file.bytes.data() + file.position, count);
    file.position += count;
    return static_cast<tmsize_t>(count);
}

// The file is read-only, so any write reports failure.
tmsize_t memory_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto& file = *static_cast<MemoryFile*>(handle);
    const toff_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.bytes.size() : 0;
    // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps it back:
    // from the end of 100 bytes, -8 gives 92. A position past the end is kept as it is;
    // memory_read answers it with 0 bytes.
    file.position = base + offset;
    return file.position;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
// Returning 0 declines the mapping, so libtiff uses memory_read.
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

// libtiff's messages go to the file's first error, never to standard error.
int keep_error(TIFF*, void* user_data, const char*, const char* format, va_list args) {
    auto& file = *static_cast<MemoryFile*>(user_data);
    // Later messages are dropped, as they often only follow from the first. vsnprintf cuts a long
    // one to fit the buffer and always ends it with a zero.
    if (file.first_error.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        file.first_error = text;
    }
    // Nonzero tells libtiff the message is dealt with, so its global handler isn't called.
    return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// The length is checked before comparing, so short input gives false: "WEBP" at offset 8 needs at
// least 12 bytes.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, const char* text) {
    const std::size_t size = std::strlen(text);
    return bytes.size() >= at + size && std::memcmp(bytes.data() + at, text, size) == 0;
}

}  // namespace

bool is_tiff(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return false;
    const bool intel = bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
    const bool motorola = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
    return intel || motorola;
}

bool is_webp(std::span<const std::uint8_t> bytes) {
    return starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP");
}

ImageHeader read_tiff_header(std::span<const std::uint8_t> bytes) {
    // Declared before the TIFF handle and so destroyed after it: closing the handle may still call
    // back into this object.
    MemoryFile file{bytes, 0, {}};
    const std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, nullptr);
    // "rm": read only, never memory-map.
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("image", "rm", &file, memory_read, memory_write,
                                                                   memory_seek, memory_close, memory_size, no_map,
                                                                   no_unmap, options.get()));
    // TIFFGetField is variadic and writes a 32-bit value through the pointer, so these have to be
    // exactly uint32_t, not the header's 64-bit fields.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!tiff || TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
        throw std::runtime_error("not a readable image: damaged TIFF header" +
                                 (file.first_error.empty() ? std::string() : " (" + file.first_error + ")"));
    }
    return {width, height, 1};
}

ImageHeader read_webp_header(std::span<const std::uint8_t> bytes) {
    const WebPData data{bytes.data(), bytes.size()};
    // The demuxer points into the caller's bytes rather than copying them.
    const std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
    if (!demux) throw std::runtime_error("not a readable image: damaged WebP header");
    ImageHeader header{WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH),
                       WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT), 1};
    WebPChunkIterator chunk{};
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
        // The chunk holds a TIFF block; some writers put JPEG's "Exif\0\0" before it.
        const std::span<const std::uint8_t> exif(chunk.chunk.bytes, chunk.chunk.size);
        std::vector<std::uint8_t> app1;
        // Puts both forms of the chunk into the one with the six-byte prefix before
        // exif_orientation parses it.
        if (!starts_with(exif, 0, "Exif")) app1 = {'E', 'x', 'i', 'f', 0, 0};
        app1.insert(app1.end(), exif.begin(), exif.end());
        header.orientation = exif_orientation(app1).value_or(1);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return header;
}

}  // namespace sharpsift
