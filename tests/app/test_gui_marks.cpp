// Tests of the window's marks in XMP sidecars: read back on Load, "Mark Images", and its undo.
#include "app/common/action_guard.hpp"
#include "support/fixtures.hpp"
#include "support/sidecar_fixtures.hpp"
#include "app/window/gui.hpp"
#include "app/preview/image_preview.hpp"
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"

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
#include <sstream>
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
class WindowMarks : public ::testing::Test {
protected:
    void SetUp() override {
        set_failure_stream(&failures);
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
    void TearDown() override { set_failure_stream(nullptr); }

    QString log() const { return gui.log_text->toPlainText(); }
    void load() {
        gui.input_directory_field->entry->setText(QString::fromStdString(input.path().string()));
        gui.output_directory_field->entry->setText(QString::fromStdString(output.path().string()));
        gui.load_button->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return log().contains("Image processing done!"); }, 60000));
        QTest::qWait(250);  // a couple more polls
        ASSERT_EQ(gui.image_table->session().size(), 5u);
    }
    int row_of(const std::string& name) const {
        for (int row = 0; row < gui.image_table->model->rows(); ++row) {
            if (gui.image_table->model->record_at(row).image_name == name) return row;
        }
        return -1;
    }
    QString cell(const std::string& name, int column) const {
        return gui.image_table->model->index(row_of(name), column).data(Qt::DisplayRole).toString();
    }
    bool kept(const std::string& name) const {
        return gui.image_table->model->index(row_of(name), ImageTable::KEEP_COLUMN).data(Qt::CheckStateRole).toInt() ==
               Qt::Checked;
    }

    std::ostringstream echo;
    std::ostringstream failures;
    ImageProcessingGUI gui{&echo};
    test::TempDir input{"gui-marks-in"};
    test::TempDir output{"gui-marks-out"};
};

TEST_F(WindowMarks, LoadShowsTheSidecarsDecisionsAndAStarredImageIsKept) {
    load();
    EXPECT_EQ(cell("starred.png", ImageTable::SIDECAR_COLUMN), "kept");
    EXPECT_EQ(cell("culled.png", ImageTable::SIDECAR_COLUMN), "rejected");
    EXPECT_EQ(cell("plain.png", ImageTable::SIDECAR_COLUMN), "");
    EXPECT_TRUE(kept("starred.png"));
    EXPECT_FALSE(kept("plain.png"));
    EXPECT_EQ(gui.image_table->model->headerData(ImageTable::SIDECAR_COLUMN, Qt::Horizontal, Qt::DisplayRole), "Sidecar");
    // The count line: two blurry images would move, the starred one is kept; one of each in sidecars.
    EXPECT_EQ(gui.image_table->count_label->text().toStdString(),
              "2 of 5 images below the threshold (" + format_size(fs::file_size(input / "edited.png") + fs::file_size(input / "edited.png.xmp") + fs::file_size(input / "plain.png")).toStdString() +
                  ") will be moved; 1 below it kept; sidecars: 1 rejected, 1 kept");

    // Sorted by the Sidecar column: rejected first, then kept.
    gui.image_table->sort("sidecar");
    EXPECT_EQ(gui.image_table->model->record_at(0).image_name, "culled.png");
    EXPECT_EQ(gui.image_table->model->record_at(1).image_name, "starred.png");

    // Filter leaves the starred image where it is.
    gui.filter_button->click();
    EXPECT_TRUE(fs::exists(input / "starred.png"));
    EXPECT_TRUE(fs::exists(output / "plain.png"));
    EXPECT_TRUE(fs::exists(output / "edited.png.xmp"));  // a sidecar moves with its image
}

TEST_F(WindowMarks, MarkThenUndoPutsEverySidecarBackAsItWas) {
    load();
    const auto before = files_of(input.path());
    EXPECT_EQ(gui.mark_button->text(), "Mark Images");

    gui.mark_button->click();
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
    EXPECT_EQ(gui.image_table->session().size(), 5u);
    EXPECT_TRUE(gui.undo_button->isEnabled());
    EXPECT_EQ(gui.undo_button->text(), "Undo Mark");

    // The Undo button undoes the mark, the last action.
    gui.undo_button->click();
    EXPECT_EQ(files_of(input.path()), before);  // byte for byte; the created sidecar is gone
    EXPECT_TRUE(log().endsWith("Undo done! Put back 1 sidecars and removed 1\n")) << log().toStdString();
    EXPECT_EQ(cell("plain.png", ImageTable::SIDECAR_COLUMN), "");
    EXPECT_FALSE(gui.undo_button->isEnabled());
    EXPECT_EQ(gui.undo_button->text(), "Undo Filter");
    EXPECT_EQ(failures.str(), "");
}

// Ctrl+Z, pressed in the window as a person does, undoes the mark: the last action.
TEST_F(WindowMarks, CtrlZUndoesTheMark) {
    load();
    const auto before = files_of(input.path());
    gui.root->show();
    QApplication::setActiveWindow(gui.root.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(gui.root.get()));
    gui.mark_button->click();
    ASSERT_NE(files_of(input.path()), before);
    ASSERT_EQ(gui.undo_button->text(), "Undo Mark");

    gui.image_table->table->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == gui.image_table->table; }));
    QTest::keyClick(gui.image_table->table, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(files_of(input.path()), before);  // byte for byte; the created sidecar is gone
    EXPECT_TRUE(log().endsWith("Undo done! Put back 1 sidecars and removed 1\n")) << log().toStdString();
    EXPECT_FALSE(gui.undo_button->isEnabled());
    EXPECT_FALSE(gui.image_table->preview->zoomed);  // Ctrl+Z is not Z
    // Pressed again, with nothing left to undo, it changes nothing.
    QTest::keyClick(gui.image_table->table, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(files_of(input.path()), before);
    EXPECT_EQ(failures.str(), "");
}

TEST_F(WindowMarks, KeptImagesGetAKeepAndNewSidecarsFollowTheSetting) {
    load();
    gui.image_table->set_keep(static_cast<std::size_t>(row_of("sharp.png")), true);
    gui.sidecar_names_box->setCurrentIndex(1);  // NAME.xmp
    gui.mark_button->click();
    EXPECT_EQ(test::xmp_properties(test::read_text(input / "sharp.xmp")).at("Xmp.digiKam.PickLabel").second, "3");
    EXPECT_TRUE(fs::exists(input / "plain.xmp"));
    EXPECT_FALSE(fs::exists(input / "plain.png.xmp"));
    EXPECT_TRUE(log().endsWith("Done! Marked 2 images rejected and 1 kept\n")) << log().toStdString();
    EXPECT_EQ(cell("sharp.png", ImageTable::SIDECAR_COLUMN), "kept");
}

}  // namespace
}  // namespace sharpsift::gui
