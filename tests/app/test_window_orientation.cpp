// Tests of where a "focus" score says it was measured, on pictures stored turned or mirrored: the
// score's tooltip, the 100 % view and the focus map's outline name one place of the picture as
// shown, for each of the eight EXIF orientations.
#include "app/preview/focus_view.hpp"
#include "app/preview/image_preview.hpp"
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/picture_region.hpp"
#include "support/fixtures.hpp"
#include "support/window_fixture.hpp"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <string>

namespace sharpsift::gui {
namespace {

// The stored picture: 640 x 400, flat grey, one crisp dark disc of radius 14 centred on stored
// pixel (452, 96), away from every axis of symmetry, so each orientation puts it elsewhere.
constexpr int STORED_W = 640;
constexpr int STORED_H = 400;
constexpr int DISC_X = 452;
constexpr int DISC_Y = 96;
constexpr int DISC_R = 14;

struct Turned {
    int orientation;
    int shown_w, shown_h;  // the picture as shown
    int x, y;              // the disc's centre as shown
};

// By hand, with W = 640, H = 400 and the stored centre (452, 96):
//  1 as stored (452, 96); 2 mirrored left-right (W-1-452, 96) = (187, 96); 3 turned half
//  (187, H-1-96) = (187, 303); 4 mirrored top-bottom (452, 303); 5 transposed (96, 452);
//  6 a quarter clockwise (H-1-96, 452) = (303, 452); 7 transposed and turned half (303, 187);
//  8 a quarter anticlockwise (96, W-1-452) = (96, 187).
constexpr Turned TURNS[] = {
    {1, 640, 400, 452, 96},  {2, 640, 400, 187, 96},  {3, 640, 400, 187, 303}, {4, 640, 400, 452, 303},
    {5, 400, 640, 96, 452},  {6, 400, 640, 303, 452}, {7, 400, 640, 303, 187}, {8, 400, 640, 96, 187},
};

std::vector<std::uint8_t> disc_jpeg(int orientation) {
    cv::Mat picture(STORED_H, STORED_W, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::circle(picture, {DISC_X, DISC_Y}, DISC_R, cv::Scalar(40, 40, 40), cv::FILLED, cv::LINE_AA);
    return test::with_exif_orientation(test::encode(".jpg", picture), static_cast<std::uint8_t>(orientation));
}

std::string name_of(int orientation) { return "turned" + std::to_string(orientation) + ".jpg"; }

// The point a tooltip "crispest at 100 % around x 1,234, y 56" names.
std::optional<QPoint> tooltip_point(const QString& tip) {
    static const QRegularExpression form(QStringLiteral("^crispest at 100 % around x ([0-9,]+), y ([0-9,]+)$"));
    const QRegularExpressionMatch match = form.match(tip);
    if (!match.hasMatch()) return std::nullopt;
    return QPoint(match.captured(1).remove(',').toInt(), match.captured(2).remove(',').toInt());
}

class WindowOrientation : public WindowTest {};

TEST_F(WindowOrientation, TooltipViewAndMapNameTheCrispFeatureAsShownInEveryOrientation) {
    for (const Turned& turn : TURNS) test::write_bytes(input / name_of(turn.orientation), disc_jpeg(turn.orientation));
    show_at({1200, 800});
    choose_algorithm(3);  // focus
    type_path(ui.input_field(), input.path());
    type_path(ui.output_field(), output.path());
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done());
    ImageTable* results = ui.results();
    ASSERT_EQ(results->model->rowCount(), 8);
    FocusView* view = results->preview->focus_view;

    for (const Turned& turn : TURNS) {
        SCOPED_TRACE("orientation " + std::to_string(turn.orientation));
        // The disc's bounding box as shown; a tile of the 16 x 16 grid is about 40 x 25 pixels.
        const QRect disc(turn.x - DISC_R, turn.y - DISC_R, 2 * DISC_R + 1, 2 * DISC_R + 1);
        const int tile_w = turn.shown_w / 16 + 1;
        const int tile_h = turn.shown_h / 16 + 1;
        int row = -1;
        for (int r = 0; r < results->model->rowCount(); ++r) {
            if (results->model->record_at(r).image_name == name_of(turn.orientation)) row = r;
        }
        ASSERT_GE(row, 0);

        // The engine: the deciding region, in the picture as shown, on the disc's edge.
        const ImageRecord& record = results->model->record_at(row);
        ASSERT_TRUE(record.crispest.has_value());
        EXPECT_EQ(record.crispest->picture_width, turn.shown_w);
        EXPECT_EQ(record.crispest->picture_height, turn.shown_h);
        const PixelRect r = record.crispest->rect;
        const QRect region(r.x, r.y, r.width, r.height);
        EXPECT_TRUE(region.intersects(disc)) << "region at " << r.x << "," << r.y << " " << r.width << "x" << r.height;

        // The tooltip: the region's centre, within a tile of the disc's centre.
        const QString tip =
            results->model->data(results->model->index(row, ImageTable::BLURRINESS_COLUMN), Qt::ToolTipRole).toString();
        const std::optional<QPoint> said = tooltip_point(tip);
        ASSERT_TRUE(said.has_value()) << tip.toStdString();
        EXPECT_LE(std::abs(said->x() - turn.x), tile_w) << tip.toStdString();
        EXPECT_LE(std::abs(said->y() - turn.y), tile_h) << tip.toStdString();
        EXPECT_EQ(*said, region.center() + QPoint(region.width() % 2 == 0 ? 1 : 0, region.height() % 2 == 0 ? 1 : 0));

        // The 100 % view opens on that point, and the map outlines that region.
        results->table->selectRow(row);
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return !results->preview->loading() && results->preview->image_path == input / name_of(turn.orientation);
        }, 20000));  // the fitted picture first, as a person sees it before pressing Z
        results->preview->set_zoomed(true);
        results->preview->set_map_shown(true);
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return view->picture() != nullptr && !view->loading() &&
                   view->picture()->path == input / name_of(turn.orientation);
        }, 20000));
        EXPECT_EQ(view->picture()->image.size(), QSize(turn.shown_w, turn.shown_h));
        EXPECT_EQ(view->sharpest_region(), region);
        const QRect visible(view->offset(), view->size());
        EXPECT_TRUE(visible.contains(*said)) << "view at " << visible.x() << "," << visible.y();
        if (view->width() < turn.shown_w && view->height() < turn.shown_h) {
            // Not held at an edge of the picture: the point is in the pane's middle.
            const QPoint middle = visible.topLeft() + QPoint(view->width() / 2, view->height() / 2);
            if (said->x() > view->width() / 2 && said->x() < turn.shown_w - view->width() / 2) {
                EXPECT_EQ(middle.x(), said->x());
            }
            if (said->y() > view->height() / 2 && said->y() < turn.shown_h - view->height() / 2) {
                EXPECT_EQ(middle.y(), said->y());
            }
        }
        results->preview->set_zoomed(false);
        results->preview->set_map_shown(false);
    }
    EXPECT_EQ(failures.str(), "");
}

// The view opens on the region the score names, even where its own map would choose another, and
// places it in a copy of another size by scale.
TEST(DecidingRegion, TheViewOpensOnTheScoresRegionNotItsOwn) {
    test::TempDir dir("deciding-region");
    test::write_bytes(dir / "disc.jpg", disc_jpeg(1));
    QWidget window;
    window.resize(300, 200);
    FocusView view(&window);
    view.resize(300, 200);
    int loaded = 0;
    view.on_loaded = [&] { ++loaded; };
    // A region at the bottom left, far from the disc (top right), as a score on a picture twice
    // the size names it: in this one it is (40, 300) to (100, 360), halved.
    const DecidingRegion elsewhere{{80, 600, 120, 120}, 2 * STORED_W, 2 * STORED_H};
    view.show_picture(dir / "disc.jpg", elsewhere);
    view.set_scale(FocusView::Scale::actual);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded > 0; }, 20000));
    ASSERT_NE(view.picture(), nullptr);
    ASSERT_GE(view.picture()->focus.sharpest, 0);  // its own map finds the disc
    EXPECT_EQ(view.sharpest_region(), QRect(40, 300, 60, 60));
    // Centred on (70, 330), held at the picture's left and bottom edges: 640 x 400 in a 300 x 200 pane.
    EXPECT_EQ(view.offset(), QPoint(0, 200));

    // Without a region from the score, its own map's deciding tile, on the disc.
    FocusView own(&window);
    own.resize(300, 200);
    int own_loaded = 0;
    own.on_loaded = [&] { ++own_loaded; };
    own.show_picture(dir / "disc.jpg");
    ASSERT_TRUE(QTest::qWaitFor([&] { return own_loaded > 0; }, 20000));
    EXPECT_TRUE(own.sharpest_region().intersects(QRect(DISC_X - DISC_R, DISC_Y - DISC_R, 2 * DISC_R + 1, 2 * DISC_R + 1)));
}

}  // namespace
}  // namespace sharpsift::gui
