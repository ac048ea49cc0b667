/*
 * Checks how truncated JPEGs are recognised and how ImageFileReader decodes files or explains why
 * it can't. The inputs are small noise images encoded in memory, then cut, extended or patched
 * byte by byte and written to a temporary folder. Failures are compared through the text of the
 * exception, successes pixel for pixel with cv::imread. The reader hands out a reference to a
 * buffer it uses again, so a test has to finish with one result before it reads the next file.
 */
#include "fixtures.hpp"
#include "image_file.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A JPEG with another whole JPEG (a thumbnail) inside an APP1 segment, as cameras write them.
Bytes with_embedded_thumbnail(const Bytes& jpeg, const Bytes& thumbnail) {
    // A segment's length counts its own 2 bytes and the 6 of the Exif identifier, but not the
    // marker. It is stored high byte first: a thumbnail of 700 bytes gives 708, or 02 C4. The
    // field has 16 bits, so the thumbnail may take at most 65527 bytes.
    const auto length = static_cast<std::uint16_t>(thumbnail.size() + 6 + 2);
    const Bytes header{0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                       'E', 'x', 'i', 'f', 0, 0};
    const std::span<const std::uint8_t> all(jpeg);
    // The new segment goes right behind the 2-byte start marker, and the rest of the picture
    // follows unchanged.
    return test::concat({all.first(2), header, thumbnail, all.subspan(2)});
}

// Rounds down, so half of 101 bytes is 50. The fraction must lie between 0 and 1, or the range
// leaves the buffer.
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
    // The thumbnail brings an end marker of its own, so finding one somewhere in the file doesn't
    // prove the outer picture complete; the cut at 0.8 tests that. False means only "not a
    // truncated JPEG", which is why the PNG expects it.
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
            reader.read(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        // Matches none of the expected reasons, so a read that wrongly succeeds fails the test
        // with a clear message.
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

    struct Case {
        const char* name;
        const char* reason;
    };
    // missing.jpg is never created, and folder.jpg is a directory despite its extension. The
    // second check below keeps each reason to a single line.
    for (const auto& c : {Case{"missing.jpg", "does not exist"}, Case{"folder.jpg", "is a folder"},
                          Case{"empty.jpg", "empty file"}, Case{"text.png", "not a readable image"},
                          Case{"cut.png", "not a readable image"}, Case{"cut.jpg", "truncated JPEG"}}) {
        const std::string error = error_for(dir / c.name);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    }
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes the highest byte first, as PNG stores integers: 100000 becomes 00 01 86 A0. The caller
// must leave 4 bytes from the offset on.
void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

TEST_F(ReaderErrors, ImageTooLargeForOpenCvIsAnErrorNotACrash) {
    // A valid PNG header announcing 100000 x 100000 pixels, far beyond OpenCV's limit.
    Bytes png = test::encode(".png", test::noise_colour(2, 2, 6));
    put_be32(png, 16, 100000);                         // IHDR width
    put_be32(png, 20, 100000);                         // IHDR height
    // This must follow both size changes, since the checksum covers them: 4 bytes of type and 13
    // of data from offset 12, ending where the checksum starts, at 29. With a stale checksum the
    // header itself would be invalid, and the size limit might never be reached.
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
    // Same size as the first image, so the buffer can be kept, but another seed, so leftover
    // pixels would show up in the comparison.
    test::write_image(dir / "b.png", test::noise_colour(64, 48, 2));
    test::write_text(dir / "bad.png", "garbage");

    ImageFileReader reader;
    const uchar* first_buffer = reader.read(dir / "a.png").data;
    EXPECT_THROW(reader.read(dir / "bad.png"), std::runtime_error);
    const cv::Mat& b = reader.read(dir / "b.png");
    EXPECT_EQ(b.data, first_buffer);
    EXPECT_EQ(cv::norm(b, cv::imread((dir / "b.png").string()), cv::NORM_INF), 0.0);
}

TEST(Reader, DecodesLikeImreadIncludingExifOrientationAndChannelExpansion) {
    test::TempDir dir("decode");
    const cv::Mat colour = test::noise_colour(30, 50, 7);
    test::write_bytes(dir / "rotated.jpg", test::with_exif_orientation(test::encode(".jpg", colour), 6));
    test::write_image(dir / "plain.png", colour);
    test::write_image(dir / "grey.png", test::noise_grey(12, 9, 8));
    cv::Mat rgba;
    cv::cvtColor(colour, rgba, cv::COLOR_BGR2BGRA);
    test::write_image(dir / "alpha.png", rgba);
    test::write_image(dir / "plain.bmp", colour);

    ImageFileReader reader;
    for (const char* name : {"rotated.jpg", "plain.png", "grey.png", "alpha.png", "plain.bmp"}) {
        SCOPED_TRACE(name);
        // By default imread applies the Exif orientation and gives 3-channel BGR, so grey is
        // expanded and alpha dropped. The type and size are asserted first because cv::norm throws
        // on matrices that don't match.
        const cv::Mat expected = cv::imread((dir / name).string());
        const cv::Mat& actual = reader.read(dir / name);
        ASSERT_EQ(actual.type(), CV_8UC3);
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
    }
    // A check against a fixed size, as the comparison above would also pass if both sides ignored
    // the orientation.
    EXPECT_EQ(reader.read(dir / "rotated.jpg").size(), cv::Size(30, 50));  // turned a quarter
}

}  // namespace
}  // namespace sharpsift
