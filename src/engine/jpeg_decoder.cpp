#include "engine/jpeg_decoder.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>

#include <jpeglib.h>

namespace sharpsift {

namespace {

// Rows decoded per band: 16 rows of a 6000-pixel-wide photo are 288 KB of colour, which stay in
// the cache until they are turned into grey.
constexpr int JPEG_BAND_ROWS = 16;

// OpenCV's limits for a decoded image (CV_IO_MAX_IMAGE_PIXELS); beyond them its own checks decide.
constexpr unsigned long long MAX_FAST_PATH_PIXELS = 1ull << 30;

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// setjmp in JpegGreyDecoder::decode. Warnings (corrupt but decodable data) are not printed.
struct JpegErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jump_out_of_libjpeg(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrorJump*>(info->err)->jump, 1);
}

void ignore_libjpeg_message(j_common_ptr, int) {}

// Frees libjpeg's state however JpegGreyDecoder::decode leaves, by return, exception or error jump.
struct DecompressGuard {
    jpeg_decompress_struct* info;
    ~DecompressGuard() { jpeg_destroy_decompress(info); }
};

void band_to_grey(std::uint8_t* band, int rows, int width, cv::Mat& grey, int first_row) {
    const cv::Mat colour(rows, width, CV_8UC3, band);
    cv::Mat out = grey.rowRange(first_row, first_row + rows);
    // libjpeg writes R, G, B; RGB2GRAY is BGR2GRAY with the channels named the other way round.
    cv::cvtColor(colour, out, cv::COLOR_RGB2GRAY);
}

}  // namespace

void apply_exif_orientation(cv::Mat& grey, cv::Mat& spare, int orientation) {
    if (orientation >= 5 && orientation <= 8) {
        cv::transpose(grey, spare);
        cv::swap(grey, spare);
    }
    switch (orientation) {
        case 2: case 6: cv::flip(grey, grey, 1); break;
        case 3: case 7: cv::flip(grey, grey, -1); break;
        case 4: case 8: cv::flip(grey, grey, 0); break;
        default: break;
    }
}

std::optional<int> exif_orientation(std::span<const std::uint8_t> app1) {
    // OpenCV skips six bytes ("Exif\0\0", unchecked) and reads the rest as a TIFF header and its
    // first directory. A read past the end ends its parse with the entries read so far, so an
    // orientation entry counts only when every entry before it reads cleanly; for those the
    // checks below are at least as strict as OpenCV's, and anything doubtful gives nullopt.
    constexpr std::size_t TIFF_OFFSET = 6;
    if (app1.size() <= TIFF_OFFSET) return 1;
    const auto d = app1.subspan(TIFF_OFFSET);
    const std::size_t n = d.size();
    const bool little_endian = d[0] == 'I' && (n == 1 || d[1] == 'I');  // anything else: big-endian
    auto u16 = [&](std::uint64_t at) -> std::optional<std::uint32_t> {
        if (at + 1 >= n) return std::nullopt;
        return little_endian ? d[at] | (d[at + 1] << 8) : (d[at] << 8) | d[at + 1];
    };
    auto u32 = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
        if (at + 3 >= n) return std::nullopt;
        const std::uint64_t b0 = d[at], b1 = d[at + 1], b2 = d[at + 2], b3 = d[at + 3];
        return little_endian ? b0 | (b1 << 8) | (b2 << 16) | (b3 << 24) : (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
    };

    const auto mark = u16(2);
    if (!mark) return std::nullopt;
    if (*mark != 0x2A) return 1;  // not TIFF data: OpenCV finds no entries
    const auto directory = u32(4);
    if (!directory) return std::nullopt;
    const auto entries = u16(*directory);
    if (!entries) return std::nullopt;
    std::uint64_t entry = *directory + 2;
    for (std::uint32_t i = 0; i < *entries; ++i, entry += 12) {
        if (entry + 12 > n) return std::nullopt;
        const std::uint32_t tag = *u16(entry);
        const std::uint64_t count = *u32(entry + 4);
        const std::uint64_t value = *u32(entry + 8);
        switch (tag) {
            case 0x0112: {  // orientation: the first one counts
                const std::uint32_t orientation = *u16(entry + 8);
                return orientation >= 1 && orientation <= 8 ? static_cast<int>(orientation) : 1;
            }
            case 0x010E: case 0x010F: case 0x0110: case 0x0131: case 0x0132: case 0x8298:  // text
                if (8 + count > n || (count > 4 && value + count > n)) return std::nullopt;
                break;
            case 0x011A: case 0x011B: case 0x013E: case 0x013F: case 0x0211: case 0x0214:  // rationals
                if (value + 6 * 8 > n) return std::nullopt;  // at most six of them are read
                break;
            default: break;
        }
    }
    return 1;
}

bool is_truncated_jpeg(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (n < 2 || data[0] != 0xFF || data[1] != 0xD8) return false;  // not a JPEG
    std::size_t i = 2;
    while (i < n) {
        // Find the next marker: 0xFF, optional 0xFF fill bytes, then the marker code.
        if (data[i] != 0xFF) return false;  // not a marker where one must be: damaged, not truncated
        while (i < n && data[i] == 0xFF) ++i;
        if (i >= n) return true;
        const std::uint8_t marker = data[i++];
        if (marker == 0xD9) return false;  // end of image
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
        if (i + 2 > n) return true;
        const std::size_t length = (std::size_t{data[i]} << 8) | data[i + 1];
        if (length < 2) return false;
        i += length;
        if (i > n) return true;
        if (marker == 0xDA) {
            // Entropy-coded data: runs until a 0xFF that is not stuffing (0xFF00) or a restart
            // marker (0xFFD0..0xFFD7).
            for (;;) {
                const auto* ff = static_cast<const std::uint8_t*>(std::memchr(data.data() + i, 0xFF, n - i));
                if (ff == nullptr) return true;
                i = static_cast<std::size_t>(ff - data.data());
                if (i + 1 >= n) return true;
                if (data[i + 1] != 0x00 && !(data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7)) break;
                ++i;
            }
        }
    }
    return true;
}

bool JpegGreyDecoder::decode(std::span<const std::uint8_t> bytes, cv::Mat& grey, bool use_exif_orientation) {
    // The signature OpenCV recognises a JPEG by.
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return false;
    jpeg_decompress_struct info{};
    JpegErrorJump error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jump_out_of_libjpeg;
    error.manager.emit_message = ignore_libjpeg_message;
    // Destroying a decompressor that was never created (all zero) is a no-op.
    const DecompressGuard guard{&info};
    // A libjpeg error, from creation on, comes back here. Nothing below creates an object with a
    // destructor in this function, so the jump skips none; the guard was made before and still
    // frees libjpeg's state.
    if (setjmp(error.jump) != 0) return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    if (info.num_components != 1 && info.num_components != 3) return false;  // CMYK and the like
    if (static_cast<unsigned long long>(info.image_width) * info.image_height > MAX_FAST_PATH_PIXELS) return false;
    int orientation = 1;
    for (jpeg_saved_marker_ptr marker = info.marker_list; use_exif_orientation && marker != nullptr;
         marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1) continue;
        const auto found = exif_orientation({marker->data, marker->data_length});
        if (!found) return false;
        orientation = *found;
        break;  // OpenCV reads the first APP1 segment only
    }
    // OpenCV asks for RGB (and turns it into BGR); a one-component file comes out as three equal
    // channels, whose grey value is that channel, so it is decoded as grey directly.
    const bool grey_file = info.num_components == 1;
    info.out_color_space = grey_file ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    const int width = static_cast<int>(info.output_width);
    const int height = static_cast<int>(info.output_height);
    grey.create(height, width, CV_8UC1);
    if (!grey_file) band_.resize(static_cast<std::size_t>(width) * 3 * JPEG_BAND_ROWS);
    JSAMPROW rows[JPEG_BAND_ROWS];
    while (info.output_scanline < info.output_height) {
        const int first = static_cast<int>(info.output_scanline);
        const int count = std::min(JPEG_BAND_ROWS, height - first);
        for (int k = 0; k < count; ++k) {
            rows[k] = grey_file ? grey.ptr<std::uint8_t>(first + k)
                                : band_.data() + static_cast<std::size_t>(k) * width * 3;
        }
        for (int done = 0; done < count;) {
            const auto got = static_cast<int>(jpeg_read_scanlines(&info, rows + done, static_cast<JDIMENSION>(count - done)));
            if (got == 0) return false;  // cannot happen with an in-memory source
            done += got;
        }
        if (!grey_file) band_to_grey(band_.data(), count, width, grey, first);
    }
    apply_exif_orientation(grey, turned_, orientation);
    return true;
}

}  // namespace sharpsift
