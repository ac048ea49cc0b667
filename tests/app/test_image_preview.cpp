// Tests of the preview pane.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "app/image_preview.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>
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
    }
    void area(int width, int height) { preview.image_label->resize(width, height); }
    QSize shown() const { return preview.image_label->pixmap().size(); }

    test::TempDir dir{"preview"};
    ImagePreview preview{nullptr};
    std::vector<QUrl> opened;
};

TEST_F(Preview, ShowsNameScoreAndAScaledPicture) {
    area(405, 305);
    preview.set_preview("wide.png", dir / "wide.png", 612.0);
    EXPECT_EQ(preview.name_label->text(), "wide.png");
    EXPECT_EQ(preview.blurriness_label->text(), "612.0");
    EXPECT_EQ(shown(), QSize(400, 300));

    area(400, 300);
    preview.set_preview("small.png", dir / "small.png", 83.41967296511629);
    EXPECT_EQ(shown(), QSize(100, 80));
    EXPECT_EQ(preview.blurriness_label->text(), "83.41967296511629");
}

TEST_F(Preview, AppliesTheExifOrientation) {
    area(400, 300);
    preview.set_preview("turned.jpg", dir / "turned.jpg", 1.0);
    EXPECT_EQ(shown(), QSize(40, 80));
    area(25, 45);  // a box of 20 x 40
    preview.set_preview("turned.jpg", dir / "turned.jpg", 1.0);
    EXPECT_EQ(shown(), QSize(20, 40));
}

TEST_F(Preview, ButtonIsEnabledByTheFirstGoodPreviewAndStaysEnabled) {
    area(400, 300);
    EXPECT_FALSE(preview.open_button->isEnabled());
    EXPECT_EQ(preview.open_button->text(), "Open with default viewer");
    EXPECT_THROW(preview.set_preview("broken.png", dir / "broken.png", 1.0), std::runtime_error);
    EXPECT_FALSE(preview.open_button->isEnabled());

    preview.set_preview("small.png", dir / "small.png", 5.0);
    EXPECT_TRUE(preview.open_button->isEnabled());

    // A file that can't be read: the labels change, the picture, button and path stay.
    EXPECT_THROW(preview.set_preview("broken.png", dir / "broken.png", 7.0), std::runtime_error);
    EXPECT_EQ(preview.name_label->text(), "broken.png");
    EXPECT_EQ(preview.blurriness_label->text(), "7.0");
    EXPECT_TRUE(preview.open_button->isEnabled());
    EXPECT_EQ(preview.image_path, dir / "small.png");
    EXPECT_EQ(shown(), QSize(100, 80));
}

TEST_F(Preview, OpensTheLastPreviewedFileAndFailsOnceItIsGone) {
    area(400, 300);
    preview.set_preview("small.png", dir / "small.png", 5.0);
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
    preview.set_preview("IMG_1.CR2", dir / "IMG_1.CR2", 1.0);
    EXPECT_EQ(shown(), QSize(200, 300));  // 1200 x 1800 upright, fitted
    EXPECT_EQ(preview.image_path, dir / "IMG_1.CR2");

    test::DngContents without_preview;
    without_preview.cfa = test::bayer_mosaic(test::noise_colour(48, 64, 6));
    test::write_dng(dir / "IMG_2.dng", without_preview);
    preview.set_preview("IMG_2.dng", dir / "IMG_2.dng", 1.0);
    EXPECT_EQ(shown(), QSize(32, 24));  // the half-size development

    fs::path last = dir / "IMG_2.dng";
    std::string why_not;
    if (const auto heic = test::encode_heic(test::noise_colour(64, 96, 7), 1, why_not)) {
        test::write_bytes(dir / "IMG_3.HEIC", *heic);
        last = dir / "IMG_3.HEIC";
        preview.set_preview("IMG_3.HEIC", dir / "IMG_3.HEIC", 1.0);
        EXPECT_EQ(shown(), QSize(96, 64));
        const QImage shown_image = preview.image_label->pixmap().toImage();
        EXPECT_NE(shown_image.pixelColor(10, 10), shown_image.pixelColor(50, 30));  // a picture, not a blank
    }

    // A RAW that can't be read raises and leaves the pane as it was.
    test::write_text(dir / "bad.NEF", "not a RAW");
    EXPECT_THROW(preview.set_preview("bad.NEF", dir / "bad.NEF", 1.0), std::runtime_error);
    EXPECT_EQ(preview.image_path, last);
}

}  // namespace
}  // namespace sharpsift::gui
