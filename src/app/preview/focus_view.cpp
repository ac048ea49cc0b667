// FocusView: the picture fitted or at 1:1, panned, with the focus map overlay.
#include "app/preview/focus_view.hpp"

#include "app/common/action_guard.hpp"
#include "app/common/focus_frame.hpp"
#include "app/preview/picture_fit.hpp"
#include "app/common/qt_paths.hpp"
#include "engine/image_formats.hpp"

#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace sharpsift::gui {

namespace {

constexpr int CLICK_SLACK = 4;  // pixels a press may wander and still count as a click
const QColor MAP_COLOUR(0x40, 0xE0, 0x60);
const QColor SHARPEST_COLOUR(0xFF, 0xD0, 0x20);
const QColor HALO_COLOUR(0, 0, 0, 200);  // around the outline, so it shows on a bright picture too
constexpr int VEIL_ALPHA = 150;          // the dark veil over a tile without detail
constexpr int CAPTION_INSET = 8;         // from the picture's top-left corner

// The caption in a dark box inside the picture's top-left corner, wrapped to the picture's width
// and never drawn outside it.
void paint_caption(QPainter& painter, const QString& text, const QRect& picture) {
    // The width left for text: the inset on both sides plus the box's own 4 pixels of padding left
    // and right, so a picture 100 wide leaves 76. At 24 or less nothing is left and no caption is
    // drawn.
    const int room = picture.width() - 2 * CAPTION_INSET - 8;
    if (room <= 0 || picture.height() <= 2 * CAPTION_INSET) return;
    const QFontMetrics metrics = painter.fontMetrics();
    // Wrapping can make the text taller than the picture; the clip below then cuts it off at the
    // picture's edge.
    const QRect text_rect = metrics.boundingRect(QRect(0, 0, room, picture.height()), Qt::TextWordWrap, text);
    QRect box = text_rect.adjusted(-4, -2, 4, 2);
    box.moveTopLeft(picture.topLeft() + QPoint(CAPTION_INSET, CAPTION_INSET));
    painter.save();
    painter.setClipRect(picture);
    painter.fillRect(box, QColor(0, 0, 0, 150));
    painter.setPen(Qt::white);
    // Undoes the padding added to the box, so the text is laid out in a rectangle of the size that
    // was measured.
    painter.drawText(box.adjusted(4, 2, -4, -2), Qt::TextWordWrap, text);
    painter.restore();
}

}  // namespace

FocusView::FocusView(QWidget* master)
    : QWidget(master), loader_([this] {
          // On the loader's worker thread: only post; the view takes the result on its own thread.
          QMetaObject::invokeMethod(this, guarded([this] { take_result(); }), Qt::QueuedConnection);
      }) {
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer clears the background before a paint, so paintEvent must fill the whole widget
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The layout alone decides the size: a large picture neither stretches the pane nor keeps it
    // from shrinking.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setMinimumSize(1, 1);
    setAccessibleName(QStringLiteral("Picture at 100 %"));
    setToolTip(KEYS_HELP);
}

// Asking again for the picture that is loading or shown starts no new load; only a changed
// deciding region is taken over. After a failed load neither condition holds, so the same path is
// tried again.
void FocusView::show_picture(const std::filesystem::path& path, const std::optional<DecidingRegion>& decided) {
    if (path_ == path && (loading_ || picture_)) {
        if (decided_ != decided) {
            decided_ = decided;
            // The view follows the new region only while the user hasn't panned away.
            if (centre_pending_) centre_on_sharpest();
            update();
        }
        return;
    }
    path_ = path;
    decided_ = decided;
    // The old picture and error go before the request, so nothing of the previous file is painted
    // or handed out while the new one loads.
    picture_.reset();
    error_.clear();
    fitted_cache_ = QImage();
    loading_ = true;
    loader_.request(path);
    update();
}

// Besides cancelling the load, this empties the path, so a result already on its way is dropped by
// take_result.
void FocusView::clear() {
    loader_.cancel();
    path_.reset();
    decided_.reset();
    picture_.reset();
    error_.clear();
    fitted_cache_ = QImage();
    loading_ = false;
    update();
}

// Null while loading, after a failure and after clear(). The pointer refers to the view's own
// picture, so it must not be kept across a call that changes the picture.
const LoadedPicture* FocusView::picture() const { return picture_ ? &*picture_ : nullptr; }

void FocusView::take_result() {
    std::optional<LoadedPicture> result = loader_.take_latest();
    // The user may have moved on since this load was requested: a result for another path is
    // dropped, and loading_ stays as it is for the picture still awaited.
    if (!result || !path_ || result->path != *path_) return;
    loading_ = false;
    // paintEvent checks the cache by size alone, so a new picture of the same fitted size would
    // otherwise appear as the old one.
    fitted_cache_ = QImage();
    if (!result->error.empty()) {
        picture_.reset();
        const QString name = to_qstring(result->path.filename());
        error_ = QStringLiteral("Cannot show %1: %2").arg(name, QString::fromStdString(result->error));
        update();
        if (on_loaded) on_loaded();
        report_failure("cannot decode " + one_line_name(result->path.string()) + " at full size: " + result->error,
                       "Cannot show " + one_line_name(result->path.filename().string()) + ": " + result->error);
        return;
    }
    picture_ = std::move(result);
    centre_on_sharpest();
    update();
    if (on_loaded) on_loaded();
}

void FocusView::set_scale(Scale scale) {
    scale_ = scale;
    // 1:1 always opens on the sharpest region.
    if (scale == Scale::actual) centre_on_sharpest();
    update();
}

void FocusView::set_map_shown(bool shown) {
    map_shown_ = shown;
    update();
}

QRect FocusView::sharpest_region() const { return picture_ ? deciding_rect(*picture_, decided_) : QRect(); }

// Sets offset_, the picture's pixel at the pane's top-left corner, so that the deciding region, or
// without one the picture's middle, sits mid-pane. A region centred on (1050, 650) in an 800 x 600
// pane gives (650, 350). The caller repaints.
void FocusView::centre_on_sharpest() {
    if (!picture_) return;
    const QImage& image = picture_->image;
    QPoint centre(image.width() / 2, image.height() / 2);
    if (const QRect region = sharpest_region(); !region.isEmpty()) {
        // The centre as the score's tooltip names it (DecidingRegion::centre).
        centre = QPoint(region.x() + region.width() / 2, region.y() + region.height() / 2);
    }
    offset_ = centre - QPoint(width() / 2, height() / 2);
    // Stays set until the user pans or drags, so that a resize or a new deciding region centres
    // again.
    centre_pending_ = true;
    clamp_offset();
}

// Moves the view, not the picture: a positive x shows what lies further right.
void FocusView::pan(QPoint delta) {
    centre_pending_ = false;
    offset_ += delta;
    clamp_offset();
    update();
}

// Keeps the pane within the picture: 1000 pixels in a pane of 800 allow offsets from 0 to 200. An
// axis that fits gets 0, and paintEvent centres it. The size test also keeps std::clamp's upper
// bound from falling below its lower one, which is undefined.
void FocusView::clamp_offset() {
    if (!picture_) return;
    const QSize image = picture_->image.size();
    offset_.setX(image.width() > width() ? std::clamp(offset_.x(), 0, image.width() - width()) : 0);
    offset_.setY(image.height() > height() ? std::clamp(offset_.y(), 0, image.height() - height()) : 0);
}

QRect FocusView::fitted_rect() const {
    if (!picture_) return {};
    const QSize shown = fit_picture(picture_->image.size(), size());
    return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

void FocusView::resizeEvent(QResizeEvent* event) {
    fitted_cache_ = QImage();
    if (centre_pending_) {
        centre_on_sharpest();  // the pane got its size after the picture came
    } else {
        clamp_offset();
    }
    QWidget::resizeEvent(event);
}

// Serves both scales: `scale` is widget pixels per picture pixel and `origin` the widget position
// of the picture's pixel (0, 0). Needs a loaded picture.
void FocusView::paint_map(QPainter& painter, const QRectF& target, double scale, QPointF origin) const {
    const FocusMap& map = picture_->focus;
    // The tint is relative to the crispest tile of the map; the outlined region is the one whose
    // edges decided the score at 100 % (sharpest_region), which need not be the crispest in the
    // working copy.
    const double strongest = map.sharpness.empty() ? 0 : *std::max_element(map.sharpness.begin(), map.sharpness.end());
    // Without any detail there is nothing to measure the tiles against, and the division by
    // `strongest` below would fail; the outline is left out too.
    if (map.columns == 0 || strongest <= 0) return;
    painter.save();
    painter.setClipRect(target);
    const auto widget_rect = [&](int index) {
        const cv::Rect tile = map.tile_rect(index);
        return QRectF(origin.x() + tile.x * scale, origin.y() + tile.y * scale, tile.width * scale, tile.height * scale);
    };
    for (int index = 0; index < map.columns * map.rows; ++index) {
        const auto at = static_cast<std::size_t>(index);
        // Share of the crispest tile: 1 gets no veil and a tint alpha of 138, 0.5 a veil of 75 and
        // a tint of 41, a flat tile the full veil and no tint.
        const double share = map.flat[at] ? 0.0 : map.sharpness[at] / strongest;
        // Darker where there is less detail: a veil that shows on a bright picture ...
        const int veil = static_cast<int>(std::lround(VEIL_ALPHA * (1.0 - share)));
        if (veil > 0) painter.fillRect(widget_rect(index), QColor(0, 0, 0, veil));
        if (map.flat[at]) continue;
        // ... and a tint from faint to clear as the tile gets sharper, which shows on a dark one.
        QColor tint = MAP_COLOUR;
        tint.setAlpha(static_cast<int>(std::lround(8 + 130 * share * share)));  // the sharp stand out
        painter.fillRect(widget_rect(index), tint);
    }
    if (const QRect region = sharpest_region(); !region.isEmpty()) {
        // Drawn one pixel inside the region, so the 2-pixel line ends at its edge; the 4-pixel
        // halo beneath shows one pixel on either side.
        const QRectF outline = QRectF(origin.x() + region.x() * scale, origin.y() + region.y() * scale,
                                      region.width() * scale, region.height() * scale)
                                   .adjusted(1, 1, -1, -1);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(HALO_COLOUR, 4));
        painter.drawRect(outline);
        painter.setPen(QPen(SHARPEST_COLOUR, 2));
        painter.drawRect(outline);
    }
    painter.restore();
}

void FocusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    const auto note = [&](const QString& text) {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect().adjusted(PICTURE_MARGIN, PICTURE_MARGIN, -PICTURE_MARGIN, -PICTURE_MARGIN),
                         Qt::AlignCenter | Qt::TextWordWrap, text);
    };
    if (loading_ && path_) {
        note(QStringLiteral("Loading %1 …").arg(to_qstring(path_->filename())));
    } else if (!error_.isEmpty()) {
        note(error_);
    } else if (picture_) {
        const QImage& image = picture_->image;
        QString label;
        QRect picture_area;  // where the picture is drawn
        if (scale_ == Scale::fit) {
            const QRect target = fitted_rect();
            if (fitted_cache_.size() != target.size()) {
                // Scaled once per size from the overview, not from the full picture at every paint.
                fitted_cache_ = picture_->overview.size() == target.size()
                                    ? picture_->overview
                                    : picture_->overview.scaled(target.size(), Qt::IgnoreAspectRatio,
                                                                Qt::SmoothTransformation);
            }
            painter.drawImage(target.topLeft(), fitted_cache_);
            if (map_shown_) {
                // Tiles are in full-size pixels, though the overview is what gets drawn: a picture
                // 4000 wide shown at 800 gives 0.2, and a tile of 100 covers 20.
                paint_map(painter, target, static_cast<double>(target.width()) / image.width(), target.topLeft());
            }
            label = QStringLiteral("Fit");
            picture_area = target;
        } else {
            // An axis larger than the pane scrolls by offset_; a smaller one is centred, so 500
            // pixels in a pane of 800 start at 150.
            const QPoint origin(image.width() > width() ? -offset_.x() : (width() - image.width()) / 2,
                                image.height() > height() ? -offset_.y() : (height() - image.height()) / 2);
            // The pane in picture coordinates, cut to the picture; adding `origin` turns it back
            // into widget coordinates.
            const QRect shown = QRect(QPoint(0, 0), image.size()).intersected(QRect(-origin, size()));
            painter.drawImage(shown.topLeft() + origin, image, shown);  // only what the pane shows
            if (map_shown_) paint_map(painter, QRectF(shown.translated(origin)), 1.0, origin);
            label = QStringLiteral("100 %");
            picture_area = shown.translated(origin);
        }
        if (map_shown_) label += QStringLiteral(" · focus map: brighter is sharper, sharpest outlined");
        paint_caption(painter, label, picture_area);
    }
    // Last, so the picture can't cover it, and in every state, including loading and error.
    paint_focus_frame(painter, *this);
}

void FocusView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    drag_start_ = event->position().toPoint();
    // Moves are measured from the press rather than added up, so after the pointer overshoots the
    // picture's edge and returns, the picture is again where it was under it.
    drag_offset_ = offset_;
    dragged_ = false;
    event->accept();
}

void FocusView::mouseMoveEvent(QMouseEvent* event) {
    if (!drag_start_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    const QPoint moved = event->position().toPoint() - *drag_start_;
    // Once set, it holds until the next press, so a drag that comes back to its start isn't taken
    // for a click. A move of (2, 2) still counts as a click, (3, 2) doesn't.
    if (moved.manhattanLength() > CLICK_SLACK) dragged_ = true;
    if (scale_ == Scale::actual && dragged_) {
        centre_pending_ = false;
        offset_ = drag_offset_ - moved;  // the picture follows the pointer
        clamp_offset();
        update();
    }
    event->accept();
}

void FocusView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !drag_start_) return QWidget::mouseReleaseEvent(event);
    drag_start_.reset();
    if (!dragged_ && on_toggle_scale) on_toggle_scale();
    event->accept();
}

void FocusView::keyPressEvent(QKeyEvent* event) {
    const bool large = event->modifiers() & Qt::ShiftModifier;
    // An eighth of the pane per key press, half with Shift, at least 32 pixels: 100 or 400 in a
    // pane 800 wide.
    const int step_x = std::max(32, width() / (large ? 2 : 8));
    const int step_y = std::max(32, height() / (large ? 2 : 8));
    switch (event->key()) {
        case Qt::Key_Left: pan({-step_x, 0}); break;
        case Qt::Key_Right: pan({step_x, 0}); break;
        case Qt::Key_Up: pan({0, -step_y}); break;
        case Qt::Key_Down: pan({0, step_y}); break;
        case Qt::Key_Home:
            // Also takes up the centring that panning ended, so later resizes keep the region in
            // the middle.
            centre_on_sharpest();
            update();
            break;
        case Qt::Key_Z:
            if (on_toggle_scale) on_toggle_scale();
            break;
        case Qt::Key_Escape:
            // Escape is used up only to leave 1:1; otherwise the base class ignores it and it can
            // reach the parent widget.
            if (scale_ != Scale::actual || !on_toggle_scale) return QWidget::keyPressEvent(event);
            on_toggle_scale();
            break;
        case Qt::Key_F:
            if (on_toggle_map) on_toggle_map();
            break;
        default: return QWidget::keyPressEvent(event);
    }
    event->accept();
}

}  // namespace sharpsift::gui
