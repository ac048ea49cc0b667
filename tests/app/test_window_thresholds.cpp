// Tests of the thresholds the window keeps: each metric its own, in the form and in the settings.
#include "app/common/action_guard.hpp"
#include "support/fixtures.hpp"
#include "support/window_fixture.hpp"
#include "app/window/widgets.hpp"
#include "engine/metrics/lib.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>

#include <sstream>
#include <string>

namespace sharpsift::gui {
namespace {

class WindowThresholds : public ::testing::Test {
protected:
    void SetUp() override { set_failure_stream(&failures); }
    void TearDown() override { set_failure_stream(nullptr); }

    WindowStorage storage() const {
        return {stored / "filter-journal", QString::fromStdString((stored / "sharpsift.conf").string())};
    }
    static void choose(ImageProcessingGUI& window, const char* algorithm) {
        QComboBox* menu = WindowControls(window).algorithm_field()->option_menu;
        menu->setCurrentIndex(menu->findText(algorithm));
        emit menu->activated(menu->currentIndex());
    }
    static QString shown(ImageProcessingGUI& window) { return WindowControls(window).threshold_field()->entry->text(); }

    std::ostringstream echo;
    std::ostringstream failures;
    test::TempDir stored{"gui-thresholds"};
};

// A threshold dragged or typed for one metric never carries over to another: each metric shows
// its own, the recommended value until one is set for it.
TEST_F(WindowThresholds, EachMetricKeepsItsOwnThreshold) {
    ImageProcessingGUI gui{&echo, storage()};
    WindowControls(gui).threshold_field()->var.set(5);  // as the histogram's drag sets it
    choose(gui, "focus");
    EXPECT_EQ(shown(gui), QString::number(FOCUS_DEFAULT_THRESHOLD));
    EXPECT_EQ(WindowControls(gui).threshold_hint()->text().toStdString(),
              "Recommended value for the focus algorithm: " + std::to_string(FOCUS_DEFAULT_THRESHOLD));
    WindowControls(gui).threshold_field()->entry->setText("50");
    choose(gui, "sobel");
    EXPECT_EQ(shown(gui), QString::number(SOBEL_DEFAULT_THRESHOLD));
    choose(gui, "laplacian");
    EXPECT_EQ(shown(gui), "5");
    choose(gui, "focus");
    EXPECT_EQ(shown(gui), "50");
    // What isn't a whole number is not remembered: the metric's last number comes back.
    WindowControls(gui).threshold_field()->entry->setText("5o");
    choose(gui, "laplacian");
    choose(gui, "focus");
    EXPECT_EQ(shown(gui), "50");
    EXPECT_EQ(failures.str(), "");
}

// The settings keep every metric's threshold; one remembered under an earlier scale of its metric
// gives way to the recommended value.
TEST_F(WindowThresholds, TheSettingsRememberEachMetricsThreshold) {
    {
        ImageProcessingGUI gui{&echo, storage()};
        WindowControls(gui).threshold_field()->entry->setText("450");
        choose(gui, "focus");
        WindowControls(gui).threshold_field()->entry->setText("61");
        choose(gui, "fourier");
        WindowControls(gui).threshold_field()->entry->setText("42000");
        gui.save_settings();
    }
    {
        ImageProcessingGUI later{&echo, storage()};
        EXPECT_EQ(WindowControls(later).algorithm_field()->var.get(), "fourier");
        EXPECT_EQ(shown(later), "42000");
        choose(later, "laplacian");
        EXPECT_EQ(shown(later), "450");
        choose(later, "focus");
        EXPECT_EQ(shown(later), "61");
        choose(later, "sobel");
        EXPECT_EQ(shown(later), QString::number(SOBEL_DEFAULT_THRESHOLD));
    }
    {
        // Written by a version in which focus scored on an earlier scale.
        QSettings written(QString::fromStdString((stored / "sharpsift.conf").string()), QSettings::IniFormat);
        written.setValue("form/threshold_engine_version", 2);
    }
    ImageProcessingGUI old{&echo, storage()};
    choose(old, "focus");
    EXPECT_EQ(shown(old), QString::number(FOCUS_DEFAULT_THRESHOLD));
    choose(old, "laplacian");
    EXPECT_EQ(shown(old), "450");  // laplacian's scale never changed
    EXPECT_EQ(failures.str(), "");
}

}  // namespace
}  // namespace sharpsift::gui
