// The readers of the formats cameras and phones write: RAW (LibRaw), HEIF (libheif), TIFF and
// WebP (OpenCV, with the header checked first), all ending in the same 8-bit grey image.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "support/reference_metrics.hpp"
#include "engine/decode/heif_decoder.hpp"
#include "engine/decode/hevc_picture_size.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/image_formats.hpp"
#include "engine/decode/raw_decoder.hpp"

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

// A scene with edges at every scale and smooth colour, small enough to encode quickly.
cv::Mat scene(int rows, int cols, std::uint32_t seed) {
    cv::Mat bgr = test::noise_colour(rows, cols, seed);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            auto& p = bgr.at<cv::Vec3b>(y, x);
            const bool square = ((x / 16) + (y / 16)) % 2 == 0;
            p[0] = static_cast<std::uint8_t>(p[0] / 8 + (square ? 180 : 40));
            p[1] = static_cast<std::uint8_t>(p[1] / 8 + (x * 200) / cols);
            p[2] = static_cast<std::uint8_t>(p[2] / 8 + (y * 200) / rows);
        }
    }
    return bgr;
}

// The grey image as an EXIF orientation turns it, written out with OpenCV's own rotations.
cv::Mat oriented(const cv::Mat& grey, int orientation) {
    cv::Mat out = grey.clone();
    switch (orientation) {
        case 3: cv::rotate(grey, out, cv::ROTATE_180); break;
        case 5: cv::transpose(grey, out); break;
        case 6: cv::rotate(grey, out, cv::ROTATE_90_CLOCKWISE); break;
        case 8: cv::rotate(grey, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        default: break;
    }
    return out;
}

TEST(ImageFormats, KnowsEachEndingCaseInsensitively) {
    struct Case {
        const char* name;
        ImageFormat format;
    };
    for (const auto& c : {Case{"a.PNG", ImageFormat::classic}, Case{"b.Jpeg", ImageFormat::classic},
                          Case{"IMG_0042.CR2", ImageFormat::raw}, Case{"x.cr3", ImageFormat::raw},
                          Case{"x.NEF", ImageFormat::raw}, Case{"x.nrw", ImageFormat::raw},
                          Case{"x.ARW", ImageFormat::raw}, Case{"x.raf", ImageFormat::raw},
                          Case{"x.orf", ImageFormat::raw}, Case{"x.Rw2", ImageFormat::raw},
                          Case{"x.dng", ImageFormat::raw}, Case{"x.pef", ImageFormat::raw},
                          Case{"x.srw", ImageFormat::raw}, Case{"x.X3F", ImageFormat::raw},
                          Case{"IMG_1.HEIC", ImageFormat::heif}, Case{"x.heif", ImageFormat::heif},
                          Case{"x.TIF", ImageFormat::tiff}, Case{"x.tiff", ImageFormat::tiff},
                          Case{"x.WebP", ImageFormat::webp}, Case{"x.gif", ImageFormat::none},
                          Case{"x.xmp", ImageFormat::none}, Case{"x.cr2.xmp", ImageFormat::none},
                          Case{"cr2", ImageFormat::none}, Case{"x.tiff.bak", ImageFormat::none}}) {
        EXPECT_EQ(image_format(c.name), c.format) << c.name;
        EXPECT_EQ(is_listed_image(c.name, true), c.format != ImageFormat::none) << c.name;
        EXPECT_EQ(is_listed_image(c.name, false), c.format == ImageFormat::classic) << c.name;
    }
}

class FormatReader : public ::testing::Test {
protected:
    test::TempDir dir{"formats"};
    ImageFileReader reader;

    cv::Mat read(const std::string& name) { return reader.read_grey(dir / name).clone(); }
};

// TIFF and WebP decode as imread does (16 bits scaled to 8, the first page of several), with the
// EXIF orientation applied as for JPEG: OpenCV does that for TIFF but not for WebP.
TEST_F(FormatReader, TiffAndWebpGiveImreadsGreyImageWithOrientation) {
    const cv::Mat colour = scene(37, 53, 1);
    cv::Mat deep;
    colour.convertTo(deep, CV_16UC3, 257.0);
    deep += cv::Scalar::all(91);  // low bits that the scaling to 8 bits must drop the same way
    test::write_tiff(dir / "deep.tif", {deep});
    test::write_tiff(dir / "pages.tiff", {colour, scene(20, 30, 2)});
    test::write_tiff(dir / "turned.TIF", {colour}, 6);
    test::write_image(dir / "plain.webp", colour);
    test::write_bytes(dir / "turned.webp", test::webp_with_exif_orientation(colour, 6));

    for (const char* name : {"deep.tif", "pages.tiff", "plain.webp"}) {
        SCOPED_TRACE(name);
        const cv::Mat expected = test::to_grey(cv::imread((dir / name).string()));
        const cv::Mat actual = read(name);
        ASSERT_EQ(actual.type(), CV_8UC1);
        ASSERT_EQ(actual.size(), cv::Size(53, 37));
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
    }
    // The 16-bit file keeps the high byte: 257 v + 91 becomes v again.
    EXPECT_EQ(cv::norm(read("deep.tif"), test::to_grey(colour), cv::NORM_INF), 0.0);

    const cv::Mat upright = oriented(test::to_grey(colour), 6);
    for (const char* name : {"turned.TIF", "turned.webp"}) {
        SCOPED_TRACE(name);
        const cv::Mat actual = read(name);
        ASSERT_EQ(actual.size(), cv::Size(37, 53));
        EXPECT_EQ(cv::norm(actual, upright, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(test::to_grey(reader.read_colour(dir / name)), upright, cv::NORM_INF), 0.0);
    }
}

// A camera's DNG: the embedded preview when it is large enough, otherwise the half-size
// development of the raw data; either way upright as the file's orientation says.
class RawReader : public FormatReader {
protected:
    cv::Mat raw_scene = scene(96, 128, 3);
    test::DngContents camera_dng(cv::Mat preview = {}, int orientation = 1) const {
        return {test::bayer_mosaic(raw_scene), std::move(preview), orientation};
    }
};

TEST_F(RawReader, LargePreviewIsScoredTurnedAsTheRawSays) {
    // Long side exactly at the limit; the preview differs from the raw data, so the path shows.
    const cv::Mat preview = scene(RAW_PREVIEW_MIN_LONG_SIDE * 2 / 3, RAW_PREVIEW_MIN_LONG_SIDE, 4);
    Bytes preview_jpeg;
    cv::imencode(".jpg", preview, preview_jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
    const cv::Mat preview_grey = test::to_grey(cv::imdecode(preview_jpeg, cv::IMREAD_COLOR));
    for (int orientation : {1, 3, 6, 8}) {
        SCOPED_TRACE(orientation);
        const std::string name = test::numbered("preview-", orientation, ".dng");
        test::write_dng(dir / name, camera_dng(preview, orientation));
        const cv::Mat actual = read(name);
        const cv::Mat expected = oriented(preview_grey, orientation);
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
        // In colour, for showing it: the same picture.
        const cv::Mat colour = reader.read_colour(dir / name).clone();
        ASSERT_EQ(colour.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(test::to_grey(colour), expected, cv::NORM_INF), 0.0);
    }
}

TEST_F(RawReader, SmallOrMissingPreviewMeansAHalfSizeDevelopment) {
    const cv::Mat small_preview = scene(RAW_PREVIEW_MIN_LONG_SIDE / 2, RAW_PREVIEW_MIN_LONG_SIDE - 1, 5);
    test::write_dng(dir / "small-preview.dng", camera_dng(small_preview));
    test::write_dng(dir / "no-preview.DNG", camera_dng());
    test::write_dng(dir / "turned.dng", camera_dng({}, 6));

    const cv::Mat without = read("no-preview.DNG");
    EXPECT_EQ(without.size(), cv::Size(64, 48));
    EXPECT_EQ(cv::norm(read("small-preview.dng"), without, cv::NORM_INF), 0.0);  // the preview was not used
    EXPECT_EQ(cv::norm(read("no-preview.DNG"), without, cv::NORM_INF), 0.0);     // the same every time
    const cv::Mat turned = read("turned.dng");
    ASSERT_EQ(turned.size(), cv::Size(48, 64));
    EXPECT_EQ(cv::norm(turned, oriented(without, 6), cv::NORM_INF), 0.0);

    // The development follows the scene: dark where it is dark, and blur lowers the score.
    cv::Mat half_scene;
    cv::resize(test::to_grey(raw_scene), half_scene, without.size(), 0, 0, cv::INTER_AREA);
    double correlation = 0;
    cv::Mat a, b;
    without.convertTo(a, CV_64F);
    half_scene.convertTo(b, CV_64F);
    a -= cv::mean(a)[0];
    b -= cv::mean(b)[0];
    correlation = a.dot(b) / std::sqrt(a.dot(a) * b.dot(b));
    EXPECT_GT(correlation, 0.8);
    test::DngContents soft;
    soft.cfa = test::bayer_mosaic(test::gaussian_blurred(raw_scene, 3.0));
    test::write_dng(dir / "soft.dng", soft);
    EXPECT_LT(test::reference_laplacian(read("soft.dng")), test::reference_laplacian(without) / 4);
}

TEST_F(FormatReader, HeicPrimaryImageWithRotationAndMirror) {
    const cv::Mat colour = scene(48, 64, 6);
    std::string why_not;
    for (int orientation : {1, 5, 6}) {
        SCOPED_TRACE(orientation);
        const auto heic = test::encode_heic(colour, orientation, why_not);
        if (!heic) GTEST_SKIP() << why_not;
        const std::string name = test::numbered("photo-", orientation, ".HEIC");
        test::write_bytes(dir / name, *heic);
        const cv::Mat actual = read(name);
        const cv::Mat expected = oriented(test::heif_untransformed_grey(*heic), orientation);
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
        // Lossy, but still the same picture.
        EXPECT_LT(cv::norm(test::heif_untransformed_grey(*heic), test::to_grey(colour), cv::NORM_L1) / colour.total(), 8.0);
    }
}

// A TIFF's pieces (tiles or strips) are decoded one at a time into a buffer of a piece's size:
// a tiny picture whose one tile is a gigabyte is refused from its header, before anything is
// allocated; ordinary pieces, also larger than a small picture, are read.
TEST_F(FormatReader, TiffPiecesFarLargerThanThePictureAreRefused) {
    test::write_tiff_pieces_only(dir / "tile-bomb.tif", 16, 16, 16384, 16368);
    test::write_tiff_pieces_only(dir / "strip-bomb.tif", 16384, 16, 16384, 16368, true);
    test::write_tiff_pieces_only(dir / "small-tile.tif", 16, 16, 256, 256);
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"tile-bomb.tif", "not a readable image: a TIFF tile of 16384 x 16368 pixels for a picture of 16 x 16"},
        {"strip-bomb.tif", "not a readable image: a TIFF strip of 16384 x 16368 pixels for a picture of 16384 x 16"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::read_error(reader, dir / c.name).substr(0, std::string(c.reason).size()), c.reason) << c.name;
    }
    // A 256 x 256 tile for 16 x 16 pixels is common: its header passes (its data is a stub).
    EXPECT_EQ(reader.open(dir / "small-tile.tif").width, 16u);
    reader.close();
    // The pieces count in what decoding costs.
    const cv::Mat colour = scene(40, 30, 9);
    test::write_tiff(dir / "strips.tif", {colour});
    const OpenedImage opened = reader.open(dir / "strips.tif");
    EXPECT_GE(opened.decode_bytes, std::size_t{30} * 40 * (3 + 4 + 1) + std::size_t{30} * 40 * 4);
    reader.close();
}

// A HEIC's header ('ispe') gives the size its memory is set aside for; a picture that decodes
// larger than that is refused, never scored outside what was set aside.
TEST_F(FormatReader, HeicDecodingLargerThanItsHeaderSaysIsRefused) {
    std::string why_not;
    const auto heic = test::encode_heic(scene(256, 384, 10), 1, why_not);
    if (!heic) GTEST_SKIP() << why_not;
    test::write_bytes(dir / "honest.heic", *heic);
    test::write_bytes(dir / "lying.heic", test::heif_claiming(*heic, 64, 64));
    EXPECT_EQ(reader.open(dir / "lying.heic").width, 64u);  // what the memory is set aside for
    reader.close();
    const std::string error = test::read_error(reader, dir / "lying.heic");
    EXPECT_NE(error.find("HEIF image"), std::string::npos) << error;
    EXPECT_NE(error.find("64 x 64"), std::string::npos) << error;
    EXPECT_EQ(reader.read_grey(dir / "honest.heic").size(), cv::Size(384, 256));
    EXPECT_EQ(heif_coded_sizes(*heic), (std::vector<CodedSize>{CodedSize{384, 256}}));  // from its SPS
}

// A HEIC whose coded picture is far larger than its header says is refused from the header,
// before libheif decodes anything: 1200 x 900 coded (1,080,000 pixels, over 2^20 and over four
// times 64 x 64) under an 'ispe' of 64 x 64.
TEST_F(FormatReader, HeicCodedFarLargerThanItsHeaderSaysIsRefusedBeforeDecoding) {
    std::string why_not;
    cv::Mat ramp(900, 1200, CV_8UC3);
    for (int y = 0; y < ramp.rows; ++y) {
        for (int x = 0; x < ramp.cols; ++x) ramp.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x + y) % 256);
    }
    const auto heic = test::encode_heic(ramp, 1, why_not);
    if (!heic) GTEST_SKIP() << why_not;
    EXPECT_EQ(heif_coded_sizes(*heic), (std::vector<CodedSize>{CodedSize{1200, 904}}));  // padded to whole 8-row blocks
    test::write_bytes(dir / "lying.heic", test::heif_claiming(*heic, 64, 64));
    try {
        reader.open(dir / "lying.heic");
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "not a readable HEIF image: a picture in it is coded at 1200 x 904 pixels, far "
                                         "more than the 64 x 64 its header says");
    }
    cv::Mat grey;
    EXPECT_THROW(decode_heif(test::heif_claiming(*heic, 64, 64), grey), std::runtime_error);
    EXPECT_TRUE(grey.empty());
    // Bytes that are no boxes, or boxes cut short, give no sizes and no crash.
    EXPECT_TRUE(heif_coded_sizes(Bytes(100, 0xFF)).empty());
    EXPECT_TRUE(heif_coded_sizes(Bytes(heic->begin(), heic->begin() + 200)).empty());
}

// Each bad file is one readable reason, never a crash, a huge allocation or a made-up score.
TEST_F(FormatReader, BadFilesGiveOneReadableReason) {
    const cv::Mat raw_scene = scene(64, 96, 7);
    const cv::Mat cfa = test::bayer_mosaic(raw_scene);
    test::DngContents dng;
    dng.cfa = cfa;
    test::write_dng(dir / "good.dng", dng);
    const Bytes good = test::read_bytes(dir / "good.dng");
    test::write_bytes(dir / "cut.dng", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
    test::write_bytes(dir / "garbage.CR2", Bytes(5000, 0x5A));
    dng.raw_bytes = 1000;
    test::write_dng(dir / "short-data.dng", dng);
    dng.raw_bytes = 4000;
    dng.claimed_compression = 8;  // Deflate
    test::write_dng(dir / "undecodable.dng", dng);
    test::write_tiff_header_only(dir / "huge.tif", 100000, 100000);
    test::write_text(dir / "text.heic", "not a HEIF file at all");

    struct Case {
        const char* name;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"cut.dng", "not a readable RAW file"},
        {"garbage.CR2", "not a readable RAW file"},
        {"short-data.dng", "damaged RAW data"},
        {"undecodable.dng", "damaged RAW data"},
        {"huge.tif", "image too large: 100000 x 100000 pixels"},
        {"text.heic", "not a readable HEIF file"},
    };
    for (const auto& c : cases) {
        const std::string error = test::read_error(reader, dir / c.name);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    }
    // The reader is still good for the next file.
    EXPECT_EQ(reader.read_grey(dir / "good.dng").size(), cv::Size(48, 32));
}

}  // namespace
}  // namespace sharpsift
