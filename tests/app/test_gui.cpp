// Tests of the main window: loading, polling, filtering and undo, offscreen.
#include "app/action_guard.hpp"
#include "support/fixtures.hpp"
#include "support/qt_drop.hpp"
#include "app/gui.hpp"
#include "app/histogram_strip.hpp"
#include "app/image_preview.hpp"
#include "app/image_table.hpp"
#include "app/widgets.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSpinBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
    // The log without the run's closing tally ("Scored 5 images in 0.1 s; 1 failed."), whose
    // time varies; `tally` receives it with the time taken out.
    QString log_without_tally(QString* tally = nullptr) const {
        static const QRegularExpression line(QStringLiteral("(?:Scored|Stopped: scored) [^\n]* in [0-9.]+ s; \\d+ failed\\.\n"));
        QString text = log();
        const auto match = line.match(text);
        if (match.hasMatch()) {
            if (tally) *tally = match.captured(0).replace(QRegularExpression(QStringLiteral(" in [0-9.]+ s;")), QStringLiteral(" in T;"));
            text.remove(match.capturedStart(0), match.capturedLength(0));
        }
        return text;
    }
    std::vector<std::string> table_names() const {
        std::vector<std::string> names;
        for (const auto& record : gui.image_table->images()) names.push_back(record.image_name);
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

    // Each test's own settings and journal, as a fresh installation has them.
    WindowStorage storage() const {
        return {stored / "filter-journal", QString::fromStdString((stored / "sharpsift.conf").string())};
    }

    test::TempDir stored{"gui-storage"};
    std::ostringstream echo;
    std::ostringstream failures;
    ImageProcessingGUI gui{&echo, storage()};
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
    EXPECT_EQ(gui.progress_bar->value(), 0);  // no "100%" before the first Load
    EXPECT_FALSE(gui.progress_bar->isTextVisible());
    EXPECT_FALSE(gui.stop_button->isEnabled());
    EXPECT_FALSE(gui.undo_button->isEnabled());
    EXPECT_EQ(log(), "");
}

// What a file manager's "Open with" passes: a folder, or an image in it.
TEST_F(Window, AFolderOrAnImageGivenToTheProgramFillsTheInputFolder) {
    fs::create_directories(input / "trip");
    test::write_image(input / "trip" / "a.png", test::noise_colour(8, 8, 1));
    gui.open_path(input / "trip");
    EXPECT_EQ(gui.input_directory_field->var.get().toStdString(), (input / "trip").string());
    gui.open_path(input / "trip" / "a.png");
    EXPECT_EQ(gui.input_directory_field->var.get().toStdString(), (input / "trip").string());
}

// The previous algorithm's recommended value gives way to the new one's; a value the user chose
// stays, and the hint says which algorithm it was chosen for.
TEST_F(Window, ChoosingAnAlgorithmFollowsWithItsRecommendedThreshold) {
    choose_algorithm(1);
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the sobel algorithm: 70");
    EXPECT_EQ(gui.threshold_field->var.get(), 70);
    choose_algorithm(2);
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the fourier algorithm: 50000");
    EXPECT_EQ(gui.threshold_field->entry->text(), "50000");
    choose_algorithm(3);
    EXPECT_EQ(gui.algorithm_field->var.get(), "focus");
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the focus algorithm: 43");
    EXPECT_EQ(gui.threshold_field->var.get(), 43);
    choose_algorithm(0);
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the laplacian algorithm: 600");
    EXPECT_EQ(gui.threshold_field->var.get(), 600);

    // A typed value stays, whatever it is, and the hint says whose it is.
    type(gui.threshold_field->entry, "550");
    choose_algorithm(3);
    EXPECT_EQ(gui.threshold_field->var.get(), 550);
    EXPECT_EQ(gui.threshold_disclaimer->text(),
              "Recommended value for the focus algorithm: 43. The threshold 550 was set for the laplacian algorithm");
    choose_algorithm(0);  // its own algorithm again
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the laplacian algorithm: 600");
    type(gui.threshold_field->entry, "70");  // sobel's value, but typed for laplacian
    choose_algorithm(1);
    EXPECT_EQ(gui.threshold_field->var.get(), 70);
    EXPECT_EQ(gui.threshold_disclaimer->text(),
              "Recommended value for the sobel algorithm: 70. The threshold 70 was set for the laplacian algorithm");
    // Typing with the new algorithm chosen makes the value its own.
    type(gui.threshold_field->entry, "75");
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the sobel algorithm: 70");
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

    EXPECT_EQ(gui.image_table->images().size(), 5u);
    EXPECT_EQ(gui.image_table->histogram.size(), 5u);  // the strip follows the run
    EXPECT_EQ(gui.image_table->histogram.count(0), 2u);  // the flat pictures score 0
    EXPECT_EQ(gui.progress_bar->value(), 100);
    EXPECT_TRUE(log().startsWith("Error processing image: broken.jpg, ")) << log().toStdString();
    QString tally;
    EXPECT_TRUE(log_without_tally(&tally).endsWith(DONE_LINE));
    EXPECT_EQ(tally, "Scored 5 images in T; 1 failed.\n");  // after the done line
    EXPECT_TRUE(log().contains(DONE_LINE + QStringLiteral("Scored 5 images in")));
    EXPECT_EQ(log().count("\n"), 3);
    EXPECT_TRUE(gui.progress_bar->isTextVisible());
    EXPECT_FALSE(gui.stop_button->isEnabled());
    EXPECT_NE(echo.str().find("Image processing done!\n\n"), std::string::npos);

    // Sorted by score, highest first: the flat images (score 0) come last.
    EXPECT_EQ(gui.image_table->images().back().blurriness, 0.0);
    gui.image_table->sort("name");
    gui.image_table->sort("name");  // Z to A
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
    EXPECT_TRUE(gui.image_table->images().empty());
    EXPECT_TRUE(gui.image_table->histogram.empty());
    EXPECT_TRUE(fs::exists(output / "flat1.png"));
    EXPECT_TRUE(fs::exists(output / "flat2.png"));
    EXPECT_FALSE(fs::exists(input / "flat1.png"));
    EXPECT_TRUE(fs::exists(input / "sharp1.png"));
    EXPECT_EQ(failures.str(), "");
}

// Records are placed straight into the table: the filter acts on what the table holds.
class Filter : public Window {
protected:
    // Each file holds its own name, so its size is the name's length; so do the companions.
    void add(const std::string& name, double score, const std::vector<std::string>& companions = {}) {
        ImageRecord record{.image_name = name, .image_path = input / name, .blurriness = score, .size_bytes = name.size()};
        test::write_text(input / name, name);
        for (const std::string& companion : companions) {
            test::write_text(input / companion, companion);
            record.companions.push_back(input / companion);
        }
        gui.image_table->add_values({record});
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
    EXPECT_TRUE(gui.image_table->images().empty());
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
    EXPECT_NE(failures.str().find("Exception in action: expected a whole number"), std::string::npos);
    const QString stopped = "Filter stopped: the threshold \"six hundred\" is not a whole number; nothing was moved\n";
    EXPECT_EQ(log(), stopped);
    EXPECT_EQ(gui.image_table->images().size(), 1u);
    EXPECT_TRUE(fs::exists(input / "a.jpg"));

    gui.image_table->clear_values();  // with an empty table the summary still comes
    gui.filter_button->click();
    EXPECT_EQ(log(), stopped + "Done! Filtered 0 images\n");
}

TEST_F(Filter, AFailedMoveStopsTheFilterAndKeepsTheTable) {
    add("first.jpg", 3.0);
    add("clash.jpg", 2.0);
    add("last.jpg", 1.0);
    test::write_text(output / "clash.jpg", "already here");
    gui.filter_button->click();

    // The move, then the reason it stopped as one line, and no "Done!" line.
    EXPECT_EQ(log().toStdString(), "Moved filtered image: first.jpg to " + (output / "first.jpg").string() +
                                       "\nFilter stopped at clash.jpg: the filtered-images folder already has a file "
                                       "of that name; nothing was replaced. 1 image was moved before it.\n");
    EXPECT_NE(failures.str().find("clash.jpg"), std::string::npos) << failures.str();
    EXPECT_EQ(test::read_text(output / "clash.jpg"), "already here");
    EXPECT_TRUE(fs::exists(input / "clash.jpg"));
    EXPECT_TRUE(fs::exists(input / "last.jpg"));
    EXPECT_EQ(gui.image_table->images().size(), 3u);  // including the one already moved
}

// A filter that stopped at a clash leaves the moved records in the table, marked; once the clash
// is cleared, the next Filter goes on with the rest instead of stopping at the first moved file.
TEST_F(Filter, AStoppedFilterCanBeResumed) {
    add("first.jpg", 3.0);
    add("clash.jpg", 2.0);
    add("last.jpg", 1.0);
    test::write_text(output / "clash.jpg", "already here");
    gui.filter_button->click();
    ASSERT_EQ(gui.image_table->images().size(), 3u);
    EXPECT_EQ(gui.image_table->model->index(0, 0).data().toString(), "first.jpg (moved)");
    EXPECT_EQ(gui.image_table->model->index(1, 0).data().toString(), "clash.jpg");

    fs::remove(output / "clash.jpg");  // the user sorts the clash out
    failures.str("");
    gui.filter_button->click();
    auto target = [&](const char* name) { return QString::fromStdString((output / name).string()); };
    EXPECT_EQ(log(), QString("Moved filtered image: first.jpg to %1\n"
                             "Filter stopped at clash.jpg: the filtered-images folder already has a file of that "
                             "name; nothing was replaced. 1 image was moved before it.\n"
                             "Moved filtered image: clash.jpg to %2\n"
                             "Moved filtered image: last.jpg to %3\n"
                             "Done! Filtered 2 images\n")
                         .arg(target("first.jpg"), target("clash.jpg"), target("last.jpg")));
    EXPECT_EQ(failures.str(), "");
    EXPECT_TRUE(gui.image_table->images().empty());
    for (const char* name : {"first.jpg", "clash.jpg", "last.jpg"}) {
        EXPECT_TRUE(fs::exists(output / name)) << name;
        EXPECT_FALSE(fs::exists(input / name)) << name;
    }
}

TEST_F(Filter, MissingTargetFolderMovesNothing) {
    add("a.jpg", 1.0);
    type_path(gui.output_directory_field, output / "missing");
    gui.filter_button->click();
    EXPECT_EQ(log().toStdString(), "Not filtering: the filtered-images folder \"" + (output / "missing").string() +
                                       "\" does not exist; nothing was moved.\n");
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_EQ(gui.image_table->images().size(), 1u);
}

// An empty field would otherwise move the images into the program's working folder.
TEST_F(Filter, AnEmptyFilteredFolderFieldMovesNothing) {
    add("blurry.jpg", 1.0);
    type(gui.output_directory_field->entry, "");
    gui.filter_button->click();
    EXPECT_EQ(log(), "Not filtering: no filtered-images folder is given (\"Filtered Images Directory\" is empty); "
                     "nothing was moved.\n");
    EXPECT_TRUE(fs::exists(input / "blurry.jpg"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "blurry.jpg"));
    EXPECT_EQ(gui.image_table->images().size(), 1u);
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
    gui.filter_button->click();

    EXPECT_EQ(log().toStdString(), "Moved filtered image: first.jpg to " + (output / "first.jpg").string() +
                                       "\nFilter stopped at IMG_1.JPG: the filtered-images folder already has a file "
                                       "named IMG_1.CR2, which moves with it; nothing was replaced. 1 image was moved "
                                       "before it.\n");
    EXPECT_NE(failures.str().find("IMG_1.CR2"), std::string::npos) << failures.str();
    EXPECT_TRUE(fs::exists(input / "IMG_1.JPG"));  // none of the shot moved
    EXPECT_TRUE(fs::exists(input / "IMG_1.CR2"));
    EXPECT_FALSE(fs::exists(output / "IMG_1.JPG"));
    EXPECT_TRUE(fs::exists(input / "last.jpg"));
    EXPECT_EQ(gui.image_table->images().size(), 3u);
}

// Every change of the log pane is laid out and, with assistive technology listening, sent to it as a
// message of its own: a filter of many images (and its undo) reaches the pane as one change, not one
// per line, with every line there.
class LogChanges : public Filter {
protected:
    void SetUp() override {
        Filter::SetUp();
        QObject::connect(gui.log_text->document(), &QTextDocument::contentsChange, [this](int, int, int added) {
            if (added > 0) ++changes;
        });
    }
    int changes = 0;
};

TEST_F(LogChanges, ManyMovedImagesReachTheLogInOneChange) {
    constexpr int IMAGES = 300;
    for (int i = 0; i < IMAGES; ++i) add(test::numbered("img", i, ".jpg"), 1.0 + i);
    gui.filter_button->click();
    EXPECT_EQ(log().count(QStringLiteral("Moved filtered image: ")), IMAGES);
    EXPECT_TRUE(log().endsWith(QStringLiteral("Done! Filtered %1 images\n").arg(IMAGES))) << log().toStdString();
    EXPECT_EQ(changes, 1);

    changes = 0;
    gui.undo_button->click();
    EXPECT_EQ(std::distance(fs::directory_iterator(input.path()), fs::directory_iterator{}), IMAGES);
    EXPECT_EQ(changes, 1);
}

// A failure's line stays where it happened among the others, on standard error too.
TEST_F(LogChanges, AFailureSplitsTheChangeAndKeepsItsPlace) {
    add("first.jpg", 3.0);
    add("second.jpg", 2.5);
    add("clash.jpg", 2.0);
    test::write_text(output / "clash.jpg", "already here");
    gui.filter_button->click();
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui.image_table->images().size() == 1; }));
    EXPECT_EQ(table_names(), (std::vector<std::string>{"IMG_1.JPG"}));

    QTest::mouseClick(gui.all_formats_check, Qt::LeftButton);
    QTest::mouseClick(gui.subfolders_check, Qt::LeftButton);
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui.image_table->images().size() == 3; }));
    const std::string nested = (fs::path("2024") / "05" / "a.png").string();
    auto names = table_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{nested, "IMG_1.JPG", "scan.tif"}));
    // The pair is one row, marked.
    for (int row = 0; row < gui.image_table->model->rowCount(); ++row) {
        const QString shown = gui.image_table->model->index(row, 0).data().toString();
        if (gui.image_table->images()[static_cast<std::size_t>(row)].image_name == "IMG_1.JPG") {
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

TEST_F(Filter, AFileGoneFromTheInputFolderStopsTheFilter) {
    add("b.jpg", 2.0);
    add("gone.jpg", 1.0);
    fs::remove(input / "gone.jpg");
    gui.filter_button->click();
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
    ImageTable& table = *gui.image_table;
    EXPECT_EQ(table.count_label->text().toStdString(), "3 of 4 images below the threshold (15 bytes) will be moved");

    // K on the selected rows (a.jpg and c.jpg), as the keyboard does it.
    table.table->setFocus();
    auto* selection = table.table->selectionModel();
    for (int row : {1, 3}) selection->select(table.model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::keyClick(table.table, Qt::Key_K);
    EXPECT_TRUE(table.marks(table.images()[1]).keep);
    EXPECT_TRUE(table.marks(table.images()[3]).keep);
    EXPECT_EQ(table.model->index(1, ImageTable::KEEP_COLUMN).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_FALSE(table.model->index(1, 0).data(Qt::ForegroundRole).isValid());  // not red: it stays
    EXPECT_TRUE(selection->isRowSelected(1));  // a mark keeps the selection
    EXPECT_EQ(table.count_label->text().toStdString(),
              "1 of 4 images below the threshold (5 bytes) will be moved; 2 below it kept");
    // The check box does the same for one row: keep b.jpg too, then let it go again.
    table.model->setData(table.model->index(2, ImageTable::KEEP_COLUMN), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(table.count_label->text().toStdString(), "0 of 4 images below the threshold will be moved; 3 below it kept");
    table.model->setData(table.model->index(2, ImageTable::KEEP_COLUMN), Qt::Unchecked, Qt::CheckStateRole);

    // Marks follow their records through sorting and threshold edits.
    table.sort("name");
    type(gui.threshold_field->entry, "600");
    EXPECT_TRUE(table.marks(table.images()[0]).keep);  // names A to Z: a.jpg first

    ASSERT_TRUE(QTest::qWaitFor([&] { return !table.preview->loading(); }, 20000));
    gui.filter_button->click();
    // (Before it, the pane says why the selected text files could not be previewed.)
    EXPECT_TRUE(log().endsWith(QString::fromStdString("\nMoved filtered image: b.jpg to " + (output / "b.jpg").string() +
                                                      "\nDone! Filtered 1 images\nKept 2 images below the threshold\n")))
        << log().toStdString();
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_TRUE(fs::exists(input / "c.jpg"));
    EXPECT_TRUE(table.images().empty());

    // Keep marks belong to the files: the same files listed again (after a Clear, another Load)
    // are kept still, until they are unkept.
    gui.clear_button->click();
    add("a.jpg", 3.0);
    add("b2.jpg", 2.0);
    EXPECT_TRUE(table.marks(table.images()[0]).keep);  // a.jpg
    EXPECT_FALSE(table.marks(table.images()[1]).keep);
    EXPECT_EQ(table.count_label->text().toStdString(),
              "1 of 2 images below the threshold (6 bytes) will be moved; 1 below it kept");
    table.set_keep(0, false);
    gui.clear_button->click();
    add("a.jpg", 3.0);
    EXPECT_FALSE(table.marks(table.images()[0]).keep);
}

TEST_F(Filter, KeepingEveryRowBelowTheThresholdMovesNothing) {
    add("a.jpg", 3.0);
    gui.image_table->set_keep(0, true);
    gui.filter_button->click();
    EXPECT_EQ(log(), "Done! Filtered 0 images\nKept 1 image below the threshold\n");
    EXPECT_FALSE(gui.undo_button->isEnabled());  // nothing to undo
}

// Undo: everything the last filter moved goes back, last first, and the table is as it was.
class Undo : public Filter {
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
    gui.image_table->set_keep(3, true);  // kept.jpg, the lowest score
    EXPECT_FALSE(gui.undo_button->isEnabled());
    gui.filter_button->click();
    ASSERT_TRUE(gui.image_table->images().empty());
    EXPECT_TRUE(gui.undo_button->isEnabled());
    EXPECT_EQ(gui.undo_button->text(), "Undo Filter");
    const QString before = log();

    gui.undo_button->click();
    EXPECT_EQ(log().mid(before.size()).toStdString(), moved_back("b.jpg") + moved_back("a.jpg") + "Undo done! Moved back 2 images\n");
    for (const char* name : {"a.jpg", "b.jpg", "kept.jpg", "sharp.jpg"}) {
        EXPECT_EQ(test::read_text(input / name), name);
        EXPECT_FALSE(fs::exists(output / name)) << name;
    }
    // The table holds every record again, the keep mark included, none of them marked moved.
    EXPECT_EQ(table_names(), (std::vector<std::string>{"sharp.jpg", "a.jpg", "b.jpg", "kept.jpg"}));
    EXPECT_TRUE(gui.image_table->marks(gui.image_table->images()[3]).keep);
    EXPECT_FALSE(gui.image_table->marks(gui.image_table->images()[1]).moved());
    EXPECT_EQ(gui.image_table->count_label->text().toStdString(),
              "2 of 4 images below the threshold (10 bytes) will be moved; 1 below it kept");
    EXPECT_FALSE(gui.undo_button->isEnabled());
    EXPECT_EQ(failures.str(), "");

    // Filter, then Ctrl+Z from the table.
    gui.filter_button->click();
    ASSERT_TRUE(gui.undo_button->isEnabled());
    gui.root->show();
    QApplication::setActiveWindow(gui.root.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(gui.root.get()));
    gui.image_table->table->setFocus();
    QTest::keyClick(gui.image_table->table, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_TRUE(log().endsWith("Undo done! Moved back 2 images\n"));
    EXPECT_EQ(gui.image_table->images().size(), 4u);
}

TEST_F(Undo, AfterAStoppedFilter) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    add("clash.jpg", 1.0);
    test::write_text(output / "clash.jpg", "already here");
    gui.filter_button->click();
    ASSERT_TRUE(log().contains("Filter stopped at clash.jpg"));
    EXPECT_TRUE(gui.image_table->marks(gui.image_table->images()[0]).moved());
    EXPECT_EQ(gui.image_table->model->index(0, 0).data().toString(), "a.jpg (moved)");
    EXPECT_TRUE(gui.undo_button->isEnabled());

    gui.undo_button->click();
    EXPECT_TRUE(log().endsWith(QString::fromStdString(moved_back("b.jpg") + moved_back("a.jpg") + "Undo done! Moved back 2 images\n")))
        << log().toStdString();
    EXPECT_EQ(test::read_text(input / "a.jpg"), "a.jpg");
    EXPECT_EQ(test::read_text(input / "b.jpg"), "b.jpg");
    EXPECT_EQ(test::read_text(output / "clash.jpg"), "already here");
    EXPECT_EQ(table_names(), (std::vector<std::string>{"a.jpg", "b.jpg", "clash.jpg"}));  // no doubles
    for (const auto& record : gui.image_table->images()) EXPECT_FALSE(gui.image_table->marks(record).moved());
    EXPECT_FALSE(gui.undo_button->isEnabled());
}

TEST_F(Undo, NeverReplacesAFileThatTookAnOriginalPlace) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    gui.filter_button->click();
    test::write_text(input / "b.jpg", "a new b");

    gui.undo_button->click();
    EXPECT_TRUE(log().contains(QString::fromStdString("Undo left b.jpg in the filtered-images folder: " + (input / "b.jpg").string() +
                                                      " is taken by another file; nothing was replaced.\n")))
        << log().toStdString();
    EXPECT_TRUE(log().endsWith(QString::fromStdString(moved_back("a.jpg") + "Undo done! Moved back 1 image\n")));
    EXPECT_NE(failures.str().find("Exception in action: cannot move back"), std::string::npos) << failures.str();
    EXPECT_EQ(test::read_text(input / "b.jpg"), "a new b");
    EXPECT_EQ(test::read_text(output / "b.jpg"), "b.jpg");
    EXPECT_EQ(test::read_text(input / "a.jpg"), "a.jpg");
    // b.jpg's record is back too, shown as moved; Undo stays on for it.
    ASSERT_EQ(gui.image_table->images().size(), 2u);
    EXPECT_TRUE(gui.image_table->marks(gui.image_table->images()[1]).moved());
    EXPECT_TRUE(gui.undo_button->isEnabled());

    fs::remove(input / "b.jpg");
    gui.undo_button->click();
    EXPECT_EQ(test::read_text(input / "b.jpg"), "b.jpg");
    EXPECT_FALSE(gui.image_table->marks(gui.image_table->images()[1]).moved());
    EXPECT_FALSE(gui.undo_button->isEnabled());
}

// Companions that moved with their image come back with it, each with its own line.
TEST_F(Undo, BringsCompanionsBackWithTheirImage) {
    add("IMG_0042.JPG", 1.0, {"IMG_0042.CR2", "IMG_0042.xmp"});
    gui.filter_button->click();
    ASSERT_TRUE(fs::exists(output / "IMG_0042.CR2"));
    const QString before = log();
    gui.undo_button->click();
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
    ASSERT_EQ(gui.image_table->images().size(), 1u);
    EXPECT_EQ(gui.image_table->images()[0].companions.size(), 2u);  // the record as it was
}

// Undo lasts until the next filter that moves something: a Load, a Clear, an empty filter leave it.
TEST_F(Undo, TakesBackOneFilterAtATimeNewestFirst) {
    add("a.jpg", 3.0);
    gui.filter_button->click();
    ASSERT_TRUE(gui.undo_button->isEnabled());
    gui.filter_button->click();  // an empty table: nothing moves, and the chance stays
    EXPECT_TRUE(gui.undo_button->isEnabled());
    type_path(gui.input_directory_field, input.path());
    gui.load_button->click();  // the folder is empty now
    EXPECT_TRUE(gui.undo_button->isEnabled());
    gui.clear_button->click();
    EXPECT_TRUE(gui.undo_button->isEnabled());

    add("b.jpg", 3.0);
    gui.filter_button->click();  // a second step, on top of a.jpg's filter
    ASSERT_TRUE(gui.undo_button->isEnabled());
    gui.undo_button->click();
    EXPECT_TRUE(fs::exists(input / "b.jpg"));
    EXPECT_TRUE(fs::exists(output / "a.jpg"));
    EXPECT_FALSE(fs::exists(input / "a.jpg"));
    ASSERT_TRUE(gui.undo_button->isEnabled());  // a.jpg's filter is next
    gui.undo_button->click();
    EXPECT_TRUE(fs::exists(input / "a.jpg"));
    EXPECT_FALSE(fs::exists(output / "a.jpg"));
    EXPECT_FALSE(gui.undo_button->isEnabled());
}

// Filter, then Load (the natural next step): Undo still moves everything back, and the records
// come back into the table of the same folder.
TEST_F(Undo, AfterALoadOfTheSameFolder) {
    test::write_image(input / "flat.png", test::uniform_bgr(40, 40, 120));
    test::write_image(input / "noise.png", test::noise_colour(40, 40, 4));
    test::write_text(input / "flat.xmp", "sidecar");
    type_path(gui.input_directory_field, input.path());
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    gui.filter_button->click();
    ASSERT_TRUE(fs::exists(output / "flat.png"));
    ASSERT_TRUE(fs::exists(output / "flat.xmp"));
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done(2));
    QTest::qWait(150);
    EXPECT_EQ(table_names(), std::vector<std::string>{"noise.png"});
    ASSERT_TRUE(gui.undo_button->isEnabled());
    gui.undo_button->click();
    EXPECT_EQ(test::read_text(input / "flat.xmp"), "sidecar");
    EXPECT_TRUE(fs::exists(input / "flat.png"));
    EXPECT_EQ(table_names(), (std::vector<std::string>{"noise.png", "flat.png"}));
    EXPECT_FALSE(gui.undo_button->isEnabled());
    EXPECT_EQ(failures.str(), "");
}

// The journal is on disk: a window opened later (the program restarted) undoes the last filter.
TEST_F(Undo, AfterARestart) {
    gui.image_table->new_run(Algorithm::laplacian, input.path());  // as a Load does
    gui.image_table->set_scored_by(Algorithm::laplacian);
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    gui.filter_button->click();
    ASSERT_TRUE(fs::exists(output / "a.jpg"));
    {
        ImageProcessingGUI later{&echo, storage()};
        EXPECT_TRUE(later.undo_button->isEnabled());
        EXPECT_TRUE(later.log_text->toPlainText().contains("Undo Filter can move back what the last filter moved (2 images)"));
        later.undo_button->click();
        EXPECT_EQ(test::read_text(input / "a.jpg"), "a.jpg");
        EXPECT_EQ(test::read_text(input / "b.jpg"), "b.jpg");
        // Its table was empty: the records come back, scored by the algorithm they were.
        ASSERT_EQ(later.image_table->images().size(), 2u);
        EXPECT_EQ(later.image_table->scored_by(), std::optional<Algorithm>(Algorithm::laplacian));
        EXPECT_FALSE(later.undo_button->isEnabled());
    }
    ImageProcessingGUI again{&echo, storage()};
    EXPECT_FALSE(again.undo_button->isEnabled());  // undone once, for good
}

TEST_F(Window, LoadFailuresLeaveTheWindowUsable) {
    gui.image_table->add_value("old.jpg", "/nowhere/old.jpg", 1.0);
    type_path(gui.input_directory_field, input / "missing");
    gui.load_button->click();
    EXPECT_TRUE(gui.image_table->images().empty());
    EXPECT_NE(failures.str().find("Exception in action: "), std::string::npos);
    EXPECT_TRUE(gui.image_processor.is_done());
    // The same failure, as one plain line in the log pane.
    EXPECT_EQ(log(), QString("Cannot load images: the input folder \"%1\" can't be listed (No such file or directory)\n")
                         .arg(QString::fromStdString((input / "missing").string())));

    failures.str("");
    test::write_image(input / "a.png", test::noise_colour(20, 20, 1));
    type_path(gui.input_directory_field, input.path());
    type(gui.threshold_field->entry, "abc");
    gui.load_button->click();
    EXPECT_NE(failures.str().find("expected a whole number"), std::string::npos) << failures.str();
    EXPECT_TRUE(log().endsWith("\nLoad stopped: the threshold \"abc\" is not a whole number\n")) << log().toStdString();
    EXPECT_EQ(gui.image_processor.max_progress(), 0);  // no run started

    type(gui.threshold_field->entry, "600");
    gui.load_button->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    EXPECT_EQ(gui.image_table->images().size(), 1u);
}

TEST_F(Window, FolderWithoutImagesAddsNothing) {
    test::write_text(input / "readme.txt", "no pictures here");
    type_path(gui.input_directory_field, input.path());
    gui.load_button->click();
    QTest::qWait(250);
    EXPECT_TRUE(gui.image_table->images().empty());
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui.image_table->images().empty(); }, 30000));
    ASSERT_LT(gui.progress_bar->value(), 100) << "the first run ended too soon for this test";

    gui.input_directory_field->var.set(QString::fromStdString(input.path().string()));
    choose_algorithm(0);
    gui.load_button->click();
    EXPECT_TRUE(gui.image_table->images().empty());  // emptied at once
    EXPECT_EQ(gui.image_processor.max_progress(), 4) << failures.str();
    ASSERT_TRUE(wait_for_done()) << "failures: " << failures.str() << "\nlog: " << log().toStdString()
                                 << "\nprogress: " << gui.image_processor.get_progress() << " of "
                                 << gui.image_processor.max_progress();
    gui.image_processor.join();  // the first run's last images have finished scoring
    QTest::qWait(250);

    std::set<std::string> names;
    for (const auto& record : gui.image_table->images()) names.insert(record.image_name);
    EXPECT_EQ(names, (std::set<std::string>{"new0.png", "new1.png", "new2.png", "new3.png"}));
    QString tally;
    EXPECT_EQ(log_without_tally(&tally), DONE_LINE);
    EXPECT_EQ(tally, "Scored 4 images in T; 0 failed.\n");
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
    ASSERT_EQ(gui.image_table->images().size(), 2u);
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
    EXPECT_EQ(gui.image_table->images().size(), 2u);
    EXPECT_TRUE(fs::exists(input / "flat.png"));
    EXPECT_TRUE(fs::exists(input / "noise.png"));

    // Back to the table's metric: its threshold applies again (fourier's recommended value gives
    // way to laplacian's).
    choose_algorithm(0);
    EXPECT_EQ(gui.threshold_disclaimer->text(), "Recommended value for the laplacian algorithm: 600");
    EXPECT_EQ(gui.threshold_field->var.get(), 600);
    EXPECT_EQ(red_rows(), 1);  // the flat picture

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
    EXPECT_EQ(gui.image_table->images().size(), 1u);
    QString tally;
    EXPECT_EQ(log_without_tally(&tally),
              "Error processing image: pipe.jpg, cannot open file: it is a named pipe, not a regular file\n" + DONE_LINE);
    EXPECT_EQ(tally, "Scored 1 image in T; 1 failed.\n");
    EXPECT_EQ(gui.progress_bar->value(), 100);
}

// Clear empties the table and stops the run: nothing of it arrives afterwards.
TEST_F(Window, ClearImagesStopsTheRun) {
    write_slow_folder(input);
    type_path(gui.input_directory_field, input.path());
    choose_algorithm(2);
    gui.load_button->click();
    ASSERT_FALSE(gui.image_processor.is_done());
    EXPECT_TRUE(gui.stop_button->isEnabled());
    gui.clear_button->click();
    EXPECT_TRUE(gui.image_processor.is_done());
    EXPECT_FALSE(gui.stop_button->isEnabled());
    QTest::qWait(400);
    EXPECT_TRUE(gui.image_table->images().empty());
    QString tally;
    EXPECT_FALSE(log_without_tally(&tally).contains(DONE_LINE)) << log().toStdString();
    EXPECT_TRUE(tally.startsWith("Stopped: scored ")) << log().toStdString();
    EXPECT_TRUE(tally.endsWith(" of 100 images in T; 0 failed.\n")) << tally.toStdString();
}

// Stop (the button or Escape) ends the run and keeps what was scored.
TEST_F(Window, StopKeepsWhatWasScored) {
    for (const bool by_key : {false, true}) {
        // Large pictures, so that the run is still going after the first rows arrive.
        const test::TempDir folder(by_key ? "gui-stop-key" : "gui-stop-button");
        for (int i = 0; i < 24; ++i) {
            test::write_image(folder / test::numbered("big", i, ".jpg"), test::noise_colour(1499, 2003, static_cast<std::uint32_t>(i)));
        }
        type_path(gui.input_directory_field, folder.path());
        choose_algorithm(2);
        gui.root->show();
        QApplication::setActiveWindow(gui.root.get());
        gui.load_button->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !gui.image_table->images().empty(); }, 30000));
        ASSERT_FALSE(gui.image_processor.is_done()) << "the run ended too soon for this test";
        const QString before = log();
        if (by_key) {
            gui.image_table->table->setFocus();
            QTest::keyClick(gui.image_table->table, Qt::Key_Escape);
        } else {
            gui.stop_button->click();
        }
        EXPECT_TRUE(gui.image_processor.is_done()) << by_key;
        const std::size_t kept = gui.image_table->images().size();
        EXPECT_GE(kept, 1u);
        QTest::qWait(400);
        EXPECT_EQ(gui.image_table->images().size(), kept);  // nothing more arrives
        const QString added = log().mid(before.size());
        EXPECT_EQ(added.toStdString(), QStringLiteral("Stopped: scored %1 of 24 images in ").arg(kept).toStdString() +
                                           added.section(QStringLiteral(" in "), 1).toStdString());
        EXPECT_TRUE(added.endsWith("; 0 failed.\n")) << added.toStdString();
        EXPECT_FALSE(added.contains(DONE_LINE));
        EXPECT_FALSE(gui.stop_button->isEnabled());
        // Escape with no run does nothing.
        QTest::keyClick(gui.image_table->table, Qt::Key_Escape);
        EXPECT_EQ(log().mid(before.size()), added);
    }
}

// Records scored before a stop but not yet polled by the window reach the table at the stop, and
// the stop's summary counts them: its number is the table's.
TEST_F(Window, StopCountsRecordsTheWindowHadNotPolledYet) {
    write_slow_folder(input);
    type_path(gui.input_directory_field, input.path());
    choose_algorithm(2);
    gui.load_button->click();
    // No events are processed meanwhile, so the window's poll does not take what arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gui.image_processor.images.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(gui.image_processor.images.size(), 2u);
    ASSERT_FALSE(gui.image_processor.is_done()) << "the run ended too soon for this test";
    const QString before = log();
    gui.stop_button->click();
    const std::size_t shown = gui.image_table->images().size();
    EXPECT_GE(shown, 2u);
    EXPECT_TRUE(log().mid(before.size()).startsWith(QStringLiteral("Stopped: scored %1 of 100 images in ").arg(shown)))
        << log().mid(before.size()).toStdString() << " with " << shown << " rows";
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
                                         gui.subfolders_check, gui.score_cache_check, gui.burst_percent_spin,
                                         gui.load_button, gui.clear_button, gui.filter_button, gui.mark_button,
                                         gui.sidecar_names_box, gui.image_table->table,
                                         // "Stop", "Undo Filter" and the preview's buttons are
                                         // still disabled, so Tab passes them
                                         gui.image_table->histogram_strip, gui.log_text};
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
    ASSERT_EQ(gui.image_table->images().size(), 3u);

    QTableView* table = gui.image_table->table;
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(gui.image_table->preview->name_label->text().toStdString(), gui.image_table->images()[1].image_name);
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(gui.image_table->preview->name_label->text().toStdString(), gui.image_table->images()[2].image_name);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui.image_table->preview->loading(); }, 20000));

    // With a picture shown, Tab goes on from the table through the preview's controls to the
    // histogram, in the order they sit on screen.
    const std::vector<QWidget*> after_table{gui.image_table->preview->open_button, gui.image_table->preview->zoom_button,
                                            gui.image_table->preview->map_button, gui.image_table->histogram_strip};
    for (QWidget* next : after_table) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->accessibleName().toStdString();
    }
}

// The histogram strip and the count line under the table, on records placed straight into it.
class Histogram : public Window {
protected:
    void SetUp() override {
        Window::SetUp();
        gui.root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.root.get()));
    }
    void add(const std::string& name, double score, std::uintmax_t size) {
        gui.image_table->add_values(
            {ImageRecord{.image_name = name, .image_path = fs::path("/photos") / name, .blurriness = score, .size_bytes = size}});
    }
    HistogramStrip* strip() const { return gui.image_table->histogram_strip; }
    std::string count() const { return gui.image_table->count_label->text().toStdString(); }
    // A pixel of the strip spans (decades on the axis) / width: a click lands within that of the
    // value aimed at.
    double pixel_decades() const {
        const auto& histogram = gui.image_table->histogram;
        return (histogram.last_decade() - histogram.first_decade()) / static_cast<double>(strip()->plot_rect().width() - 1);
    }
    int x_of(double value) const { return strip()->x_at(gui.image_table->histogram.position_of(value)); }
    // Rows drawn in the warning colour, by file name.
    std::set<std::string> red_rows() const {
        std::set<std::string> names;
        for (int row = 0; row < gui.image_table->model->rowCount(); ++row) {
            if (gui.image_table->model->index(row, 0).data(Qt::ForegroundRole).isValid()) {
                names.insert(gui.image_table->images()[static_cast<std::size_t>(row)].image_name);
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
    EXPECT_EQ(gui.image_table->histogram.first_decade(), 2);
    EXPECT_EQ(gui.image_table->histogram.last_decade(), 4);
    // A click at 1,000 on the log axis (its middle).
    QTest::mouseClick(strip(), Qt::LeftButton, {}, at(x_of(1000.0)));
    const int clicked = gui.threshold_field->var.get();
    EXPECT_NEAR(std::log10(clicked), 3.0, pixel_decades()) << clicked;
    EXPECT_EQ(gui.threshold_field->entry->text(), QString::number(clicked));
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
        EXPECT_EQ(gui.image_table->histogram.first_decade(), 2);
    }
    QTest::mouseRelease(strip(), Qt::LeftButton, {}, at(end_x));
    const int dragged = gui.threshold_field->var.get();
    EXPECT_NEAR(std::log10(dragged), std::log10(8000.0), pixel_decades()) << dragged;
    EXPECT_EQ(red_rows(), (std::set<std::string>{"low.jpg", "mid.jpg", "high.jpg"}));
    EXPECT_EQ(count(), "3 of 3 images below the threshold (7.0 KB) will be moved");

    // A click left of the axis gives its lowest value; nothing scores below 100 here.
    QTest::mouseClick(strip(), Qt::LeftButton, {}, at(0));
    EXPECT_EQ(gui.threshold_field->entry->text(), "100");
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
        gui.image_table->add_values({ImageRecord{.image_name = name, .image_path = pictures / name, .blurriness = score}});
    }
    QTableView* view = gui.image_table->table;
    view->setFocus();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(gui.image_table->model->index(1, 0)).center());
    ASSERT_EQ(gui.image_table->preview->name_label->text(), "b.png");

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
    EXPECT_EQ(gui.image_table->model->record_at(selected.front().row()).image_name, "b.png");
    EXPECT_EQ(gui.image_table->model->record_at(view->currentIndex().row()).image_name, "b.png");
    EXPECT_EQ(gui.image_table->preview->name_label->text(), "b.png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui.image_table->preview->loading(); }, 20000));
    EXPECT_EQ(gui.image_table->preview->image_path, pictures / "b.png");
}

TEST_F(Histogram, ArrowKeysMoveTheThresholdWhenTheStripHasFocus) {
    add("a.jpg", 605.0, 10);
    strip()->setFocus();
    // The axis is the one decade 100 to 1000: a step is a 200th of it, a factor of 10^(1/200).
    QTest::keyClick(strip(), Qt::Key_Right);
    EXPECT_EQ(gui.threshold_field->entry->text(), "607");  // 600 x 1.01158 = 606.9
    EXPECT_EQ(red_rows(), (std::set<std::string>{"a.jpg"}));
    QTest::keyClick(strip(), Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(gui.threshold_field->entry->text(), "606");
    QTest::keyClick(strip(), Qt::Key_PageDown);
    EXPECT_EQ(gui.threshold_field->entry->text(), "481");  // a tenth of the axis: 606 / 10^(1/10) = 481.4
    EXPECT_TRUE(red_rows().empty());

    // Not a number: the keys have nothing to move from, and the count line says why.
    type(gui.threshold_field->entry, "many");
    QTest::keyClick(strip(), Qt::Key_Right);
    EXPECT_EQ(gui.threshold_field->entry->text(), "many");
    EXPECT_EQ(count(), "The threshold \"many\" is not a whole number, so nothing is counted");
}

TEST_F(Histogram, EmptyTableGivesAnEmptyStripAndNoError) {
    EXPECT_TRUE(gui.image_table->histogram.empty());
    EXPECT_EQ(count(), "0 of 0 images below the threshold will be moved");
    const QImage picture = strip()->grab().toImage();  // paints without failing
    EXPECT_FALSE(picture.isNull());
    // No scores: the axis is the threshold's decade, 100 to 1000.
    QTest::mouseClick(strip(), Qt::LeftButton, {}, at(x_of(300.0)));
    EXPECT_NEAR(std::log10(gui.threshold_field->var.get()), std::log10(300.0), pixel_decades());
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
        const int left = strip()->x_at(gui.image_table->histogram.position_of(value));
        return picture.pixelColor(left + 2, y);
    };
    EXPECT_EQ(colour_at(20.0), QColor(0xB0, 0x30, 0x20));
    EXPECT_NE(colour_at(20000.0), QColor(0xB0, 0x30, 0x20));
    EXPECT_NE(colour_at(20000.0), strip()->palette().color(QPalette::Base));  // a bar is there
    const QColor sharp_bar = colour_at(20000.0);

    // Kept rows are not red, and neither is their part of the bar.
    std::vector<std::size_t> low_rows;
    for (std::size_t row = 0; row < gui.image_table->images().size(); ++row) {
        if (gui.image_table->images()[row].blurriness < 100) low_rows.push_back(row);
    }
    gui.image_table->set_keep(low_rows, true);
    picture = strip()->grab().toImage();
    EXPECT_EQ(colour_at(20.0), sharp_bar);
}

TEST_F(Window, FoldersDroppedOntoTheWindowOrAFieldFillThatField) {
    const QString in = QString::fromStdString(input.path().string());
    const QString out = QString::fromStdString(output.path().string());
    EXPECT_TRUE(test::drop_paths(gui.root.get(), {in}));  // anywhere else: the input folder
    EXPECT_EQ(gui.input_directory_field->var.get(), in);
    EXPECT_TRUE(test::drop_paths(gui.output_directory_field->entry, {out}));
    EXPECT_EQ(gui.output_directory_field->var.get(), out);
    EXPECT_EQ(gui.input_directory_field->var.get(), in);
    test::write_text(input / "a.jpg", "x");
    EXPECT_FALSE(test::drop_paths(gui.root.get(), {QString::fromStdString((input / "a.jpg").string())}));
    EXPECT_EQ(gui.input_directory_field->var.get(), in);

    // Onto the table or the log pane: they take no drops, so the window does.
    gui.input_directory_field->var.set("");
    EXPECT_TRUE(test::drop_paths(gui.image_table->table->viewport(), {out}));
    EXPECT_EQ(gui.input_directory_field->var.get(), out);
    gui.input_directory_field->var.set("");
    EXPECT_TRUE(test::drop_paths(gui.log_text->viewport(), {in}));
    EXPECT_EQ(gui.input_directory_field->var.get(), in);
    EXPECT_EQ(gui.log_text->toPlainText(), "");  // nothing typed into the log
}

// Every control a person can reach with Tab has a name of its own for screen readers.
TEST_F(Window, EveryControlHasAnAccessibleName) {
    gui.root->show();
    std::set<QString> names;
    for (QWidget* widget : gui.root->findChildren<QWidget*>()) {
        if (!(widget->focusPolicy() & Qt::TabFocus) || widget->isHidden()) continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(iface, nullptr);
        const QString name = iface->text(QAccessible::Name);
        EXPECT_FALSE(name.isEmpty()) << widget->metaObject()->className();
        EXPECT_TRUE(names.insert(name).second) << "two controls named " << name.toStdString();
    }
    EXPECT_TRUE(names.count("Algorithm:"));
    EXPECT_TRUE(names.count("Results table"));
    EXPECT_TRUE(names.count("Score histogram"));
    EXPECT_TRUE(names.count("Log"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(gui.progress_bar)->text(QAccessible::Name), "Progress");
    const QString tip = gui.image_table->histogram_strip->toolTip();
    EXPECT_TRUE(tip.contains("arrow")) << tip.toStdString();
}

}  // namespace
}  // namespace sharpsift::gui
