// Tests of the histogram strip and the count line under the main window's table: the threshold set
// by click, drag and keys, and the warning colour.
#include "support/window_fixture.hpp"

#include "app/preview/image_preview.hpp"
#include "app/results/histogram_strip.hpp"
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

using Window = WindowTest;

// The histogram strip and the count line under the table, on records placed straight into it.
class Histogram : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ui.window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(ui.window()));
    }
    void add(const std::string& name, double score, std::uintmax_t size) {
        ui.results()->add_values(
            {ImageRecord{.image_name = name, .image_path = fs::path("/photos") / name, .blurriness = score, .size_bytes = size}});
    }
    HistogramStrip* strip() const { return ui.histogram_strip(); }
    std::string count() const { return ui.count_line()->text().toStdString(); }
    // A pixel of the strip spans (decades on the axis) / width: a click lands within that of the
    // value aimed at.
    double pixel_decades() const {
        const auto& histogram = ui.results()->histogram;
        return (histogram.last_decade() - histogram.first_decade()) / static_cast<double>(strip()->plot_rect().width() - 1);
    }
    int x_of(double value) const { return strip()->x_at(ui.results()->histogram.position_of(value)); }
    // Rows drawn in the warning colour, by file name.
    std::set<std::string> red_rows() const {
        std::set<std::string> names;
        for (int row = 0; row < ui.results()->model->rowCount(); ++row) {
            if (ui.results()->model->index(row, 0).data(Qt::ForegroundRole).isValid()) {
                names.insert(ui.results()->images()[static_cast<std::size_t>(row)].image_name);
            }
        }
        return names;
    }
    QPoint at(int x) const { return {x, strip()->plot_rect().center().y()}; }
};

TEST_F(Histogram, ClickAndDragWriteTheThresholdThroughTheField) {
    add("low.jpg", 100.0, 1000);
    add("mid.jpg", 500.0, 2000);
    add("high.jpg", 5000.0, 4000);
    EXPECT_EQ(count(), "2 of 3 images below the threshold (3.0 KB) will be moved");

    // The axis spans the scores' decades and the threshold's: 100 to 10^4.
    EXPECT_EQ(ui.results()->histogram.first_decade(), 2);
    EXPECT_EQ(ui.results()->histogram.last_decade(), 4);
    // A click at 1,000 on the log axis (its middle).
    QTest::mouseClick(strip(), Qt::LeftButton, {}, at(x_of(1000.0)));
    const int clicked = ui.threshold_field()->var.get();
    EXPECT_NEAR(std::log10(clicked), 3.0, pixel_decades()) << clicked;
    EXPECT_EQ(ui.threshold_field()->entry->text(), QString::number(clicked));
    EXPECT_EQ(red_rows(), (std::set<std::string>{"low.jpg", "mid.jpg"}));
    EXPECT_EQ(count(), "2 of 3 images below the threshold (3.0 KB) will be moved");

    // A drag from 100 to about 8,000: every pixel on the way writes, the last one stays, and the
    // axis holds still under the pointer meanwhile.
    const int start_x = x_of(100.0);
    const int end_x = x_of(8000.0);
    QTest::mousePress(strip(), Qt::LeftButton, {}, at(start_x));
    for (int x = start_x; x < end_x + 7; x += 7) {
        x = std::min(x, end_x);
        QMouseEvent move(QEvent::MouseMove, QPointF(at(x)), strip()->mapToGlobal(QPointF(at(x))), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(strip(), &move);
        EXPECT_EQ(ui.results()->histogram.first_decade(), 2);
    }
    QTest::mouseRelease(strip(), Qt::LeftButton, {}, at(end_x));
    const int dragged = ui.threshold_field()->var.get();
    EXPECT_NEAR(std::log10(dragged), std::log10(8000.0), pixel_decades()) << dragged;
    EXPECT_EQ(red_rows(), (std::set<std::string>{"low.jpg", "mid.jpg", "high.jpg"}));
    EXPECT_EQ(count(), "3 of 3 images below the threshold (7.0 KB) will be moved");

    // A click left of the axis gives its lowest value; nothing scores below 100 here.
    QTest::mouseClick(strip(), Qt::LeftButton, {}, at(0));
    EXPECT_EQ(ui.threshold_field()->entry->text(), "100");
    EXPECT_TRUE(red_rows().empty());
    EXPECT_EQ(count(), "0 of 3 images below the threshold will be moved");
    EXPECT_EQ(failures.str(), "");
}

// The row being looked at stays selected, and in the preview, while the threshold is dragged.
TEST_F(Histogram, ADragKeepsTheSelectedRowSelectedAndShown) {
    test::TempDir pictures("gui-drag");
    for (const auto& [name, score] : std::vector<std::pair<std::string, double>>{{"a.png", 50.0}, {"b.png", 700.0},
                                                                                 {"c.png", 9000.0}}) {
        test::write_image(pictures / name, test::noise_colour(30, 40, static_cast<std::uint32_t>(score)));
        ui.results()->add_values({ImageRecord{.image_name = name, .image_path = pictures / name, .blurriness = score}});
    }
    QTableView* view = ui.results_table();
    view->setFocus();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(ui.results()->model->index(1, 0)).center());
    ASSERT_EQ(ui.results()->preview->name_label->text(), "b.png");

    QTest::mousePress(strip(), Qt::LeftButton, {}, at(x_of(100.0)));
    for (int x = x_of(100.0); x <= x_of(5000.0); x += 5) {
        QMouseEvent move(QEvent::MouseMove, QPointF(at(x)), strip()->mapToGlobal(QPointF(at(x))), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(strip(), &move);
    }
    QTest::mouseRelease(strip(), Qt::LeftButton, {}, at(x_of(5000.0)));
    EXPECT_EQ(red_rows(), (std::set<std::string>{"a.png", "b.png"}));  // the drag went past 700
    const QModelIndexList selected = view->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(ui.results()->model->record_at(selected.front().row()).image_name, "b.png");
    EXPECT_EQ(ui.results()->model->record_at(view->currentIndex().row()).image_name, "b.png");
    EXPECT_EQ(ui.results()->preview->name_label->text(), "b.png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.results()->preview->loading(); }, 20000));
    EXPECT_EQ(ui.results()->preview->image_path, pictures / "b.png");
}

TEST_F(Histogram, ArrowKeysMoveTheThresholdWhenTheStripHasFocus) {
    add("a.jpg", 605.0, 10);
    strip()->setFocus();
    // The axis is the one decade 100 to 1000: a step is a 200th of it, a factor of 10^(1/200).
    QTest::keyClick(strip(), Qt::Key_Right);
    EXPECT_EQ(ui.threshold_field()->entry->text(), "607");  // 600 x 1.01158 = 606.9
    EXPECT_EQ(red_rows(), (std::set<std::string>{"a.jpg"}));
    QTest::keyClick(strip(), Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(ui.threshold_field()->entry->text(), "606");
    QTest::keyClick(strip(), Qt::Key_PageDown);
    EXPECT_EQ(ui.threshold_field()->entry->text(), "481");  // a tenth of the axis: 606 / 10^(1/10) = 481.4
    EXPECT_TRUE(red_rows().empty());

    // Not a number: the keys have nothing to move from, and the count line says why.
    type(ui.threshold_field()->entry, "many");
    QTest::keyClick(strip(), Qt::Key_Right);
    EXPECT_EQ(ui.threshold_field()->entry->text(), "many");
    EXPECT_EQ(count(), "The threshold \"many\" is not a whole number, so nothing is counted");
}

TEST_F(Histogram, EmptyTableGivesAnEmptyStripAndNoError) {
    EXPECT_TRUE(ui.results()->histogram.empty());
    EXPECT_EQ(count(), "0 of 0 images below the threshold will be moved");
    const QImage picture = strip()->grab().toImage();  // paints without failing
    EXPECT_FALSE(picture.isNull());
    // No scores: the axis is the threshold's decade, 100 to 1000.
    QTest::mouseClick(strip(), Qt::LeftButton, {}, at(x_of(300.0)));
    EXPECT_NEAR(std::log10(ui.threshold_field()->var.get()), std::log10(300.0), pixel_decades());
    EXPECT_EQ(failures.str(), "");
    EXPECT_EQ(log(), "");
}

// The bars below the threshold are drawn in the rows' warning colour, the others not.
TEST_F(Histogram, BarsBelowTheThresholdAreInTheWarningColour) {
    for (int i = 0; i < 5; ++i) add(test::numbered("low", i, ".jpg"), 20.0, 1);
    for (int i = 0; i < 5; ++i) add(test::numbered("high", i, ".jpg"), 20000.0, 1);
    QImage picture = strip()->grab().toImage();
    const int y = strip()->plot_rect().bottom() - 2;
    const auto colour_at = [&](double value) {
        const int left = strip()->x_at(ui.results()->histogram.position_of(value));
        return picture.pixelColor(left + 2, y);
    };
    EXPECT_EQ(colour_at(20.0), QColor(0xB0, 0x30, 0x20));
    EXPECT_NE(colour_at(20000.0), QColor(0xB0, 0x30, 0x20));
    EXPECT_NE(colour_at(20000.0), strip()->palette().color(QPalette::Base));  // a bar is there
    const QColor sharp_bar = colour_at(20000.0);

    // Kept rows are not red, and neither is their part of the bar.
    std::vector<std::size_t> low_rows;
    for (std::size_t row = 0; row < ui.results()->images().size(); ++row) {
        if (ui.results()->images()[row].blurriness < 100) low_rows.push_back(row);
    }
    ui.results()->set_keep(low_rows, true);
    picture = strip()->grab().toImage();
    EXPECT_EQ(colour_at(20.0), sharp_bar);
}

}  // namespace
}  // namespace sharpsift::gui
