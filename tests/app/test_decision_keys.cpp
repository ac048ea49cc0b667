// Tests of the keys that decide about a frame where it is seen: K and Space in the compare view
// and in the preview's 100 % view.
#include "app/common/action_guard.hpp"
#include "app/common/observable.hpp"
#include "app/preview/focus_view.hpp"
#include "app/preview/image_preview.hpp"
#include "app/results/compare_view.hpp"
#include "app/results/image_table.hpp"
#include "support/fixtures.hpp"
#include "engine/metrics/frame_signature.hpp"

#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QTableView>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

using test::frame_record;

class DecisionKeys : public ::testing::Test {
protected:
    void SetUp() override {
        set_failure_stream(&failures);
        // One burst b1..b4, 0.3 s apart, b3 the sharpest.
        std::vector<ImageRecord> records;
        const std::vector<double> scores{300, 500, 900, 200};
        for (int i = 0; i < 4; ++i) {
            const cv::Mat bgr = test::burst_frame(1, i, i == 2 ? 0.0 : 1.5);
            const fs::path path = dir / test::numbered("b", i + 1, ".jpg");
            test::write_bytes(path, test::jpeg_taken_at(bgr, 300 * i));
            records.push_back(frame_record(path, bgr, 300 * i, scores[static_cast<std::size_t>(i)]));
        }
        table.add_values(std::move(records));
        table.sort("burst");  // b1, b2, b3, b4
        window.resize(1000, 700);
        window.show();
    }
    void TearDown() override { set_failure_stream(nullptr); }

    int row_of(const std::string& name) const {
        for (int row = 0; row < table.model->rowCount(); ++row) {
            if (table.model->record_at(row).image_name == name) return row;
        }
        return -1;
    }
    bool kept(const std::string& name) const { return table.model->marks_at(row_of(name)).keep; }
    std::string current() const { return table.model->record_at(table.table->currentIndex().row()).image_name; }
    void select(const std::string& name) {
        table.table->selectionModel()->setCurrentIndex(table.model->index(row_of(name), 0),
                                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    std::ostringstream failures;
    test::TempDir dir{"decision-keys"};
    QWidget window;
    IntVar threshold{0};
    ImageTable table{&window, threshold};
};

// In the compare view K keeps the left frame (the one being judged) and its caption says so;
// Space steps on to the next frame and Shift+Space back, as Right and Left do.
TEST_F(DecisionKeys, KAndSpaceInTheCompareView) {
    select("b2.jpg");
    table.table->setFocus();
    QTest::keyClick(table.table, Qt::Key_C);
    CompareView& view = *table.compare_view;
    ASSERT_TRUE(view.isVisible());
    ASSERT_EQ(view.left_pane()->path(), dir / "b2.jpg");

    QTest::keyClick(&view, Qt::Key_K);
    EXPECT_TRUE(kept("b2.jpg"));
    EXPECT_FALSE(kept("b3.jpg"));
    EXPECT_EQ(view.left_caption().toStdString(), "b2.jpg · frame 2 of 4 · 500.0 · kept");
    QTest::keyClick(&view, Qt::Key_K);  // again: unkept
    EXPECT_FALSE(kept("b2.jpg"));
    EXPECT_EQ(view.left_caption().toStdString(), "b2.jpg · frame 2 of 4 · 500.0");

    QTest::keyClick(&view, Qt::Key_Space);
    EXPECT_EQ(view.left_pane()->path(), dir / "b3.jpg");
    // b3 is on both sides now: keeping it shows on both.
    QTest::keyClick(&view, Qt::Key_K);
    EXPECT_TRUE(kept("b3.jpg"));
    EXPECT_EQ(view.left_caption().toStdString(), "b3.jpg · frame 3 of 4 ★ sharpest · 900.0 · kept");
    EXPECT_EQ(view.right_caption(), view.left_caption());
    QTest::keyClick(&view, Qt::Key_Space);
    QTest::keyClick(&view, Qt::Key_Space);  // past the last frame it stays on the last
    EXPECT_EQ(view.left_pane()->path(), dir / "b4.jpg");
    QTest::keyClick(&view, Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_EQ(view.left_pane()->path(), dir / "b3.jpg");
    EXPECT_TRUE(CompareView::KEYS_HELP.contains("Space")) << CompareView::KEYS_HELP.toStdString();
    EXPECT_TRUE(CompareView::KEYS_HELP.contains("K to keep the left frame"));

    // A record gone from the table (a Clear) while the view is open: K changes nothing.
    table.clear_values();
    QTest::keyClick(&view, Qt::Key_K);
    EXPECT_EQ(failures.str(), "");
}

// In the 100 % view K keeps the image shown and Space pages to the next row, the view staying
// at 100 %.
TEST_F(DecisionKeys, KAndSpaceInTheHundredPercentView) {
    ImagePreview& preview = *table.preview;
    select("b1.jpg");
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview.image_path == dir / "b1.jpg"; }, 20000));
    preview.set_zoomed(true);
    ASSERT_TRUE(preview.focus_view->isVisible());
    FocusView* view = preview.focus_view;

    QTest::keyClick(view, Qt::Key_K);
    EXPECT_TRUE(kept("b1.jpg"));
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_EQ(current(), "b2.jpg");
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview.image_path == dir / "b2.jpg"; }, 20000));
    EXPECT_TRUE(preview.zoomed);
    EXPECT_TRUE(view->isVisible());
    QTest::keyClick(view, Qt::Key_K);
    EXPECT_TRUE(kept("b2.jpg"));
    EXPECT_TRUE(kept("b1.jpg"));  // the row left behind keeps its mark
    for (int i = 0; i < 4; ++i) QTest::keyClick(view, Qt::Key_Space);
    EXPECT_EQ(current(), "b4.jpg");  // the last row, not past it
    QTest::keyClick(view, Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_EQ(current(), "b3.jpg");
    EXPECT_TRUE(FocusView::KEYS_HELP.contains("Space shows the next image")) << FocusView::KEYS_HELP.toStdString();
    EXPECT_EQ(failures.str(), "");
}

}  // namespace
}  // namespace sharpsift::gui
