// Tests of the main window's form: its first state, the algorithm and its threshold, folders given
// or dropped, the keyboard, and the names screen readers read.
#include "support/window_fixture.hpp"

#include "app/preview/image_preview.hpp"
#include "app/results/histogram_strip.hpp"
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"
#include "support/fixtures.hpp"
#include "support/qt_drop.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitterHandle>
#include <QTableView>
#include <QTest>

#include <set>
#include <string>
#include <vector>

namespace sharpsift::gui {
namespace {

namespace fs = std::filesystem;

using Window = WindowTest;

TEST_F(Window, StartsWithTheDefaults) {
    EXPECT_EQ(ui.window()->windowTitle(), "Sharpsift");
    EXPECT_EQ(ui.threshold_field()->entry->text(), "600");
    EXPECT_EQ(ui.algorithm_field()->var.get(), "laplacian");
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the Laplacian algorithm: 600");
    EXPECT_EQ(ui.input_field()->label->text(), "Input Directory:");
    EXPECT_EQ(ui.output_field()->label->text(), "Filtered Images Directory:");
    EXPECT_EQ(ui.threshold_field()->label->text(), "Threshold:");
    EXPECT_EQ(ui.algorithm_field()->label->text(), "Algorithm:");
    EXPECT_EQ(ui.load_button()->text(), "Load Images");
    EXPECT_EQ(ui.clear_button()->text(), "Clear Images");
    EXPECT_EQ(ui.filter_button()->text(), "Filter Images");
    EXPECT_EQ(gui.progress_var, 100.0);  // idle
    EXPECT_EQ(ui.progress_bar()->value(), 0);  // no "100%" before the first Load
    EXPECT_FALSE(ui.progress_bar()->isTextVisible());
    EXPECT_FALSE(ui.stop_button()->isEnabled());
    EXPECT_FALSE(ui.undo_button()->isEnabled());
    EXPECT_EQ(log(), "");
}

// What a file manager's "Open with" passes: a folder, or an image in it.
TEST_F(Window, AFolderOrAnImageGivenToTheProgramFillsTheInputFolder) {
    fs::create_directories(input / "trip");
    test::write_image(input / "trip" / "a.png", test::noise_colour(8, 8, 1));
    gui.open_path(input / "trip");
    EXPECT_EQ(ui.input_field()->var.get().toStdString(), (input / "trip").string());
    gui.open_path(input / "trip" / "a.png");
    EXPECT_EQ(ui.input_field()->var.get().toStdString(), (input / "trip").string());
}

// The previous algorithm's recommended value gives way to the new one's; a value the user chose
// stays with the algorithm it was chosen for and comes back with it.
TEST_F(Window, ChoosingAnAlgorithmFollowsWithItsRecommendedThreshold) {
    choose_algorithm(1);
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the sobel algorithm: 70");
    EXPECT_EQ(ui.threshold_field()->var.get(), 70);
    choose_algorithm(2);
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the fourier algorithm: 50000");
    EXPECT_EQ(ui.threshold_field()->entry->text(), "50000");
    choose_algorithm(3);
    EXPECT_EQ(ui.algorithm_field()->var.get(), "focus");
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the focus algorithm: 43");
    EXPECT_EQ(ui.threshold_field()->var.get(), 43);
    choose_algorithm(0);
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the laplacian algorithm: 600");
    EXPECT_EQ(ui.threshold_field()->var.get(), 600);

    // A typed value stays with its algorithm: another algorithm brings its own.
    type(ui.threshold_field()->entry, "550");
    choose_algorithm(3);
    EXPECT_EQ(ui.threshold_field()->var.get(), 43);
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the focus algorithm: 43");
    choose_algorithm(0);  // its own algorithm again
    EXPECT_EQ(ui.threshold_field()->var.get(), 550);
    EXPECT_EQ(ui.threshold_hint()->text(), "Recommended value for the laplacian algorithm: 600");
}

TEST_F(Window, KeyboardOnly) {
    ui.window()->show();
    QApplication::setActiveWindow(ui.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui.window()));
    ui.input_field()->entry->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == ui.input_field()->entry; }));

    const std::vector<QWidget*> expected{ui.input_field()->button_browse, ui.output_field()->entry,
                                         ui.output_field()->button_browse, ui.threshold_field()->entry,
                                         ui.algorithm_field()->option_menu, ui.all_formats_check(),
                                         ui.subfolders_check(), ui.score_cache_check(), ui.burst_percent_spin(),
                                         ui.load_button(), ui.clear_button(), ui.filter_button(), ui.mark_button(),
                                         ui.sidecar_names_box(), ui.results_table(),
                                         // "Stop", "Undo Filter" and the preview's buttons are
                                         // still disabled, so Tab passes them
                                         ui.histogram_strip(), ui.log_pane()};
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
    }

    // Space on a focused button presses it; arrows in the table move the selection and the preview.
    for (int i = 0; i < 3; ++i) test::write_image(input / test::numbered("k", i, ".png"), test::noise_colour(20 + i, 20, i));
    ui.input_field()->var.set(QString::fromStdString(input.path().string()));
    ui.load_button()->setFocus();
    QTest::keyClick(ui.load_button(), Qt::Key_Space);
    ASSERT_TRUE(wait_for_done());
    QTest::qWait(250);
    ASSERT_EQ(ui.results()->images().size(), 3u);

    QTableView* table = ui.results_table();
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(ui.results()->preview->name_label->text().toStdString(), ui.results()->images()[1].image_name);
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(ui.results()->preview->name_label->text().toStdString(), ui.results()->images()[2].image_name);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.results()->preview->loading(); }, 20000));

    // With a picture shown, Tab goes on from the table through the preview's controls to the
    // histogram, in the order they sit on screen.
    const std::vector<QWidget*> after_table{ui.results()->preview->open_button, ui.results()->preview->zoom_button,
                                            ui.results()->preview->map_button, ui.histogram_strip()};
    for (QWidget* next : after_table) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->accessibleName().toStdString();
    }
}

TEST_F(Window, FoldersDroppedOntoTheWindowOrAFieldFillThatField) {
    const QString in = QString::fromStdString(input.path().string());
    const QString out = QString::fromStdString(output.path().string());
    EXPECT_TRUE(test::drop_paths(ui.window(), {in}));  // anywhere else: the input folder
    EXPECT_EQ(ui.input_field()->var.get(), in);
    EXPECT_TRUE(test::drop_paths(ui.output_field()->entry, {out}));
    EXPECT_EQ(ui.output_field()->var.get(), out);
    EXPECT_EQ(ui.input_field()->var.get(), in);
    test::write_text(input / "a.jpg", "x");
    EXPECT_FALSE(test::drop_paths(ui.window(), {QString::fromStdString((input / "a.jpg").string())}));
    EXPECT_EQ(ui.input_field()->var.get(), in);

    // Onto the table or the log pane: they take no drops, so the window does.
    ui.input_field()->var.set("");
    EXPECT_TRUE(test::drop_paths(ui.results_table()->viewport(), {out}));
    EXPECT_EQ(ui.input_field()->var.get(), out);
    ui.input_field()->var.set("");
    EXPECT_TRUE(test::drop_paths(ui.log_pane()->viewport(), {in}));
    EXPECT_EQ(ui.input_field()->var.get(), in);
    EXPECT_EQ(ui.log_pane()->toPlainText(), "");  // nothing typed into the log
}

// Every control a person can reach with Tab has a name of its own for screen readers.
TEST_F(Window, EveryControlHasAnAccessibleName) {
    ui.window()->show();
    std::set<QString> names;
    for (QWidget* widget : ui.window()->findChildren<QWidget*>()) {
        if (!(widget->focusPolicy() & Qt::TabFocus) || widget->isHidden()) continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(iface, nullptr);
        const QString name = iface->text(QAccessible::Name);
        EXPECT_FALSE(name.isEmpty()) << widget->metaObject()->className();
        EXPECT_TRUE(names.insert(name).second) << "two controls named " << name.toStdString();
    }
    // The bars a person drags between the panes say what they divide.
    std::set<QString> dividers;
    for (QSplitterHandle* handle : ui.window()->findChildren<QSplitterHandle*>()) {
        if (handle->isHidden()) continue;  // a splitter's first handle is never shown
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(handle);
        ASSERT_NE(iface, nullptr);
        dividers.insert(iface->text(QAccessible::Name));
    }
    EXPECT_EQ(dividers, (std::set<QString>{"Divider above the log", "Divider above the histogram",
                                           "Divider between the table and the picture"}));
    EXPECT_TRUE(names.count("Algorithm:"));
    EXPECT_TRUE(names.count("Results table"));
    EXPECT_TRUE(names.count("Score histogram"));
    EXPECT_TRUE(names.count("Log"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(ui.progress_bar())->text(QAccessible::Name), "Progress");
    const QString tip = ui.histogram_strip()->toolTip();
    EXPECT_TRUE(tip.contains("arrow")) << tip.toStdString();
}

// The hint beside the algorithm is found by its name, and a screen reader reads the hint itself,
// as it changes, as its description.
TEST_F(Window, TheThresholdHintReachesScreenReaders) {
    QAccessibleInterface* hint = QAccessible::queryAccessibleInterface(ui.threshold_hint());
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->text(QAccessible::Name), "Threshold hint");
    EXPECT_EQ(hint->text(QAccessible::Description), "Recommended value for the Laplacian algorithm: 600");
    choose_algorithm(1);
    EXPECT_EQ(hint->text(QAccessible::Description), "Recommended value for the sobel algorithm: 70");
}

}  // namespace
}  // namespace sharpsift::gui
