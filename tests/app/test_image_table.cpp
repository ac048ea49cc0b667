// Tests of the results table: order, colours, marks, selection and the count line.
#include "app/common/action_guard.hpp"
#include "support/fixtures.hpp"
#include "app/preview/image_preview.hpp"
#include "app/results/image_table.hpp"
#include "app/common/observable.hpp"

#include <gtest/gtest.h>

#include <QBrush>
#include <QPushButton>
#include <QColor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTableView>
#include <QSignalSpy>
#include <QTest>

#include <sstream>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

class Table : public ::testing::Test {
protected:
    // Selecting a record whose file doesn't exist makes the preview fail; keep that off stderr.
    void SetUp() override { set_failure_stream(&failures); }
    void TearDown() override { set_failure_stream(nullptr); }

    std::ostringstream failures;
    QWidget window;
    IntVar threshold{600};
    ImageTable table{&window, threshold};

    void add(const std::string& name, double score) { table.add_value(name, fs::path("/photos") / name, score); }

    // What the rows show, top to bottom.
    std::vector<std::string> shown_names() const {
        std::vector<std::string> names;
        for (int row = 0; row < table.model->rowCount(); ++row) {
            names.push_back(table.model->index(row, 0).data().toString().toStdString());
        }
        return names;
    }
    std::vector<std::string> shown_scores() const {
        std::vector<std::string> scores;
        for (int row = 0; row < table.model->rowCount(); ++row) {
            scores.push_back(table.model->index(row, 1).data().toString().toStdString());
        }
        return scores;
    }
    void click_heading(int column) {
        QHeaderView* header = table.table->horizontalHeader();
        const QPoint centre(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                            header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centre);
    }
    void select_rows(std::initializer_list<int> rows) {
        auto* selection = table.table->selectionModel();
        selection->clearSelection();
        for (int row : rows) {
            selection->select(table.model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        wait_for_preview();
    }
    // The preview reads its picture in the background.
    void wait_for_preview() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !table.preview->loading(); }, 20000));
    }
};

TEST_F(Table, HeadingsAndColumns) {
    EXPECT_EQ(table.model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Image name");
    EXPECT_EQ(table.model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Blurriness");
    EXPECT_EQ(table.table->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(table.table->viewport()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(table.sort_by(), "blurriness");
    EXPECT_TRUE(table.sort_reverse());
}

TEST_F(Table, ArrivingScoresAreListedHighestFirst) {
    add("five.jpg", 5.0);
    add("nine.jpg", 9.0);
    add("seven.jpg", 7.0);
    EXPECT_EQ(shown_scores(), (std::vector<std::string>{"9.0", "7.0", "5.0"}));
    EXPECT_EQ(table.images().front().image_name, "nine.jpg");  // the record list is in display order
}

TEST_F(Table, HeadingClicksToggleAndResetTheOrder) {
    add("b.jpg", 2.0);
    add("c.jpg", 3.0);
    add("a.jpg", 1.0);
    click_heading(0);
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));  // A to Z first
    EXPECT_EQ(table.table->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
    click_heading(0);
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"c.jpg", "b.jpg", "a.jpg"}));
    click_heading(1);
    EXPECT_EQ(shown_scores(), (std::vector<std::string>{"3.0", "2.0", "1.0"}));  // a new column starts descending
    EXPECT_EQ(table.table->horizontalHeader()->sortIndicatorSection(), 1);
    EXPECT_EQ(table.table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(Table, FirstClickOnBlurrinessListsLowestFirst) {
    add("b.jpg", 2.0);
    add("a.jpg", 1.0);
    add("c.jpg", 3.0);
    click_heading(1);
    EXPECT_EQ(shown_scores(), (std::vector<std::string>{"1.0", "2.0", "3.0"}));
}

TEST_F(Table, CapitalsSortBeforeSmallLetters) {
    add("a.jpg", 1.0);
    add("B.jpg", 2.0);
    add("_c.jpg", 3.0);
    table.sort("name");  // ascending
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"B.jpg", "_c.jpg", "a.jpg"}));
}

TEST_F(Table, EqualScoresKeepArrivalOrderInBothDirectionsUntilANameSort) {
    add("m.jpg", 5.0);
    add("z.jpg", 5.0);
    add("a.jpg", 5.0);
    add("top.jpg", 9.0);
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"top.jpg", "m.jpg", "z.jpg", "a.jpg"}));
    table.sort("blurriness");  // ascending
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"m.jpg", "z.jpg", "a.jpg", "top.jpg"}));

    table.sort("name");  // A to Z: the ties now sit in name order
    table.sort("blurriness");
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"top.jpg", "a.jpg", "m.jpg", "z.jpg"}));
    table.sort("blurriness");
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"a.jpg", "m.jpg", "z.jpg", "top.jpg"}));
}

// One rebuild per batch must give what one rebuild per record gives, in every sort state.
TEST_F(Table, BatchesGiveTheSameOrderAsSingleArrivals) {
    IntVar other_threshold{600};
    ImageTable single{&window, other_threshold};
    const std::vector<std::string> keys{"blurriness", "name"};
    for (int state = 0; state < 4; ++state) {
        SCOPED_TRACE(state);
        table.clear_values();
        single.clear_values();
        for (ImageTable* t : {&table, &single}) {
            // Heading clicks until the sort is the state's.
            const bool reverse = state % 2 == 0;
            if (t->sort_by() != keys[state / 2]) t->sort(keys[state / 2]);
            if (t->sort_reverse() != reverse) t->sort(keys[state / 2]);
        }
        unsigned seed = 17;
        for (int batch = 0; batch < 6; ++batch) {
            std::vector<ImageRecord> records;
            for (int i = 0; i < 40; ++i) {
                seed = seed * 1103515245u + 12345u;
                const std::string name = "img" + std::to_string((seed >> 16) % 50) + ".jpg";
                const double score = static_cast<double>((seed >> 8) % 7);  // many ties
                records.push_back({name, fs::path("/p") / (name + std::to_string(batch * 40 + i)), score});
            }
            for (const auto& r : records) single.add_value(r.image_name, r.image_path, r.blurriness);
            table.add_values(records);
            ASSERT_EQ(table.images(), single.images()) << "batch " << batch;
        }
    }
}

TEST_F(Table, ThresholdWritesRepaintWithoutChangingOrderContentOrSelection) {
    add("low.jpg", 100.0);
    add("high.jpg", 900.0);
    add("mid.jpg", 599.5);
    const auto names = shown_names();
    const auto scores = shown_scores();
    const auto records = table.images();
    select_rows({1});
    ASSERT_TRUE(table.table->selectionModel()->hasSelection());

    threshold.set_text("60");
    threshold.set_text("600");
    EXPECT_EQ(shown_names(), names);
    EXPECT_EQ(shown_scores(), scores);
    EXPECT_EQ(table.images(), records);
    EXPECT_TRUE(table.table->selectionModel()->isRowSelected(1));  // the selection stays
}

// A threshold change repaints the rows whose colour changes, and only those; the model is never
// reset, so nothing else is laid out again.
TEST_F(Table, AThresholdChangeRepaintsOnlyTheRowsItRecolours) {
    for (const double score : {900.0, 700.0, 550.0, 450.0, 300.0, 100.0}) add(test::numbered("s", static_cast<int>(score), ".jpg"), score);
    table.set_keep(4, true);  // 300: kept, so never red
    QSignalSpy changed(table.model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(table.model, &QAbstractItemModel::modelReset);
    QSignalSpy moved(table.model, &QAbstractItemModel::layoutChanged);
    threshold.set_text("500");  // 550 is no longer below it; 450 and 100 still are
    threshold.set_text("800");  // 700 and 550 now are
    std::vector<std::pair<int, int>> rows;
    for (const auto& signal : changed) {
        rows.emplace_back(signal.at(0).value<QModelIndex>().row(), signal.at(1).value<QModelIndex>().row());
    }
    EXPECT_EQ(rows, (std::vector<std::pair<int, int>>{{2, 2}, {1, 2}}));
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(moved.count(), 0);
}

// Rows keep their selection, and the preview its picture, whatever moves them: a threshold set
// as a drag on the histogram sets it, a sort, and records arriving on a poll.
TEST_F(Table, TheSelectedRowStaysSelectedAndShownThroughThresholdSortAndPoll) {
    test::TempDir dir("table-keep-selection");
    const std::vector<std::pair<std::string, double>> files{{"a.png", 10.0}, {"b.png", 20.0}, {"c.png", 30.0}};
    for (const auto& [name, score] : files) {
        test::write_image(dir / name, test::noise_colour(30, 40, static_cast<int>(score)));
        table.add_value(name, dir / name, score);
    }
    table.preview->image_label->resize(200, 200);
    table.table->selectionModel()->setCurrentIndex(table.model->index(1, 0),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_EQ(table.preview->name_label->text(), "b.png");
    auto selected = [&] {
        std::vector<std::string> names;
        for (const QModelIndex& index : table.table->selectionModel()->selectedRows(0)) {
            names.push_back(table.model->record_at(index.row()).image_name);
        }
        return names;
    };
    auto current = [&] { return table.model->record_at(table.table->selectionModel()->currentIndex().row()).image_name; };

    threshold.set(15);  // what a drag on the histogram writes
    threshold.set(25);
    EXPECT_EQ(selected(), std::vector<std::string>{"b.png"});
    EXPECT_EQ(current(), "b.png");
    table.sort("name");  // a, b, c
    EXPECT_EQ(selected(), std::vector<std::string>{"b.png"});
    table.sort("name");  // c, b, a
    EXPECT_EQ(selected(), std::vector<std::string>{"b.png"});
    table.sort("name");  // a, b, c
    table.add_values({ImageRecord{.image_name = "0.png", .image_path = dir / "0.png", .blurriness = 1.0},
                      ImageRecord{.image_name = "z.png", .image_path = dir / "z.png", .blurriness = 1.0}});
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"0.png", "a.png", "b.png", "c.png", "z.png"}));
    EXPECT_EQ(selected(), std::vector<std::string>{"b.png"});
    EXPECT_EQ(current(), "b.png");
    EXPECT_TRUE(table.table->selectionModel()->isRowSelected(2));
    EXPECT_EQ(table.preview->name_label->text(), "b.png");
    wait_for_preview();
    EXPECT_EQ(table.preview->image_path, dir / "b.png");
}

TEST_F(Table, RowsBelowTheThresholdAreMarked) {
    add("low.jpg", 599.9);
    add("equal.jpg", 600.0);
    auto marked = [&](int row) { return table.model->index(row, 0).data(Qt::ForegroundRole).isValid(); };
    EXPECT_FALSE(marked(0));  // 600.0 is not below 600
    EXPECT_TRUE(marked(1));
    threshold.set_text("not a number");
    EXPECT_FALSE(marked(1));
}

TEST_F(Table, SelectingPreviewsTheFirstSelectedRow) {
    test::TempDir dir("table-preview");
    test::write_image(dir / "a.png", test::noise_colour(30, 40, 1));
    test::write_image(dir / "b.png", test::noise_colour(30, 40, 2));
    table.add_value("a.png", dir / "a.png", 10.0);
    table.add_value("b.png", dir / "b.png", 20.0);
    table.preview->image_label->resize(200, 200);

    select_rows({1, 0});
    EXPECT_EQ(table.preview->name_label->text(), "b.png");  // row 0 is b.png (highest score)
    EXPECT_EQ(table.preview->blurriness_label->text(), "20.0");
    wait_for_preview();
    EXPECT_EQ(table.preview->image_path, dir / "b.png");

    select_rows({1});
    EXPECT_EQ(table.preview->name_label->text(), "a.png");

    // Emptying the selection leaves the preview as it was; emptying the table clears it: its
    // row is gone.
    table.table->selectionModel()->clearSelection();
    EXPECT_EQ(table.preview->name_label->text(), "a.png");
    wait_for_preview();
    EXPECT_EQ(table.preview->image_path, dir / "a.png");
    table.clear_values();
    EXPECT_EQ(table.preview->name_label->text(), "");
    EXPECT_TRUE(table.preview->image_path.empty());
    EXPECT_FALSE(table.preview->open_button->isEnabled());
    EXPECT_TRUE(table.images().empty());
}

TEST_F(Table, MovedRowsSayWhereTheirFileWent) {
    test::TempDir dir("table-moved");
    test::write_image(dir / "moved.png", test::noise_colour(30, 40, 3));
    add("kept.jpg", 700.0);
    add("gone.jpg", 5.0);
    table.mark_moved(1, dir / "moved.png");
    const QModelIndex name = table.model->index(1, 0);
    EXPECT_EQ(name.data().toString(), "gone.jpg (moved)");
    EXPECT_EQ(name.data(Qt::ToolTipRole).toString(), QString::fromStdString("Moved to " + (dir / "moved.png").string()));
    EXPECT_EQ(name.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(0x80, 0x80, 0x80));  // grey, not red
    EXPECT_TRUE(table.marks(table.images()[1]).moved());
    EXPECT_FALSE(table.marks(table.images()[0]).moved());
    EXPECT_EQ(table.model->index(0, 0).data().toString(), "kept.jpg");

    // The mark follows the record through sorting, and the preview shows the file where it is now.
    table.sort("name");
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"gone.jpg (moved)", "kept.jpg"}));
    table.preview->image_label->resize(200, 200);
    select_rows({0});
    wait_for_preview();
    EXPECT_EQ(table.preview->image_path, dir / "moved.png");

    // Marks last until the table is cleared.
    table.clear_values();
    add("gone.jpg", 5.0);
    EXPECT_FALSE(table.marks(table.images()[0]).moved());
    EXPECT_EQ(shown_names(), std::vector<std::string>{"gone.jpg"});
}

TEST_F(Table, HeadingNamesTheAlgorithmThatScored) {
    add("low.jpg", 10.0);
    auto marked = [&] { return table.model->index(0, 0).data(Qt::ForegroundRole).isValid(); };
    auto heading = [&] { return table.model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(); };
    table.set_selected_algorithm(Algorithm::laplacian);
    table.set_scored_by(Algorithm::laplacian);
    EXPECT_EQ(heading(), "Blurriness (laplacian)");
    EXPECT_FALSE(table.algorithm_mismatch());
    EXPECT_TRUE(marked());

    // The form now names another metric: the threshold is not meant for these scores.
    table.set_selected_algorithm(Algorithm::fourier);
    EXPECT_TRUE(table.algorithm_mismatch());
    EXPECT_FALSE(marked());
    EXPECT_EQ(heading(), "Blurriness (laplacian)");
    table.set_selected_algorithm(Algorithm::laplacian);
    EXPECT_TRUE(marked());

    table.set_scored_by(std::nullopt);
    EXPECT_EQ(heading(), "Blurriness");
    table.set_selected_algorithm(Algorithm::sobel);
    EXPECT_FALSE(table.algorithm_mismatch());  // nothing known about the scores: nothing to compare
    EXPECT_TRUE(marked());
}

TEST_F(Table, KeepMarksToggleWithKAndFollowTheirRecords) {
    add("a.jpg", 1.0);
    add("b.jpg", 2.0);
    add("c.jpg", 3.0);
    EXPECT_EQ(table.model->headerData(ImageTable::KEEP_COLUMN, Qt::Horizontal, Qt::DisplayRole).toString(), "Keep");
    auto kept = [&] {
        std::vector<std::string> names;
        for (const auto& record : table.images()) {
            if (table.marks(record).keep) names.push_back(record.image_name);
        }
        return names;
    };
    select_rows({0, 2});  // c.jpg and a.jpg
    QTest::keyClick(table.table, Qt::Key_K);
    EXPECT_EQ(kept(), (std::vector<std::string>{"c.jpg", "a.jpg"}));
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"c.jpg", "b.jpg", "a.jpg"}));  // K is no jump to a name

    select_rows({0, 1});  // c.jpg kept, b.jpg not: K keeps both
    QTest::keyClick(table.table, Qt::Key_K);
    EXPECT_EQ(kept(), (std::vector<std::string>{"c.jpg", "b.jpg", "a.jpg"}));
    QTest::keyClick(table.table, Qt::Key_K);  // all of them kept: K lets them go
    EXPECT_EQ(kept(), (std::vector<std::string>{"a.jpg"}));

    table.sort("blurriness");  // lowest first: the mark moves with a.jpg
    threshold.set_text("2");
    EXPECT_EQ(table.images().front().image_name, "a.jpg");
    EXPECT_EQ(table.model->index(0, ImageTable::KEEP_COLUMN).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    // The mark belongs to the file: listed again after a Clear, it is kept still.
    table.clear_values();
    add("a.jpg", 1.0);
    EXPECT_EQ(kept(), (std::vector<std::string>{"a.jpg"}));
}

// The count line follows marks one by one; it must say what counting every row again says.
TEST_F(Table, TheCountFollowsMarksAsAFullRecountWould) {
    unsigned seed = 3;
    for (int i = 0; i < 60; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::string name = test::numbered("r", i, ".jpg");
        table.add_values({ImageRecord{.image_name = name, .image_path = fs::path("/photos") / name,
                                      .blurriness = static_cast<double>((seed >> 8) % 1200),
                                      .size_bytes = 1000u + (seed >> 4) % 5000u}});
    }
    for (std::size_t row = 0; row < 60; row += 3) table.set_keep(row, true);
    table.set_keep({1, 4, 7, 10}, true);
    table.set_keep({3, 4}, false);
    for (std::size_t row = 20; row < 60; row += 7) table.mark_moved(row, "/out/x.jpg");
    const QString followed = table.count_label->text();
    table.recreate_rows();  // counts every row again
    EXPECT_EQ(followed.toStdString(), table.count_label->text().toStdString());
    EXPECT_TRUE(followed.contains("kept")) << followed.toStdString();
    EXPECT_TRUE(followed.contains("moved already")) << followed.toStdString();

    threshold.set_text("many");  // not a number: marks change, the line stays as it says
    table.set_keep(5, true);
    EXPECT_EQ(table.count_label->text().toStdString(), "The threshold \"many\" is not a whole number, so nothing is counted");
}

// While the form names another metric than the one that scored the table, nothing is counted.
TEST_F(Table, TheCountSaysSoWhenTheThresholdIsForAnotherMetric) {
    add("low.jpg", 10.0);
    table.set_selected_algorithm(Algorithm::laplacian);
    table.set_scored_by(Algorithm::laplacian);
    EXPECT_EQ(table.count_label->text().toStdString(), "1 of 1 image below the threshold will be moved");
    table.set_selected_algorithm(Algorithm::fourier);
    EXPECT_EQ(table.count_label->text().toStdString(),
              "The table holds laplacian scores, but the algorithm is now fourier: nothing is counted");
    table.set_keep(0, true);  // marks still follow, and the line still says why nothing is counted
    EXPECT_TRUE(table.count_label->text().startsWith("The table holds laplacian scores"));
    table.set_selected_algorithm(Algorithm::laplacian);
    EXPECT_EQ(table.count_label->text().toStdString(), "0 of 1 image below the threshold will be moved; 1 below it kept");
}

TEST_F(Table, TheKeepHeadingIsNotASortKey) {
    add("b.jpg", 2.0);
    add("a.jpg", 1.0);
    click_heading(ImageTable::KEEP_COLUMN);
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"b.jpg", "a.jpg"}));
    EXPECT_EQ(table.sort_by(), "blurriness");
    EXPECT_TRUE(table.sort_reverse());
    EXPECT_EQ(table.table->horizontalHeader()->sortIndicatorSection(), ImageTable::BLURRINESS_COLUMN);
}

// What an undo gives back: marks for records the table holds, records it doesn't hold added.
TEST_F(Table, RestoreSetsMarksAndAddsWhatIsMissing) {
    add("held.jpg", 5.0);
    table.mark_moved(0, "/out/held.jpg");
    EXPECT_EQ(table.model->index(0, 0).data().toString(), "held.jpg (moved)");
    table.restore({{ImageRecord{.image_name = "held.jpg", .image_path = "/photos/held.jpg", .blurriness = 5.0}, {}},
                   {ImageRecord{.image_name = "new.jpg", .image_path = "/photos/new.jpg", .blurriness = 9.0}, {.keep = true, .moved_to = std::nullopt}}});
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"new.jpg", "held.jpg"}));
    EXPECT_FALSE(table.marks(table.images()[1]).moved());
    EXPECT_TRUE(table.marks(table.images()[0]).keep);
    EXPECT_EQ(table.histogram.size(), 2u);
    const auto marked = table.marked_records();
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_TRUE(marked[0].marks.keep);
}

struct SizeCase {
    std::uintmax_t bytes;
    const char* text;
};

class SizeText : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeText, UsesDecimalUnits) { EXPECT_EQ(format_size(GetParam().bytes).toStdString(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, SizeText,
                         ::testing::Values(SizeCase{0, "0 bytes"}, SizeCase{1, "1 byte"}, SizeCase{999, "999 bytes"},
                                           SizeCase{1000, "1.0 KB"}, SizeCase{9949, "9.9 KB"}, SizeCase{9950, "10 KB"},
                                           SizeCase{181'400'000, "181 MB"}, SizeCase{999'999, "1.0 MB"},
                                           SizeCase{3'400'000'000, "3.4 GB"}));

}  // namespace
}  // namespace sharpsift::gui
