// Tests of bursts in the window: the Burst column, the row pictures, the burst rule's colours and
// count, and comparing two frames at 100 %.
#include "app/common/action_guard.hpp"
#include "app/results/compare_view.hpp"
#include "app/results/image_table.hpp"
#include "app/common/observable.hpp"
#include "support/fixtures.hpp"
#include "engine/metrics/frame_signature.hpp"

#include <gtest/gtest.h>

#include <QBrush>
#include <QImage>
#include <QLabel>
#include <QTableView>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

using test::frame_record;

class BurstTable : public ::testing::Test {
protected:
    void SetUp() override { set_failure_stream(&failures); }
    void TearDown() override { set_failure_stream(nullptr); }

    // Burst 1: b1..b4 (scene 1, 0.3 s apart; b3 sharpest), burst 2: c1..c3 (scene 2, 20 s later;
    // c1 sharpest), and a single shot s1 (scene 3) in between, all written as JPEGs.
    std::vector<ImageRecord> folder() {
        std::vector<ImageRecord> records;
        const std::vector<double> b_scores{300, 500, 900, 200};
        for (int i = 0; i < 4; ++i) {
            const cv::Mat bgr = test::burst_frame(1, i, i == 2 ? 0.0 : 1.5);
            const fs::path path = dir / test::numbered("b", i + 1, ".jpg");
            test::write_bytes(path, test::jpeg_taken_at(bgr, 300 * i));
            records.push_back(frame_record(path, bgr, 300 * i, b_scores[static_cast<std::size_t>(i)]));
        }
        const cv::Mat single = test::burst_frame(3, 0, 0);
        test::write_bytes(dir / "s1.jpg", test::jpeg_taken_at(single, 10000));
        records.push_back(frame_record(dir / "s1.jpg", single, 10000, 50));
        const std::vector<double> c_scores{800, 100, 400};
        for (int i = 0; i < 3; ++i) {
            const cv::Mat bgr = test::burst_frame(2, i, i == 0 ? 0.0 : 1.5);
            const fs::path path = dir / test::numbered("c", i + 1, ".jpg");
            test::write_bytes(path, test::jpeg_taken_at(bgr, 20000 + 300 * i));
            records.push_back(frame_record(path, bgr, 20000 + 300 * i, c_scores[static_cast<std::size_t>(i)]));
        }
        return records;
    }

    QString cell(int row, int column, int role = Qt::DisplayRole) const {
        return table.model->index(row, column).data(role).toString();
    }
    int row_of(const std::string& name) const {
        for (int row = 0; row < table.model->rowCount(); ++row) {
            if (table.model->record_at(row).image_name == name) return row;
        }
        return -1;
    }

    std::ostringstream failures;
    test::TempDir dir;
    QWidget window;
    IntVar threshold{0};
    ImageTable table{&window, threshold};
};

TEST_F(BurstTable, TheBurstColumnNumbersFramesInCaptureOrderAndStarsTheSharpest) {
    std::vector<ImageRecord> records = folder();
    // They arrive in any order, in two polls.
    std::swap(records[0], records[6]);
    std::swap(records[2], records[4]);
    table.add_values({records.begin(), records.begin() + 4});
    table.add_values({records.begin() + 4, records.end()});

    EXPECT_EQ(table.model->headerData(ImageTable::BURST_COLUMN, Qt::Horizontal, Qt::DisplayRole).toString(), "Burst");
    EXPECT_EQ(cell(row_of("b1.jpg"), ImageTable::BURST_COLUMN), "1 · 1/4");
    EXPECT_EQ(cell(row_of("b3.jpg"), ImageTable::BURST_COLUMN), "1 · 3/4 ★");
    EXPECT_EQ(cell(row_of("b3.jpg"), ImageTable::BURST_COLUMN, Qt::ToolTipRole), "sharpest of 4 frames");
    EXPECT_EQ(cell(row_of("c1.jpg"), ImageTable::BURST_COLUMN), "2 · 1/3 ★");
    EXPECT_EQ(cell(row_of("c3.jpg"), ImageTable::BURST_COLUMN), "2 · 3/3");
    EXPECT_EQ(cell(row_of("s1.jpg"), ImageTable::BURST_COLUMN), "");

    // Each row has its small picture, fitted into the row.
    const QImage picture = table.model->index(row_of("b2.jpg"), ImageTable::NAME_COLUMN).data(Qt::DecorationRole).value<QImage>();
    ASSERT_FALSE(picture.isNull());
    EXPECT_LE(picture.width(), 54);
    EXPECT_LE(picture.height(), 36);

    // Sorting by the column: each burst's frames together in capture order, then single shots.
    table.sort("burst");
    std::vector<std::string> names;
    for (int row = 0; row < table.model->rowCount(); ++row) names.push_back(table.model->record_at(row).image_name);
    EXPECT_EQ(names, (std::vector<std::string>{"b1.jpg", "b2.jpg", "b3.jpg", "b4.jpg", "c1.jpg", "c2.jpg", "c3.jpg", "s1.jpg"}));
    table.sort("burst");  // reversed: burst 2 first, its frames still in capture order
    names.clear();
    for (int row = 0; row < table.model->rowCount(); ++row) names.push_back(table.model->record_at(row).image_name);
    EXPECT_EQ(names, (std::vector<std::string>{"s1.jpg", "c1.jpg", "c2.jpg", "c3.jpg", "b1.jpg", "b2.jpg", "b3.jpg", "b4.jpg"}));
}

TEST_F(BurstTable, TheBurstRuleReddensTheWeakFramesAndCountsThemButNeverTheSharpest) {
    table.add_values(folder());
    const auto red = [this](const std::string& name) {
        return table.model->index(row_of(name), 0).data(Qt::ForegroundRole).value<QBrush>().color() == QColor(0xB0, 0x30, 0x20);
    };
    EXPECT_FALSE(red("b1.jpg"));
    EXPECT_TRUE(table.count_label->text().startsWith("0 of 8"));
    table.set_burst_percent(50);  // under 450 in burst 1 (b1, b4), under 400 in burst 2 (c2)
    for (const char* name : {"b1.jpg", "b4.jpg", "c2.jpg"}) EXPECT_TRUE(red(name)) << name;
    for (const char* name : {"b2.jpg", "b3.jpg", "c1.jpg", "c3.jpg", "s1.jpg"}) EXPECT_FALSE(red(name)) << name;
    EXPECT_TRUE(table.count_label->text().startsWith("3 of 8")) << table.count_label->text().toStdString();
    table.set_burst_percent(100);
    EXPECT_FALSE(red("b3.jpg"));
    EXPECT_FALSE(red("c1.jpg"));
    EXPECT_TRUE(table.count_label->text().startsWith("5 of 8")) << table.count_label->text().toStdString();
    table.set_burst_percent(0);
    EXPECT_TRUE(table.count_label->text().startsWith("0 of 8"));
}

TEST_F(BurstTable, CComparesTheFrameWithItsSharpestAtFullSizeAndArrowsStepThroughTheBurst) {
    table.add_values(folder());
    window.show();
    table.sort("burst");
    table.table->setCurrentIndex(table.model->index(row_of("b2.jpg"), 0));
    table.table->setFocus();
    QTest::keyClick(table.table, Qt::Key_C);
    CompareView& view = *table.compare_view;
    ASSERT_TRUE(view.isVisible());
    EXPECT_EQ(view.left_pane()->path(), dir / "b2.jpg");
    EXPECT_EQ(view.right_pane()->path(), dir / "b3.jpg");
    EXPECT_EQ(view.right_caption().toStdString(), "b3.jpg · frame 3 of 4 ★ sharpest · 900.0");
    QTRY_VERIFY_WITH_TIMEOUT(view.left_pane()->picture() && view.right_pane()->picture(), 20000);
    // At 1:1: the pictures are the files' full 480 x 320 pixels.
    EXPECT_EQ(view.left_pane()->picture()->image.size(), QSize(480, 320));
    const QPoint region = view.centre();
    QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(view.left_pane()->path(), dir / "b3.jpg");
    QTest::keyClick(&view, Qt::Key_Right);
    QTest::keyClick(&view, Qt::Key_Right);  // past the last frame it stays on the last
    EXPECT_EQ(view.left_pane()->path(), dir / "b4.jpg");
    EXPECT_EQ(view.right_pane()->path(), dir / "b3.jpg");
    EXPECT_EQ(view.centre(), region);  // the region stays put
    // Panning goes as far as the picture's edges and no further: no band past them.
    window.resize(420, 300);
    QTRY_VERIFY(view.left_pane()->width() < 480 && view.left_pane()->height() < 320);
    const QSize pane = view.left_pane()->size();
    view.pan({-10000, -10000});
    EXPECT_EQ(view.centre(), QPoint(pane.width() / 2, pane.height() / 2));
    view.pan({-7, 5});  // at the left edge already: only down
    EXPECT_EQ(view.centre(), QPoint(pane.width() / 2, pane.height() / 2 + 5));
    view.pan({7, 0});
    EXPECT_EQ(view.centre(), QPoint(pane.width() / 2 + 7, pane.height() / 2 + 5));
    view.pan({10000, 10000});
    EXPECT_EQ(view.centre(), QPoint(480 - pane.width() + pane.width() / 2, 320 - pane.height() + pane.height() / 2));
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_FALSE(view.isVisible());
    // Closed, it lets go of both full-size pictures.
    EXPECT_EQ(view.left_pane()->picture(), nullptr);
    EXPECT_EQ(view.right_pane()->picture(), nullptr);
    EXPECT_FALSE(view.left_pane()->path().has_value());

    // Shift+C chooses another frame to compare with; a single shot compares only with a chosen one.
    table.table->setCurrentIndex(table.model->index(row_of("c2.jpg"), 0));
    QTest::keyClick(table.table, Qt::Key_C, Qt::ShiftModifier);
    table.table->setCurrentIndex(table.model->index(row_of("s1.jpg"), 0));
    QTest::keyClick(table.table, Qt::Key_C);
    ASSERT_TRUE(view.isVisible());
    EXPECT_EQ(view.left_pane()->path(), dir / "s1.jpg");
    EXPECT_EQ(view.right_pane()->path(), dir / "c2.jpg");
    QTest::keyClick(&view, Qt::Key_Escape);
    table.clear_values();
    table.add_values(folder());
    table.table->setCurrentIndex(table.model->index(row_of("s1.jpg"), 0));
    QTest::keyClick(table.table, Qt::Key_C);
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(table.count_label->text(), "s1.jpg is in no burst: choose a frame to compare it with by Shift+C");
}

// The comparison opens where the sharpest frame's score was measured (the region its tooltip and
// 100 % view name), not on a tile of a map the view makes of its own.
TEST_F(BurstTable, TheComparisonOpensOnTheRegionTheScoreWasMeasuredIn) {
    std::vector<ImageRecord> records = folder();
    records[2].crispest = DecidingRegion{{300, 180, 16, 16}, 480, 320};  // b3, the burst's sharpest
    table.add_values(records);
    window.resize(420, 300);
    window.show();
    table.table->setCurrentIndex(table.model->index(row_of("b2.jpg"), 0));
    table.table->setFocus();
    QTest::keyClick(table.table, Qt::Key_C);
    CompareView& view = *table.compare_view;
    ASSERT_EQ(view.right_pane()->path(), dir / "b3.jpg");
    QTRY_VERIFY_WITH_TIMEOUT(view.left_pane()->picture() && view.right_pane()->picture(), 20000);
    QTRY_VERIFY(view.left_pane()->width() < 480 && view.left_pane()->height() < 320);
    const QSize pane = view.left_pane()->size();
    QTest::keyClick(&view, Qt::Key_Home);  // back to the region, with the panes at their size
    // The region's centre (308, 188), as near the panes' middle as the picture's edges allow.
    const QPoint expected(std::clamp(308, pane.width() / 2, 480 - pane.width() + pane.width() / 2),
                          std::clamp(188, pane.height() / 2, 320 - pane.height() + pane.height() / 2));
    EXPECT_EQ(view.centre(), expected);
}

}  // namespace
}  // namespace sharpsift::gui
