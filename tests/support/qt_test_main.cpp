// Test entry point for the window's tests: one offscreen QApplication for the whole program.
#include "app/common/action_guard.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QtGlobal>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window keeps its settings and its filter journal in the user's folders: the tests keep
    // theirs in a throw-away folder, never in the real home.
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
    sharpsift::gui::Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
