// Tests of the main window's runs: Load, polling, the log's lines, Stop, Clear and closing, offscreen.
#include "support/window_fixture.hpp"

#include "app/preview/image_preview.hpp"
#include "app/results/histogram_strip.hpp"
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

using Window = WindowTest;

// Enough work (Fourier transforms of 100 prime-sided images) that a run is still going when a test
// acts on it.
void write_slow_folder(const test::TempDir& dir) {
    // Both sides are prime, so neither length splits into the small factors that make a fast
    // Fourier transform fast. Changing either to a round number could let a run finish before a
    // test gets to act on it.
    for (int i = 0; i < 100; ++i) test::write_image(dir / test::numbered("old", i, ".bmp"), test::noise_colour(401, 397, i));
}

// A whole session: type the folders, load, wait, sort, select, filter.
TEST_F(Window, LoadSortSelectAndFilter) {
    // One picture per classic format. The capital S of Sharp3.bmp matters to the name sort further
    // down.
    for (const char* name : {"sharp1.png", "sharp2.jpg", "Sharp3.bmp"}) test::write_image(input / name, test::noise_colour(60, 80, 3));
    for (const char* name : {"flat1.png", "flat2.png"}) test::write_image(input / name, test::uniform_bgr(50, 50, 120));
    // broken.jpg has a listed extension but can't be decoded, so it counts as the one failure.
    // notes.txt isn't listed at all and shows up in neither count: of seven files, five are scored
    // and one fails.
    test::write_text(input / "broken.jpg", "not an image");
    test::write_text(input / "notes.txt", "ignored");

    type_path(ui.input_field(), input.path());
    type_path(ui.output_field(), output.path());
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done());
    // The end of the run doesn't mean that its records are in the table: the window collects them
    // by polling. qWait keeps the event loop turning, so those polls can happen.
    QTest::qWait(250);  // a couple more polls

    EXPECT_EQ(ui.results()->images().size(), 5u);
    EXPECT_EQ(ui.results()->histogram.size(), 5u);  // the strip follows the run
    EXPECT_EQ(ui.results()->histogram.count(0), 2u);  // the flat pictures score 0
    EXPECT_EQ(ui.progress_bar()->value(), 100);
    EXPECT_TRUE(log().startsWith("Error processing image: broken.jpg, ")) << log().toStdString();
    QString tally;
    // The call also fills tally, cut out of the log with its elapsed time replaced by T, so it has
    // to come before the check that reads tally.
    EXPECT_TRUE(log_without_tally(&tally).endsWith(DONE_LINE));
    EXPECT_EQ(tally, "Scored 5 images in T; 1 failed.\n");  // after the done line
    EXPECT_TRUE(log().contains(DONE_LINE + QStringLiteral("Scored 5 images in")));
    // One newline each for the broken.jpg error, the done line and the tally; a blank or extra
    // line in the pane would fail here.
    EXPECT_EQ(log().count("\n"), 3);
    EXPECT_TRUE(ui.progress_bar()->isTextVisible());
    EXPECT_FALSE(ui.stop_button()->isEnabled());
    EXPECT_NE(echo.str().find("Image processing done!\n\n"), std::string::npos);

    // Sorted by score, highest first: the flat images (score 0) come last.
    EXPECT_EQ(ui.results()->images().back().blurriness, 0.0);
    // The first sort by name gives A to Z; asking again for the same column turns it round, hence
    // the two calls.
    ui.results()->sort("name");
    ui.results()->sort("name");  // Z to A
    // Names compare by character code, where 'S' (83) comes before 's' (115) and 'f' (102).
    // Descending, Sharp3.bmp therefore ends up last instead of beside the other sharp pictures.
    EXPECT_EQ(table_names(), (std::vector<std::string>{"sharp2.jpg", "sharp1.png", "flat2.png", "flat1.png", "Sharp3.bmp"}));

    ui.results()->preview->image_label->resize(300, 300);
    // Rows count from 0 in the order just checked: sharp2.jpg, sharp1.png, flat2.png. A change to
    // that sort changes which picture is selected here.
    ui.results_table()->selectRow(2);
    EXPECT_EQ(ui.results()->preview->name_label->text(), "flat2.png");
    EXPECT_EQ(ui.results()->preview->blurriness_label->text(), "0.0");

    ui.filter_button()->click();
    // The moves are logged in the table's current order, so flat2.png comes before flat1.png
    // because the names still run Z to A.
    const QString expected = QString("Moved filtered image: flat2.png to %1\nMoved filtered image: flat1.png to %2\nDone! Filtered 2 images\n")
                                 .arg(QString::fromStdString((output / "flat2.png").string()),
                                      QString::fromStdString((output / "flat1.png").string()));
    EXPECT_TRUE(log().endsWith(expected)) << log().toStdString();
    // Filter empties the whole table and not just the moved rows: the three sharp pictures lose
    // their rows too, although their files stay in the input folder.
    EXPECT_TRUE(ui.results()->images().empty());
    EXPECT_TRUE(ui.results()->histogram.empty());
    EXPECT_TRUE(fs::exists(output / "flat1.png"));
    EXPECT_TRUE(fs::exists(output / "flat2.png"));
    EXPECT_FALSE(fs::exists(input / "flat1.png"));
    EXPECT_TRUE(fs::exists(input / "sharp1.png"));
    // Exceptions caught in the window's actions are written to this stream, so an empty string
    // means that no button press failed behind the scenes.
    EXPECT_EQ(failures.str(), "");
}

TEST_F(Window, AllFormatsAndSubfoldersOnRequest) {
    EXPECT_FALSE(ui.all_formats_check()->isChecked());
    EXPECT_FALSE(ui.subfolders_check()->isChecked());
    EXPECT_EQ(ui.all_formats_check()->accessibleName(), "Include RAW, HEIC, TIFF and WebP files");
    EXPECT_EQ(ui.subfolders_check()->accessibleName(), "Include subfolders");

    fs::create_directories(input / "2024" / "05");
    test::write_image(input / "IMG_1.JPG", test::noise_colour(30, 40, 1));
    // It shares its stem with IMG_1.JPG, which makes it that picture's companion. Being plain
    // text, it would give an error line if it were ever decoded.
    test::write_text(input / "IMG_1.CR2", "a RAW that is never read: the JPEG is the shot's picture");
    test::write_image(input / "scan.tif", test::noise_colour(30, 40, 2));
    test::write_image(input / "2024" / "05" / "a.png", test::noise_colour(30, 40, 3));
    // A sidecar gets no row of its own, but it has to travel with a.png when that picture is
    // moved.
    test::write_text(input / "2024" / "05" / "a.xmp", "sidecar");
    type_path(ui.input_field(), input.path());
    type_path(ui.output_field(), output.path());

    ui.load_button()->click();  // both off: the top folder's classic formats only
    ASSERT_TRUE(wait_for_done());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.results()->images().size() == 1; }));
    EXPECT_EQ(table_names(), (std::vector<std::string>{"IMG_1.JPG"}));

    QTest::mouseClick(ui.all_formats_check(), Qt::LeftButton);
    QTest::mouseClick(ui.subfolders_check(), Qt::LeftButton);
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.results()->images().size() == 3; }));
    // A picture from a subfolder is named by its path below the input folder, with the platform's
    // separator, so the expected name is built from fs::path and not written out.
    const std::string nested = (fs::path("2024") / "05" / "a.png").string();
    auto names = table_names();
    // Sorting a copy makes the check independent of the scores. By character code '2' (50) comes
    // before 'I' (73) and 's' (115), which is the order expected next.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{nested, "IMG_1.JPG", "scan.tif"}));
    // The pair is one row, marked.
    for (int row = 0; row < ui.results()->model->rowCount(); ++row) {
        const QString shown = ui.results()->model->index(row, 0).data().toString();
        // Model rows and images() share one order, so the same index serves both. The mark exists
        // only in the displayed text; image_name stays the plain file name, which is what gets
        // compared.
        if (ui.results()->images()[static_cast<std::size_t>(row)].image_name == "IMG_1.JPG") {
            EXPECT_EQ(shown, "IMG_1.JPG [+ CR2]");
        } else {
            EXPECT_FALSE(shown.contains("[+")) << shown.toStdString();
        }
    }

    // Far above the scores here, so all three rows count as blurry, yet still within a 32-bit int.
    type(ui.threshold_field()->entry, "1000000000");
    ui.filter_button()->click();
    EXPECT_TRUE(log().endsWith("Done! Filtered 3 images\n")) << log().toStdString();
    EXPECT_TRUE(log().contains(QString("Moved companion file: IMG_1.CR2 to %1\n").arg(QString::fromStdString((output / "IMG_1.CR2").string()))));
    // Five files move although the log says three images: companions aren't counted. The 2024/05
    // folders are recreated below the output folder, so equal names from different subfolders
    // don't collide.
    for (const fs::path& name : {fs::path("IMG_1.JPG"), fs::path("IMG_1.CR2"), fs::path("scan.tif"), fs::path("2024/05/a.png"),
                                fs::path("2024/05/a.xmp")}) {
        EXPECT_TRUE(fs::exists(output / name)) << name;
        EXPECT_FALSE(fs::exists(input / name)) << name;
    }
}

TEST_F(Window, LoadFailuresLeaveTheWindowUsable) {
    // A row planted by hand, to show that Load empties the table even when the listing then fails.
    ui.results()->add_value("old.jpg", "/nowhere/old.jpg", 1.0);
    type_path(ui.input_field(), input / "missing");
    ui.load_button()->click();
    EXPECT_TRUE(ui.results()->images().empty());
    EXPECT_NE(failures.str().find("Exception in action: "), std::string::npos);
    EXPECT_TRUE(gui.image_processor.is_done());
    // The same failure, as one plain line in the log pane.
    EXPECT_EQ(log(), QString("Cannot load images: the input folder \"%1\" can't be listed (No such file or directory)\n")
                         .arg(QString::fromStdString((input / "missing").string())));

    // Emptied so that the search below can only find the second failure, not the one left by the
    // missing folder.
    failures.str("");
    test::write_image(input / "a.png", test::noise_colour(20, 20, 1));
    type_path(ui.input_field(), input.path());
    type(ui.threshold_field()->entry, "abc");
    ui.load_button()->click();
    EXPECT_NE(failures.str().find("expected a whole number"), std::string::npos) << failures.str();
    // The leading newline shows that this message starts a line of its own after the first
    // failure's.
    EXPECT_TRUE(log().endsWith("\nLoad stopped: the threshold \"abc\" is not a whole number\n")) << log().toStdString();
    EXPECT_EQ(gui.image_processor.max_progress(), 0);  // no run started

    type(ui.threshold_field()->entry, "600");
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    EXPECT_EQ(ui.results()->images().size(), 1u);
}

TEST_F(Window, FolderWithoutImagesAddsNothing) {
    test::write_text(input / "readme.txt", "no pictures here");
    type_path(ui.input_field(), input.path());
    ui.load_button()->click();
    // An empty folder yields no done line, so the test simply gives the polls time to add
    // something they shouldn't.
    QTest::qWait(250);
    EXPECT_TRUE(ui.results()->images().empty());
    EXPECT_EQ(log(), "");
    // A run over no images counts as complete, not as 0 %.
    EXPECT_EQ(ui.progress_bar()->value(), 100);
}

TEST_F(Window, LoadPressedDuringARunShowsOnlyTheNewRun) {
    test::TempDir big("gui-big");
    write_slow_folder(big);
    for (int i = 0; i < 4; ++i) test::write_image(input / test::numbered("new", i, ".png"), test::noise_colour(20, 20, i));

    type_path(ui.input_field(), big.path());
    choose_algorithm(2);
    ui.load_button()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.results()->images().empty(); }, 30000));
    // A precondition, not the subject: if the first run has already ended, the second Load
    // interrupts nothing and the checks below would prove little.
    ASSERT_LT(ui.progress_bar()->value(), 100) << "the first run ended too soon for this test";

    ui.input_field()->var.set(QString::fromStdString(input.path().string()));
    choose_algorithm(0);
    ui.load_button()->click();
    EXPECT_TRUE(ui.results()->images().empty());  // emptied at once
    // Checked straight after the click, with no events processed in between: the new run's total
    // has already replaced the 100 of the old one.
    EXPECT_EQ(gui.image_processor.max_progress(), 4) << failures.str();
    ASSERT_TRUE(wait_for_done()) << "failures: " << failures.str() << "\nlog: " << log().toStdString()
                                 << "\nprogress: " << gui.image_processor.get_progress() << " of "
                                 << gui.image_processor.max_progress();
    gui.image_processor.join();  // the first run's last images have finished scoring
    // Only after the join can no further record of the first run appear, so these last polls would
    // bring in any stray one before the names are compared.
    QTest::qWait(250);

    std::set<std::string> names;
    for (const auto& record : ui.results()->images()) names.insert(record.image_name);
    EXPECT_EQ(names, (std::set<std::string>{"new0.png", "new1.png", "new2.png", "new3.png"}));
    QString tally;
    // Compared whole, so a second done line or an error from the interrupted run would fail the
    // test.
    EXPECT_EQ(log_without_tally(&tally), DONE_LINE);
    EXPECT_EQ(tally, "Scored 4 images in T; 0 failed.\n");
}

// Load with one metric, then choose another and type a threshold meant for it: the table's scores
// are still the first metric's, so Filter moves nothing until the user loads again or goes back.
TEST_F(Window, FilterRefusesAThresholdMeantForAnotherMetric) {
    test::write_image(input / "flat.png", test::uniform_bgr(40, 40, 120));
    test::write_image(input / "noise.png", test::noise_colour(40, 40, 4));
    type_path(ui.input_field(), input.path());
    type_path(ui.output_field(), output.path());
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    ASSERT_EQ(ui.results()->images().size(), 2u);
    auto heading = [&] { return ui.results()->model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(); };
    auto red_rows = [&] {
        int red = 0;
        // An invalid foreground means the default colour; a valid one marks a row that the
        // threshold would filter. Each bool adds 0 or 1.
        for (int row = 0; row < 2; ++row) red += ui.results()->model->index(row, 0).data(Qt::ForegroundRole).isValid();
        return red;
    };
    EXPECT_EQ(heading(), "Blurriness (laplacian)");
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the Laplacian algorithm: 600");

    choose_algorithm(2);
    EXPECT_EQ(ui.threshold_hint()->text(),
              "Recommended value for the fourier algorithm: 50000. "
              "The table holds laplacian scores: load the images again to score them with fourier.");
    type(ui.threshold_field()->entry, "50000");
    // The flat picture's 0 is below 50000, yet no row is red: colouring is off while the table's
    // metric and the chosen one differ.
    EXPECT_EQ(red_rows(), 0);
    ui.filter_button()->click();
    EXPECT_TRUE(log().endsWith("Not filtering: the table holds laplacian scores, but the algorithm is now fourier. "
                               "Load the images again, or choose laplacian again.\n"))
        << log().toStdString();
    EXPECT_EQ(ui.results()->images().size(), 2u);
    EXPECT_TRUE(fs::exists(input / "flat.png"));
    EXPECT_TRUE(fs::exists(input / "noise.png"));

    // Back to the table's metric: its threshold applies again (fourier's recommended value gives
    // way to laplacian's).
    choose_algorithm(0);
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the laplacian algorithm: 600");
    // The 50000 typed for fourier is gone. With 600 back in force, the flat picture's 0 falls
    // below it and the noise picture's score doesn't, which gives the single red row.
    EXPECT_EQ(ui.threshold_field()->var.get(), 600);
    EXPECT_EQ(red_rows(), 1);  // the flat picture

    // Or load again with the new one.
    choose_algorithm(2);
    ui.load_button()->click();
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the fourier algorithm: 50000");
    ASSERT_TRUE(wait_for_done(2));
    QTest::qWait(150);
    EXPECT_EQ(heading(), "Blurriness (fourier)");
    type(ui.threshold_field()->entry, "0");
    ui.filter_button()->click();
    EXPECT_TRUE(log().endsWith("Done! Filtered 0 images\n")) << log().toStdString();
    EXPECT_EQ(failures.str(), "");
}

// A named pipe called pipe.jpg used to stop the progress bar at 50 % and keep the window from
// closing.
TEST_F(Window, NamedPipeInTheFolderIsOneErrorLine) {
    if (!test::make_fifo(input / "pipe.jpg")) GTEST_SKIP() << "no named pipes here";
    test::write_image(input / "a.png", test::noise_colour(20, 20, 1));
    type_path(ui.input_field(), input.path());
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(150);
    EXPECT_EQ(ui.results()->images().size(), 1u);
    QString tally;
    EXPECT_EQ(log_without_tally(&tally),
              "Error processing image: pipe.jpg, cannot open file: it is a named pipe, not a regular file\n" + DONE_LINE);
    EXPECT_EQ(tally, "Scored 1 image in T; 1 failed.\n");
    // A failed file counts towards progress like a scored one: one of each makes two of two.
    EXPECT_EQ(ui.progress_bar()->value(), 100);
}

// Clear empties the table and stops the run: nothing of it arrives afterwards.
TEST_F(Window, ClearImagesStopsTheRun) {
    write_slow_folder(input);
    type_path(ui.input_field(), input.path());
    choose_algorithm(2);
    ui.load_button()->click();
    ASSERT_FALSE(gui.image_processor.is_done());
    EXPECT_TRUE(ui.stop_button()->isEnabled());
    ui.clear_button()->click();
    // No events run between the click and this check, so Clear itself must end the run, without
    // help from a later poll.
    EXPECT_TRUE(gui.image_processor.is_done());
    EXPECT_FALSE(ui.stop_button()->isEnabled());
    QTest::qWait(400);
    EXPECT_TRUE(ui.results()->images().empty());
    QString tally;
    EXPECT_FALSE(log_without_tally(&tally).contains(DONE_LINE)) << log().toStdString();
    EXPECT_TRUE(tally.startsWith("Stopped: scored ")) << log().toStdString();
    // How many images were scored depends on timing, so only the fixed start and end of the tally
    // are checked.
    EXPECT_TRUE(tally.endsWith(" of 100 images in T; 0 failed.\n")) << tally.toStdString();
}

// Stop (the button or Escape) ends the run and keeps what was scored.
TEST_F(Window, StopKeepsWhatWasScored) {
    // Both passes use the same window, so the second also shows that Load works again after a
    // Stop. The log keeps growing, which is why each pass compares only what follows its own
    // starting point.
    for (const bool by_key : {false, true}) {
        // Large pictures, so that the run is still going after the first rows arrive.
        const test::TempDir folder(by_key ? "gui-stop-key" : "gui-stop-button");
        for (int i = 0; i < 24; ++i) {
            test::write_image(folder / test::numbered("big", i, ".jpg"), test::noise_colour(1499, 2003, static_cast<std::uint32_t>(i)));
        }
        type_path(ui.input_field(), folder.path());
        choose_algorithm(2);
        ui.window()->show();
        QApplication::setActiveWindow(ui.window());
        ui.load_button()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.results()->images().empty(); }, 30000));
        ASSERT_FALSE(gui.image_processor.is_done()) << "the run ended too soon for this test";
        const QString before = log();
        if (by_key) {
            // A widget gets keyboard focus only in an active window, hence the show and
            // setActiveWindow before the run.
            ui.results_table()->setFocus();
            QTest::keyClick(ui.results_table(), Qt::Key_Escape);
        } else {
            ui.stop_button()->click();
        }
        EXPECT_TRUE(gui.image_processor.is_done()) << by_key;
        // Read after the stop, because stopping can itself add rows that the last poll hadn't
        // collected.
        const std::size_t kept = ui.results()->images().size();
        EXPECT_GE(kept, 1u);
        QTest::qWait(400);
        EXPECT_EQ(ui.results()->images().size(), kept);  // nothing more arrives
        const QString added = log().mid(before.size());
        // The elapsed time can't be predicted, so the expected text borrows everything after the
        // first " in " from the actual line. What is really compared is the beginning, for example
        // "Stopped: scored 3 of 24 images in " when three rows were kept.
        EXPECT_EQ(added.toStdString(), QStringLiteral("Stopped: scored %1 of 24 images in ").arg(kept).toStdString() +
                                           added.section(QStringLiteral(" in "), 1).toStdString());
        EXPECT_TRUE(added.endsWith("; 0 failed.\n")) << added.toStdString();
        EXPECT_FALSE(added.contains(DONE_LINE));
        EXPECT_FALSE(ui.stop_button()->isEnabled());
        // Escape with no run does nothing.
        QTest::keyClick(ui.results_table(), Qt::Key_Escape);
        // Unchanged text means that the extra Escape wrote no second summary.
        EXPECT_EQ(log().mid(before.size()), added);
    }
}

// Records scored before a stop but not yet polled by the window reach the table at the stop, and
// the stop's summary counts them: its number is the table's.
TEST_F(Window, StopCountsRecordsTheWindowHadNotPolledYet) {
    write_slow_folder(input);
    type_path(ui.input_field(), input.path());
    choose_algorithm(2);
    ui.load_button()->click();
    // No events are processed meanwhile, so the window's poll does not take what arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // This reads the processor's own records, not the table's. Sleeping instead of qWait is
    // essential: qWait would let the window poll and take them away.
    while (gui.image_processor.images.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop also ends at its deadline, so this tells enough records from a timeout.
    ASSERT_GE(gui.image_processor.images.size(), 2u);
    ASSERT_FALSE(gui.image_processor.is_done()) << "the run ended too soon for this test";
    const QString before = log();
    ui.stop_button()->click();
    // Workers may finish more images between the loop and the click, so the exact number is taken
    // from the table and only its lower bound is fixed.
    const std::size_t shown = ui.results()->images().size();
    EXPECT_GE(shown, 2u);
    EXPECT_TRUE(log().mid(before.size()).startsWith(QStringLiteral("Stopped: scored %1 of 100 images in ").arg(shown)))
        << log().mid(before.size()).toStdString() << " with " << shown << " rows";
}

TEST_F(Window, ClosingTheWindowCancelsTheRun) {
    write_slow_folder(input);
    type_path(ui.input_field(), input.path());
    choose_algorithm(2);
    ui.window()->show();
    ui.load_button()->click();
    ASSERT_FALSE(gui.image_processor.is_done());
    ui.window()->close();
    // No wait comes before this check: the run must already be over when close() returns.
    EXPECT_TRUE(gui.image_processor.is_done());
}

}  // namespace
}  // namespace sharpsift::gui
