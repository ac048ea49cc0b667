// Tests of the thumbnails' colours: made from a small colour copy the reader gets cheaply (a
// JPEG's EXIF thumbnail, a RAW preview's 1/8-scale decode, the colour picture OpenCV decoded),
// upright, kept as quarter-size chroma beside the grey levels.
#include "engine/decode/image_file.hpp"
#include "engine/metrics/frame_signature.hpp"
#include "engine/run/image_processor.hpp"
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace sharpsift {
namespace {

using namespace std::chrono_literals;

// 640 x 400: the left half red, the right half blue (BGR), with a little grey texture so that
// every format keeps it as a colour picture.
cv::Mat red_left_blue_right() {
    cv::Mat picture(400, 640, CV_8UC3, cv::Scalar(200, 40, 30));
    picture(cv::Rect(0, 0, 320, 400)).setTo(cv::Scalar(30, 40, 210));
    return picture;
}

// The colour at thumbnail pixel (x, y), by the full-range YCbCr formulas (ITU-T T.871):
// R = Y + 1.402 (Cr - 128), B = Y + 1.772 (Cb - 128).
struct Rb {
    double r, b;
};
Rb colour_at(const Thumbnail& t, double fx, double fy) {
    const int x = static_cast<int>(fx * t.width);
    const int y = static_cast<int>(fy * t.height);
    const double luma = t.grey[static_cast<std::size_t>(y * t.width + x)];
    const std::size_t plane = static_cast<std::size_t>(t.chroma_width() * t.chroma_height());
    const std::size_t at = static_cast<std::size_t>((y / 4) * t.chroma_width() + x / 4);
    return {luma + 1.402 * (t.chroma[at] - 128.0), luma + 1.772 * (t.chroma[plane + at] - 128.0)};
}

// The JPEG of `picture` with an EXIF block as a camera writes it: IFD0 with the orientation, IFD1
// with a 160 x 120 thumbnail (JPEGInterchangeFormat and its length), the picture letterboxed in it
// with black bars, as a 16:10 photo's thumbnail has them.
std::vector<std::uint8_t> with_exif_thumbnail(const cv::Mat& picture, std::uint8_t orientation) {
    cv::Mat thumb(120, 160, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat inner;
    cv::resize(picture, inner, cv::Size(160, 100), 0, 0, cv::INTER_AREA);
    inner.copyTo(thumb(cv::Rect(0, 10, 160, 100)));
    const std::vector<std::uint8_t> embedded = test::encode(".jpg", thumb);
    const auto le32 = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    // TIFF offsets: IFD0 at 8 (one entry, 18 bytes), IFD1 at 26 (two entries, 30 bytes), the
    // thumbnail at 56.
    const std::vector<std::uint8_t> header{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                                           1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0, 26, 0, 0, 0,
                                           2, 0, 0x01, 0x02, 4, 0, 1, 0, 0, 0, 56, 0, 0, 0,
                                           0x02, 0x02, 4, 0, 1, 0, 0, 0};
    const std::vector<std::uint8_t> zero{0, 0, 0, 0};
    const std::vector<std::uint8_t> payload =
        test::concat({header, le32(static_cast<std::uint32_t>(embedded.size())), zero, embedded});
    return test::with_app1(test::encode(".jpg", picture), payload);
}

TEST(ThumbnailColour, EveryReaderPathGivesTheColoursUpright) {
    test::TempDir dir("thumb-colour");
    const cv::Mat scene = red_left_blue_right();
    test::write_bytes(dir / "plain.jpg", with_exif_thumbnail(scene, 1));
    test::write_bytes(dir / "turned.jpg", with_exif_thumbnail(scene, 6));
    test::write_image(dir / "bare.jpg", scene);  // no EXIF thumbnail: not decoded again, grey
    test::write_image(dir / "plain.png", scene);
    test::write_image(dir / "grey.jpg", test::to_grey(scene));  // one component: no colours
    test::write_dng(dir / "shot.dng", {.cfa = test::bayer_mosaic(scene), .preview = scene, .orientation = 8});

    std::ostringstream echo;
    ImageProcessor processor(&echo);
    processor.start(dir.path(), Algorithm::laplacian, 600, ListingOptions{.all_formats = true});
    std::map<std::string, ImageRecord> records;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!processor.is_done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    for (auto& record : processor.images.take_all()) records[record.image_name] = record;
    ASSERT_EQ(records.size(), 6u) << echo.str();

    // Where red and blue are in the picture as shown, worked out by hand: as stored, red left;
    // turned a quarter clockwise (6), red on top; a quarter anticlockwise (8), red at the bottom.
    struct Expected {
        const char* name;
        double red_x, red_y, blue_x, blue_y;
        int width, height;  // the thumbnail's shape: landscape 80 x 50, portrait 50 x 80
    };
    const Expected cases[] = {
        {"plain.jpg", 0.25, 0.5, 0.75, 0.5, 80, 50},
        {"turned.jpg", 0.5, 0.25, 0.5, 0.75, 50, 80},
        {"plain.png", 0.25, 0.5, 0.75, 0.5, 80, 50},
        {"shot.dng", 0.5, 0.75, 0.5, 0.25, 50, 80},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.name);
        const Thumbnail& t = records.at(c.name).thumbnail;
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
        ASSERT_TRUE(t.has_colour());
        const Rb red = colour_at(t, c.red_x, c.red_y);
        const Rb blue = colour_at(t, c.blue_x, c.blue_y);
        EXPECT_NEAR(red.r, 210, 20);
        EXPECT_NEAR(red.b, 30, 20);
        EXPECT_NEAR(blue.r, 30, 20);
        EXPECT_NEAR(blue.b, 200, 20);
    }
    // The thumbnail's black bars are cut off: the top edge of the picture is red and blue too.
    const Rb top_left = colour_at(records.at("plain.jpg").thumbnail, 0.25, 0.02);
    EXPECT_NEAR(top_left.r, 210, 30);
    EXPECT_NEAR(top_left.b, 30, 30);
    EXPECT_FALSE(records.at("bare.jpg").thumbnail.has_colour());
    EXPECT_FALSE(records.at("grey.jpg").thumbnail.has_colour());
    EXPECT_TRUE(records.at("grey.jpg").thumbnail.chroma.empty());
    EXPECT_EQ(records.at("grey.jpg").thumbnail.grey.size(), 80u * 50u);
}

// The reader's small colour copy: a JPEG's EXIF thumbnail, its bars cut off and turned upright
// (160 x 100 of picture, turned a quarter: 100 x 160); none for a JPEG without one.
TEST(ThumbnailColour, TheSmallColourCopyIsTheExifThumbnailUpright) {
    test::TempDir dir("small-colour");
    test::write_bytes(dir / "turned.jpg", with_exif_thumbnail(red_left_blue_right(), 6));
    test::write_image(dir / "bare.jpg", red_left_blue_right());
    ImageFileReader reader;
    reader.open(dir / "turned.jpg", focus_decode_long_side());
    EXPECT_EQ(reader.decode_grey().size(), cv::Size(400, 640));
    const cv::Mat& small = reader.small_colour();
    ASSERT_EQ(small.size(), cv::Size(100, 160));
    const cv::Vec3b top = small.at<cv::Vec3b>(3, 50);
    const cv::Vec3b bottom = small.at<cv::Vec3b>(156, 50);
    EXPECT_GT(top[2], 150);  // red on top, to the very edge
    EXPECT_LT(top[0], 80);
    EXPECT_GT(bottom[0], 150);  // blue below
    EXPECT_LT(bottom[2], 80);
    reader.open(dir / "bare.jpg", focus_decode_long_side());
    reader.decode_grey();
    EXPECT_TRUE(reader.small_colour().empty());
}

}  // namespace
}  // namespace sharpsift
