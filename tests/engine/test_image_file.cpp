#include "support/fixtures.hpp"
#include "engine/image_file.hpp"
#include "engine/jpeg_decoder.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A JPEG with another whole JPEG (a thumbnail) inside an APP1 segment, as cameras write them.
Bytes with_embedded_thumbnail(const Bytes& jpeg, const Bytes& thumbnail) {
    const auto length = static_cast<std::uint16_t>(thumbnail.size() + 6 + 2);
    const Bytes header{0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                       'E', 'x', 'i', 'f', 0, 0};
    const std::span<const std::uint8_t> all(jpeg);
    return test::concat({all.first(2), header, thumbnail, all.subspan(2)});
}

Bytes prefix(const Bytes& bytes, double fraction) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * fraction));
}

TEST(TruncatedJpeg, DetectsFilesEndingBeforeTheEndOfImageMarker) {
    const Bytes jpeg = test::encode(".jpg", test::noise_colour(64, 48, 1));
    const Bytes thumbnail = test::encode(".jpg", test::noise_colour(8, 8, 2));
    const Bytes with_thumbnail = with_embedded_thumbnail(jpeg, thumbnail);
    // Data after the end marker, like a phone's motion photo.
    const Bytes extra{0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', 0xFF, 0xDA};
    const Bytes trailing = test::concat({jpeg, extra});

    struct Case {
        const char* description;
        Bytes bytes;
        bool truncated;
    };
    const std::vector<Case> cases{
        {"complete", jpeg, false},
        {"trailing data after the end", trailing, false},
        {"complete with thumbnail", with_thumbnail, false},
        {"cut in the entropy data", prefix(jpeg, 0.6), true},
        {"cut in the headers", prefix(jpeg, 0.05), true},
        {"only the end marker missing", Bytes(jpeg.begin(), jpeg.end() - 2), true},
        {"cut after the thumbnail", prefix(with_thumbnail, 0.8), true},
        {"not a JPEG", test::encode(".png", test::noise_colour(8, 8, 3)), false},
        {"SOI only", Bytes{0xFF, 0xD8}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_truncated_jpeg(c.bytes), c.truncated) << c.description;
    }
}

class ReaderErrors : public ::testing::Test {
protected:
    test::TempDir dir{"reader"};
    ImageFileReader reader;

    std::string error_for(const fs::path& path) {
        try {
            reader.read_grey(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }
};

TEST_F(ReaderErrors, EachBadFileGivesAReadableReason) {
    const Bytes png = test::encode(".png", test::noise_colour(40, 40, 4));
    const Bytes jpeg = test::encode(".jpg", test::noise_colour(40, 40, 5));
    test::write_bytes(dir / "empty.jpg", {});
    test::write_text(dir / "text.png", "this is not an image\n");
    test::write_bytes(dir / "cut.png", prefix(png, 0.5));
    test::write_bytes(dir / "cut.jpg", prefix(jpeg, 0.5));
    fs::create_directory(dir / "folder.jpg");
    test::write_bytes(dir / "no-image.jpg", {0xFF, 0xD8, 0xFF, 0xD9});  // start and end marker only

    struct Case {
        const char* name;
        const char* reason;
    };
    for (const auto& c : {Case{"missing.jpg", "does not exist"}, Case{"folder.jpg", "is a folder"},
                          Case{"empty.jpg", "empty file"}, Case{"text.png", "not a readable image"},
                          Case{"cut.png", "not a readable image"}, Case{"cut.jpg", "truncated JPEG"},
                          Case{"no-image.jpg", "not a readable image"}}) {
        const std::string error = error_for(dir / c.name);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    }
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

TEST_F(ReaderErrors, ImageTooLargeForOpenCvIsAnErrorNotACrash) {
    // A valid PNG header announcing 100000 x 100000 pixels, far beyond OpenCV's limit.
    Bytes png = test::encode(".png", test::noise_colour(2, 2, 6));
    put_be32(png, 16, 100000);                         // IHDR width
    put_be32(png, 20, 100000);                         // IHDR height
    put_be32(png, 29, crc32(png.data() + 12, 17));     // IHDR CRC over type and data
    test::write_bytes(dir / "huge.png", png);
    const std::string error = error_for(dir / "huge.png");
    EXPECT_TRUE(error.starts_with("not a readable image")) << error;
}

// The decode buffer is reused from one image to the next, but a file that fails to decode must
// never hand back the previous picture.
TEST(Reader, ReusesItsBufferWithoutLeakingThePreviousImage) {
    test::TempDir dir("reuse");
    test::write_image(dir / "a.png", test::noise_colour(64, 48, 1));
    test::write_image(dir / "b.jpg", test::noise_colour(64, 48, 2));
    test::write_text(dir / "bad.png", "garbage");

    ImageFileReader reader;
    const uchar* first_buffer = reader.read_grey(dir / "a.png").data;
    EXPECT_THROW(reader.read_grey(dir / "bad.png"), std::runtime_error);
    const cv::Mat& b = reader.read_grey(dir / "b.jpg");
    EXPECT_EQ(b.data, first_buffer);
    EXPECT_EQ(cv::norm(b, test::to_grey(cv::imread((dir / "b.jpg").string())), cv::NORM_INF), 0.0);
}

// A JPEG written by libjpeg with the given chroma sampling (2, 2: 4:2:0; 2, 1: 4:2:2; 1, 1: 4:4:4).
Bytes encode_jpeg_sampled(const cv::Mat& bgr, int h, int v) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.comp_info[0].h_samp_factor = h;
    info.comp_info[0].v_samp_factor = v;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgr.ptr<std::uint8_t>(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

Bytes encode_jpeg(const cv::Mat& image, std::vector<int> params) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", image, bytes, params);
    return bytes;
}

// One IFD0 entry of a TIFF block: tag, type, count and the 4-byte value field, in either byte order.
struct IfdEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // SHORT values sit in the field's first two bytes
};

// An APP1 payload: "Exif\0\0", a TIFF header, IFD0 with `entries`, then `tail` zero bytes.
Bytes exif_payload(bool little_endian, const std::vector<IfdEntry>& entries, std::size_t tail = 4) {
    Bytes p{'E', 'x', 'i', 'f', 0, 0};
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = little_endian ? 8 * i : 8 * (size - 1 - i);
            p.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    p.push_back(little_endian ? 'I' : 'M');
    p.push_back(little_endian ? 'I' : 'M');
    put(42, 2);
    put(8, 4);
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        if (e.type == 3 && e.count == 1) {
            put(e.value, 2);
            put(0, 2);
        } else {
            put(e.value, 4);
        }
    }
    p.insert(p.end(), tail, 0);
    return p;
}

IfdEntry orientation_entry(std::uint16_t value) { return {0x0112, 3, 1, value}; }

TEST(ExifOrientation, ReadsTheFirstDirectoryLikeOpenCv) {
    const Bytes xmp = [] {
        const std::string text = "http://ns.adobe.com/xap/1.0/";
        Bytes bytes(text.begin(), text.end());
        bytes.push_back(0);
        return bytes;
    }();
    struct Case {
        const char* description;
        Bytes payload;
        std::optional<int> orientation;
    };
    const std::vector<Case> cases{
        {"little-endian 6", exif_payload(true, {orientation_entry(6)}), 6},
        {"big-endian 8", exif_payload(false, {orientation_entry(8)}), 8},
        {"after make and resolution", exif_payload(true, {{0x010F, 2, 6, 50}, {0x011A, 5, 1, 40}, orientation_entry(3)}, 64), 3},
        {"no orientation entry", exif_payload(true, {{0x010F, 2, 6, 50}}, 64), 1},
        {"first of two wins", exif_payload(true, {orientation_entry(2), orientation_entry(7)}), 2},
        {"out of range value", exif_payload(true, {orientation_entry(9)}), 1},
        {"text past the end before it", exif_payload(true, {{0x010F, 2, 100, 5000}, orientation_entry(6)}), std::nullopt},
        {"rationals past the end before it", exif_payload(true, {{0x011A, 5, 1, 5000}, orientation_entry(6)}), std::nullopt},
        {"broken entry after it", exif_payload(true, {orientation_entry(5), {0x010F, 2, 100, 5000}}), 5},
        {"directory cut short", prefix(exif_payload(true, {orientation_entry(6)}), 0.6), std::nullopt},
        {"XMP segment", xmp, 1},
        {"header only", Bytes{'E', 'x', 'i', 'f', 0, 0}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exif_orientation(c.payload), c.orientation) << c.description;
    }
}

// Whatever path a file takes, the grey image is exactly what imread (default colour mode, EXIF
// orientation applied) followed by cvtColor(COLOR_BGR2GRAY) gives.
TEST(Reader, GreyImageEqualsImreadThenGreyConversion) {
    test::TempDir dir("decode");
    // Noise with smooth colour ramps, so chroma subsampling and upsampling matter.
    cv::Mat colour = test::noise_colour(53, 37, 7);
    for (int y = 0; y < colour.rows; ++y) {
        for (int x = 0; x < colour.cols; ++x) {
            auto& p = colour.at<cv::Vec3b>(y, x);
            p[0] = static_cast<std::uint8_t>((p[0] / 4 + 4 * x) & 0xFF);
            p[2] = static_cast<std::uint8_t>((p[2] / 4 + 3 * y) & 0xFF);
        }
    }
    const cv::Mat tall = test::noise_colour(301, 19, 8);  // many bands, the last one partial
    const Bytes jpeg = test::encode(".jpg", colour);

    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases{
        {"baseline.jpg", jpeg},
        {"tall.jpg", test::encode(".jpg", tall)},
        {"progressive.jpg", encode_jpeg(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"restarts.jpg", encode_jpeg(colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 2, cv::IMWRITE_JPEG_QUALITY, 70})},
        {"grey.jpg", test::encode(".jpg", test::noise_grey(29, 31, 9))},
        {"sampled-422.jpg", encode_jpeg_sampled(colour, 2, 1)},
        {"sampled-444.jpg", encode_jpeg_sampled(colour, 1, 1)},
        {"big-endian-exif.jpg", test::with_app1(jpeg, exif_payload(false, {orientation_entry(6)}))},
        {"broken-exif.jpg", test::with_app1(jpeg, exif_payload(true, {{0x010F, 2, 100, 5000}, orientation_entry(6)}))},
        {"xmp-then-exif.jpg", test::with_app1(test::with_exif_orientation(jpeg, 6), Bytes{'h', 't', 't', 'p', ':', '/', '/', 'x'})},
        {"plain.png", test::encode(".png", colour)},
        {"plain.bmp", test::encode(".bmp", colour)},
        {"grey.png", test::encode(".png", test::noise_grey(12, 9, 8))},
    };
    for (std::uint8_t orientation = 1; orientation <= 8; ++orientation) {
        cases.push_back({test::numbered("orientation-", orientation, ".jpg"), test::with_exif_orientation(jpeg, orientation)});
    }
    cv::Mat rgba;
    cv::cvtColor(colour, rgba, cv::COLOR_BGR2BGRA);
    cases.push_back({"alpha.png", test::encode(".png", rgba)});

    ImageFileReader reader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_bytes(dir / c.name, c.bytes);
        const cv::Mat expected = test::to_grey(cv::imread((dir / c.name).string()));
        const cv::Mat& actual = reader.read_grey(dir / c.name);
        ASSERT_EQ(actual.type(), CV_8UC1);
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
    }
    EXPECT_EQ(reader.read_grey(dir / "orientation-6.jpg").size(), cv::Size(53, 37));  // turned a quarter
    EXPECT_EQ(reader.read_grey(dir / "broken-exif.jpg").size(), cv::Size(37, 53));     // OpenCV ignores it
}

}  // namespace
}  // namespace sharpsift
