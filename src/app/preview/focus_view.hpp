// The preview's focus view: the picture fitted to the pane or at 1:1 pixels, with an optional
// focus map over it (local sharpness per tile, brighter where sharper: tiles with little detail
// under a dark veil, which shows on bright pictures, sharp ones tinted, which shows on dark ones;
// the sharpest tile outlined with a dark halo). Its caption sits inside the picture's corner.
//
// At 1:1 it opens centred on the sharpest region and pans with the mouse (drag) and the arrow
// keys (Shift for larger steps); Home goes back to the sharpest region. A click without a drag,
// Z or Escape asks the preview to go back to the fitted picture; F toggles the map.
//
// The picture is decoded and analysed by a PreviewLoader off the user-interface thread; while it
// loads the view says so. A newer picture supersedes an older one.
//
// Threads: the user-interface thread, except the loader's worker, which reaches the view only by
// posting a notice that makes the view take the result from the loader.
#pragma once

#include "app/preview/preview_loader.hpp"
#include "engine/image_record.hpp"

#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

namespace sharpsift::gui {

class FocusView : public QWidget {
public:
    enum class Scale { fit, actual };

    explicit FocusView(QWidget* master);
    FocusView(const FocusView&) = delete;
    FocusView& operator=(const FocusView&) = delete;

    // Shows the picture at `path`, loading it unless it is the one already loaded or loading.
    // `decided`: where its score was measured (the record's deciding region, in the picture as
    // shown); the sharpest region is then that one, else the one the view's own map finds.
    void show_picture(const std::filesystem::path& path, const std::optional<DecidingRegion>& decided = std::nullopt);
    // Drops the picture and any load in progress.
    void clear();

    void set_scale(Scale scale);
    Scale scale() const { return scale_; }
    void set_map_shown(bool shown);
    bool map_shown() const { return map_shown_; }

    // The loaded picture, once it is there (and read without error).
    const LoadedPicture* picture() const;
    bool loading() const { return loading_; }
    // The top-left corner of the pane in the picture's pixels, at 1:1.
    QPoint offset() const { return offset_; }
    // The sharpest region in the loaded picture's pixels: the score's deciding region placed in
    // it (region_in, picture_region.hpp), or without one its own map's deciding tile; empty
    // without either. The 1:1 view opens on it and the map outlines it.
    QRect sharpest_region() const;
    void centre_on_sharpest();
    // Moves the 1:1 view by `delta` picture pixels, kept within the picture.
    void pan(QPoint delta);

    // Where the preview hears about a click or Z (back and forth between fit and 1:1) and F.
    std::function<void()> on_toggle_scale;
    std::function<void()> on_toggle_map;
    // Called after a result has been taken in (also a failed one); for tests and benchmarks.
    std::function<void()> on_loaded;

    static inline const QString KEYS_HELP = QStringLiteral(
        "Picture: Z or a click switches between fitted and 100 %; at 100 % drag or use the arrow keys "
        "to pan (Shift for larger steps), Home returns to the sharpest region; F shows the focus map; "
        "K keeps the image shown (or unkeeps it); Space shows the next image, Shift+Space the previous");

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void take_result();
    void clamp_offset();
    // Where the picture is drawn in fit mode, in widget coordinates.
    QRect fitted_rect() const;
    void paint_map(QPainter& painter, const QRectF& target, double scale, QPointF origin) const;

    Scale scale_ = Scale::fit;
    bool map_shown_ = false;
    std::optional<std::filesystem::path> path_;
    std::optional<DecidingRegion> decided_;  // the score's, for `path_`
    bool loading_ = false;
    std::optional<LoadedPicture> picture_;
    QString error_;        // why the picture could not be shown
    QImage fitted_cache_;  // the overview at the fitted size
    QPoint offset_;
    bool centre_pending_ = true;  // until the person pans, 1:1 stays centred on the sharpest region
    std::optional<QPoint> drag_start_;
    QPoint drag_offset_;
    bool dragged_ = false;
    PreviewLoader loader_;  // last: its worker posts to this view and is stopped first
};

}  // namespace sharpsift::gui
