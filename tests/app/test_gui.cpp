#include "app/action_guard.hpp"
#include "support/fixtures.hpp"
#include "app/gui.hpp"
#include "app/image_preview.hpp"
#include "app/image_table.hpp"
#include "app/widgets.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

const QString DONE_LINE = QStringLiteral("Image processing done!\n");

// Enough work (Fourier transforms of 100 prime-sided images) that a run is still going when a test
// acts on it.
void write_slow_folder(const test::TempDir& dir) {
    for (int i = 0; i < 100; ++i) test::write_image(dir / test::numbered("old", i, ".bmp"), test::noise_colour(401, 397, i));
}

class Window : public ::testing::Test {
protected:
    void SetUp() override { set_failure_stream(&failures); }
    void TearDown() override { set_failure_stream(nullptr); }

    QString log() const { return gui.log_text->toPlainText(); }
    std::vector<std::string> table_names() const {
        std::vector<std::string> names;
        for (const auto& record : gui.image_table->images) names.push_back(record.image_name);
        return names;
    }
    void type(QLineEdit* entry, const QString& text) {
        entry->selectAll();
        QTest::keyClick(entry, Qt::Key_Backspace);
        QTest::keyClicks(entry, text);
    }
    void type_path(DirectoryField* field, const fs::path& path) { type(field->entry, QString::fromStdString(path.string())); }
    void choose_algorithm(int index) {
        gui.algorithm_field->option_menu->setCurrentIndex(index);
        emit gui.algorithm_field->option_menu->activated(index);
    }
    // Waits for the poll to show the done line `count` times in the log pane.
    bool wait_for_done(int count = 1) {
        return QTest::qWaitFor([&] { return log().count(DONE_LINE.trimmed()) >= count; }, 60000);
    }

    std::ostringstream echo;
    std::ostringstream failures;
    ImageProcessingGUI gui{&echo};
    test::TempDir input{"gui-in"};
    test::TempDir output{"gui-out"};
};

TEST_F(Window, StartsWithTheDefaults) {
    EXPECT_EQ(gui.root->windowTitle(), "Sharpsift");
    EXPECT_EQ(gui.threshold_field->entry->text(), "600");
    EXPECT_EQ(gui.algorithm_field->var.get(), "laplacian");
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the Laplacian algorithm: 600");
    EXPECT_EQ(gui.input_directory_field->label->text(), "Input Directory:");
    EXPECT_EQ(gui.output_directory_field->label->text(), "Filtered Images Directory:");
    EXPECT_EQ(gui.threshold_field->label->text(), "Threshold:");
    EXPECT_EQ(gui.algorithm_field->label->text(), "Algorithm:");
    EXPECT_EQ(gui.load_button->text(), "Load Images");
    EXPECT_EQ(gui.clear_button->text(), "Clear Images");
    EXPECT_EQ(gui.filter_button->text(), "Filter Images");
    EXPECT_EQ(gui.progress_var, 100.0);  // idle
    EXPECT_EQ(gui.progress_bar->value(), 100);
    EXPECT_EQ(log(), "");
}

TEST_F(Window, ChoosingAnAlgorithmUpdatesTheHintButNotTheThreshold) {
    choose_algorithm(1);
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the sobel algorithm: 70");
    EXPECT_EQ(gui.threshold_field->var.get(), 600);
    choose_algorithm(2);
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the fourier algorithm: 50000");
    choose_algorithm(3);
    EXPECT_EQ(gui.algorithm_field->var.get(), "focus");
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the focus algorithm: 120");
    EXPECT_EQ(gui.threshold_field->var.get(), 600);
    choose_algorithm(0);
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the laplacian algorithm: 600");
}

// A whole session: type the folders, load, wait, sort, select, filter.
TEST_F(Window, LoadSortSelectAndFilter) {
    for (const char* name : {"sharp1.png", "sharp2.jpg", "Sharp3.bmp"}) test::write_image(input / name, test::noise_colour(60, 80, 3));
    for (const char* name : {"flat1.png", "flat2.png"}) test::write_image(input / name, test::uniform_bgr(50, 50, 120));
    test::write_text(input / "broken.jpg", "not an image");
    test::write_text(input / "notes.txt", "ignored");

    type_path(gui.input_directory_field, input.path());
    type_path(gui.output_directory_field, output.path());
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(250);  // a couple more polls

    EXPECT_EQ(gui.image_table->images.size(), 5u);
    EXPECT_EQ(gui.progress_bar->value(), 100);
    EXPECT_TRUE(log().startsWith("Error processing image: broken.jpg, ")) << log().toStdString();
    EXPECT_TRUE(log().endsWith(DONE_LINE));
    EXPECT_EQ(log().count("\n"), 2);
    EXPECT_NE(echo.str().find("Image processing done!\n\n"), std::string::npos);

    // Sorted by score, highest first: the flat images (score 0) come last.
    EXPECT_EQ(gui.image_table->images.back().blurriness, 0.0);
    gui.image_table->sort("name");
    EXPECT_EQ(table_names(), (std::vector<std::string>{"sharp2.jpg", "sharp1.png", "flat2.png", "flat1.png", "Sharp3.bmp"}));

    gui.image_table->preview->image_label->resize(300, 300);
    gui.image_table->table->selectRow(2);
    EXPECT_EQ(gui.image_table->preview->name_label->text(), "flat2.png");
    EXPECT_EQ(gui.image_table->preview->blurriness_label->text(), "0.0");

    gui.filter_button->click();
    const QString expected = QString("Moved filtered image: flat2.png to %1\nMoved filtered image: flat1.png to %2\nDone! Filtered 2 images\n")
                                 .arg(QString::fromStdString((output / "flat2.png").string()),
                                      QString::fromStdString((output / "flat1.png").string()));
    EXPECT_TRUE(log().endsWith(expected)) << log().toStdString();
    EXPECT_TRUE(gui.image_table->images.empty());
    EXPECT_TRUE(fs::exists(output / "flat1.png"));
    EXPECT_TRUE(fs::exists(output / "flat2.png"));
    EXPECT_FALSE(fs::exists(input / "flat1.png"));
    EXPECT_TRUE(fs::exists(input / "sharp1.png"));
    EXPECT_EQ(failures.str(), "");
}

// Records are placed straight into the table: the filter acts on what the table holds.
class Filter : public Window {
protected:
    void add(const std::string& name, double score) {
        test::write_text(input / name, name);
        gui.image_table->add_value(name, input / name, score);
    }
    void SetUp() override {
        Window::SetUp();
        type_path(gui.output_directory_field, output.path());
    }
};

TEST_F(Filter, OnlyScoresStrictlyBelowTheThresholdMove) {
    add("below.jpg", 599.9);
    add("equal.jpg", 600.0);
    gui.move_images();
    EXPECT_TRUE(log().endsWith("Done! Filtered 1 images\n")) << log().toStdString();
    EXPECT_TRUE(fs::exists(output / "below.jpg"));
    EXPECT_TRUE(fs::exists(input / "equal.jpg"));
    EXPECT_TRUE(gui.image_table->images.empty());
}

TEST_F(Filter, UsesTheThresholdAsItIsNowNotAsTheRunStarted) {
    add("a.jpg", 50.0);
    type(gui.threshold_field->entry, "40");
    gui.filter_button->click();
    EXPECT_EQ(log(), "Done! Filtered 0 images\n");
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
}

TEST_F(Filter, ThresholdThatIsNotANumberMovesNothing) {
    add("a.jpg", 1.0);
    type(gui.threshold_field->entry, "six hundred");
    gui.filter_button->click();
    EXPECT_NE(failures.str().find("Exception in action: "), std::string::npos);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(gui.image_table->images.size(), 1u);
    EXPECT_TRUE(fs::exists(input / "a.jpg"));

    gui.image_table->clear_values();  // with an empty table the summary still comes
    gui.filter_button->click();
    EXPECT_EQ(log(), "Done! Filtered 0 images\n");
}

TEST_F(Filter, AFailedMoveStopsTheFilterAndKeepsTheTable) {
    add("first.jpg", 3.0);
    add("clash.jpg", 2.0);
    add("last.jpg", 1.0);
    test::write_text(output / "clash.jpg", "already here");
    gui.filter_button->click();

    EXPECT_EQ(log(), QString("Moved filtered image: first.jpg to %1\n").arg(QString::fromStdString((output / "first.jpg").string())));
    EXPECT_NE(failures.str().find("clash.jpg"), std::string::npos) << failures.str();
    const auto kept = test::read_bytes(output / "clash.jpg");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "already here");
    EXPECT_TRUE(fs::exists(input / "clash.jpg"));
    EXPECT_TRUE(fs::exists(input / "last.jpg"));
    EXPECT_EQ(gui.image_table->images.size(), 3u);  // including the one already moved
}

// A filter that stopped at a clash leaves the moved records in the table, marked; once the clash
// is cleared, the next Filter goes on with the rest instead of stopping at the first moved file.
TEST_F(Filter, AStoppedFilterCanBeResumed) {
    add("first.jpg", 3.0);
    add("clash.jpg", 2.0);
    add("last.jpg", 1.0);
    test::write_text(output / "clash.jpg", "already here");
    gui.filter_button->click();
    ASSERT_EQ(gui.image_table->images.size(), 3u);
    EXPECT_EQ(gui.image_table->model->index(0, 0).data().toString(), "first.jpg (moved)");
    EXPECT_EQ(gui.image_table->model->index(1, 0).data().toString(), "clash.jpg");

    fs::remove(output / "clash.jpg");  // the user sorts the clash out
    failures.str("");
    gui.filter_button->click();
    auto target = [&](const char* name) { return QString::fromStdString((output / name).string()); };
    EXPECT_EQ(log(), QString("Moved filtered image: first.jpg to %1\n"
                             "Moved filtered image: clash.jpg to %2\n"
                             "Moved filtered image: last.jpg to %3\n"
                             "Done! Filtered 2 images\n")
                         .arg(target("first.jpg"), target("clash.jpg"), target("last.jpg")));
    EXPECT_EQ(failures.str(), "");
    EXPECT_TRUE(gui.image_table->images.empty());
    for (const char* name : {"first.jpg", "clash.jpg", "last.jpg"}) {
        EXPECT_TRUE(fs::exists(output / name)) << name;
        EXPECT_FALSE(fs::exists(input / name)) << name;
    }
}

TEST_F(Filter, MissingTargetFolderFailsTheFirstMove) {
    add("a.jpg", 1.0);
    type_path(gui.output_directory_field, output / "missing");
    gui.filter_button->click();
    EXPECT_EQ(log(), "");
    EXPECT_NE(failures.str().find("Exception in action: "), std::string::npos);
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_EQ(gui.image_table->images.size(), 1u);
}

TEST_F(Filter, CompanionsMoveWithTheirImageEachWithItsOwnLine) {
    add("IMG_0042.JPG", 1.0);
    for (const char* name : {"IMG_0042.CR2", "IMG_0042.xmp"}) {
        test::write_text(input / name, name);
        gui.image_table->images.back().companions.push_back(input / name);
    }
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
    add("IMG_1.JPG", 2.0);
    test::write_text(input / "IMG_1.CR2", "raw");
    gui.image_table->images.back().companions.push_back(input / "IMG_1.CR2");
    add("last.jpg", 1.0);
    test::write_text(output / "IMG_1.CR2", "already here");
    gui.filter_button->click();

    EXPECT_EQ(log(), QString("Moved filtered image: first.jpg to %1\n").arg(QString::fromStdString((output / "first.jpg").string())));
    EXPECT_NE(failures.str().find("IMG_1.CR2"), std::string::npos) << failures.str();
    EXPECT_TRUE(fs::exists(input / "IMG_1.JPG"));  // none of the shot moved
    EXPECT_TRUE(fs::exists(input / "IMG_1.CR2"));
    EXPECT_FALSE(fs::exists(output / "IMG_1.JPG"));
    EXPECT_TRUE(fs::exists(input / "last.jpg"));
    EXPECT_EQ(gui.image_table->images.size(), 3u);
}

TEST_F(Window, AllFormatsAndSubfoldersOnRequest) {
    EXPECT_FALSE(gui.all_formats_check->isChecked());
    EXPECT_FALSE(gui.subfolders_check->isChecked());
    EXPECT_EQ(gui.all_formats_check->accessibleName(), "Include RAW, HEIC, TIFF and WebP files");
    EXPECT_EQ(gui.subfolders_check->accessibleName(), "Include subfolders");

    fs::create_directories(input / "2024" / "05");
    test::write_image(input / "IMG_1.JPG", test::noise_colour(30, 40, 1));
    test::write_text(input / "IMG_1.CR2", "a RAW that is never read: the JPEG is the shot's picture");
    test::write_image(input / "scan.tif", test::noise_colour(30, 40, 2));
    test::write_image(input / "2024" / "05" / "a.png", test::noise_colour(30, 40, 3));
    test::write_text(input / "2024" / "05" / "a.xmp", "sidecar");
    type_path(gui.input_directory_field, input.path());
    type_path(gui.output_directory_field, output.path());

    gui.load_button->click();  // both off: the top folder's classic formats only
    ASSERT_TRUE(wait_for_done());
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui.image_table->images.size() == 1; }));
    EXPECT_EQ(table_names(), (std::vector<std::string>{"IMG_1.JPG"}));

    QTest::mouseClick(gui.all_formats_check, Qt::LeftButton);
    QTest::mouseClick(gui.subfolders_check, Qt::LeftButton);
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui.image_table->images.size() == 3; }));
    const std::string nested = (fs::path("2024") / "05" / "a.png").string();
    auto names = table_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{nested, "IMG_1.JPG", "scan.tif"}));
    // The pair is one row, marked.
    for (int row = 0; row < gui.image_table->model->rowCount(); ++row) {
        const QString shown = gui.image_table->model->index(row, 0).data().toString();
        if (gui.image_table->images[static_cast<std::size_t>(row)].image_name == "IMG_1.JPG") {
            EXPECT_EQ(shown, "IMG_1.JPG [+ CR2]");
        } else {
            EXPECT_FALSE(shown.contains("[+")) << shown.toStdString();
        }
    }

    type(gui.threshold_field->entry, "1000000000");
    gui.filter_button->click();
    EXPECT_TRUE(log().endsWith("Done! Filtered 3 images\n")) << log().toStdString();
    EXPECT_TRUE(log().contains(QString("Moved companion file: IMG_1.CR2 to %1\n").arg(QString::fromStdString((output / "IMG_1.CR2").string()))));
    for (const fs::path& name : {fs::path("IMG_1.JPG"), fs::path("IMG_1.CR2"), fs::path("scan.tif"), fs::path("2024/05/a.png"),
                                fs::path("2024/05/a.xmp")}) {
        EXPECT_TRUE(fs::exists(output / name)) << name;
        EXPECT_FALSE(fs::exists(input / name)) << name;
    }
}

TEST_F(Window, LoadFailuresLeaveTheWindowUsable) {
    gui.image_table->add_value("old.jpg", "/nowhere/old.jpg", 1.0);
    type_path(gui.input_directory_field, input / "missing");
    gui.load_button->click();
    EXPECT_TRUE(gui.image_table->images.empty());
    EXPECT_NE(failures.str().find("Exception in action: "), std::string::npos);
    EXPECT_TRUE(gui.image_processor.is_done());

    failures.str("");
    test::write_image(input / "a.png", test::noise_colour(20, 20, 1));
    type_path(gui.input_directory_field, input.path());
    type(gui.threshold_field->entry, "abc");
    gui.load_button->click();
    EXPECT_NE(failures.str().find("expected a whole number"), std::string::npos) << failures.str();
    EXPECT_EQ(gui.image_processor.max_progress(), 0);  // no run started

    type(gui.threshold_field->entry, "600");
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    EXPECT_EQ(gui.image_table->images.size(), 1u);
}

TEST_F(Window, FolderWithoutImagesAddsNothing) {
    test::write_text(input / "readme.txt", "no pictures here");
    type_path(gui.input_directory_field, input.path());
    gui.load_button->click();
    QTest::qWait(250);
    EXPECT_TRUE(gui.image_table->images.empty());
    EXPECT_EQ(log(), "");
    EXPECT_EQ(gui.progress_bar->value(), 100);
}

TEST_F(Window, LoadPressedDuringARunShowsOnlyTheNewRun) {
    test::TempDir big("gui-big");
    write_slow_folder(big);
    for (int i = 0; i < 4; ++i) test::write_image(input / test::numbered("new", i, ".png"), test::noise_colour(20, 20, i));

    type_path(gui.input_directory_field, big.path());
    choose_algorithm(2);
    gui.load_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui.image_table->images.empty(); }, 30000));
    ASSERT_LT(gui.progress_bar->value(), 100) << "the first run ended too soon for this test";

    gui.input_directory_field->var.set(QString::fromStdString(input.path().string()));
    choose_algorithm(0);
    gui.load_button->click();
    EXPECT_TRUE(gui.image_table->images.empty());  // emptied at once
    EXPECT_EQ(gui.image_processor.max_progress(), 4) << failures.str();
    ASSERT_TRUE(wait_for_done()) << "failures: " << failures.str() << "\nlog: " << log().toStdString()
                                 << "\nprogress: " << gui.image_processor.get_progress() << " of "
                                 << gui.image_processor.max_progress();
    gui.image_processor.join();  // the first run's last images have finished scoring
    QTest::qWait(250);

    std::set<std::string> names;
    for (const auto& record : gui.image_table->images) names.insert(record.image_name);
    EXPECT_EQ(names, (std::set<std::string>{"new0.png", "new1.png", "new2.png", "new3.png"}));
    EXPECT_EQ(log(), DONE_LINE);
}

// Load with one metric, then choose another and type a threshold meant for it: the table's scores
// are still the first metric's, so Filter moves nothing until the user loads again or goes back.
TEST_F(Window, FilterRefusesAThresholdMeantForAnotherMetric) {
    test::write_image(input / "flat.png", test::uniform_bgr(40, 40, 120));
    test::write_image(input / "noise.png", test::noise_colour(40, 40, 4));
    type_path(gui.input_directory_field, input.path());
    type_path(gui.output_directory_field, output.path());
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    ASSERT_EQ(gui.image_table->images.size(), 2u);
    auto heading = [&] { return gui.image_table->model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(); };
    auto red_rows = [&] {
        int red = 0;
        for (int row = 0; row < 2; ++row) red += gui.image_table->model->index(row, 0).data(Qt::ForegroundRole).isValid();
        return red;
    };
    EXPECT_EQ(heading(), "Blurriness (laplacian)");
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the Laplacian algorithm: 600");

    choose_algorithm(2);
    EXPECT_EQ(gui.threshold_disclaimer->text(),
              "Recommended value for the fourier algorithm: 50000. "
              "The table holds laplacian scores: load the images again to score them with fourier.");
    type(gui.threshold_field->entry, "50000");
    EXPECT_EQ(red_rows(), 0);
    gui.filter_button->click();
    EXPECT_TRUE(log().endsWith("Not filtering: the table holds laplacian scores, but the algorithm is now fourier. "
                               "Load the images again, or choose laplacian again.\n"))
        << log().toStdString();
    EXPECT_EQ(gui.image_table->images.size(), 2u);
    EXPECT_TRUE(fs::exists(input / "flat.png"));
    EXPECT_TRUE(fs::exists(input / "noise.png"));

    // Back to the table's metric: its threshold applies again.
    choose_algorithm(0);
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the laplacian algorithm: 600");
    EXPECT_EQ(red_rows(), 2);

    // Or load again with the new one.
    choose_algorithm(2);
    gui.load_button->click();
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the fourier algorithm: 50000");
    ASSERT_TRUE(wait_for_done(2));
    QTest::qWait(150);
    EXPECT_EQ(heading(), "Blurriness (fourier)");
    type(gui.threshold_field->entry, "0");
    gui.filter_button->click();
    EXPECT_TRUE(log().endsWith("Done! Filtered 0 images\n")) << log().toStdString();
    EXPECT_EQ(failures.str(), "");
}

// A named pipe called pipe.jpg used to stop the progress bar at 50 % and keep the window from
// closing.
TEST_F(Window, NamedPipeInTheFolderIsOneErrorLine) {
    if (!test::make_fifo(input / "pipe.jpg")) GTEST_SKIP() << "no named pipes here";
    test::write_image(input / "a.png", test::noise_colour(20, 20, 1));
    type_path(gui.input_directory_field, input.path());
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    EXPECT_EQ(gui.image_table->images.size(), 1u);
    EXPECT_EQ(log(), "Error processing image: pipe.jpg, cannot open file: it is a named pipe, not a regular file\n" + DONE_LINE);
    EXPECT_EQ(gui.progress_bar->value(), 100);
}

TEST_F(Window, ClearImagesLeavesTheRunAlone) {
    for (int i = 0; i < 3; ++i) test::write_image(input / test::numbered("a", i, ".png"), test::noise_colour(20, 20, i));
    type_path(gui.input_directory_field, input.path());
    gui.load_button->click();
    gui.clear_button->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    EXPECT_LE(gui.image_table->images.size(), 3u);
    EXPECT_TRUE(log().endsWith(DONE_LINE));
}

TEST_F(Window, ClosingTheWindowCancelsTheRun) {
    write_slow_folder(input);
    type_path(gui.input_directory_field, input.path());
    choose_algorithm(2);
    gui.root->show();
    gui.load_button->click();
    ASSERT_FALSE(gui.image_processor.is_done());
    gui.root->close();
    EXPECT_TRUE(gui.image_processor.is_done());
}

TEST_F(Window, KeyboardOnly) {
    gui.root->show();
    QApplication::setActiveWindow(gui.root.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(gui.root.get()));
    gui.input_directory_field->entry->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == gui.input_directory_field->entry; }));

    const std::vector<QWidget*> expected{gui.input_directory_field->button_browse, gui.output_directory_field->entry,
                                         gui.output_directory_field->button_browse, gui.threshold_field->entry,
                                         gui.algorithm_field->option_menu, gui.all_formats_check,
                                         gui.subfolders_check, gui.load_button, gui.clear_button,
                                         gui.filter_button, gui.image_table->table};
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
    }

    // Space on a focused button presses it; arrows in the table move the selection and the preview.
    for (int i = 0; i < 3; ++i) test::write_image(input / test::numbered("k", i, ".png"), test::noise_colour(20 + i, 20, i));
    gui.input_directory_field->var.set(QString::fromStdString(input.path().string()));
    gui.load_button->setFocus();
    QTest::keyClick(gui.load_button, Qt::Key_Space);
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(250);
    ASSERT_EQ(gui.image_table->images.size(), 3u);

    QTableView* table = gui.image_table->table;
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(gui.image_table->preview->name_label->text().toStdString(), gui.image_table->images[1].image_name);
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(gui.image_table->preview->name_label->text().toStdString(), gui.image_table->images[2].image_name);
}

}  // namespace
}  // namespace sharpsift::gui
