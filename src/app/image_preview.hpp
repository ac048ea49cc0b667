// The pane beside the results table: a scaled-down picture of the selected image, its file name,
// its score and a button that opens the file in the desktop's default viewer.
//
// It reads the file itself (independently of the scorer), at reduced size where the format
// allows, with the file's EXIF orientation applied. Files Qt has no reader for (RAW, HEIF, and
// TIFF or WebP without Qt's image-format plugins) are decoded by the engine's ImageFileReader in
// colour: the RAW's embedded preview or half-size development, the HEIF's primary image. It
// never enlarges a picture.
//
// Threads: the user-interface thread only.
#pragma once

#include "engine/image_file.hpp"

#include <QSize>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>

class QImage;
class QLabel;
class QPushButton;
class QUrl;

namespace sharpsift::gui {

class ImagePreview : public QWidget {
public:
    // Asks the desktop to open a URL; replaceable (tests record the request instead).
    using Opener = std::function<bool(const QUrl&)>;

    explicit ImagePreview(QWidget* master, Qt::WindowFlags flags = {});

    // Shows one record. The labels change first; the picture, the button and `image_path` change
    // only once the file has been read, so a file that can't be read raises and leaves them.
    void set_preview(const std::string& image_name, const std::filesystem::path& image_path, double blurriness);

    // Opens `image_path` with the desktop's default application. Raises when the file is gone or
    // the desktop refuses.
    void open_image();

    QLabel* image_label = nullptr;
    QLabel* name_label = nullptr;
    QLabel* blurriness_label = nullptr;
    QPushButton* open_button = nullptr;
    std::filesystem::path image_path;
    Opener opener;

    // The size a picture of `image` pixels is shown at in a box of `area` minus the 5 px margin:
    // shrunk to fit keeping its aspect ratio, never enlarged. Raises for an empty box.
    static QSize fitted_size(QSize image, QSize area);

private:
    void show_picture(const QImage& image);

    ImageFileReader engine_reader_;  // for the formats Qt can't read
};

}  // namespace sharpsift::gui
