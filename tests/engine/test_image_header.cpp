// Tests of format signatures and header sizes.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "engine/decode/image_header.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The size the header readers give for a whole file held in memory, read as the image reader
// reads it: PNG, BMP and WebP from the first 64 KB, TIFF through reads at offsets.
std::pair<std::uint64_t, std::uint64_t> size_of(const Bytes& file) {
    // The min keeps the span inside a file shorter than 64 KB. An empty file gives an empty span,
    // which has no signature and so ends in the default case below.
    const std::span<const std::uint8_t> head(file.data(), std::min<std::size_t>(file.size(), 64 * 1024));
    const ReadAt read_at = [&file](std::uint64_t offset, std::span<std::uint8_t> buffer) -> std::size_t {
        // Tested before the subtraction below, which is unsigned and would wrap for an offset past
        // the end. A read that straddles the end copies what is there and returns the shorter
        // count.
        if (offset >= file.size()) return 0;
        const std::size_t n = std::min<std::size_t>(buffer.size(), file.size() - offset);
        std::memcpy(buffer.data(), file.data() + offset, n);
        return n;
    };
    ImageHeader header;
    switch (detect_signature(head)) {
        case FileSignature::png: header = read_png_header(head); break;
        case FileSignature::bmp: header = read_bmp_header(head); break;
        case FileSignature::tiff: header = read_tiff_header(read_at, file.size()); break;
        // The second argument is true only when the file fits in the 64 KB head, so the reader
        // knows whether more bytes follow.
        case FileSignature::webp: header = read_webp_header(head, head.size() == file.size()); break;
        // JPEG lands here too. A logic_error is not a runtime_error, so the damaged-header test
        // can't mistake a file with a lost signature for a reader's own error.
        default: throw std::logic_error("no header reader for this file");
    }
    return {header.width, header.height};
}

// Overwrites `size` bytes in place and never grows the vector, so the caller must leave room for
// at + size. The value 26 in 4 bytes becomes 1A 00 00 00, or 00 00 00 1A when big-endian.
void put(Bytes& bytes, std::size_t at, std::uint32_t value, int size, bool big_endian) {
    for (int i = 0; i < size; ++i) {
        const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> shift);
    }
}

// An OS/2 bitmap: 14-byte file header, 12-byte core header with 16-bit sides, 24-bit rows.
Bytes os2_bitmap(std::uint16_t width, std::uint16_t height) {
    // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15, rounded up to 16, so a 5 x 3
    // bitmap takes 26 + 48 = 74 bytes.
    const std::size_t row = (3u * width + 3u) / 4u * 4u;
    Bytes bytes(26 + row * height, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(bytes, 2, static_cast<std::uint32_t>(bytes.size()), 4, false);
    // Pixels start right after the two headers, 14 + 12 = 26. The 12 written next is the core
    // header's own size, which tells a reader that the sides are 16-bit.
    put(bytes, 10, 26, 4, false);
    put(bytes, 14, 12, 4, false);
    put(bytes, 18, width, 2, false);
    put(bytes, 20, height, 2, false);
    put(bytes, 22, 1, 2, false);
    put(bytes, 24, 24, 2, false);
    return bytes;
}

Bytes tiff_header_only(std::uint32_t width, std::uint32_t height, bool big_endian) {
    test::TempDir dir("tiff-header");
    test::write_tiff_header_only(dir / "header.tif", width, height, big_endian);
    return test::read_bytes(dir / "header.tif");
}

TEST(ImageHeader, RecognisesTheFormatsBySignature) {
    const cv::Mat picture = test::noise_colour(53, 37, 1);
    struct Case {
        const char* description;
        Bytes bytes;
        FileSignature signature;
    };
    // The unknown cases include near misses: FF D8 without a third FF, and a RIFF container whose
    // type at byte 8 is WAVE.
    const std::vector<Case> cases{
        {"JPEG", test::encode(".jpg", picture), FileSignature::jpeg},
        {"PNG", test::encode(".png", picture), FileSignature::png},
        {"BMP", test::encode(".bmp", picture), FileSignature::bmp},
        {"little-endian TIFF", test::encode(".tiff", picture), FileSignature::tiff},
        {"big-endian TIFF", tiff_header_only(3, 4, true), FileSignature::tiff},
        {"WebP", test::encode(".webp", picture), FileSignature::webp},
        {"PPM", test::encode(".ppm", picture), FileSignature::unknown},
        {"GIF", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, FileSignature::unknown},
        {"JPEG start marker alone", Bytes{0xFF, 0xD8, 0x00}, FileSignature::unknown},
        {"RIFF but not WebP", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, FileSignature::unknown},
        {"empty", Bytes{}, FileSignature::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_signature(c.bytes), c.signature) << c.description;
}

TEST(ImageHeader, ReadsTheSizeOfEachFormat) {
    const cv::Mat picture = test::noise_colour(53, 37, 2);  // 37 wide, 53 high
    cv::Mat with_alpha;
    cv::cvtColor(picture, with_alpha, cv::COLOR_BGR2BGRA);
    // Columns 0 to 17 of 37 get an alpha below 255, so the picture really has transparency to
    // store. The VP8X check at the end relies on that.
    for (int y = 0; y < with_alpha.rows; ++y) {
        for (int x = 0; x < 18; ++x) with_alpha.at<cv::Vec4b>(y, x)[3] = 100;  // half see-through
    }
    Bytes top_down = test::encode(".bmp", picture);
    // In this header the height is the signed 32-bit field at byte 22. -53 is stored as CB FF FF
    // FF, and the reader must still report 53.
    put(top_down, 22, static_cast<std::uint32_t>(-53), 4, false);  // a negative height: rows top to bottom

    struct Case {
        const char* description;
        Bytes bytes;
        std::pair<std::uint64_t, std::uint64_t> size;
    };
    // Order matters: the checks after the loop pick the WebP cases by index, 6 to 8. The height
    // 70000 doesn't fit in 16 bits, and a quality above 100 makes OpenCV write lossless WebP.
    const std::vector<Case> cases{
        {"PNG", test::encode(".png", picture), {37, 53}},
        {"BMP", test::encode(".bmp", picture), {37, 53}},
        {"BMP stored top down", top_down, {37, 53}},
        {"OS/2 BMP", os2_bitmap(5, 3), {5, 3}},
        {"TIFF", test::encode(".tiff", picture), {37, 53}},
        {"big-endian TIFF", tiff_header_only(300, 70000, true), {300, 70000}},
        {"lossy WebP", test::encode(".webp", picture, {cv::IMWRITE_WEBP_QUALITY, 80}), {37, 53}},
        {"lossless WebP", test::encode(".webp", picture, {cv::IMWRITE_WEBP_QUALITY, 101}), {37, 53}},
        {"WebP with alpha", test::encode(".webp", with_alpha, {cv::IMWRITE_WEBP_QUALITY, 80}), {37, 53}},
    };
    for (const auto& c : cases) EXPECT_EQ(size_of(c.bytes), c.size) << c.description;
    // A WebP's size from its first bytes alone, as the reader reads a large one.
    const Bytes lossy = cases[6].bytes;
    // 40 bytes are enough for a lossy file: 12 of RIFF header, 8 of chunk header and 10 of frame
    // header. Passing false says the file goes on.
    EXPECT_EQ(read_webp_header(std::span(lossy).first(40), false).width, 37u);
    // The three WebP bitstreams, each with its own header layout.
    for (const auto& [index, chunk] : {std::pair{6, "VP8 "}, std::pair{7, "VP8L"}, std::pair{8, "VP8X"}}) {
        // The first chunk's tag follows "RIFF", a 4-byte length and "WEBP". Checking it proves
        // that the encoder settings gave three different layouts, not one tested three times.
        EXPECT_EQ(std::string(cases[index].bytes.begin() + 12, cases[index].bytes.begin() + 16), chunk);
    }
}

TEST(ImageHeader, DamagedHeadersAreReadableErrors) {
    const cv::Mat picture = test::noise_colour(20, 20, 3);
    const Bytes png = test::encode(".png", picture);
    Bytes bmp_header_size = test::encode(".bmp", picture);
    // Byte 14 holds the info header's size. The "BM" signature stays intact, so the file still
    // reaches the BMP reader.
    put(bmp_header_size, 14, 20, 4, false);
    Bytes tiff_far = test::encode(".tiff", picture);
    put(tiff_far, 4, 1000000, 4, false);  // first directory beyond the end
    Bytes webp_start_code = test::encode(".webp", picture, {cv::IMWRITE_WEBP_QUALITY, 80});
    // Byte 23 is the first of the frame's three start code bytes: 12 of RIFF header, 8 of chunk
    // header and a 3-byte frame tag come before it.
    webp_start_code[23] = 0;

    struct Case {
        const char* description;
        Bytes bytes;
        const char* message;
    };
    // Both cuts keep the signature: 20 bytes of PNG end after the width and before the height, 16
    // bytes of WebP end after the first chunk's tag.
    const std::vector<Case> cases{
        {"PNG cut in its header", Bytes(png.begin(), png.begin() + 20), "not a readable image: damaged PNG header"},
        {"PNG without pixels", test::png_claiming(png, 0, 20), "not a readable image: damaged PNG header"},
        {"BMP with an unknown header size", bmp_header_size, "not a readable image: damaged BMP header"},
        {"TIFF directory beyond the end", tiff_far, "not a readable image: damaged TIFF header"},
        {"WebP frame without its start code", webp_start_code, "not a readable image: damaged WebP header"},
        {"WebP cut in its header", Bytes(webp_start_code.begin(), webp_start_code.begin() + 16), "not a readable image: damaged WebP header"},
    };
    for (const auto& c : cases) {
        try {
            size_of(c.bytes);
            ADD_FAILURE() << c.description << ": no error";
        } catch (const std::runtime_error& e) {
            // Only the start is compared, so a reader may add details after the fixed text.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << c.description << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace sharpsift
