// Tests of the thumbnails' colours: made from a small colour copy the reader gets cheaply (a
// JPEG's 1/8-scale decode, a RAW preview's, the colour picture OpenCV decoded), upright, kept as
// half-size chroma beside the grey levels, and through the score cache.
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
    const std::size_t at = static_cast<std::size_t>((y / 2) * t.chroma_width() + x / 2);
    return {luma + 1.402 * (t.chroma[at] - 128.0), luma + 1.772 * (t.chroma[plane + at] - 128.0)};
}

TEST(ThumbnailColour, EveryReaderPathGivesTheColoursUpright) {
    test::TempDir dir("thumb-colour");
    const cv::Mat scene = red_left_blue_right();
    test::write_image(dir / "plain.jpg", scene);
    test::write_bytes(dir / "turned.jpg", test::with_exif_orientation(test::encode(".jpg", scene), 6));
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
    ASSERT_EQ(records.size(), 5u) << echo.str();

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
    EXPECT_FALSE(records.at("grey.jpg").thumbnail.has_colour());
    EXPECT_TRUE(records.at("grey.jpg").thumbnail.chroma.empty());
    EXPECT_EQ(records.at("grey.jpg").thumbnail.grey.size(), 80u * 50u);
}

// The 1/8-scale colour decode: an eighth of each side (rounded up), turned as the EXIF says.
TEST(ThumbnailColour, TheSmallColourCopyIsAnEighthAndUpright) {
    test::TempDir dir("small-colour");
    test::write_bytes(dir / "turned.jpg", test::with_exif_orientation(test::encode(".jpg", red_left_blue_right()), 6));
    ImageFileReader reader;
    reader.open(dir / "turned.jpg", focus_decode_long_side());
    reader.decode_grey();
    const cv::Mat& small = reader.small_colour();
    ASSERT_EQ(small.size(), cv::Size(50, 80));  // 400 / 8 across, 640 / 8 down
    const cv::Vec3b top = small.at<cv::Vec3b>(10, 25);
    const cv::Vec3b bottom = small.at<cv::Vec3b>(70, 25);
    EXPECT_GT(top[2], 150);  // red on top
    EXPECT_LT(top[0], 80);
    EXPECT_GT(bottom[0], 150);  // blue below
    EXPECT_LT(bottom[2], 80);
}

}  // namespace
}  // namespace sharpsift
