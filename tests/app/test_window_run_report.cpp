// Tests of what the window says about a run: the progress bar after Stop, and what a Load left out.
#include "support/window_fixture.hpp"

#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <sstream>
#include <string>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

class WindowRunReport : public WindowTest {
protected:
    void load(const fs::path& folder) {
        ui.input_field()->entry->setText(QString::fromStdString(folder.string()));
        ui.output_field()->entry->setText(QString::fromStdString(output.path().string()));
        ui.load_button()->click();
    }
};

// After Stop the bar shows how far the run got (its records of the listed images), not the 100 %
// of a cancelled run; the next Load starts it afresh.
TEST_F(WindowRunReport, AfterStopTheBarShowsTheShareScored) {
    // Fourier transforms of 100 prime-sided images: the run is still going when Stop comes.
    for (int i = 0; i < 100; ++i) test::write_image(input / test::numbered("old", i, ".bmp"), test::noise_colour(401, 397, i));
    choose_algorithm(2);
    load(input.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.results()->images().size() >= 3; }, 30000));
    ASSERT_FALSE(gui.image_processor.is_done()) << "the run ended too soon for this test";
    ui.stop_button()->click();
    const std::size_t scored = ui.results()->images().size();
    ASSERT_TRUE(log().contains(QStringLiteral("Stopped: scored %1 of 100 images").arg(scored))) << log().toStdString();
    EXPECT_EQ(ui.progress_bar()->value(), static_cast<int>(scored));  // scored of 100, in per cent
    QTest::qWait(350);                                                // more polls change nothing
    EXPECT_EQ(ui.progress_bar()->value(), static_cast<int>(scored));
    EXPECT_LT(ui.progress_bar()->value(), 100);
    EXPECT_TRUE(ui.progress_bar()->isTextVisible());

    // A new Load of a small folder runs to its end: 100 %.
    test::TempDir small{"gui-run-small"};
    for (int i = 0; i < 3; ++i) test::write_image(small / test::numbered("s", i, ".png"), test::noise_colour(20, 20, i));
    choose_algorithm(0);
    load(small.path());
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(250);
    EXPECT_EQ(ui.progress_bar()->value(), 100);
    EXPECT_EQ(failures.str(), "");
}

// A Load that left files out says how many and which option would list them, in one line.
TEST_F(WindowRunReport, ALoadSaysWhatItsOptionsLeftOut) {
    for (const char* name : {"a.jpg", "a.CR2", "b.dng", "c.heic", "sub/d.jpg", "sub/e.png", "sub/more/f.bmp", "one/g.jpg"}) {
        fs::create_directories((input / name).parent_path());
        const std::string text(name);
        if (text.ends_with(".CR2") || text.ends_with(".dng") || text.ends_with(".heic")) {
            test::write_text(input / name, "not decoded here");  // listed or not, never a picture
        } else {
            test::write_image(input / name, test::noise_colour(20, 20, 7));
        }
    }
    struct Case {
        bool all_formats;
        bool subfolders;
        const char* line;  // counted by hand from the folder above; empty: no line
    };
    const Case cases[] = {
        {false, false, "Not listed: 2 RAW, HEIC, TIFF or WebP files (Include RAW, HEIC, TIFF and WebP files) and 4 images in "
                       "subfolders (Include subfolders)\n"},
        {true, false, "Not listed: 4 images in subfolders (Include subfolders)\n"},
        {false, true, "Not listed: 2 RAW, HEIC, TIFF or WebP files (Include RAW, HEIC, TIFF and WebP files)\n"},
        {true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "all formats " << c.all_formats << ", subfolders " << c.subfolders);
        ui.log_pane()->clear();
        ui.all_formats_check()->setChecked(c.all_formats);
        ui.subfolders_check()->setChecked(c.subfolders);
        load(input.path());
        EXPECT_TRUE(log().startsWith(QString::fromUtf8(c.line))) << log().toStdString();
        EXPECT_EQ(log().count("Not listed"), c.line[0] != '\0' ? 1 : 0) << log().toStdString();
        ASSERT_TRUE(wait_for_done());
        QTest::qWait(150);
    }
    // One of each: the singular.
    test::TempDir single{"gui-run-single"};
    for (const char* name : {"a.jpg", "b.tif", "sub/c.jpg"}) {
        fs::create_directories((single / name).parent_path());
        test::write_image(single / name, test::noise_colour(20, 20, 7));
    }
    ui.log_pane()->clear();
    ui.all_formats_check()->setChecked(false);
    ui.subfolders_check()->setChecked(false);
    load(single.path());
    EXPECT_TRUE(log().startsWith("Not listed: 1 RAW, HEIC, TIFF or WebP file (Include RAW, HEIC, TIFF and WebP files) "
                                 "and 1 image in subfolders (Include subfolders)\n"))
        << log().toStdString();
    ASSERT_TRUE(wait_for_done());
}

}  // namespace
}  // namespace sharpsift::gui
