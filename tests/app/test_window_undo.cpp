// Tests of the main window's Undo Filter: each filter's files go back, newest filter first, across
// a Load, a Clear and a restart.
#include "support/window_fixture.hpp"

#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

// Undo: everything the last filter moved goes back, last first, and the table is as it was.
class Undo : public WindowWithRecords {
protected:
    std::string moved_back(const std::string& name) const {
        return "Moved back filtered image: " + name + " to " + (input / name).string() + "\n";
    }
};

TEST_F(Undo, AfterAFullFilter) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    add("kept.jpg", 1.0);
    add("sharp.jpg", 900.0);
    ui.results()->set_keep(3, true);  // kept.jpg, the lowest score
    EXPECT_FALSE(ui.undo_button()->isEnabled());
    ui.filter_button()->click();
    ASSERT_TRUE(ui.results()->images().empty());
    EXPECT_TRUE(ui.undo_button()->isEnabled());
    EXPECT_EQ(ui.undo_button()->text(), "Undo Filter");
    const QString before = log();

    ui.undo_button()->click();
    EXPECT_EQ(log().mid(before.size()).toStdString(), moved_back("b.jpg") + moved_back("a.jpg") + "Undo done! Moved back 2 images\n");
    for (const char* name : {"a.jpg", "b.jpg", "kept.jpg", "sharp.jpg"}) {
        EXPECT_EQ(test::read_text(input / name), name);
        EXPECT_FALSE(fs::exists(output / name)) << name;
    }
    // The table holds every record again, the keep mark included, none of them marked moved.
    EXPECT_EQ(table_names(), (std::vector<std::string>{"sharp.jpg", "a.jpg", "b.jpg", "kept.jpg"}));
    EXPECT_TRUE(ui.results()->marks(ui.results()->images()[3]).keep);
    EXPECT_FALSE(ui.results()->marks(ui.results()->images()[1]).moved());
    EXPECT_EQ(ui.count_line()->text().toStdString(),
              "2 of 4 images below the threshold (10 bytes) will be moved; 1 below it kept");
    EXPECT_FALSE(ui.undo_button()->isEnabled());
    EXPECT_EQ(failures.str(), "");

    // Filter, then Ctrl+Z from the table.
    ui.filter_button()->click();
    ASSERT_TRUE(ui.undo_button()->isEnabled());
    ui.window()->show();
    QApplication::setActiveWindow(ui.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui.window()));
    ui.results_table()->setFocus();
    QTest::keyClick(ui.results_table(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_TRUE(log().endsWith("Undo done! Moved back 2 images\n"));
    EXPECT_EQ(ui.results()->images().size(), 4u);
}

TEST_F(Undo, AfterAStoppedFilter) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    add("clash.jpg", 1.0);
    test::write_text(output / "clash.jpg", "already here");
    ui.filter_button()->click();
    ASSERT_TRUE(log().contains("Filter stopped at clash.jpg"));
    EXPECT_TRUE(ui.results()->marks(ui.results()->images()[0]).moved());
    EXPECT_EQ(ui.results()->model->index(0, 0).data().toString(), "a.jpg (moved)");
    EXPECT_TRUE(ui.undo_button()->isEnabled());

    ui.undo_button()->click();
    EXPECT_TRUE(log().endsWith(QString::fromStdString(moved_back("b.jpg") + moved_back("a.jpg") + "Undo done! Moved back 2 images\n")))
        << log().toStdString();
    EXPECT_EQ(test::read_text(input / "a.jpg"), "a.jpg");
    EXPECT_EQ(test::read_text(input / "b.jpg"), "b.jpg");
    EXPECT_EQ(test::read_text(output / "clash.jpg"), "already here");
    EXPECT_EQ(table_names(), (std::vector<std::string>{"a.jpg", "b.jpg", "clash.jpg"}));  // no doubles
    for (const auto& record : ui.results()->images()) EXPECT_FALSE(ui.results()->marks(record).moved());
    EXPECT_FALSE(ui.undo_button()->isEnabled());
}

TEST_F(Undo, NeverReplacesAFileThatTookAnOriginalPlace) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    ui.filter_button()->click();
    test::write_text(input / "b.jpg", "a new b");

    ui.undo_button()->click();
    EXPECT_TRUE(log().contains(QString::fromStdString("Undo left b.jpg in the filtered-images folder: " + (input / "b.jpg").string() +
                                                      " is taken by another file; nothing was replaced.\n")))
        << log().toStdString();
    EXPECT_TRUE(log().endsWith(QString::fromStdString(moved_back("a.jpg") + "Undo done! Moved back 1 image\n")));
    EXPECT_NE(failures.str().find("Exception in action: cannot move back"), std::string::npos) << failures.str();
    EXPECT_EQ(test::read_text(input / "b.jpg"), "a new b");
    EXPECT_EQ(test::read_text(output / "b.jpg"), "b.jpg");
    EXPECT_EQ(test::read_text(input / "a.jpg"), "a.jpg");
    // b.jpg's record is back too, shown as moved; Undo stays on for it.
    ASSERT_EQ(ui.results()->images().size(), 2u);
    EXPECT_TRUE(ui.results()->marks(ui.results()->images()[1]).moved());
    EXPECT_TRUE(ui.undo_button()->isEnabled());

    fs::remove(input / "b.jpg");
    ui.undo_button()->click();
    EXPECT_EQ(test::read_text(input / "b.jpg"), "b.jpg");
    EXPECT_FALSE(ui.results()->marks(ui.results()->images()[1]).moved());
    EXPECT_FALSE(ui.undo_button()->isEnabled());
}

// Companions that moved with their image come back with it, each with its own line.
TEST_F(Undo, BringsCompanionsBackWithTheirImage) {
    add("IMG_0042.JPG", 1.0, {"IMG_0042.CR2", "IMG_0042.xmp"});
    ui.filter_button()->click();
    ASSERT_TRUE(fs::exists(output / "IMG_0042.CR2"));
    const QString before = log();
    ui.undo_button()->click();
    const auto back = [&](const char* kind, const char* name) {
        return std::string("Moved back ") + kind + ": " + name + " to " + (input / name).string() + "\n";
    };
    EXPECT_EQ(log().mid(before.size()).toStdString(), back("companion file", "IMG_0042.xmp") +
                                                          back("companion file", "IMG_0042.CR2") +
                                                          back("filtered image", "IMG_0042.JPG") +
                                                          "Undo done! Moved back 1 image\n");
    for (const char* name : {"IMG_0042.JPG", "IMG_0042.CR2", "IMG_0042.xmp"}) {
        EXPECT_EQ(test::read_text(input / name), name);
        EXPECT_FALSE(fs::exists(output / name)) << name;
    }
    ASSERT_EQ(ui.results()->images().size(), 1u);
    EXPECT_EQ(ui.results()->images()[0].companions.size(), 2u);  // the record as it was
}

// Undo takes back one filter at a time, newest first; a Load, a Clear, an empty filter leave them.
TEST_F(Undo, TakesBackOneFilterAtATimeNewestFirst) {
    add("a.jpg", 3.0);
    ui.filter_button()->click();
    ASSERT_TRUE(ui.undo_button()->isEnabled());
    ui.filter_button()->click();  // an empty table: nothing moves, and the chance stays
    EXPECT_TRUE(ui.undo_button()->isEnabled());
    type_path(ui.input_field(), input.path());
    ui.load_button()->click();  // the folder is empty now
    EXPECT_TRUE(ui.undo_button()->isEnabled());
    ui.clear_button()->click();
    EXPECT_TRUE(ui.undo_button()->isEnabled());

    add("b.jpg", 3.0);
    ui.filter_button()->click();  // a second step, on top of a.jpg's filter
    ASSERT_TRUE(ui.undo_button()->isEnabled());
    ui.undo_button()->click();
    EXPECT_TRUE(fs::exists(input / "b.jpg"));
    EXPECT_TRUE(fs::exists(output / "a.jpg"));
    EXPECT_FALSE(fs::exists(input / "a.jpg"));
    ASSERT_TRUE(ui.undo_button()->isEnabled());  // a.jpg's filter is next
    ui.undo_button()->click();
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_FALSE(fs::exists(output / "a.jpg"));
    EXPECT_FALSE(ui.undo_button()->isEnabled());
}

// Filter, then Load (the natural next step): Undo still moves everything back, and the records
// come back into the table of the same folder.
TEST_F(Undo, AfterALoadOfTheSameFolder) {
    test::write_image(input / "flat.png", test::uniform_bgr(40, 40, 120));
    test::write_image(input / "noise.png", test::noise_colour(40, 40, 4));
    test::write_text(input / "flat.xmp", "sidecar");
    type_path(ui.input_field(), input.path());
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    ui.filter_button()->click();
    ASSERT_TRUE(fs::exists(output / "flat.png"));
    ASSERT_TRUE(fs::exists(output / "flat.xmp"));
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done(2));
    QTest::qWait(150);
    EXPECT_EQ(table_names(), std::vector<std::string>{"noise.png"});
    ASSERT_TRUE(ui.undo_button()->isEnabled());
    ui.undo_button()->click();
    EXPECT_EQ(test::read_text(input / "flat.xmp"), "sidecar");
    EXPECT_TRUE(fs::exists(input / "flat.png"));
    EXPECT_EQ(table_names(), (std::vector<std::string>{"noise.png", "flat.png"}));
    EXPECT_FALSE(ui.undo_button()->isEnabled());
    EXPECT_EQ(failures.str(), "");
}

// The journal is on disk: a window opened later (the program restarted) undoes the last filter.
TEST_F(Undo, AfterARestart) {
    ui.results()->new_run(Algorithm::laplacian, input.path());  // as a Load does
    ui.results()->set_scored_by(Algorithm::laplacian);
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    ui.filter_button()->click();
    ASSERT_TRUE(fs::exists(output / "a.jpg"));
    {
        ImageProcessingGUI later{&echo, storage()};
        const WindowControls later_ui{later};
        EXPECT_TRUE(later_ui.undo_button()->isEnabled());
        EXPECT_TRUE(later_ui.log_pane()->toPlainText().contains("Undo Filter can move back what the last filter moved (2 images)"));
        later_ui.undo_button()->click();
        EXPECT_EQ(test::read_text(input / "a.jpg"), "a.jpg");
        EXPECT_EQ(test::read_text(input / "b.jpg"), "b.jpg");
        // Its table was empty: the records come back, scored by the algorithm they were.
        ASSERT_EQ(later_ui.results()->images().size(), 2u);
        EXPECT_EQ(later_ui.results()->scored_by(), std::optional<Algorithm>(Algorithm::laplacian));
        EXPECT_FALSE(later_ui.undo_button()->isEnabled());
    }
    ImageProcessingGUI again{&echo, storage()};
    EXPECT_FALSE(WindowControls{again}.undo_button()->isEnabled());  // undone once, for good
}

}  // namespace
}  // namespace sharpsift::gui
