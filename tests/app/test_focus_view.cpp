// Tests of the 100 % view and the focus map in the window.
#include "app/common/action_guard.hpp"
#include "app/preview/focus_view.hpp"
#include "app/preview/image_preview.hpp"
#include "app/preview/preview_loader.hpp"
#include "engine/metrics/lib.hpp"
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <sstream>
#include <string>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

constexpr int WIDTH = 960;
constexpr int HEIGHT = 720;
const cv::Rect SHARP_CORNER(WIDTH * 3 / 4, 0, WIDTH / 4, HEIGHT / 4);  // the top right

// Small shapes with crisp edges, blurred everywhere except in the top-right corner. (Not pixel
// noise: the metric takes detail that looks like sensor noise for noise.)
cv::Mat one_sharp_corner() {
    cv::Mat sharp;
    cv::cvtColor(test::shapes_grey(HEIGHT, WIDTH, 5, 1500, 0.04), sharp, cv::COLOR_GRAY2BGR);
    cv::Mat picture;
    cv::GaussianBlur(sharp, picture, cv::Size(), 4.0);
    sharp(SHARP_CORNER).copyTo(picture(SHARP_CORNER));
    return picture;
}

QRect to_qrect(const cv::Rect& r) { return {r.x, r.y, r.width, r.height}; }

TEST(FocusMap, TheSharpestTileIsTheSharpCorner) {
    test::TempDir dir("focus-map");
    test::write_image(dir / "corner.png", one_sharp_corner());
    const LoadedPicture picture = PreviewLoader::load(dir / "corner.png");
    ASSERT_EQ(picture.error, "");
    EXPECT_EQ(picture.image.size(), QSize(WIDTH, HEIGHT));
    const FocusMap& map = picture.focus;
    ASSERT_GT(map.columns, 0);
    ASSERT_GE(map.sharpest, 0);
    // One of the corner's tiles, or one straddling its border, where the pasted sharp corner meets
    // the blurred field in an edge as crisp as its own.
    EXPECT_TRUE(to_qrect(SHARP_CORNER).intersects(to_qrect(map.tile_rect(map.sharpest))))
        << "sharpest tile at " << map.tile_rect(map.sharpest);
    // Every tile inside the corner is sharper than every tile wholly outside it.
    double weakest_inside = 1e300;
    double strongest_outside = 0;
    for (int i = 0; i < map.columns * map.rows; ++i) {
        const QRect tile = to_qrect(map.tile_rect(i));
        const double value = map.sharpness[static_cast<std::size_t>(i)];
        if (to_qrect(SHARP_CORNER).contains(tile)) weakest_inside = std::min(weakest_inside, value);
        if (!to_qrect(SHARP_CORNER).intersects(tile)) strongest_outside = std::max(strongest_outside, value);
    }
    EXPECT_GT(weakest_inside, strongest_outside);
}

// A RAW file, which Qt can't read, comes through the engine's reader (here its embedded preview,
// which is the sensor's size).
TEST(FocusMap, ARawFileIsReadByTheEngine) {
    test::TempDir dir("focus-raw");
    const cv::Mat scene = one_sharp_corner();
    test::write_dng(dir / "corner.dng", {.cfa = test::bayer_mosaic(scene), .preview = scene});
    const LoadedPicture picture = PreviewLoader::load(dir / "corner.dng");
    ASSERT_EQ(picture.error, "");
    ASSERT_FALSE(picture.image.isNull());
    const double scale = static_cast<double>(picture.image.width()) / WIDTH;
    const QRect corner(static_cast<int>(SHARP_CORNER.x * scale), 0, static_cast<int>(SHARP_CORNER.width * scale) + 1,
                       static_cast<int>(SHARP_CORNER.height * scale) + 1);
    ASSERT_GE(picture.focus.sharpest, 0);
    EXPECT_TRUE(corner.intersects(to_qrect(picture.focus.tile_rect(picture.focus.sharpest))))
        << picture.image.width() << "x" << picture.image.height();
}

TEST(FocusMap, AFlatPictureHasNoSharpestTile) {
    const FocusMap map = focus_map(cv::Mat(300, 400, CV_8UC1, cv::Scalar(128)));
    EXPECT_EQ(map.sharpest, -1);
    ASSERT_FALSE(map.flat.empty());  // the picture is large enough for tiles
    for (bool flat : map.flat) EXPECT_TRUE(flat);
    const FocusMap tiny = focus_map(cv::Mat(10, 10, CV_8UC1, cv::Scalar(1)));  // too small for tiles
    EXPECT_EQ(tiny.columns, 0);
    EXPECT_EQ(tiny.sharpest, -1);
}

// Where a view at 1:1 starts in a picture: told by hand for a 100 x 60 picture.
TEST(PictureFit, AViewAt100PercentStopsAtThePicturesEdgesAndCentresASmallerPicture) {
    struct Case {
        const char* what;
        QPoint centre;
        QSize view;
        QPoint origin;
    };
    const Case cases[] = {
        {"inside", {50, 30}, {20, 10}, {40, 25}},
        {"past the top-left corner", {3, 2}, {20, 10}, {0, 0}},
        {"past the bottom-right corner", {99, 59}, {20, 10}, {80, 50}},
        {"outside the picture", {-50, 500}, {20, 10}, {0, 50}},
        {"the view as large as the picture", {10, 10}, {100, 60}, {0, 0}},
        {"wider and taller than the picture: centred", {0, 0}, {120, 70}, {-10, -5}},
        {"wider only", {90, 40}, {110, 20}, {-5, 30}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(view_origin(c.centre, QSize(100, 60), c.view), c.origin) << c.what;
    }
}

TEST(Loader, ANewerRequestSupersedesAnOlderOne) {
    test::TempDir dir("loader");
    test::write_image(dir / "a.png", test::noise_colour(900, 1200, 1));
    test::write_image(dir / "b.png", test::noise_colour(60, 80, 2));
    std::atomic<int> ready{0};
    PreviewLoader loader([&] { ++ready; });
    loader.request(dir / "a.png");
    const auto b = loader.request(dir / "b.png");
    std::optional<LoadedPicture> result;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        if (!result) result = loader.take_latest();
        return result.has_value();
    }, 20000));
    EXPECT_EQ(result->path, dir / "b.png");
    EXPECT_EQ(result->request, b);
    EXPECT_EQ(result->image.size(), QSize(80, 60));
    // a.png, if it was being decoded, is dropped: nothing else ever arrives.
    QTest::qWait(300);
    EXPECT_FALSE(loader.take_latest().has_value());

    loader.request(dir / "a.png");
    loader.cancel();
    QTest::qWait(500);
    EXPECT_FALSE(loader.take_latest().has_value());
}

class FocusPreview : public ::testing::Test {
protected:
    void SetUp() override {
        set_failure_stream(&failures);
        test::write_image(dir / "corner.png", one_sharp_corner());
        test::write_text(dir / "broken.jpg", "not a picture");
        window.resize(500, 400);
        preview = new ImagePreview(&window);
        preview->resize(500, 400);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        view()->on_loaded = [this] { ++loaded; };
        select("corner.png", 12.5);
    }
    // Selects a file as the table does and waits for its fitted picture (the preview reads it in
    // the background).
    void select(const std::string& name, double score) {
        preview->set_preview(name, dir / name, score);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !preview->loading(); }, 20000)) << name;
    }
    void TearDown() override { set_failure_stream(nullptr); }
    FocusView* view() const { return preview->focus_view; }
    bool wait_loaded(int count = 1) {
        return QTest::qWaitFor([&] { return loaded >= count; }, 20000);
    }
    // The part of the picture the 1:1 pane shows.
    QRect visible() const { return QRect(view()->offset(), view()->size()); }

    std::ostringstream failures;
    test::TempDir dir{"focus-preview"};
    QWidget window;
    ImagePreview* preview = nullptr;
    int loaded = 0;
};

TEST_F(FocusPreview, ZOpensTheSharpestRegionAt100PercentAndBack) {
    EXPECT_TRUE(preview->image_label->isVisible());
    EXPECT_FALSE(view()->isVisible());
    preview->image_label->setFocus();
    QTest::keyClick(preview->zoom_button, Qt::Key_Space);  // the toggle, as the keyboard presses it
    EXPECT_TRUE(preview->zoomed);
    EXPECT_TRUE(view()->isVisible());
    EXPECT_FALSE(preview->image_label->isVisible());
    ASSERT_TRUE(wait_loaded());
    ASSERT_NE(view()->picture(), nullptr);
    EXPECT_EQ(view()->scale(), FocusView::Scale::actual);
    const FocusMap& map = view()->picture()->focus;
    EXPECT_TRUE(visible().contains(to_qrect(map.tile_rect(map.sharpest))))
        << "sharpest tile not in view; view at " << visible().x() << "," << visible().y();
    EXPECT_TRUE(visible().intersects(to_qrect(SHARP_CORNER)));

    // Back to the fitted picture with Z from the view itself.
    QTest::keyClick(view(), Qt::Key_Z);
    EXPECT_FALSE(preview->zoomed);
    EXPECT_FALSE(preview->zoom_button->isChecked());
    EXPECT_TRUE(preview->image_label->isVisible());
    EXPECT_EQ(failures.str(), "");
}

// A camera-size frame sharp at 100 % in one patch only, the rest blurred by 2.5 px (two thirds of
// a pixel in the 1000-pixel copy, where it hardly shows): the 100 % view opens on the tile that
// decided the score, the map outlines that tile, and it is the region the score says it was
// measured in.
TEST_F(FocusPreview, ACameraSizeFrameOpensAt100PercentOnTheRegionThatDecided) {
    const cv::Rect patch(1800, 1150, 480, 420);
    const cv::Mat sharp = test::shapes_grey(2000, 3000, 31, 900, 0.04);
    cv::Mat frame;
    cv::GaussianBlur(sharp, frame, cv::Size(0, 0), 2.5);
    sharp(patch).copyTo(frame(patch));
    test::write_image(dir / "camera.png", frame);
    BlurWorkspace workspace;
    const BlurTest scored = is_grey_image_blurry(frame, Algorithm::focus, FOCUS_DEFAULT_THRESHOLD, workspace);
    ASSERT_TRUE(scored.crispest_at.has_value());

    select("camera.png", scored.score);
    preview->set_zoomed(true);
    ASSERT_TRUE(wait_loaded());
    ASSERT_NE(view()->picture(), nullptr);
    ASSERT_EQ(view()->picture()->image.size(), QSize(3000, 2000));
    const FocusMap& map = view()->picture()->focus;
    ASSERT_GE(map.sharpest, 0);
    const QRect decided = to_qrect(map.tile_rect(map.sharpest));
    EXPECT_TRUE(decided.intersects(to_qrect(patch))) << "deciding tile at " << map.tile_rect(map.sharpest);
    EXPECT_TRUE(decided.contains(QPoint(scored.crispest_at->x, scored.crispest_at->y)));
    EXPECT_TRUE(visible().contains(decided)) << "view at " << visible().x() << "," << visible().y();
    EXPECT_EQ(failures.str(), "");
}

TEST_F(FocusPreview, PansWithArrowsAndDragAndHomeReturnsToTheSharpestRegion) {
    preview->set_zoomed(true);
    ASSERT_TRUE(wait_loaded());
    const QPoint start = view()->offset();
    EXPECT_EQ(start.x(), WIDTH - view()->width());  // the corner is at the right edge: clamped there
    EXPECT_EQ(start.y(), 0);

    QTest::keyClick(view(), Qt::Key_Left);
    EXPECT_EQ(view()->offset(), start - QPoint(std::max(32, view()->width() / 8), 0));
    QTest::keyClick(view(), Qt::Key_Up);  // already at the top
    EXPECT_EQ(view()->offset().y(), 0);
    QTest::keyClick(view(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(view()->offset().y(), std::max(32, view()->height() / 2));

    // A drag moves the picture with the pointer; it is no click, so the view stays at 1:1.
    const QPoint before = view()->offset();
    QTest::mousePress(view(), Qt::LeftButton, {}, {200, 200});
    QTest::mouseMove(view(), {260, 230});
    QTest::mouseRelease(view(), Qt::LeftButton, {}, {260, 230});
    EXPECT_EQ(view()->offset(), before - QPoint(60, 30));
    EXPECT_TRUE(preview->zoomed);

    QTest::keyClick(view(), Qt::Key_Home);
    EXPECT_EQ(view()->offset(), start);

    QTest::mouseClick(view(), Qt::LeftButton, {}, {100, 100});  // a click goes back to fit
    EXPECT_FALSE(preview->zoomed);
}

// The map is drawn over the picture where the tiles are, and the sharpest tile is outlined.
TEST_F(FocusPreview, FShowsTheFocusMap) {
    preview->set_zoomed(true);
    ASSERT_TRUE(wait_loaded());
    const FocusMap& map = view()->picture()->focus;
    const QRect tile = to_qrect(map.tile_rect(map.sharpest)).translated(-view()->offset());
    const QPoint inside = tile.center();
    const QColor plain = view()->grab().toImage().pixelColor(inside);
    QTest::keyClick(view(), Qt::Key_F);
    EXPECT_TRUE(preview->map_shown);
    EXPECT_TRUE(preview->map_button->isChecked());
    const QImage with_map = view()->grab().toImage();
    EXPECT_NE(with_map.pixelColor(inside), plain);
    EXPECT_GT(with_map.pixelColor(inside).green(), plain.green());  // a green tint
    EXPECT_EQ(with_map.pixelColor(tile.topLeft() + QPoint(1, 1)), QColor(0xFF, 0xD0, 0x20));  // the outline

    // The map over the fitted picture: the view stays in use while the map is on.
    preview->set_zoomed(false);
    EXPECT_TRUE(view()->isVisible());
    EXPECT_EQ(view()->scale(), FocusView::Scale::fit);
    preview->toggle_map();
    EXPECT_FALSE(view()->isVisible());
}

// On a bright picture the map still shows: the tiles without detail are darkened, the sharp ones
// stay bright; and its caption sits inside the picture, not in the empty band beside it.
TEST_F(FocusPreview, TheMapShowsOnABrightPictureAndItsCaptionStaysInsideThePicture) {
    // A wide strip of the picture (the sharp corner at its top right), every pixel 200..251.
    cv::Mat bright = one_sharp_corner()(cv::Rect(0, 0, WIDTH, HEIGHT / 3)).clone();
    bright.convertTo(bright, -1, 0.2, 200);
    test::write_image(dir / "bright.png", bright);
    preview->set_preview("bright.png", dir / "bright.png", 12.5);
    preview->set_map_shown(true);
    ASSERT_TRUE(wait_loaded());
    ASSERT_EQ(view()->picture()->path, dir / "bright.png");
    const QSize shown = fit_picture(QSize(WIDTH, HEIGHT / 3), view()->size());
    const QRect picture(QPoint((view()->width() - shown.width()) / 2, (view()->height() - shown.height()) / 2), shown);
    ASSERT_GT(picture.top(), 40);  // an empty band above the picture
    const QImage drawn = view()->grab().toImage();

    // Far from the sharp corner (bottom left): darkened well below the picture's 200.
    const QColor blurred = drawn.pixelColor(picture.bottomLeft() + QPoint(20, -20));
    EXPECT_LT(blurred.lightness(), 140) << blurred.name().toStdString();
    // The sharpest tile stays bright.
    const FocusMap& map = view()->picture()->focus;
    const double scale = static_cast<double>(shown.width()) / WIDTH;
    const cv::Rect tile = map.tile_rect(map.sharpest);
    const QPoint centre = picture.topLeft() + QPoint(static_cast<int>((tile.x + tile.width / 2) * scale),
                                                     static_cast<int>((tile.y + tile.height / 2) * scale));
    EXPECT_GT(drawn.pixelColor(centre).lightness(), blurred.lightness() + 50) << drawn.pixelColor(centre).name().toStdString();

    // The caption's dark box starts inside the picture's top-left corner; the band above is empty.
    const QColor background = view()->palette().color(QPalette::Window);
    EXPECT_EQ(drawn.pixelColor(12, 12), background);
    EXPECT_EQ(drawn.pixelColor(picture.left() + 10, picture.top() - 4), background);
    EXPECT_LT(drawn.pixelColor(picture.topLeft() + QPoint(10, 10)).lightness(), 110);
}

// The full-size picture (for 24 MP about 110 MB with its overview and map) is held only while the
// 100 % view or the map shows it: with both off it goes, and opening it again reads it again.
TEST_F(FocusPreview, LeavingThe100PercentViewLetsGoOfThePicture) {
    preview->set_zoomed(true);
    ASSERT_TRUE(wait_loaded());
    ASSERT_NE(view()->picture(), nullptr);
    // From 100 % to the map over the fitted picture: still shown, still held, not read again.
    preview->set_map_shown(true);
    preview->set_zoomed(false);
    EXPECT_NE(view()->picture(), nullptr);
    EXPECT_FALSE(view()->loading());
    // Both off: let go.
    preview->set_map_shown(false);
    EXPECT_EQ(view()->picture(), nullptr);
    EXPECT_FALSE(view()->loading());
    // Opened again: read again, the same picture.
    preview->set_zoomed(true);
    EXPECT_TRUE(view()->loading());
    ASSERT_TRUE(wait_loaded(2));
    ASSERT_NE(view()->picture(), nullptr);
    EXPECT_EQ(view()->picture()->path, dir / "corner.png");
    EXPECT_EQ(view()->picture()->image.size(), QSize(WIDTH, HEIGHT));
    // Closed while it is still being read: the read is dropped too, nothing arrives later.
    preview->set_zoomed(false);
    preview->set_zoomed(true);
    preview->set_zoomed(false);
    EXPECT_FALSE(view()->loading());
    QTest::qWait(300);
    EXPECT_EQ(view()->picture(), nullptr);
    EXPECT_EQ(failures.str(), "");
}

TEST_F(FocusPreview, ANewSelectionWhileAt100PercentLoadsTheNewPicture) {
    test::write_image(dir / "other.png", test::noise_colour(300, 400, 9));
    preview->set_zoomed(true);
    ASSERT_TRUE(wait_loaded());
    select("other.png", 3.0);
    EXPECT_TRUE(view()->loading());
    ASSERT_TRUE(wait_loaded(2));
    EXPECT_EQ(view()->picture()->path, dir / "other.png");
    EXPECT_EQ(view()->picture()->image.size(), QSize(400, 300));
    EXPECT_EQ(view()->offset(), QPoint(0, 0));  // smaller than the pane: centred, nothing to pan
}

TEST_F(FocusPreview, APictureThatCannotBeReadSaysSoAndIsReported) {
    preview->set_zoomed(true);
    ASSERT_TRUE(wait_loaded());
    // The fitted read of a broken file fails first (as it always did); the view keeps the last picture.
    select("broken.jpg", 1.0);
    EXPECT_NE(failures.str().find("Exception in action: cannot preview " + (dir / "broken.jpg").string()), std::string::npos)
        << failures.str();
    EXPECT_EQ(view()->picture()->path, dir / "corner.png");

    // A file that breaks between the two reads: the 100 % view says why, and so do the failure lines.
    test::write_image(dir / "late.png", test::noise_colour(50, 50, 3));
    select("late.png", 1.0);
    test::write_text(dir / "late.png", "gone bad");
    view()->clear();
    view()->show_picture(dir / "late.png");
    ASSERT_TRUE(wait_loaded(2));
    EXPECT_EQ(view()->picture(), nullptr);
    EXPECT_NE(failures.str().find("Exception in action: cannot decode"), std::string::npos) << failures.str();
}

}  // namespace
}  // namespace sharpsift::gui
