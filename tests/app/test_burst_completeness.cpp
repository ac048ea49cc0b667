// Tests of bursts in the window while a run is going or after Stop: a burst that may still miss
// frames says so in its cells and its comparison captions, and stars nothing.
#include "app/common/action_guard.hpp"
#include "app/common/observable.hpp"
#include "app/results/compare_choice.hpp"
#include "app/results/image_table.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <QLabel>

#include <sstream>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

// b1..b4: one burst, 0.3 s apart, b3 the sharpest; s1 a single shot a minute later.
ImageRecord frame(const std::string& name, std::int64_t time_ms, std::uint64_t hash, double score) {
    ImageRecord record{name, fs::path("/card") / name, score};
    record.capture_time_ms = time_ms;
    record.perceptual_hash = hash;
    return record;
}
const std::vector<ImageRecord> FRAMES{frame("b1.jpg", 0, 0xF0F0, 300), frame("b2.jpg", 300, 0xF0F1, 500),
                                      frame("b3.jpg", 600, 0xF0F0, 900), frame("b4.jpg", 900, 0xF0F3, 200),
                                      frame("s1.jpg", 60000, 0x0F0F0F0F0F, 50)};

class BurstCompleteness : public ::testing::Test {
protected:
    void SetUp() override { set_failure_stream(&failures); }
    void TearDown() override { set_failure_stream(nullptr); }

    QString cell(const std::string& name, int role = Qt::DisplayRole) const {
        for (int row = 0; row < table.model->rowCount(); ++row) {
            if (table.model->record_at(row).image_name == name) {
                return table.model->index(row, ImageTable::BURST_COLUMN).data(role).toString();
            }
        }
        return QStringLiteral("(no row)");
    }
    std::vector<fs::path> listing() const {
        std::vector<fs::path> listed;
        for (const ImageRecord& record : FRAMES) listed.push_back(record.image_path);
        return listed;
    }

    std::ostringstream failures;
    QWidget window;
    IntVar threshold{100};
    ImageTable table{&window, threshold};
};

TEST_F(BurstCompleteness, ABurstThatMayStillMissFramesSaysSoAndStarsNothing) {
    table.new_run(Algorithm::laplacian, "/card");
    table.expect_files(listing());
    table.set_burst_percent(50);
    // b2 not scored yet (a run going, or stopped before it).
    table.add_values({FRAMES[0], FRAMES[2], FRAMES[3], FRAMES[4]});
    EXPECT_EQ(cell("b1.jpg").toStdString(), "1 · 1/3 ?");
    EXPECT_EQ(cell("b3.jpg").toStdString(), "1 · 2/3 ?");  // the sharpest so far, not starred
    EXPECT_TRUE(cell("b3.jpg", Qt::ToolTipRole).contains("may still miss frames")) << cell("b3.jpg", Qt::ToolTipRole).toStdString();
    const std::size_t b3 = *table.session().find(FRAMES[2].image_path);
    EXPECT_EQ(compare_caption(FRAMES[2], table.session().burst_place(b3)).toStdString(), "b3.jpg · frame 2 of 3 so far · 900.0");
    // A screen reader hears the same. s1, with b4 beside it scored and nothing listed after it, is
    // a single shot for good.
    EXPECT_EQ(cell("b3.jpg", Qt::AccessibleTextRole).toStdString(), "burst 1, frame 2 of the 3 scored so far, may miss frames");
    EXPECT_EQ(cell("s1.jpg", Qt::AccessibleTextRole).toStdString(), "single shot");
    EXPECT_EQ(cell("s1.jpg").toStdString(), "");
    // The count: s1 below the threshold; the burst rule waits (b4's 200 is under half of 900).
    EXPECT_TRUE(table.count_label->text().startsWith("1 of 4 images")) << table.count_label->text().toStdString();

    table.add_values({FRAMES[1]});  // b2 arrives: nothing of the burst is still to come
    EXPECT_EQ(cell("b3.jpg").toStdString(), "1 · 3/4 ★");
    EXPECT_EQ(cell("b3.jpg", Qt::AccessibleTextRole).toStdString(), "burst 1, frame 3 of 4, sharpest");
    EXPECT_EQ(cell("b1.jpg").toStdString(), "1 · 1/4");
    EXPECT_TRUE(table.count_label->text().startsWith("3 of 5 images")) << table.count_label->text().toStdString();
    EXPECT_EQ(failures.str(), "");
}

TEST_F(BurstCompleteness, AShotAloneSoFarMayStillBeABurstsFrame) {
    table.new_run(Algorithm::laplacian, "/card");
    table.expect_files(listing());
    table.add_values({FRAMES[0], FRAMES[4]});  // b1 and s1; b2 (next to b1) and b4 (next to s1) to come
    for (const char* name : {"b1.jpg", "s1.jpg"}) {
        EXPECT_EQ(cell(name).toStdString(), "?") << name;
        EXPECT_EQ(cell(name, Qt::AccessibleTextRole).toStdString(), "single shot so far, may be part of a burst") << name;
        EXPECT_TRUE(cell(name, Qt::ToolTipRole).contains("may still turn out to be part of a burst")) << name;
    }
    table.listing_complete();  // the run ended: what came is what there is
    EXPECT_EQ(cell("b1.jpg").toStdString(), "");
    EXPECT_EQ(cell("b1.jpg", Qt::AccessibleTextRole).toStdString(), "single shot");
    EXPECT_EQ(cell("b1.jpg", Qt::ToolTipRole).toStdString(), "");
}

TEST_F(BurstCompleteness, TheRunsEndCompletesWhatFailedToCome) {
    table.new_run(Algorithm::laplacian, "/card");
    table.expect_files(listing());
    table.add_values({FRAMES[0], FRAMES[2], FRAMES[3]});  // b2 failed; s1 too
    EXPECT_EQ(cell("b3.jpg").toStdString(), "1 · 2/3 ?");
    table.listing_complete();
    EXPECT_EQ(cell("b3.jpg").toStdString(), "1 · 2/3 ★");
    // A new run forgets the old listing until it gives its own.
    table.new_run(Algorithm::laplacian, "/card");
    table.add_values({FRAMES[0], FRAMES[2]});
    EXPECT_EQ(cell("b3.jpg").toStdString(), "1 · 2/2 ★");
}

}  // namespace
}  // namespace sharpsift::gui
