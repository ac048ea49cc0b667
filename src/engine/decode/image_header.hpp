// An image file's kind by its contents, and its size (and, for WebP, its EXIF orientation) read
// from its header without decoding any pixel, so that the reader can refuse an oversized picture,
// and know what decoding it costs, before anything large is allocated.
//
// The kinds are told by the signatures OpenCV's decoders look for. JPEG headers are read by
// libjpeg itself (jpeg_decoder.hpp), RAW and HEIF ones by LibRaw and libheif; this unit reads the
// others met under an image name: PNG and BMP (a few fixed fields), TIFF (libtiff) and WebP
// (libwebp's demuxer). A picture saved from a web page is often a WebP named .jpg.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace sharpsift {

struct ImageHeader {
    std::uint64_t width = 0;  // as stored, before any EXIF orientation
    std::uint64_t height = 0;
    int orientation = 1;  // EXIF value, 1 to 8
    // A TIFF's largest piece (tile or strip) as OpenCV's decoder buffers it, besides the picture.
    std::uint64_t piece_bytes = 0;

    std::uint64_t pixels() const { return width * height; }
};

// Whether a piece a decoder buffers besides the picture (a TIFF's tile or strip, a HEIC's coded
// picture or tile) is far larger than the picture: more than 4 times its pixels and over 2^20
// pixels. No file anyone wrote has one; a hostile file uses one to allocate what its header hid.
bool piece_too_large(std::uint64_t piece_pixels, std::uint64_t picture_pixels);

enum class FileSignature { unknown, jpeg, png, bmp, tiff, webp };

// The kind whose signature `head` (the file's first bytes) starts with.
FileSignature detect_signature(std::span<const std::uint8_t> head);

// By their signatures: "II*\0", "MM\0*" (and BigTIFF's "II+\0", "MM\0+"); "RIFF....WEBP".
bool is_tiff(std::span<const std::uint8_t> bytes);
bool is_webp(std::span<const std::uint8_t> bytes);

// Reads bytes of a file at an offset into the buffer; returns how many (fewer at the end).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// The sizes in the headers of a PNG and a BMP, from the file's first bytes. Throw
// std::runtime_error "not a readable image: damaged ... header" when the header is cut short or
// announces no pixels.
ImageHeader read_png_header(std::span<const std::uint8_t> head);
ImageHeader read_bmp_header(std::span<const std::uint8_t> head);

// The first page's size, read with libtiff from a file of `size` bytes (its directory may be
// anywhere in it). The orientation stays 1: OpenCV's TIFF
// decoder applies it itself. Its largest piece (tile or strip) is piece_bytes; a piece of more
// than 4 times the picture's pixels and over 2^20 pixels is refused. Throws std::runtime_error
// when the header can't be read or a piece is refused.
ImageHeader read_tiff_header(const ReadAt& read_at, std::uint64_t size);

// The canvas size and the orientation from the EXIF chunk (1 without one, or when it can't be
// read), read with libwebp's demuxer from the whole file. With `whole_file` false, `bytes` may be
// only the file's first bytes, and only the size is read. Throws std::runtime_error when the
// header can't be read.
ImageHeader read_webp_header(std::span<const std::uint8_t> bytes, bool whole_file = true);

}  // namespace sharpsift
