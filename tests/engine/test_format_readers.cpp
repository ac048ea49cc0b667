// The readers of the formats cameras and phones write: RAW (LibRaw), HEIF (libheif), TIFF and
// WebP (OpenCV, with the header checked first), all ending in the same 8-bit grey image.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "support/reference_metrics.hpp"
#include "engine/cancellation.hpp"
#include "engine/decode/heif_decoder.hpp"
#include "engine/decode/hevc_picture_size.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/image_formats.hpp"
#include "engine/decode/raw_decoder.hpp"
#include "engine/metrics/lib.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stop_token>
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

// A camera's DNG: the embedded preview when it is the sensor's size, otherwise the raw data at
// the sensor's size; either way upright as the file's orientation says.
class RawReader : public FormatReader {
protected:
    cv::Mat raw_scene = scene(96, 128, 3);
    test::DngContents camera_dng(cv::Mat preview = {}, int orientation = 1) const {
        return {test::bayer_mosaic(raw_scene), std::move(preview), orientation};
    }
    cv::Mat jpeg_grey(const cv::Mat& bgr) const {
        Bytes jpeg;
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
        return test::to_grey(cv::imdecode(jpeg, cv::IMREAD_COLOR));
    }
};

TEST_F(RawReader, SensorSizedPreviewIsScoredTurnedAsTheRawSays) {
    // The preview differs from the raw data, so the path shows. 116 x 87 is the least that is
    // taken for a sensor of 128 x 96 (0.9 of each side: 115.2 x 86.4, borders cropped).
    for (const cv::Size size : {cv::Size(128, 96), cv::Size(116, 87)}) {
        const cv::Mat preview = scene(size.height, size.width, 4);
        for (int orientation : {1, 3, 6, 8}) {
            SCOPED_TRACE(testing::Message() << size << " orientation " << orientation);
            const std::string name = test::numbered("preview-", orientation * 1000 + size.width, ".dng");
            test::write_dng(dir / name, camera_dng(preview, orientation));
            const cv::Mat actual = read(name);
            const cv::Mat expected = oriented(jpeg_grey(preview), orientation);
            ASSERT_EQ(actual.size(), expected.size());
            EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
            // In colour, for showing it: the same picture.
            const cv::Mat colour = reader.read_colour(dir / name).clone();
            ASSERT_EQ(colour.type(), CV_8UC3);
            EXPECT_EQ(cv::norm(test::to_grey(colour), expected, cv::NORM_INF), 0.0);
        }
    }
}

// Without a sensor-sized preview the raw data is read at the sensor's size; a smaller preview is
// never what is scored.
TEST_F(RawReader, SmallerPreviewsGiveWayToTheRawDataAtSensorSize) {
    struct Case {
        const char* name;
        cv::Size preview;  // empty: none
    };
    const Case cases[] = {{"no-preview.DNG", {}}, {"thumb-preview.dng", {40, 30}}, {"cropped-too-much.dng", {115, 86}},
                          {"half-preview.dng", {64, 48}}};
    cv::Mat first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_dng(dir / c.name, camera_dng(c.preview.empty() ? cv::Mat() : scene(c.preview.height, c.preview.width, 5)));
        const OpenedImage opened = reader.open(dir / c.name);
        EXPECT_EQ(opened.width, 128u);
        EXPECT_EQ(opened.height, 96u);
        // The mosaic (16 bits a photosite) and the grey picture are set aside; the colour
        // development comes on top.
        EXPECT_GE(opened.decode_bytes, opened.file_bytes + std::size_t{128} * 96 * (2 + 1));
        EXPECT_GT(opened.colour_extra_bytes, std::size_t{128} * 96 * 8);
        const cv::Mat grey = reader.decode_grey().clone();
        ASSERT_EQ(grey.size(), cv::Size(128, 96));
        if (first.empty()) first = grey;
        EXPECT_EQ(cv::norm(grey, first, cv::NORM_INF), 0.0);  // the preview was not used
    }
    EXPECT_EQ(cv::norm(read("no-preview.DNG"), first, cv::NORM_INF), 0.0);  // the same every time

    // The picture follows the scene: dark where it is dark.
    cv::Mat a, b;
    first.convertTo(a, CV_64F);
    test::to_grey(raw_scene).convertTo(b, CV_64F);
    a -= cv::mean(a)[0];
    b -= cv::mean(b)[0];
    EXPECT_GT(a.dot(b) / std::sqrt(a.dot(a) * b.dot(b)), 0.8);

    // A sensor-sized preview is still taken when the file has one.
    test::write_dng(dir / "full-preview.dng", camera_dng(scene(96, 128, 6)));
    EXPECT_EQ(reader.open(dir / "full-preview.dng").colour_extra_bytes, 0u);
    EXPECT_EQ(cv::norm(reader.decode_grey(), jpeg_grey(scene(96, 128, 6)), cv::NORM_INF), 0.0);
}

TEST_F(RawReader, SensorPictureIsTurnedAsTheRawSaysInGreyAndColour) {
    test::write_dng(dir / "upright.dng", camera_dng());
    const cv::Mat upright = read("upright.dng");
    const cv::Mat upright_colour = reader.read_colour(dir / "upright.dng").clone();
    ASSERT_EQ(upright_colour.size(), cv::Size(128, 96));  // LibRaw's development, at the sensor's size
    for (int orientation : {3, 5, 6, 8}) {
        SCOPED_TRACE(orientation);
        const std::string name = test::numbered("turned-", orientation, ".dng");
        test::write_dng(dir / name, camera_dng({}, orientation));
        const cv::Mat turned = read(name);
        const cv::Mat expected = oriented(upright, orientation);
        ASSERT_EQ(turned.size(), expected.size());
        EXPECT_EQ(cv::norm(turned, expected, cv::NORM_INF), 0.0);
        const cv::Mat colour = reader.read_colour(dir / name);
        ASSERT_EQ(colour.size(), expected.size());
        EXPECT_EQ(cv::norm(test::to_grey(colour), oriented(test::to_grey(upright_colour), orientation), cv::NORM_INF), 0.0);
    }
}

// A sensor without a colour filter mosaic (here a linear DNG, three values a pixel) is developed
// by LibRaw at full size: the sensor's size too, and turned as the RAW says.
TEST_F(RawReader, LinearDngIsDevelopedAtTheSensorsSize) {
    cv::Mat linear;
    raw_scene.convertTo(linear, CV_16UC3, 257.0);
    for (int orientation : {1, 6}) {
        SCOPED_TRACE(orientation);
        test::DngContents dng;
        dng.linear = linear;
        dng.orientation = orientation;
        dng.preview = scene(24, 32, 9);  // too small to judge from
        const std::string name = test::numbered("linear-", orientation, ".dng");
        test::write_dng(dir / name, dng);
        const OpenedImage opened = reader.open(dir / name);
        EXPECT_EQ(opened.width, 128u);
        EXPECT_EQ(opened.height, 96u);
        EXPECT_EQ(opened.colour_extra_bytes, 0u);  // the grey picture is that development already
        const cv::Mat grey = reader.decode_grey().clone();
        const cv::Mat expected = oriented(test::to_grey(raw_scene), orientation);
        ASSERT_EQ(grey.size(), expected.size());
        cv::Mat a, b;
        grey.convertTo(a, CV_64F);
        expected.convertTo(b, CV_64F);
        a -= cv::mean(a)[0];
        b -= cv::mean(b)[0];
        EXPECT_GT(a.dot(b) / std::sqrt(a.dot(a) * b.dot(b)), 0.8);
        EXPECT_EQ(reader.read_colour(dir / name).size(), expected.size());
    }
}

// A caller that accepts a reduced picture (a fitted view) gets the smallest that is still large
// enough: a smaller preview, then the half-size development, then the sensor's size.
TEST_F(RawReader, ReducedPicturesOnlyForACallerThatAcceptsThem) {
    test::write_dng(dir / "thumb.dng", camera_dng(scene(30, 40, 7)));
    struct Case {
        int min_long_side;
        std::uint64_t width;
    };
    for (const Case c : {Case{0, 128}, Case{32, 40}, Case{40, 40}, Case{41, 64}, Case{64, 64}, Case{65, 128},
                         Case{1000, 128}, Case{focus_decode_long_side(), 128}}) {
        SCOPED_TRACE(c.min_long_side);
        const OpenedImage opened = reader.open(dir / "thumb.dng", c.min_long_side);
        EXPECT_EQ(opened.width, c.width);
        EXPECT_EQ(reader.decode_grey().cols, static_cast<int>(c.width));
    }
}

TEST_F(RawReader, ReadingTheSensorStopsWhenAsked) {
    test::write_dng(dir / "raw.dng", camera_dng());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(reader.read_grey(dir / "raw.dng", stop.get_token()), Cancelled);
    reader.open(dir / "raw.dng");
    EXPECT_THROW(reader.decode_colour(stop.get_token()), Cancelled);
    EXPECT_EQ(read("raw.dng").size(), cv::Size(128, 96));  // and reads the next file
}

// The linear value LibRaw's output curve (BT.709: 4.5 r below 0.018, 1.099 r^0.45 - 0.099 above,
// to 8 bits by truncation) brings back to `grey`, as a share of the white level: the middle of the
// grey level's interval, so that small differences in the curve's constants don't change it.
double linear_of(int grey) {
    if (grey >= 255) return 1.0;
    const double target = (grey + 0.5) / 256.0;
    return target < 4.5 * 0.018 ? target / 4.5 : std::pow((target + 0.099) / 1.099, 1 / 0.45);
}

// A sensor that saw the grey picture: every photosite, whatever its colour, holds the grey's
// linear value between the black and the white level.
cv::Mat sensor_of(const cv::Mat& grey, int black, int white) {
    cv::Mat cfa(grey.size(), CV_16UC1);
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            cfa.at<std::uint16_t>(y, x) =
                static_cast<std::uint16_t>(std::lround(black + linear_of(grey.at<std::uint8_t>(y, x)) * (white - black)));
        }
    }
    return cfa;
}

// The grey picture a RAW is judged from, at the sensor's size: a sharp frame scores sharp and the
// same frame blurred by sigma 2.2 px at the sensor's size scores blurry, as their grey pictures
// written as PNGs do. The sensor keeps the grey levels at its green photosites (half of them), the
// red and blue ones take them from two or four green neighbours: a slight softening of the
// sharpest edges. It lowered the sharp frame's score by 3 % here (and by 10 % when every red and
// blue photosite took the mean of all four); 5 % leaves room for rounding, while the blur moves
// the score by two thirds.
TEST_F(RawReader, RawWithoutSensorSizedPreviewIsJudgedAtTheSensorsSize) {
    cv::Mat sharp = test::shapes_grey(400, 600, 21, 200, 0.08);
    // A white band of 2 % of the picture, beyond the blur's reach at its top: the brightest 1 % is
    // at white before and after blurring, so LibRaw's automatic brightness changes nothing.
    sharp.rowRange(0, 16).setTo(255);
    const cv::Mat blurred = test::gaussian_blurred(sharp, 2.2);
    ASSERT_EQ(cv::countNonZero(blurred.rowRange(0, 9) != 255), 0);

    struct Case {
        const char* name;
        cv::Mat grey;
        int black;
        int white;
        cv::Mat preview;
    };
    const cv::Mat small_preview = scene(120, 160, 8);
    const Case cases[] = {
        {"sharp.dng", sharp, 0, 65535, {}},
        {"sharp-14bit.dng", sharp, 512, 16383, {}},  // a 14-bit sensor with a black level
        {"sharp-thumb.dng", sharp, 0, 65535, small_preview},
        {"blurred.dng", blurred, 0, 65535, {}},
        {"blurred-thumb.dng", blurred, 1024, 16383, small_preview},
    };
    BlurWorkspace workspace;
    const auto focus = [&workspace](const cv::Mat& grey) { return grey_blurriness_score(grey, Algorithm::focus, workspace); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::DngContents dng;
        dng.cfa = sensor_of(c.grey, c.black, c.white);
        dng.preview = c.preview;
        dng.black_level = static_cast<std::uint16_t>(c.black);
        dng.white_level = static_cast<std::uint32_t>(c.white);
        test::write_dng(dir / c.name, dng);
        const std::string png = std::string(c.name) + ".png";
        test::write_image(dir / png, c.grey);

        const cv::Mat judged = reader.read_grey(dir / c.name, {}).clone();
        ASSERT_EQ(judged.size(), c.grey.size());
        // Green photosites ((row + col) even for RGGB) keep the grey level, to within rounding.
        double worst_green = 0;
        for (int y = 0; y < judged.rows; ++y) {
            for (int x = y % 2 == 0 ? 1 : 0; x < judged.cols; x += 2) {
                worst_green = std::max(worst_green, std::abs(double(judged.at<std::uint8_t>(y, x)) - c.grey.at<std::uint8_t>(y, x)));
            }
        }
        EXPECT_LE(worst_green, 1.0);

        const double as_raw = focus(judged);
        const double as_png = focus(read(png));
        EXPECT_NEAR(as_raw, as_png, 0.05 * as_png);
        EXPECT_LE(as_raw, as_png * 1.001);  // never sharper than the picture the sensor saw
        const bool sharp_frame = c.grey.data == sharp.data;
        EXPECT_EQ(as_raw >= FOCUS_DEFAULT_THRESHOLD, sharp_frame) << as_raw << " (PNG " << as_png << ")";
        EXPECT_EQ(as_png >= FOCUS_DEFAULT_THRESHOLD, sharp_frame) << as_png;
    }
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
    EXPECT_EQ(reader.read_grey(dir / "good.dng").size(), cv::Size(96, 64));
}

}  // namespace
}  // namespace sharpsift
