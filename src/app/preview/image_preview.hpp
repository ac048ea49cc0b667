// The pane beside the results table: a scaled-down picture of the selected image, its file name,
// its score and a button that opens the file in the desktop's default viewer.
//
// It reads the file itself (independently of the scorer) off the user-interface thread, through
// a PreviewLoader (preview_loader.hpp): the engine's ImageFileReader in colour, with its limits,
// at reduced size where the format allows, with the file's EXIF orientation applied (a RAW's
// embedded preview or half-size development when they are large enough for the pane, else its
// raw data at the sensor's size; a HEIF's primary image). Only the newest selection's
// picture is shown; a picture that arrives for an older one is dropped. It never enlarges a
// picture.
//
// Two toggles beside the button (a row under the picture's name and score) turn the picture area into the focus view (focus_view.hpp): "100 %"
// (the Z key, or a click on the picture) shows the picture at 1:1 pixels, opened on its sharpest
// region; "Focus map" (F) lays local sharpness per tile over it. The full-size picture and its map
// are made in the background. With both off the picture area is the plain fitted picture, and the
// full-size picture and its map are let go (turning either on again reads the file again).
//
// Threads: the user-interface thread, except the fitted loader's worker, which reaches the pane
// only by posting a notice that makes it take the result from the loader.
#pragma once

#include "app/preview/picture_fit.hpp"
#include "app/preview/preview_loader.hpp"
#include "engine/image_record.hpp"

#include <QSize>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QImage;
class QLabel;
class QPushButton;
class QUrl;

namespace sharpsift::gui {

class FocusView;

class ImagePreview : public QWidget {
public:
    // Asks the desktop to open a URL; replaceable (tests record the request instead).
    using Opener = std::function<bool(const QUrl&)>;

    explicit ImagePreview(QWidget* master, Qt::WindowFlags flags = {});

    // Shows one record. The labels change at once and the picture is read in the background; the
    // picture, the button and `image_path` change only once it has been read. A file that can't be
    // read leaves them and is reported as a failure of one line ("cannot preview NAME: why").
    // `decided`: where a "focus" score was measured (the record's deciding region), which the 100 %
    // view opens on and the focus map outlines.
    void set_preview(const std::string& image_name, const std::filesystem::path& image_path, double blurriness,
                     const std::optional<DecidingRegion>& decided = std::nullopt);
    // Whether a picture asked for by set_preview is still being read.
    bool loading() const { return loading_; }

    // Shows nothing: no picture, name or score, the buttons off (the row it showed is gone).
    void clear_preview();
    // The file shown moved to `path` (a filter moved it): the preview and "Open with default
    // viewer" follow it there.
    void follow_move(const std::filesystem::path& from, const std::filesystem::path& to);

    // Opens `image_path` with the desktop's default application. Raises when the file is gone or
    // the desktop refuses.
    void open_image();

    // The two toggles of the focus view, and the keys' and buttons' way to them.
    void set_zoomed(bool zoomed);
    void set_map_shown(bool shown);
    void toggle_zoom() { set_zoomed(!zoomed); }
    void toggle_map() { set_map_shown(!map_shown); }

    QLabel* image_label = nullptr;
    QLabel* name_label = nullptr;
    QLabel* blurriness_label = nullptr;
    QPushButton* open_button = nullptr;
    FocusView* focus_view = nullptr;
    QPushButton* zoom_button = nullptr;
    QPushButton* map_button = nullptr;
    bool zoomed = false;
    bool map_shown = false;
    std::filesystem::path image_path;
    Opener opener;

    // fit_picture(), but raises when `area` is no larger than the margin (nothing could be shown).
    static QSize fitted_size(QSize image, QSize area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Takes the fitted loader's newest result in: shows it, or reports why it can't be read.
    void take_fitted();
    // Shows a picture read from `path`, and follows it in the focus view when that is in use.
    void show_picture(const QImage& image, const std::filesystem::path& path);
    // Shows the plain picture or the focus view, whichever the toggles ask for.
    void update_view();

    bool loading_ = false;
    std::filesystem::path requested_path_;  // of the newest set_preview
    std::optional<DecidingRegion> decided_;  // of the newest set_preview
    std::optional<DecidingRegion> shown_decided_;  // of the picture shown, `image_path`
    PreviewLoader fitted_loader_;           // last: its worker may post to the pane until it ends
};

}  // namespace sharpsift::gui
