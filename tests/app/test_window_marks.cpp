// Tests of the window's marks in XMP sidecars: read back on Load, "Mark Images", and its undo.
#include "support/window_fixture.hpp"

#include "app/preview/image_preview.hpp"
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"
#include "support/fixtures.hpp"
#include "support/sidecar_fixtures.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <map>
#include <string>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

const std::string STARRED =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
    R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="4"/></rdf:RDF></x:xmpmeta>)";
const std::string REJECTED =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
    R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="-1"/></rdf:RDF></x:xmpmeta>)";

std::map<std::string, std::string> files_of(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = test::read_text(entry.path());
    return files;
}

// A folder of flat (blurry) and noisy (sharp) pictures with sidecars, loaded into the window.
class WindowMarks : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        test::write_image(input / "starred.png", test::uniform_bgr(30, 30, 100));  // blurry, four stars
        test::write_text(input / "starred.png.xmp", STARRED);
        test::write_image(input / "edited.png", test::uniform_bgr(30, 30, 140));  // blurry, darktable history
        test::write_text(input / "edited.png.xmp", test::darktable_sidecar().replace(
                                                       test::darktable_sidecar().find("xmp:Rating=\"2\""), 14,
                                                       "xmp:Rating=\"0\""));
        test::write_image(input / "plain.png", test::uniform_bgr(30, 30, 60));  // blurry, no sidecar
        test::write_image(input / "sharp.png", test::noise_colour(30, 30, 4));
        test::write_image(input / "culled.png", test::noise_colour(30, 30, 5));  // sharp, rejected before
        test::write_text(input / "culled.png.xmp", REJECTED);
    }

    void load() {
        ui.input_field()->entry->setText(QString::fromStdString(input.path().string()));
        ui.output_field()->entry->setText(QString::fromStdString(output.path().string()));
        ui.load_button()->click();
        ASSERT_TRUE(wait_for_done());
        QTest::qWait(250);  // a couple more polls
        ASSERT_EQ(ui.results()->session().size(), 5u);
    }
    int row_of(const std::string& name) const {
        for (int row = 0; row < ui.results()->model->rows(); ++row) {
            if (ui.results()->model->record_at(row).image_name == name) return row;
        }
        return -1;
    }
    QString cell(const std::string& name, int column) const {
        return ui.results()->model->index(row_of(name), column).data(Qt::DisplayRole).toString();
    }
    bool kept(const std::string& name) const {
        return ui.results()->model->index(row_of(name), ImageTable::KEEP_COLUMN).data(Qt::CheckStateRole).toInt() ==
               Qt::Checked;
    }
};

TEST_F(WindowMarks, LoadShowsTheSidecarsDecisionsAndAStarredImageIsKept) {
    load();
    EXPECT_EQ(cell("starred.png", ImageTable::SIDECAR_COLUMN), "kept");
    EXPECT_EQ(cell("culled.png", ImageTable::SIDECAR_COLUMN), "rejected");
    EXPECT_EQ(cell("plain.png", ImageTable::SIDECAR_COLUMN), "");
    EXPECT_TRUE(kept("starred.png"));
    EXPECT_FALSE(kept("plain.png"));
    EXPECT_EQ(ui.results()->model->headerData(ImageTable::SIDECAR_COLUMN, Qt::Horizontal, Qt::DisplayRole), "Sidecar");
    // The count line: two blurry images would move, the starred one is kept; one of each in sidecars.
    EXPECT_EQ(ui.count_line()->text().toStdString(),
              "2 of 5 images below the threshold (" + format_size(fs::file_size(input / "edited.png") + fs::file_size(input / "edited.png.xmp") + fs::file_size(input / "plain.png")).toStdString() +
                  ") will be moved; 1 below it kept; sidecars: 1 rejected, 1 kept");

    // Sorted by the Sidecar column: rejected first, then kept.
    ui.results()->sort("sidecar");
    EXPECT_EQ(ui.results()->model->record_at(0).image_name, "culled.png");
    EXPECT_EQ(ui.results()->model->record_at(1).image_name, "starred.png");

    // Filter leaves the starred image where it is.
    ui.filter_button()->click();
    EXPECT_TRUE(fs::exists(input / "starred.png"));
    EXPECT_TRUE(fs::exists(output / "plain.png"));
    EXPECT_TRUE(fs::exists(output / "edited.png.xmp"));  // a sidecar moves with its image
}

TEST_F(WindowMarks, MarkThenUndoPutsEverySidecarBackAsItWas) {
    load();
    const auto before = files_of(input.path());
    EXPECT_EQ(ui.mark_button()->text(), "Mark Images");

    ui.mark_button()->click();
    // The blurry images are marked rejected; the starred one and the sharp ones are left alone.
    EXPECT_EQ(test::xmp_properties(test::read_text(input / "edited.png.xmp")).at("Xmp.xmp.Rating").second, "-1");
    EXPECT_EQ(test::xmp_properties(test::read_text(input / "plain.png.xmp")).at("Xmp.digiKam.PickLabel").second, "1");
    EXPECT_EQ(test::read_text(input / "starred.png.xmp"), STARRED);
    EXPECT_EQ(test::read_text(input / "culled.png.xmp"), REJECTED);
    EXPECT_FALSE(fs::exists(input / "sharp.png.xmp"));
    for (const char* image : {"starred.png", "edited.png", "plain.png", "sharp.png", "culled.png"}) {
        EXPECT_EQ(test::read_text(input / image), before.at(image)) << image;
    }
    EXPECT_TRUE(log().contains("Marked edited.png rejected in edited.png.xmp\nMarked plain.png rejected in plain.png.xmp\n") ||
                log().contains("Marked plain.png rejected in plain.png.xmp\nMarked edited.png rejected in edited.png.xmp\n"))
        << log().toStdString();
    EXPECT_TRUE(log().endsWith("Done! Marked 2 images rejected and 0 kept\n")) << log().toStdString();
    // The table follows: both show as rejected now, and nothing moved.
    EXPECT_EQ(cell("plain.png", ImageTable::SIDECAR_COLUMN), "rejected");
    EXPECT_EQ(ui.results()->session().size(), 5u);
    EXPECT_TRUE(ui.undo_button()->isEnabled());
    EXPECT_EQ(ui.undo_button()->text(), "Undo Mark");

    // The Undo button undoes the mark, the last action.
    ui.undo_button()->click();
    EXPECT_EQ(files_of(input.path()), before);  // byte for byte; the created sidecar is gone
    EXPECT_TRUE(log().endsWith("Undo done! Put back 1 sidecars and removed 1\n")) << log().toStdString();
    EXPECT_EQ(cell("plain.png", ImageTable::SIDECAR_COLUMN), "");
    EXPECT_FALSE(ui.undo_button()->isEnabled());
    EXPECT_EQ(ui.undo_button()->text(), "Undo Filter");
    EXPECT_EQ(failures.str(), "");
}

// Ctrl+Z, pressed in the window as a person does, undoes the mark: the last action.
TEST_F(WindowMarks, CtrlZUndoesTheMark) {
    load();
    const auto before = files_of(input.path());
    ui.window()->show();
    QApplication::setActiveWindow(ui.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui.window()));
    ui.mark_button()->click();
    ASSERT_NE(files_of(input.path()), before);
    ASSERT_EQ(ui.undo_button()->text(), "Undo Mark");

    ui.results_table()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == ui.results_table(); }));
    QTest::keyClick(ui.results_table(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(files_of(input.path()), before);  // byte for byte; the created sidecar is gone
    EXPECT_TRUE(log().endsWith("Undo done! Put back 1 sidecars and removed 1\n")) << log().toStdString();
    EXPECT_FALSE(ui.undo_button()->isEnabled());
    EXPECT_FALSE(ui.results()->preview->zoomed);  // Ctrl+Z is not Z
    // Pressed again, with nothing left to undo, it changes nothing.
    QTest::keyClick(ui.results_table(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(files_of(input.path()), before);
    EXPECT_EQ(failures.str(), "");
}

TEST_F(WindowMarks, KeptImagesGetAKeepAndNewSidecarsFollowTheSetting) {
    load();
    ui.results()->set_keep(static_cast<std::size_t>(row_of("sharp.png")), true);
    ui.sidecar_names_box()->setCurrentIndex(1);  // NAME.xmp
    ui.mark_button()->click();
    EXPECT_EQ(test::xmp_properties(test::read_text(input / "sharp.xmp")).at("Xmp.digiKam.PickLabel").second, "3");
    EXPECT_TRUE(fs::exists(input / "plain.xmp"));
    EXPECT_FALSE(fs::exists(input / "plain.png.xmp"));
    EXPECT_TRUE(log().endsWith("Done! Marked 2 images rejected and 1 kept\n")) << log().toStdString();
    EXPECT_EQ(cell("sharp.png", ImageTable::SIDECAR_COLUMN), "kept");
}

}  // namespace
}  // namespace sharpsift::gui
