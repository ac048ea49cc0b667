// Tests of the main window's layout and keys: the room the picture gets on a small screen, the
// table's keys from the picture, and what the window remembers.
#include "support/window_fixture.hpp"

#include "app/preview/focus_view.hpp"
#include "app/preview/image_preview.hpp"
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QToolTip>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

class WindowLayout : public WindowTest {
protected:
    static QRect in_window(QWidget* widget) {
        return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    }
};

// On a 1024 x 700 screen the form takes a few rows and the table and the picture get most of the
// height; nothing makes the window wider than the screen.
TEST_F(WindowLayout, AtA1024By700ScreenTheTableAndThePictureGetMostOfTheHeight) {
    show_at({1024, 700});
    EXPECT_EQ(ui.window()->size(), QSize(1024, 700));
    // The form ends above the table within the top fifth.
    EXPECT_LE(in_window(ui.log_splitter()).top(), 700 / 5);
    const QRect area = in_window(ui.results()->picture_splitter);
    EXPECT_GE(area.height(), 700 / 2);
    const QRect picture = in_window(ui.results()->preview->image_label);
    EXPECT_GE(picture.height(), 300);
    // The table shows a camera's file name beside its small picture; the picture gives way for it
    // but keeps at least two fifths of the width.
    QTableView* table = ui.results_table();
    EXPECT_GE(table->columnWidth(ImageTable::NAME_COLUMN),
              table->iconSize().width() + table->fontMetrics().horizontalAdvance("DSC_0001.JPG") + 10)
        << table->columnWidth(ImageTable::NAME_COLUMN);
    EXPECT_GE(picture.width(), area.width() * 2 / 5);
    // Every control of the form is on screen at its full size, and no two overlap.
    const std::vector<QWidget*> form{ui.input_field()->entry, ui.input_field()->button_browse,
                                     ui.output_field()->entry, ui.output_field()->button_browse,
                                     ui.threshold_field()->entry, ui.algorithm_field()->option_menu,
                                     ui.threshold_hint(), ui.all_formats_check(), ui.subfolders_check(),
                                     ui.score_cache_check(), ui.burst_percent_spin(), ui.load_button(),
                                     ui.stop_button(), ui.clear_button(), ui.filter_button(), ui.mark_button(),
                                     ui.undo_button(), ui.sidecar_names_box(), ui.progress_bar()};
    const QRect window(QPoint(0, 0), ui.window()->size());
    for (std::size_t i = 0; i < form.size(); ++i) {
        const QRect r = in_window(form[i]);
        EXPECT_TRUE(form[i]->isVisible()) << form[i]->accessibleName().toStdString();
        EXPECT_TRUE(window.contains(r)) << form[i]->accessibleName().toStdString();
        EXPECT_LT(r.bottom(), in_window(ui.log_splitter()).top()) << form[i]->accessibleName().toStdString();
        if (form[i] != ui.threshold_hint()) {
            EXPECT_GE(r.width(), form[i]->minimumSizeHint().width()) << form[i]->accessibleName().toStdString();
        }
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(r.intersects(in_window(form[j])))
                << form[i]->accessibleName().toStdString() << " overlaps " << form[j]->accessibleName().toStdString();
        }
    }
    // The labels of the form are the ones a person knows.
    EXPECT_EQ(ui.input_field()->label->text(), "Input Directory:");
    EXPECT_EQ(ui.output_field()->label->text(), "Filtered Images Directory:");
    EXPECT_EQ(ui.threshold_field()->label->text(), "Threshold:");
    EXPECT_EQ(ui.algorithm_field()->label->text(), "Algorithm:");
}

// The window opens at four fifths of the screen's free area (no less than it needs, no more than
// the area), in its middle; it can be made as small as a 1024 x 700 screen.
TEST_F(WindowLayout, TheFirstSizeFitsTheScreen) {
    const QScreen* screen = ui.window()->screen();
    ASSERT_NE(screen, nullptr);
    const QSize free = screen->availableGeometry().size();
    const QSize first = ui.window()->size();
    const QSize least = ui.window()->minimumSizeHint();
    EXPECT_EQ(first.width(), std::min(free.width(), std::max(free.width() * 4 / 5, least.width()))) << free.width();
    EXPECT_EQ(first.height(), std::min(free.height(), std::max(free.height() * 4 / 5, least.height()))) << free.height();
    const QPoint middle = screen->availableGeometry().center();
    EXPECT_LE(std::abs(ui.window()->geometry().center().x() - middle.x()), 1);
    EXPECT_LE(std::abs(ui.window()->geometry().center().y() - middle.y()), 1);
    EXPECT_LE(least.width(), 1024);
    EXPECT_LE(least.height(), 700);
}

// In the window's first size the table has room for a camera's file names beside their small pictures,
// and the picture still gets half of the width.
TEST_F(WindowLayout, AtTheFirstSizeTheNamesHaveRoom) {
    show_at({1200, 850});
    QTableView* table = ui.results_table();
    EXPECT_GE(table->columnWidth(ImageTable::NAME_COLUMN),
              table->iconSize().width() + table->fontMetrics().horizontalAdvance("DSC_0001.JPG") + 10)
        << table->columnWidth(ImageTable::NAME_COLUMN);
    EXPECT_GE(in_window(ui.results()->preview->image_label).width(),
              in_window(ui.results()->picture_splitter).width() / 2 - 3);
}

// A long hint (scores of another metric than the one chosen) wraps in its row rather than
// widening the window, and the form stays small.
TEST_F(WindowLayout, ALongHintWrapsInsteadOfWideningTheWindow) {
    show_at({1024, 700});
    ui.results()->set_scored_by(Algorithm::laplacian);
    ui.results()->add_value("a.png", "/nowhere/a.png", 5.0);
    ui.threshold_field()->entry->setText("123");
    ui.algorithm_field()->option_menu->setCurrentIndex(ui.algorithm_field()->option_menu->findText("focus"));
    emit ui.algorithm_field()->option_menu->activated(ui.algorithm_field()->option_menu->currentIndex());
    const QString hint = ui.threshold_hint()->text();
    ASSERT_TRUE(hint.contains("The table holds laplacian scores")) << hint.toStdString();
    QTest::qWait(50);
    EXPECT_EQ(ui.window()->width(), 1024);
    // All of it is shown: the label is as tall as its wrapped text.
    const QRect label = in_window(ui.threshold_hint());
    EXPECT_GE(label.height(), ui.threshold_hint()->heightForWidth(label.width()));
    EXPECT_LE(label.right(), ui.window()->width());
    EXPECT_LE(in_window(ui.log_splitter()).top(), 700 / 4);
}

// A camera-size frame at 100 % on the small screen: the view shows a good part of it, at 1:1.
TEST_F(WindowLayout, The100PercentViewOnTheSmallScreenShowsAUsefulArea) {
    show_at({1024, 700});
    cv::Mat frame = test::shapes_grey(2000, 3000, 7, 400, 0.05);
    test::write_image(input / "frame.jpg", frame);
    ui.results()->add_value("frame.jpg", input / "frame.jpg", 58.32169458273308);  // a long score text
    ui.results_table()->selectRow(0);
    ImagePreview* preview = ui.results()->preview;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview->loading(); }, 20000));  // the fitted picture first
    int loaded = 0;
    preview->focus_view->on_loaded = [&] { ++loaded; };
    QTest::keyClick(ui.results_table(), Qt::Key_Z);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded > 0; }, 20000));
    ASSERT_NE(preview->focus_view->picture(), nullptr);
    EXPECT_EQ(preview->focus_view->picture()->image.size(), QSize(3000, 2000));
    EXPECT_EQ(preview->focus_view->scale(), FocusView::Scale::actual);
    // The name under the picture is shown whole.
    EXPECT_GE(preview->name_label->contentsRect().width(), preview->name_label->fontMetrics().horizontalAdvance("frame.jpg"));
    const QSize view = preview->focus_view->size();
    EXPECT_GE(view.width(), 440);  // what the table leaves beside the names
    EXPECT_GE(view.height(), 300);
}

class WindowKeys : public WindowLayout {
protected:
    void SetUp() override {
        WindowLayout::SetUp();
        for (int i = 0; i < 4; ++i) test::write_image(input / test::numbered("k", i, ".png"), test::noise_colour(40, 60, i));
        for (int i = 0; i < 4; ++i) {
            const std::string name = test::numbered("k", i, ".png");
            ui.results()->add_value(name, input / name, 10.0 * (i + 1));
        }
        show_at({1024, 700});
        QApplication::setActiveWindow(ui.window());
        ASSERT_TRUE(QTest::qWaitForWindowActive(ui.window()));
    }
    std::vector<int> selected_rows() const {
        std::vector<int> rows;
        for (const QModelIndex& index : ui.results_table()->selectionModel()->selectedRows()) rows.push_back(index.row());
        return rows;
    }
    bool kept(int row) const { return ui.results()->model->marks_at(row).keep; }
};

// K keeps and unkeeps the shown row while the picture, fitted or at 100 %, has the focus.
TEST_F(WindowKeys, KTogglesKeepWhileThePictureHasTheFocus) {
    ui.results_table()->selectRow(1);
    ImagePreview* preview = ui.results()->preview;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview->loading(); }, 20000));  // the fitted picture first
    preview->set_zoomed(true);
    preview->focus_view->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == preview->focus_view; }));
    QTest::keyClick(preview->focus_view, Qt::Key_K);
    EXPECT_TRUE(kept(1));
    EXPECT_FALSE(kept(0));
    EXPECT_TRUE(preview->zoomed);  // still at 100 %
    QTest::keyClick(preview->focus_view, Qt::Key_K);
    EXPECT_FALSE(kept(1));

    preview->set_zoomed(false);
    ASSERT_TRUE(preview->image_label->isVisible());
    QTest::keyClick(preview->image_label, Qt::Key_K);
    EXPECT_TRUE(kept(1));
    EXPECT_EQ(failures.str(), "");
}

// Home and End, with or without Ctrl, select the first and the last row, and the preview follows.
TEST_F(WindowKeys, HomeAndEndSelectTheFirstAndTheLastRow) {
    QTableView* table = ui.results_table();
    table->setFocus();
    table->selectRow(1);
    const int last = ui.results()->model->rows() - 1;
    const auto name_at = [&](int row) { return QString::fromStdString(ui.results()->model->record_at(row).image_name); };
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int row;
    };
    for (const Step& step : {Step{Qt::Key_End, Qt::NoModifier, last}, Step{Qt::Key_Home, Qt::NoModifier, 0},
                             Step{Qt::Key_End, Qt::ControlModifier, last}, Step{Qt::Key_Home, Qt::ControlModifier, 0}}) {
        QTest::keyClick(table, step.key, step.modifiers);
        EXPECT_EQ(selected_rows(), std::vector<int>{step.row}) << step.key << " " << step.modifiers;
        EXPECT_EQ(table->currentIndex().row(), step.row);
        EXPECT_EQ(ui.results()->preview->name_label->text(), name_at(step.row));
    }
}

// Hovering a name the row shows cut gives its whole name, not the table's help on keys.
TEST_F(WindowKeys, ACutOffNameShowsItsWholeNameInItsTooltip) {
    const std::string name = "a_long_name_of_a_frame_from_the_wedding_" + std::string(60, 'x') + "_final_edit.png";
    test::write_image(input / name, test::noise_colour(40, 60, 9));
    ui.results()->add_value(name, input / name, 100.0);
    QTableView* table = ui.results_table();
    int row = -1;
    for (int r = 0; r < ui.results()->model->rows(); ++r) {
        if (ui.results()->model->record_at(r).image_name == name) row = r;
    }
    ASSERT_GE(row, 0);
    const QRect cell = table->visualRect(ui.results()->model->index(row, ImageTable::NAME_COLUMN));
    ASSERT_LT(cell.width(), table->fontMetrics().horizontalAdvance(QString::fromStdString(name)));  // shown cut

    QHelpEvent hover(QEvent::ToolTip, cell.center(), table->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(table->viewport(), &hover);
    ASSERT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text(), QString::fromStdString(name));
    EXPECT_NE(QToolTip::text(), table->toolTip());
    QToolTip::hideText();
}

// The sidecar names, like the other options, are there again after a restart.
TEST_F(WindowLayout, TheOptionsAreRememberedAcrossARestart) {
    EXPECT_EQ(ui.sidecar_names_box()->currentText(), "NAME.EXT.xmp");  // the default
    ui.window()->show();
    ui.sidecar_names_box()->setCurrentIndex(ui.sidecar_names_box()->findText("NAME.xmp"));
    ui.score_cache_check()->setChecked(false);
    ui.burst_percent_spin()->setValue(70);
    ui.subfolders_check()->setChecked(true);
    ui.window()->close();  // as the person closes the window
    {
        ImageProcessingGUI later{&echo, storage()};
        const WindowControls later_ui{later};
        EXPECT_EQ(later_ui.sidecar_names_box()->currentText(), "NAME.xmp");
        EXPECT_FALSE(later_ui.score_cache_check()->isChecked());
        EXPECT_EQ(later_ui.burst_percent_spin()->value(), 70);
        EXPECT_TRUE(later_ui.subfolders_check()->isChecked());
        later_ui.sidecar_names_box()->setCurrentIndex(later_ui.sidecar_names_box()->findText("NAME.EXT.xmp"));
        later.save_settings();
    }
    ImageProcessingGUI again{&echo, storage()};
    const WindowControls again_ui{again};
    EXPECT_EQ(again_ui.sidecar_names_box()->currentText(), "NAME.EXT.xmp");
    EXPECT_EQ(failures.str(), "");
}

// A settings file written by hand (or by another version) with a name the box doesn't offer
// leaves the default.
TEST_F(WindowLayout, AnUnknownSidecarNameInTheSettingsLeavesTheDefault) {
    {
        QSettings written(QString::fromStdString((stored / "sharpsift.conf").string()), QSettings::IniFormat);
        written.setValue("form/sidecar_names", "IMG.XMP");
        written.setValue("form/burst_percent", "lots");
    }
    ImageProcessingGUI later{&echo, storage()};
    const WindowControls later_ui{later};
    EXPECT_EQ(later_ui.sidecar_names_box()->currentText(), "NAME.EXT.xmp");
    EXPECT_EQ(later_ui.burst_percent_spin()->value(), 0);
}

// A threshold remembered under an engine version in which its metric scored on another scale
// gives way to the metric's recommended value, with one line; one remembered under the current
// scale stays, whatever its value.
TEST_F(WindowLayout, AThresholdFromAnotherScaleGivesWayToTheRecommendedValue) {
    struct Case {
        const char* what;
        QString algorithm;
        QString remembered;
        std::optional<int> remembered_version;  // none: a file from before the version was remembered
        QString expected;
    };
    const QString recommended = QString::number(get_default_threshold(Algorithm::focus));
    for (const Case& c : {Case{"focus, no version remembered", "focus", "59", std::nullopt, recommended},
                          Case{"focus, an earlier version", "focus", "59", 1, recommended},
                          Case{"focus, the version before its region gate", "focus", "41", 2, recommended},
                          Case{"focus, this version", "focus", "59", SCORE_ENGINE_VERSION, "59"},
                          // Laplacian's scale never changed: its threshold stays whatever the version.
                          Case{"laplacian, no version remembered", "laplacian", "450", std::nullopt, "450"}}) {
        SCOPED_TRACE(c.what);
        test::TempDir folder{"gui-threshold-scale"};
        const QString file = QString::fromStdString((folder.path() / "sharpsift.conf").string());
        {
            QSettings written(file, QSettings::IniFormat);
            written.setValue("form/algorithm", c.algorithm);
            written.setValue("form/threshold", c.remembered);
            written.setValue("form/threshold_algorithm", c.algorithm);
            if (c.remembered_version) written.setValue("form/threshold_engine_version", *c.remembered_version);
        }
        ImageProcessingGUI later{&echo, {folder.path() / "filter-journal", file}};
        const WindowControls later_ui{later};
        EXPECT_EQ(later_ui.threshold_field()->var.text(), c.expected);
        const QString line = "The remembered threshold " + c.remembered + " for " + c.algorithm +
                             " was replaced by its recommended value " + c.expected + ": " + c.algorithm +
                             " scores changed in this version.";
        const QString log = later_ui.log_pane()->toPlainText();
        EXPECT_EQ(log.contains(line), c.expected != c.remembered) << log.toStdString();
    }
}

}  // namespace
}  // namespace sharpsift::gui
