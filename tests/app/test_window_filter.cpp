// Tests of the main window's Filter on records placed straight into the table: the threshold, the
// folders, companions, clashes, keep marks, and the log pane's changes.
#include "support/window_fixture.hpp"

#include "app/preview/image_preview.hpp"
#include "app/results/image_table.hpp"
#include "app/results/results_model.hpp"
#include "app/window/widgets.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTextDocument>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

using Filter = WindowWithRecords;

TEST_F(Filter, OnlyScoresStrictlyBelowTheThresholdMove) {
    add("below.jpg", 599.9);
    add("equal.jpg", 600.0);
    gui.move_images();
    EXPECT_TRUE(log().endsWith("Done! Filtered 1 images\n")) << log().toStdString();
    EXPECT_TRUE(fs::exists(output / "below.jpg"));
    EXPECT_TRUE(fs::exists(input / "equal.jpg"));
    EXPECT_TRUE(ui.results()->images().empty());
}

TEST_F(Filter, UsesTheThresholdAsItIsNowNotAsTheRunStarted) {
    add("a.jpg", 50.0);
    type(ui.threshold_field()->entry, "40");
    ui.filter_button()->click();
    EXPECT_EQ(log(), "Done! Filtered 0 images\n");
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
}

TEST_F(Filter, ThresholdThatIsNotANumberMovesNothing) {
    add("a.jpg", 1.0);
    type(ui.threshold_field()->entry, "six hundred");
    ui.filter_button()->click();
    EXPECT_NE(failures.str().find("Exception in action: expected a whole number"), std::string::npos);
    const QString stopped = "Filter stopped: the threshold \"six hundred\" is not a whole number; nothing was moved\n";
    EXPECT_EQ(log(), stopped);
    EXPECT_EQ(ui.results()->images().size(), 1u);
    EXPECT_TRUE(fs::exists(input / "a.jpg"));

    ui.results()->clear_values();  // with an empty table the summary still comes
    ui.filter_button()->click();
    EXPECT_EQ(log(), stopped + "Done! Filtered 0 images\n");
}

TEST_F(Filter, AFailedMoveStopsTheFilterAndKeepsTheTable) {
    add("first.jpg", 3.0);
    add("clash.jpg", 2.0);
    add("last.jpg", 1.0);
    test::write_text(output / "clash.jpg", "already here");
    ui.filter_button()->click();

    // The move, then the reason it stopped as one line, and no "Done!" line.
    EXPECT_EQ(log().toStdString(), "Moved filtered image: first.jpg to " + (output / "first.jpg").string() +
                                       "\nFilter stopped at clash.jpg: the filtered-images folder already has a file "
                                       "of that name; nothing was replaced. 1 image was moved before it.\n");
    EXPECT_NE(failures.str().find("clash.jpg"), std::string::npos) << failures.str();
    EXPECT_EQ(test::read_text(output / "clash.jpg"), "already here");
    EXPECT_TRUE(fs::exists(input / "clash.jpg"));
    EXPECT_TRUE(fs::exists(input / "last.jpg"));
    EXPECT_EQ(ui.results()->images().size(), 3u);  // including the one already moved
}

// A filter that stopped at a clash leaves the moved records in the table, marked; once the clash
// is cleared, the next Filter goes on with the rest instead of stopping at the first moved file.
TEST_F(Filter, AStoppedFilterCanBeResumed) {
    add("first.jpg", 3.0);
    add("clash.jpg", 2.0);
    add("last.jpg", 1.0);
    test::write_text(output / "clash.jpg", "already here");
    ui.filter_button()->click();
    ASSERT_EQ(ui.results()->images().size(), 3u);
    EXPECT_EQ(ui.results()->model->index(0, 0).data().toString(), "first.jpg (moved)");
    EXPECT_EQ(ui.results()->model->index(1, 0).data().toString(), "clash.jpg");

    fs::remove(output / "clash.jpg");  // the user sorts the clash out
    failures.str("");
    ui.filter_button()->click();
    auto target = [&](const char* name) { return QString::fromStdString((output / name).string()); };
    EXPECT_EQ(log(), QString("Moved filtered image: first.jpg to %1\n"
                             "Filter stopped at clash.jpg: the filtered-images folder already has a file of that "
                             "name; nothing was replaced. 1 image was moved before it.\n"
                             "Moved filtered image: clash.jpg to %2\n"
                             "Moved filtered image: last.jpg to %3\n"
                             "Done! Filtered 2 images\n")
                         .arg(target("first.jpg"), target("clash.jpg"), target("last.jpg")));
    EXPECT_EQ(failures.str(), "");
    EXPECT_TRUE(ui.results()->images().empty());
    for (const char* name : {"first.jpg", "clash.jpg", "last.jpg"}) {
        EXPECT_TRUE(fs::exists(output / name)) << name;
        EXPECT_FALSE(fs::exists(input / name)) << name;
    }
}

TEST_F(Filter, MissingTargetFolderMovesNothing) {
    add("a.jpg", 1.0);
    type_path(ui.output_field(), output / "missing");
    ui.filter_button()->click();
    EXPECT_EQ(log().toStdString(), "Not filtering: the filtered-images folder \"" + (output / "missing").string() +
                                       "\" does not exist; nothing was moved.\n");
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_EQ(ui.results()->images().size(), 1u);
}

// An empty field would otherwise move the images into the program's working folder.
TEST_F(Filter, AnEmptyFilteredFolderFieldMovesNothing) {
    add("blurry.jpg", 1.0);
    type(ui.output_field()->entry, "");
    ui.filter_button()->click();
    EXPECT_EQ(log(), "Not filtering: no filtered-images folder is given (\"Filtered Images Directory\" is empty); "
                     "nothing was moved.\n");
    EXPECT_TRUE(fs::exists(input / "blurry.jpg"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "blurry.jpg"));
    EXPECT_EQ(ui.results()->images().size(), 1u);
}

TEST_F(Filter, CompanionsMoveWithTheirImageEachWithItsOwnLine) {
    add("IMG_0042.JPG", 1.0, {"IMG_0042.CR2", "IMG_0042.xmp"});
    gui.move_images();
    const auto target = [&](const char* name) { return QString::fromStdString((output / name).string()); };
    EXPECT_EQ(log(), QString("Moved filtered image: IMG_0042.JPG to %1\n"
                             "Moved companion file: IMG_0042.CR2 to %2\n"
                             "Moved companion file: IMG_0042.xmp to %3\n"
                             "Done! Filtered 1 images\n")
                         .arg(target("IMG_0042.JPG"), target("IMG_0042.CR2"), target("IMG_0042.xmp")));
    for (const char* name : {"IMG_0042.JPG", "IMG_0042.CR2", "IMG_0042.xmp"}) EXPECT_TRUE(fs::exists(output / name)) << name;
}

TEST_F(Filter, ACompanionsClashStopsTheFilterBeforeThatShot) {
    add("first.jpg", 3.0);
    add("IMG_1.JPG", 2.0, {"IMG_1.CR2"});
    add("last.jpg", 1.0);
    test::write_text(output / "IMG_1.CR2", "already here");
    ui.filter_button()->click();

    EXPECT_EQ(log().toStdString(), "Moved filtered image: first.jpg to " + (output / "first.jpg").string() +
                                       "\nFilter stopped at IMG_1.JPG: the filtered-images folder already has a file "
                                       "named IMG_1.CR2, which moves with it; nothing was replaced. 1 image was moved "
                                       "before it.\n");
    EXPECT_NE(failures.str().find("IMG_1.CR2"), std::string::npos) << failures.str();
    EXPECT_TRUE(fs::exists(input / "IMG_1.JPG"));  // none of the shot moved
    EXPECT_TRUE(fs::exists(input / "IMG_1.CR2"));
    EXPECT_FALSE(fs::exists(output / "IMG_1.JPG"));
    EXPECT_TRUE(fs::exists(input / "last.jpg"));
    EXPECT_EQ(ui.results()->images().size(), 3u);
}

// Every change of the log pane is laid out and, with assistive technology listening, sent to it as a
// message of its own: a filter of many images (and its undo) reaches the pane as one change, not one
// per line, with every line there.
class LogChanges : public WindowWithRecords {
protected:
    void SetUp() override {
        WindowWithRecords::SetUp();
        QObject::connect(ui.log_pane()->document(), &QTextDocument::contentsChange, [this](int, int, int added) {
            if (added > 0) ++changes;
        });
    }
    int changes = 0;
};

TEST_F(LogChanges, ManyMovedImagesReachTheLogInOneChange) {
    constexpr int IMAGES = 300;
    for (int i = 0; i < IMAGES; ++i) add(test::numbered("img", i, ".jpg"), 1.0 + i);
    ui.filter_button()->click();
    EXPECT_EQ(log().count(QStringLiteral("Moved filtered image: ")), IMAGES);
    EXPECT_TRUE(log().endsWith(QStringLiteral("Done! Filtered %1 images\n").arg(IMAGES))) << log().toStdString();
    EXPECT_EQ(changes, 1);

    changes = 0;
    ui.undo_button()->click();
    EXPECT_EQ(std::distance(fs::directory_iterator(input.path()), fs::directory_iterator{}), IMAGES);
    EXPECT_EQ(changes, 1);
}

// A report of more than 1,000 lines shows its first 500 and its last 10 lines (the summary) in the
// pane, with one line for those left out, which go to standard output; up to 1,000 it is whole.
TEST_F(LogChanges, AVeryLongReportIsShortenedInThePaneAndWholeOnStandardOutput) {
    struct Case {
        int images;
        int shown;      // "Moved filtered image" lines in the pane
        int left_out;   // lines left out of it
    };
    // 999 images: 999 lines and the summary, 1,000 in all. 1,205: 1,206 lines; the last 10 are 9
    // moves and the summary, so 1,206 - 500 - 10 = 696 are left out.
    for (const Case c : {Case{999, 999, 0}, Case{1205, 509, 696}}) {
        SCOPED_TRACE(c.images);
        for (int i = 0; i < c.images; ++i) add(test::numbered("img", i, ".jpg"), 1.0 + i * 0.4);  // all below 600
        echo.str("");
        changes = 0;
        const QString before = log();
        ui.filter_button()->click();
        const QString pane = log().mid(before.size());
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(pane.count(QStringLiteral("Moved filtered image: ")), c.shown);
        EXPECT_TRUE(pane.endsWith(QStringLiteral("Done! Filtered %1 images\n").arg(c.images))) << pane.right(200).toStdString();
        const std::string out = echo.str();
        const QString note = QStringLiteral("... and %1 more lines like these\n").arg(c.left_out);
        if (c.left_out == 0) {
            EXPECT_FALSE(pane.contains(QStringLiteral("more lines like these")));
            EXPECT_EQ(out, "");
        } else {
            // The note stands after the first 500 lines, followed by the last 10.
            const QStringList lines = pane.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            ASSERT_EQ(lines.size(), 500 + 1 + 10);
            EXPECT_EQ(lines.at(500) + QLatin1Char('\n'), note);
            // Every moved image is named once, in the pane or on standard output.
            std::size_t named_out = 0;
            for (std::size_t at = out.find("Moved filtered image: "); at != std::string::npos;
                 at = out.find("Moved filtered image: ", at + 1)) {
                ++named_out;
            }
            EXPECT_EQ(named_out, static_cast<std::size_t>(c.left_out));
            for (int i = 0; i < c.images; ++i) {
                const std::string name = test::numbered("img", i, ".jpg");
                const std::string line = "Moved filtered image: " + name + " to ";
                const bool in_pane = pane.contains(QString::fromStdString(line));
                const bool in_out = out.find(line) != std::string::npos;
                EXPECT_NE(in_pane, in_out) << name;
            }
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(output.path()), fs::directory_iterator{}), c.images);

        // The undo's report is shortened the same way.
        changes = 0;
        const QString before_undo = log();
        ui.undo_button()->click();
        const QString undo_pane = log().mid(before_undo.size());
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(undo_pane.contains(QStringLiteral("more lines like these")), c.left_out > 0) << undo_pane.left(300).toStdString();
        EXPECT_EQ(std::distance(fs::directory_iterator(input.path()), fs::directory_iterator{}), c.images);
        ui.clear_button()->click();
    }
}

// A filter that moves every row tells the table's views in as many signals whatever the number of
// rows: one reset, nothing per row.
TEST_F(Filter, MovingEveryRowSignalsTheViewsAsOftenForTwentyRowsAsForTwoThousand) {
    std::vector<int> counts;
    for (const int images : {20, 2000}) {
        for (int i = 0; i < images; ++i) add(test::numbered("row", i, ".jpg"), 1.0 + i * 0.25);  // all below 600
        const ImageTableModel* model = ui.results()->model;
        QSignalSpy reset(model, &QAbstractItemModel::modelReset);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QSignalSpy moved(model, &QAbstractItemModel::layoutChanged);
        ui.filter_button()->click();
        ASSERT_EQ(std::distance(fs::directory_iterator(output.path()), fs::directory_iterator{}), images);
        EXPECT_EQ(model->rowCount(), 0);
        EXPECT_EQ(reset.count(), 1);
        EXPECT_EQ(removed.count(), 0);
        counts.push_back(static_cast<int>(changed.count() + moved.count()));
        for (const auto& entry : fs::directory_iterator(output.path())) fs::remove(entry.path());
    }
    EXPECT_EQ(counts.front(), counts.back());
}

// A failure's line stays where it happened among the others, on standard error too.
TEST_F(LogChanges, AFailureSplitsTheChangeAndKeepsItsPlace) {
    add("first.jpg", 3.0);
    add("second.jpg", 2.5);
    add("clash.jpg", 2.0);
    test::write_text(output / "clash.jpg", "already here");
    ui.filter_button()->click();
    const QString text = log();
    const auto first = text.indexOf(QStringLiteral("Moved filtered image: first.jpg"));
    const auto second = text.indexOf(QStringLiteral("Moved filtered image: second.jpg"));
    const auto stopped = text.indexOf(QStringLiteral("Filter stopped at clash.jpg"));
    ASSERT_GE(first, 0) << text.toStdString();
    EXPECT_LT(first, second);
    EXPECT_LT(second, stopped);
    EXPECT_TRUE(text.endsWith(QStringLiteral("2 images were moved before it.\n"))) << text.toStdString();
    EXPECT_NE(failures.str().find("clash.jpg"), std::string::npos) << failures.str();
    EXPECT_EQ(changes, 2);  // the moves, then the failure's line
}

TEST_F(Filter, AFileGoneFromTheInputFolderStopsTheFilter) {
    add("b.jpg", 2.0);
    add("gone.jpg", 1.0);
    fs::remove(input / "gone.jpg");
    ui.filter_button()->click();
    EXPECT_TRUE(log().endsWith("Filter stopped at gone.jpg: the file is no longer in the input folder. "
                               "1 image was moved before it.\n"))
        << log().toStdString();
    EXPECT_FALSE(log().contains("Done!"));
}

// Kept rows stay where they are; the summary line stays as it was and one line counts the kept.
TEST_F(Filter, KeptRowsAreSkippedAndCounted) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    add("c.jpg", 1.0);
    add("sharp.jpg", 900.0);
    ImageTable& table = *ui.results();
    EXPECT_EQ(ui.count_line()->text().toStdString(), "3 of 4 images below the threshold (15 bytes) will be moved");

    // K on the selected rows (a.jpg and c.jpg), as the keyboard does it.
    ui.results_table()->setFocus();
    auto* selection = ui.results_table()->selectionModel();
    for (int row : {1, 3}) selection->select(table.model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::keyClick(ui.results_table(), Qt::Key_K);
    EXPECT_TRUE(table.marks(table.images()[1]).keep);
    EXPECT_TRUE(table.marks(table.images()[3]).keep);
    EXPECT_EQ(table.model->index(1, ImageTable::KEEP_COLUMN).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_FALSE(table.model->index(1, 0).data(Qt::ForegroundRole).isValid());  // not red: it stays
    EXPECT_TRUE(selection->isRowSelected(1));  // a mark keeps the selection
    EXPECT_EQ(ui.count_line()->text().toStdString(),
              "1 of 4 images below the threshold (5 bytes) will be moved; 2 below it kept");
    // The check box does the same for one row: keep b.jpg too, then let it go again.
    table.model->setData(table.model->index(2, ImageTable::KEEP_COLUMN), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(ui.count_line()->text().toStdString(), "0 of 4 images below the threshold will be moved; 3 below it kept");
    table.model->setData(table.model->index(2, ImageTable::KEEP_COLUMN), Qt::Unchecked, Qt::CheckStateRole);

    // Marks follow their records through sorting and threshold edits.
    table.sort("name");
    type(ui.threshold_field()->entry, "600");
    EXPECT_TRUE(table.marks(table.images()[0]).keep);  // names A to Z: a.jpg first

    ASSERT_TRUE(QTest::qWaitFor([&] { return !table.preview->loading(); }, 20000));
    ui.filter_button()->click();
    // (Before it, the pane says why the selected text files could not be previewed.)
    EXPECT_TRUE(log().endsWith(QString::fromStdString("\nMoved filtered image: b.jpg to " + (output / "b.jpg").string() +
                                                      "\nDone! Filtered 1 images\nKept 2 images below the threshold\n")))
        << log().toStdString();
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_TRUE(fs::exists(input / "c.jpg"));
    EXPECT_TRUE(table.images().empty());

    // Keep marks belong to the files: the same files listed again (after a Clear, another Load)
    // are kept still, until they are unkept.
    ui.clear_button()->click();
    add("a.jpg", 3.0);
    add("b2.jpg", 2.0);
    EXPECT_TRUE(table.marks(table.images()[0]).keep);  // a.jpg
    EXPECT_FALSE(table.marks(table.images()[1]).keep);
    EXPECT_EQ(ui.count_line()->text().toStdString(),
              "1 of 2 images below the threshold (6 bytes) will be moved; 1 below it kept");
    table.set_keep(0, false);
    ui.clear_button()->click();
    add("a.jpg", 3.0);
    EXPECT_FALSE(table.marks(table.images()[0]).keep);
}

TEST_F(Filter, KeepingEveryRowBelowTheThresholdMovesNothing) {
    add("a.jpg", 3.0);
    ui.results()->set_keep(0, true);
    ui.filter_button()->click();
    EXPECT_EQ(log(), "Done! Filtered 0 images\nKept 1 image below the threshold\n");
    EXPECT_FALSE(ui.undo_button()->isEnabled());  // nothing to undo
}

}  // namespace
}  // namespace sharpsift::gui
