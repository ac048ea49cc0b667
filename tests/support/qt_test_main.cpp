// Test entry point for the window's tests: one offscreen QApplication for the whole program.
#include "app/action_guard.hpp"

#include <gtest/gtest.h>

#include <QtGlobal>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    sharpsift::gui::Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
