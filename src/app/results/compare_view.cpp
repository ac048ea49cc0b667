// CompareView: two frames at 1:1 on one region, panned together, stepped through a burst.
#include "app/results/compare_view.hpp"

#include "app/preview/picture_fit.hpp"

#include "app/common/action_guard.hpp"
#include "app/common/elided_label.hpp"
#include "app/common/qt_paths.hpp"
#include "engine/platform/platform.hpp"

#include <QGridLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace sharpsift::gui {

namespace {

const QColor BACKGROUND(0x30, 0x30, 0x30);
const QColor TEXT_COLOUR(0xE0, 0xE0, 0xE0);

}  // namespace

ComparePane::ComparePane(QWidget* master, const QString& accessible_name)
    : QWidget(master), loader_([this] {
          // On the loader's worker thread: only post; the pane takes the result on its own thread.
          QMetaObject::invokeMethod(this, guarded([this] { take_result(); }), Qt::QueuedConnection);
      }) {
    // Qt no longer clears the background before painting, so paintEvent has to cover the whole
    // pane itself, which its first fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The size hint is ignored, so the layout's stretch factors alone share out the space.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setMinimumSize(1, 1);
    setAccessibleName(accessible_name);
    setToolTip(CompareView::KEYS_HELP);
    setCursor(Qt::OpenHandCursor);
}

void ComparePane::show_picture(const std::filesystem::path& path) {
    // Asking again for the picture shown or on its way costs nothing. After a failure neither
    // condition holds, so the same path is tried again.
    if (path_ == path && (loading_ || picture_)) return;
    path_ = path;
    // The old picture goes at once, so the pane shows the loading text rather than the previous
    // frame under a new caption.
    picture_.reset();
    error_.clear();
    loading_ = true;
    loader_.request(path);
    update();
}

void ComparePane::clear() {
    loader_.cancel();
    // Forgetting the path makes a later show_picture of the same file load it again.
    path_.reset();
    picture_.reset();
    error_.clear();
    loading_ = false;
    update();
}

void ComparePane::set_centre(QPoint centre) {
    centre_ = centre;
    update();
}

void ComparePane::take_result() {
    std::optional<LoadedPicture> result = loader_.take_latest();
    // A notice can find nothing to take: the result may have been superseded, or already collected
    // by an earlier notice. The path check also keeps a picture out of a pane that has moved on.
    if (!result || !path_ || result->path != *path_) return;
    loading_ = false;
    if (!result->error.empty()) {
        picture_.reset();
        error_ = QStringLiteral("Cannot show %1: %2").arg(to_qstring(result->path.filename()), QString::fromStdString(result->error));
    } else {
        picture_ = std::move(result);
    }
    update();
    // Called after a failure too, so whoever listens must check picture() first.
    if (on_loaded) on_loaded();
}

void ComparePane::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), BACKGROUND);
    // After clear() the error is empty as well, and the pane is plain background.
    if (!picture_) {
        painter.setPen(TEXT_COLOUR);
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, loading_ ? QStringLiteral("Loading…") : error_);
        return;
    }
    // 1:1: the picture pixel `centre_` at the pane's centre, as far as the picture reaches.
    const QPoint top_left = view_origin(centre_, picture_->image.size(), size());
    // The source rectangle has the pane's size, so the picture is drawn unscaled; where it doesn't
    // reach, the background filled above stays.
    painter.drawImage(QPoint(0, 0), picture_->image, QRect(top_left, size()));
}

void ComparePane::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    drag_last_ = event->position().toPoint();
    setCursor(Qt::ClosedHandCursor);
}

void ComparePane::mouseMoveEvent(QMouseEvent* event) {
    // The button state is tested as well, so a move without the left button held doesn't drag,
    // even if `drag_last_` is still set.
    if (!drag_last_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    const QPoint now = event->position().toPoint();
    const QPoint moved = now - *drag_last_;
    drag_last_ = now;
    // The pane doesn't move its own picture: it reports the shift, and CompareView sets the centre
    // of both panes. A drag of 10 pixels to the right moves the centre 10 to the left.
    if (on_drag) on_drag(-moved);  // the picture follows the pointer
}

void ComparePane::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    drag_last_.reset();
    setCursor(Qt::OpenHandCursor);
}

CompareView::CompareView(QWidget* master) : QWidget(master) {
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Compare two frames at 100 %"));
    setToolTip(KEYS_HELP);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    // A long name is elided in the middle rather than widening the view; the tooltip has it whole.
    left_caption_ = new ElidedLabel(this);
    left_caption_->setAccessibleName(QStringLiteral("Left frame"));
    right_caption_ = new ElidedLabel(this);
    right_caption_->setAccessibleName(QStringLiteral("Right frame"));
    left_pane_ = new ComparePane(this, QStringLiteral("Left frame at 100 %"));
    right_pane_ = new ComparePane(this, QStringLiteral("Right frame at 100 %"));
    grid->addWidget(left_caption_, 0, 0);
    grid->addWidget(right_caption_, 0, 1);
    grid->addWidget(left_pane_, 1, 0);
    grid->addWidget(right_pane_, 1, 1);
    // Only the panes' row grows, and both columns grow alike, which lets the code below use the
    // left pane's size for both panes.
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    auto* help = new QLabel(KEYS_HELP, this);
    help->setAccessibleName(QStringLiteral("Compare keys"));
    help->setWordWrap(true);
    grid->addWidget(help, 2, 0, 1, 2);
    for (ComparePane* pane : {left_pane_, right_pane_}) {
        pane->on_drag = [this](QPoint delta) { pan(delta); };
    }
    right_pane_->on_loaded = [this] {
        // A pan made while the picture was loading sets `centred_`, so the arriving picture
        // doesn't undo it. The left pane has no such handler: stepping through the burst keeps the
        // region in view.
        if (!centred_) centre_on_sharpest();
    };
}

void CompareView::compare(std::vector<CompareFrame> burst, std::size_t left, CompareFrame right) {
    burst_ = std::move(burst);
    // An empty burst is handled apart because size() - 1 would wrap around to a huge number.
    left_ = std::min(left, burst_.empty() ? 0 : burst_.size() - 1);
    right_ = std::move(right);
    centred_ = false;
    right_caption_->setText(right_.caption);
    right_caption_->setToolTip(right_.caption);
    right_pane_->show_picture(right_.path);
    show_left();
    // When the right pane already holds this picture, show_picture returns early and on_loaded
    // doesn't fire, so the centring has to happen here.
    if (right_pane_->picture()) centre_on_sharpest();
    show();
    setFocus();
}

QString CompareView::left_caption() const { return left_caption_->text(); }
QString CompareView::right_caption() const { return right_caption_->text(); }

void CompareView::show_left() {
    if (burst_.empty()) return;
    left_caption_->setText(burst_[left_].caption);
    left_caption_->setToolTip(burst_[left_].caption);
    left_pane_->show_picture(burst_[left_].path);
}

void CompareView::recaption(const std::filesystem::path& record, const QString& caption) {
    for (CompareFrame& frame : burst_) {
        // Matched by record, not by picture path. The same record can stand in the burst and on
        // the right, so both are checked; the pictures themselves aren't reloaded.
        if (frame.record == record) frame.caption = caption;
    }
    if (right_.record == record) right_.caption = caption;
    if (!burst_.empty()) {
        left_caption_->setText(burst_[left_].caption);
        left_caption_->setToolTip(burst_[left_].caption);
    }
    right_caption_->setText(right_.caption);
    right_caption_->setToolTip(right_.caption);
}

void CompareView::step(int delta) {
    if (burst_.empty()) return;
    const auto last = static_cast<long>(burst_.size()) - 1;
    // Computed in signed numbers so that stepping back from 0 gives -1, which is clamped to 0,
    // instead of wrapping. With five frames the place stays within 0 to 4, and stepping past an
    // end stays there.
    left_ = static_cast<std::size_t>(std::clamp(static_cast<long>(left_) + delta, 0L, last));
    show_left();
}

QPoint CompareView::within_pictures(QPoint centre) const {
    // Kept where the panes show no band past the larger of the two pictures' edges.
    QSize bounds(0, 0);
    for (const ComparePane* pane : {left_pane_, right_pane_}) {
        // Takes the larger width and the larger height separately: 6000 x 4000 and 4000 x 6000
        // give bounds of 6000 x 6000.
        if (pane->picture()) bounds = bounds.expandedTo(pane->picture()->image.size());
    }
    // With neither picture loaded there is nothing to keep within, so the centre is taken as it
    // is.
    if (bounds.isEmpty()) return centre;
    const QSize view = left_pane_->size();
    // view_origin gives the top left corner of the visible part; half the view is added to turn it
    // back into a centre, (400, 300) for a pane of 800 x 600.
    return view_origin(centre, bounds, view) + QPoint(view.width() / 2, view.height() / 2);
}

void CompareView::set_centre(QPoint centre) {
    centre_ = within_pictures(centre);
    left_pane_->set_centre(centre_);
    right_pane_->set_centre(centre_);
}

void CompareView::pan(QPoint delta) {
    centred_ = true;
    // The stored centre was bounded for the pane size at that time, so it is bounded again before
    // the shift is added; set_centre then bounds the sum.
    set_centre(within_pictures(centre_) + delta);  // from what is shown, also after a resize
}

void CompareView::centre_on_sharpest() {
    const LoadedPicture* picture = right_pane_->picture();
    if (!picture) return;
    // The picture's middle serves when no deciding region is known.
    QPoint centre(picture->image.width() / 2, picture->image.height() / 2);
    // The region the score was measured in, the one the tooltip and the 100 % view name.
    if (const QRect region = deciding_rect(*picture, right_.decided); !region.isEmpty()) {
        // A region starting at x = 100 and 50 wide gives 125.
        centre = QPoint(region.x() + region.width() / 2, region.y() + region.height() / 2);
    }
    centred_ = true;
    set_centre(centre);
}

void CompareView::hideEvent(QHideEvent* event) {
    // Closed (Escape, C, or the window's close button): nothing shows the pictures any more.
    // (A hide the system makes, such as minimizing, comes as a spontaneous event: the view
    // keeps its pictures then.)
    if (!event->spontaneous()) {
        // The panes let go of their pictures first, so that their memory is already free when it
        // is handed back. Clearing also cancels loads still under way.
        left_pane_->clear();
        right_pane_->clear();
        platform::release_free_memory();
    }
    QWidget::hideEvent(event);
}

void CompareView::keyPressEvent(QKeyEvent* event) {
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    // A quarter of the pane for each key press, 200 pixels for a pane 800 wide, and at least 1 so
    // that a tiny pane still moves.
    const int step_x = std::max(1, left_pane_->width() / 4);
    const int step_y = std::max(1, left_pane_->height() / 4);
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_C:
            // The view doesn't hide itself; it leaves that to the callback, and hideEvent does the
            // clearing up.
            if (on_close) on_close();
            return;
        // Returns to the score's region after panning; nothing happens until the right picture is
        // there.
        case Qt::Key_Home: centre_on_sharpest(); return;
        case Qt::Key_Space: return step(shift ? -1 : 1);
        case Qt::Key_K:
            // K with Ctrl, Shift or another modifier isn't taken here and goes on to QWidget; only
            // the keypad flag is let through. The record kept is the left frame's.
            if (event->modifiers() & ~Qt::KeypadModifier) break;
            if (on_keep && !burst_.empty()) on_keep(burst_[left_].record);
            return;
        // Plain arrows step through the burst, while Shift makes them pan both panes.
        case Qt::Key_Left: return shift ? pan({-step_x, 0}) : step(-1);
        case Qt::Key_Right: return shift ? pan({step_x, 0}) : step(1);
        case Qt::Key_Up: return shift ? pan({0, -step_y}) : step(-1);
        case Qt::Key_Down: return shift ? pan({0, step_y}) : step(1);
        default: break;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace sharpsift::gui
