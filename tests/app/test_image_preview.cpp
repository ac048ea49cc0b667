// Tests of the preview pane.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "app/common/action_guard.hpp"
#include "app/preview/image_preview.hpp"
#include "engine/decode/jpeg_decoder.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <opencv2/imgcodecs.hpp>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

struct FitCase {
    QSize image;
    QSize area;
    QSize shown;
};

class FittedSize : public ::testing::TestWithParam<FitCase> {};

TEST_P(FittedSize, ShrinksToTheBoxKeepingTheAspectRatioButNeverEnlarges) {
    EXPECT_EQ(ImagePreview::fitted_size(GetParam().image, GetParam().area), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, FittedSize,
                         ::testing::Values(FitCase{{100, 80}, {400, 300}, {100, 80}},
                                           FitCase{{800, 600}, {405, 305}, {400, 300}},
                                           FitCase{{400, 300}, {405, 305}, {400, 300}},     // fits exactly
                                           FitCase{{600, 2400}, {405, 305}, {75, 300}},     // tall
                                           FitCase{{4000, 10}, {405, 305}, {400, 1}}));    // thin

TEST(FittedSizeErrors, AreaSmallerThanTheMarginIsAnError) {
    EXPECT_THROW(ImagePreview::fitted_size({100, 80}, {5, 300}), std::runtime_error);
    EXPECT_THROW(ImagePreview::fitted_size({100, 80}, {300, 4}), std::runtime_error);
}

class Preview : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_image(dir / "wide.png", test::noise_colour(600, 800, 1));
        test::write_image(dir / "small.png", test::noise_colour(80, 100, 2));
        test::write_bytes(dir / "turned.jpg", test::with_exif_orientation(test::encode(".jpg", test::noise_colour(40, 80, 3)), 6));
        test::write_text(dir / "broken.png", "not a picture");
        preview.opener = [this](const QUrl& url) {
            opened.push_back(url);
            return true;
        };
        set_failure_stream(&failures);
    }
    void TearDown() override { set_failure_stream(nullptr); }
    void area(int width, int height) { preview.image_label->resize(width, height); }
    QSize shown() const { return preview.image_label->pixmap().size(); }
    // Selects a record and waits until its picture has been read (or has failed); returns the
    // failure lines that came meanwhile.
    std::string show(const std::string& name, double score) {
        const std::size_t before = failures.str().size();
        preview.set_preview(name, dir / name, score);
        EXPECT_TRUE(QTest::qWaitFor([this] { return !preview.loading(); }, 20000)) << name << " never arrived";
        return failures.str().substr(before);
    }

    test::TempDir dir{"preview"};
    ImagePreview preview{nullptr};
    std::vector<QUrl> opened;
    std::ostringstream failures;
};

TEST_F(Preview, ShowsNameScoreAndAScaledPicture) {
    area(405, 305);
    EXPECT_EQ(show("wide.png", 612.0), "");
    EXPECT_EQ(preview.name_label->text(), "wide.png");
    EXPECT_EQ(preview.blurriness_label->text(), "612.0");
    EXPECT_EQ(shown(), QSize(400, 300));

    area(400, 300);
    EXPECT_EQ(show("small.png", 83.41967296511629), "");
    EXPECT_EQ(shown(), QSize(100, 80));
    EXPECT_EQ(preview.blurriness_label->text(), "83.41967296511629");
}

TEST_F(Preview, AppliesTheExifOrientation) {
    area(400, 300);
    EXPECT_EQ(show("turned.jpg", 1.0), "");
    EXPECT_EQ(shown(), QSize(40, 80));
    area(25, 45);  // a box of 20 x 40
    EXPECT_EQ(show("turned.jpg", 1.0), "");
    EXPECT_EQ(shown(), QSize(20, 40));
}

// A large JPEG is read at a reduced scale and still turned as its EXIF orientation says: stored
// 800 x 400, red on the left and blue on the right, orientation 6 (a quarter turn clockwise) shows
// 400 x 800 with red on top.
TEST_F(Preview, AReducedJpegIsTurnedAsItsExifSays) {
    cv::Mat stored(400, 800, CV_8UC3, cv::Scalar(255, 0, 0));         // blue (BGR)
    stored(cv::Rect(0, 0, 400, 400)).setTo(cv::Scalar(0, 0, 255));  // red left half
    test::write_bytes(dir / "big-turned.jpg", test::with_exif_orientation(test::encode(".jpg", stored), 6));
    area(105, 105);  // a box of 100 x 100
    EXPECT_EQ(show("big-turned.jpg", 1.0), "");
    ASSERT_EQ(shown(), QSize(50, 100));
    const QImage picture = preview.image_label->pixmap().toImage();
    const QColor top = picture.pixelColor(25, 20);
    const QColor bottom = picture.pixelColor(25, 80);
    EXPECT_GT(top.red(), 200);
    EXPECT_LT(top.blue(), 60);
    EXPECT_GT(bottom.blue(), 200);
    EXPECT_LT(bottom.red(), 60);
}

// Selecting a file returns before it is read: the picture comes later, from another thread, and
// a hostile file (a JPEG of endless scans) fails there through the engine's limits, in one line,
// leaving the pane as it was.
TEST_F(Preview, AFileIsReadOffTheWindowThreadAndAHostileOneFailsInOneLine) {
    const auto progressive = test::encode(".jpg", test::noise_colour(300, 400, 8), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    test::write_bytes(dir / "scan-bomb.jpg", test::jpeg_with_scans(progressive, MAX_JPEG_SCANS + 1));
    area(400, 300);
    EXPECT_EQ(show("small.png", 5.0), "");

    preview.set_preview("scan-bomb.jpg", dir / "scan-bomb.jpg", 2.0);
    EXPECT_TRUE(preview.loading());  // not read on this thread
    EXPECT_EQ(preview.name_label->text(), "scan-bomb.jpg");
    EXPECT_EQ(preview.image_path, dir / "small.png");
    ASSERT_TRUE(QTest::qWaitFor([this] { return !preview.loading(); }, 20000));
    EXPECT_EQ(failures.str(), "Exception in action: cannot preview " + (dir / "scan-bomb.jpg").string() + ": " +
                                  too_many_scans_text() + "\n");
    EXPECT_EQ(preview.image_path, dir / "small.png");
    EXPECT_EQ(shown(), QSize(100, 80));
}

// Only the newest selection is shown: a picture read for an earlier one is dropped, and so is
// one read for a selection the table has since cleared.
TEST_F(Preview, OnlyTheNewestSelectionIsShown) {
    area(405, 305);
    preview.set_preview("wide.png", dir / "wide.png", 1.0);
    EXPECT_EQ(show("small.png", 2.0), "");
    QTest::qWait(100);  // time for a late result of the first to arrive
    EXPECT_EQ(preview.image_path, dir / "small.png");
    EXPECT_EQ(shown(), QSize(100, 80));
    EXPECT_EQ(preview.name_label->text(), "small.png");

    preview.set_preview("wide.png", dir / "wide.png", 1.0);
    preview.clear_preview();
    EXPECT_FALSE(preview.loading());
    QTest::qWait(300);
    EXPECT_TRUE(preview.image_path.empty());
    EXPECT_TRUE(preview.image_label->pixmap().isNull());
    EXPECT_EQ(failures.str(), "");
}

TEST_F(Preview, ButtonIsEnabledByTheFirstGoodPreviewAndStaysEnabled) {
    area(400, 300);
    EXPECT_FALSE(preview.open_button->isEnabled());
    EXPECT_EQ(preview.open_button->text(), "Open with default viewer");
    EXPECT_NE(show("broken.png", 1.0).find("cannot preview"), std::string::npos);
    EXPECT_FALSE(preview.open_button->isEnabled());

    EXPECT_EQ(show("small.png", 5.0), "");
    EXPECT_TRUE(preview.open_button->isEnabled());

    // A file that can't be read: the labels change, the picture, button and path stay.
    EXPECT_EQ(show("broken.png", 7.0), "Exception in action: cannot preview " + (dir / "broken.png").string() +
                                           ": not a readable image: unknown format or damaged data\n");
    EXPECT_EQ(preview.name_label->text(), "broken.png");
    EXPECT_EQ(preview.blurriness_label->text(), "7.0");
    EXPECT_TRUE(preview.open_button->isEnabled());
    EXPECT_EQ(preview.image_path, dir / "small.png");
    EXPECT_EQ(shown(), QSize(100, 80));
}

TEST_F(Preview, OpensTheLastPreviewedFileAndFailsOnceItIsGone) {
    area(400, 300);
    EXPECT_EQ(show("small.png", 5.0), "");
    preview.open_button->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString((dir / "small.png").string())));

    fs::remove(dir / "small.png");
    EXPECT_THROW(preview.open_image(), std::runtime_error);
    EXPECT_EQ(opened.size(), 1u);
}

// Formats Qt can't read are decoded by the engine, in colour: a RAW's embedded preview turned as
// the RAW says, a RAW's development, a HEIC.
TEST_F(Preview, ShowsRawAndHeicFilesThroughTheEngine) {
    area(405, 305);
    test::DngContents with_preview;
    with_preview.cfa = test::bayer_mosaic(test::noise_colour(48, 64, 4));
    with_preview.preview = test::noise_colour(1200, 1800, 5);
    with_preview.orientation = 6;
    test::write_dng(dir / "IMG_1.CR2", with_preview);
    EXPECT_EQ(show("IMG_1.CR2", 1.0), "");
    EXPECT_EQ(shown(), QSize(200, 300));  // 1200 x 1800 upright, fitted
    EXPECT_EQ(preview.image_path, dir / "IMG_1.CR2");

    test::DngContents without_preview;
    without_preview.cfa = test::bayer_mosaic(test::noise_colour(48, 64, 6));
    test::write_dng(dir / "IMG_2.dng", without_preview);
    EXPECT_EQ(show("IMG_2.dng", 1.0), "");
    EXPECT_EQ(shown(), QSize(64, 48));  // the sensor's size: the half-size development is smaller than the pane

    fs::path last = dir / "IMG_2.dng";
    std::string why_not;
    if (const auto heic = test::encode_heic(test::noise_colour(64, 96, 7), 1, why_not)) {
        test::write_bytes(dir / "IMG_3.HEIC", *heic);
        last = dir / "IMG_3.HEIC";
        EXPECT_EQ(show("IMG_3.HEIC", 1.0), "");
        EXPECT_EQ(shown(), QSize(96, 64));
        const QImage shown_image = preview.image_label->pixmap().toImage();
        EXPECT_NE(shown_image.pixelColor(10, 10), shown_image.pixelColor(50, 30));  // a picture, not a blank
    }

    // A RAW that can't be read is reported and leaves the pane as it was.
    test::write_text(dir / "bad.NEF", "not a RAW");
    EXPECT_NE(show("bad.NEF", 1.0).find("Exception in action: cannot preview "), std::string::npos);
    EXPECT_EQ(preview.image_path, last);
}

}  // namespace
}  // namespace sharpsift::gui
