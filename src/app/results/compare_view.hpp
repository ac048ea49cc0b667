// Two frames side by side at 1:1 pixels on the same region, to pick the keeper of a burst.
//
// The left pane shows one frame of a burst, the right pane the frame it is compared with (the
// burst's sharpest, or one the user chose). Both show the same region: the picture pixel at the
// panes' centres is the same, and dragging either pane (or Shift with an arrow key) pans both.
// Left/Right and Up/Down step the left pane through its burst in capture order while the region
// stays put, and so do Space (the next frame, as a viewer's Space goes on to the next picture) and
// Shift+Space; K asks the owner to keep (or unkeep) the left frame, the one being judged; Home
// centres both on the right frame's sharpest region; Escape (or C) closes the view. It opens on
// the right frame's sharpest region.
//
// Each pane decodes its picture with a PreviewLoader of its own, off the user-interface thread;
// while one loads it says so. Once the view is hidden, both panes let go of their pictures (about
// 110 MB each for 24 MP) and of any load in progress.
//
// Threads: the user-interface thread, except the loaders' workers, which reach the view only by
// posting a notice that makes the pane take the result from its loader.
#pragma once

#include "app/preview/preview_loader.hpp"
#include "engine/image_record.hpp"

#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace sharpsift::gui {

// One frame as the comparison names it.
struct CompareFrame {
    std::filesystem::path path;  // where the file is now
    QString caption;             // "IMG_0042.JPG · frame 2 of 5 · 612.3"
    std::filesystem::path record;  // the record's image path, which names it to the owner
    std::optional<DecidingRegion> decided{};  // where its "focus" score was measured (the record's)
};

// One side of the comparison: a picture at 1:1 around a centre the view gives it.
class ComparePane : public QWidget {
public:
    explicit ComparePane(QWidget* master, const QString& accessible_name);
    ComparePane(const ComparePane&) = delete;
    ComparePane& operator=(const ComparePane&) = delete;

    void show_picture(const std::filesystem::path& path);
    // Drops the picture and any load in progress.
    void clear();
    const LoadedPicture* picture() const { return picture_ ? &*picture_ : nullptr; }
    const std::optional<std::filesystem::path>& path() const { return path_; }
    bool loading() const { return loading_; }
    // The picture pixel drawn at the pane's centre.
    void set_centre(QPoint centre);
    // `centre` moved just enough that neither pane shows past the pictures' edges.
    QPoint within_pictures(QPoint centre) const;

    std::function<void()> on_loaded;
    std::function<void(QPoint)> on_drag;  // picture pixels the region moves by

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void take_result();

    PreviewLoader loader_;
    std::optional<std::filesystem::path> path_;
    std::optional<LoadedPicture> picture_;
    QString error_;
    bool loading_ = false;
    QPoint centre_;
    std::optional<QPoint> drag_last_;
};

class CompareView : public QWidget {
public:
    explicit CompareView(QWidget* master);
    CompareView(const CompareView&) = delete;
    CompareView& operator=(const CompareView&) = delete;

    // Shows `burst[left]` on the left (stepping goes through `burst`, the left frame's burst in
    // capture order; one frame for a single shot) and `right` on the right, and takes the focus.
    void compare(std::vector<CompareFrame> burst, std::size_t left, CompareFrame right);
    // Moves the left pane to the frame `delta` steps on in its burst (within it); the region stays.
    void step(int delta);
    // Moves the region by `delta` picture pixels (not past the pictures' edges).
    void pan(QPoint delta);
    // Centres the region on where the right frame's score was measured (the record's region; its
    // picture's own sharpest tile for a score without one; its centre when not loaded yet).
    void centre_on_sharpest();

    std::size_t left_index() const { return left_; }
    QString left_caption() const;
    QString right_caption() const;
    QPoint centre() const { return centre_; }
    ComparePane* left_pane() const { return left_pane_; }
    ComparePane* right_pane() const { return right_pane_; }

    // Gives the frame of `record` (its CompareFrame::record) a new caption, on either side.
    void recaption(const std::filesystem::path& record, const QString& caption);

    // Called by Escape; the owner hides the view.
    std::function<void()> on_close;
    // Called by K with the left frame's record; the owner keeps or unkeeps it (and recaptions it).
    std::function<void(const std::filesystem::path&)> on_keep;

    static inline const QString KEYS_HELP = QStringLiteral(
        "Both frames at 100 % on the same region: drag (or Shift+arrow keys) to pan both, "
        "Left/Right or Up/Down to step through the burst (Space: the next frame, Shift+Space: the previous), "
        "K to keep the left frame (or unkeep it), Home for the sharpest region, Escape to go back");

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void show_left();
    void set_centre(QPoint centre);
    // `centre` moved just enough that neither pane shows past the pictures' edges.
    QPoint within_pictures(QPoint centre) const;

    std::vector<CompareFrame> burst_;
    std::size_t left_ = 0;
    CompareFrame right_;
    QPoint centre_;
    bool centred_ = false;  // the region was set once the right frame loaded, or by the user
    QLabel* left_caption_ = nullptr;
    QLabel* right_caption_ = nullptr;
    ComparePane* left_pane_ = nullptr;
    ComparePane* right_pane_ = nullptr;
};

}  // namespace sharpsift::gui
