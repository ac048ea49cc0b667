// Sharpsift: weeds blurry photos out of a folder.
#include "app/common/action_guard.hpp"
#include "app/window/gui.hpp"
#include "app/common/qt_paths.hpp"

#include <QImageReader>

int main(int argc, char** argv) {
    sharpsift::gui::Application app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sharpsift"));
    // Previews of very large photos: Qt's default cap (256 MB per decoded image) is too low.
    QImageReader::setAllocationLimit(1024);
    sharpsift::gui::ImageProcessingGUI window;
    // "sharpsift FOLDER" or "sharpsift IMAGE", as the desktop entry's Exec line passes a file.
    if (const QStringList args = QApplication::arguments(); args.size() > 1) {
        window.open_path(sharpsift::gui::to_path(args.at(1)));
    }
    return window.run_gui();
}
