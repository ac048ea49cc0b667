// ImagePreview: the selected image's picture, name, score and its view toggles.
#include "app/preview/image_preview.hpp"

#include "app/common/elided_label.hpp"

#include "app/common/action_guard.hpp"
#include "app/preview/focus_view.hpp"
#include "app/common/qt_paths.hpp"
#include "engine/image_formats.hpp"
#include "engine/platform/platform.hpp"
#include "engine/score_text.hpp"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace sharpsift::gui {

namespace {


}  // namespace

// Builds the preview pane and switches it between a fitted picture in a label and the focus view.
// set_preview changes the labels at once and hands the path to the fitted loader, whose worker
// posts a queued call to take_fitted; only then does show_picture move image_path to the new file.
// Until that happens the toggles, clicks and open_image still act on the picture shown before. The
// toggles, by button, key or click, end in update_view, which derives what is visible from zoomed,
// map_shown and image_path.
ImagePreview::ImagePreview(QWidget* master, Qt::WindowFlags flags)
    : QWidget(master, flags),
      opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      fitted_loader_(
          [this] {
              // On the loader's worker thread: only post; the pane takes the result on its own thread.
              QMetaObject::invokeMethod(this, guarded([this] { take_fitted(); }), Qt::QueuedConnection);
          },
          PreviewLoader::Kind::fitted) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);

    image_label = new QLabel(this);
    image_label->setAlignment(Qt::AlignCenter);
    // The picture follows the space the layout gives it, never the other way round.
    image_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    image_label->setMinimumSize(1, 1);
    name_label = new ElidedLabel(this);
    name_label->setAlignment(Qt::AlignCenter);
    name_label->setAccessibleName(tr("Image name"));
    name_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    blurriness_label = new QLabel(this);
    blurriness_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    blurriness_label->setAccessibleName(tr("Score"));
    open_button = new QPushButton(tr("Open with default viewer"), this);
    open_button->setEnabled(false);
    image_label->setAccessibleName(tr("Picture"));
    image_label->setToolTip(tr("Click the picture, or press Z, to see it at 100 %"));
    // A plain QLabel has no clicked signal, so the pane watches the label's events and handles the
    // mouse release in eventFilter.
    image_label->installEventFilter(this);

    focus_view = new FocusView(this);
    focus_view->hide();
    focus_view->on_toggle_scale = [this] { toggle_zoom(); };
    focus_view->on_toggle_map = [this] { toggle_map(); };

    // Two short rows under the picture: its name and score, then the buttons.
    auto* bar = new QWidget(this);
    auto* bar_grid = new QGridLayout(bar);
    bar_grid->setContentsMargins(0, 2, 0, 0);
    bar_grid->setVerticalSpacing(2);
    bar_grid->setColumnStretch(0, 1);
    bar_grid->addWidget(name_label, 0, 0);
    bar_grid->addWidget(blurriness_label, 0, 1);
    auto* bar_row = new QHBoxLayout;
    bar_grid->addLayout(bar_row, 1, 0, 1, 2, Qt::AlignHCenter);
    bar_row->addWidget(open_button);
    zoom_button = new QPushButton(tr("100 %"), bar);
    zoom_button->setToolTip(tr("Show the picture at 100 % pixels, opened on its sharpest region (Z, or click the "
                               "picture); drag or use the arrow keys in it to pan"));
    map_button = new QPushButton(tr("Focus map"), bar);
    map_button->setToolTip(tr("Lay the local sharpness of each part of the picture over it: brighter is sharper, "
                              "the sharpest part outlined (F)"));
    for (QPushButton* toggle : {zoom_button, map_button}) {
        toggle->setCheckable(true);
        // Off until show_picture has a picture for them to act on; clear_preview turns them off
        // again.
        toggle->setEnabled(false);
        bar_row->addWidget(toggle);
    }

    // The label and the focus view share one cell, the only one with stretch, so either fills the
    // area above the bar. update_view keeps exactly one of them visible.
    grid->addWidget(image_label, 0, 0);
    grid->addWidget(focus_view, 0, 0);
    grid->addWidget(bar, 1, 0);
    setTabOrder(focus_view, open_button);
    setTabOrder(open_button, zoom_button);
    setTabOrder(zoom_button, map_button);

    connect(open_button, &QPushButton::clicked, this, guarded([this] { open_image(); }));
    connect(zoom_button, &QPushButton::toggled, this, guarded([this](bool on) { set_zoomed(on); }));
    connect(map_button, &QPushButton::toggled, this, guarded([this](bool on) { set_map_shown(on); }));
}

bool ImagePreview::eventFilter(QObject* watched, QEvent* event) {
    // A click on the fitted picture opens it at 100 %.
    if (watched == image_label && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !image_path.empty()) {
        // Called directly from event dispatch rather than through a connected signal, so it gets
        // the same guard as the button handlers. Returning true afterwards ends the event here,
        // and the label never sees the release.
        guarded([this] { set_zoomed(true); })();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// When the call comes from a key or a picture click, setChecked emits toggled, which re-enters
// this method with the same value. The inner call finds the button already set, so the recursion
// ends there. zoomed is assigned first so that the inner update_view already sees the new state.
void ImagePreview::set_zoomed(bool on) {
    if (on && image_path.empty()) on = false;  // nothing shown yet
    zoomed = on;
    zoom_button->setChecked(on);  // no echo: toggled only fires on a change, and then agrees
    update_view();
}

// Works as set_zoomed does, and is independent of it: with both on, the focus view shows the map
// at 1:1.
void ImagePreview::set_map_shown(bool on) {
    if (on && image_path.empty()) on = false;
    map_shown = on;
    map_button->setChecked(on);
    update_view();
}

void ImagePreview::update_view() {
    const bool in_use = (zoomed || map_shown) && !image_path.empty();
    if (in_use) {
        focus_view->set_map_shown(map_shown);
        focus_view->show_picture(image_path, shown_decided_);
        focus_view->set_scale(zoomed ? FocusView::Scale::actual : FocusView::Scale::fit);
    }
    // Read before the visibility changes, because Qt moves the keyboard focus away from a widget
    // that is hidden. Without this the arrow keys would not reach the focus view after a switch to
    // it.
    const bool had_focus = image_label->hasFocus() || focus_view->hasFocus();
    focus_view->setVisible(in_use);
    image_label->setVisible(!in_use);
    if (had_focus && in_use) focus_view->setFocus();
    // The check limits the release to the moment the focus view still holds or loads something;
    // later calls with both toggles off skip it.
    if (!in_use && (focus_view->picture() || focus_view->loading())) {
        // Nothing shows the picture at full size any more: its pixels, overview and map (about
        // 110 MB for 24 MP) go, and so does what the loader's thread freed (opening it again reads
        // it again).
        focus_view->clear();
        platform::release_free_memory();
    }
}

// A side of 5 pixels or less leaves nothing after the margin, so it throws. Otherwise an area of
// 805 x 605 gives a box of 800 x 600, and a 4000 x 3000 picture comes out as 800 x 600.
QSize ImagePreview::fitted_size(QSize image, QSize area) {
    if (area.width() <= PICTURE_MARGIN || area.height() <= PICTURE_MARGIN) {
        throw std::runtime_error("the preview area is too small to show a picture");
    }
    return fit_picture(image, area);
}

void ImagePreview::set_preview(const std::string& image_name, const std::filesystem::path& path, double blurriness,
                               const std::optional<DecidingRegion>& decided) {
    name_label->setText(QString::fromStdString(image_name));
    name_label->setToolTip(name_label->text());
    blurriness_label->setText(QString::fromStdString(format_score(blurriness)));

    // Kept apart from image_path and shown_decided_, which describe the picture on screen until
    // this request is answered.
    requested_path_ = path;
    decided_ = decided;
    loading_ = true;
    fitted_loader_.request(path, image_label->size());
}

// Runs once per posted notice, so a notice can find its result superseded or cancelled. loading_
// is cleared before the error is thrown, so a failed read does not leave the pane waiting; the
// earlier picture and image_path stay.
void ImagePreview::take_fitted() {
    std::optional<LoadedPicture> result = fitted_loader_.take_latest();
    if (!result) return;  // an older selection's picture, or none
    loading_ = false;
    if (!result->error.empty()) {
        throw std::runtime_error("cannot preview " + one_line_name(result->path.string()) + ": " + result->error);
    }
    show_picture(result->image, result->path);
}

void ImagePreview::show_picture(const QImage& image, const std::filesystem::path& path) {
    image_label->setPixmap(QPixmap::fromImage(image));
    open_button->setEnabled(true);
    zoom_button->setEnabled(true);
    map_button->setEnabled(true);
    image_path = path;
    // decided_ belongs to this picture because take_latest only returns the result of the newest
    // request. Both this and image_path must be set before update_view, which passes them to the
    // focus view.
    shown_decided_ = decided_;
    if (zoomed || map_shown) update_view();  // the focus view follows the selection
}

void ImagePreview::clear_preview() {
    // Comes first so that a notice already queued finds no result to take and cannot bring a
    // picture back into the cleared pane.
    fitted_loader_.cancel();
    loading_ = false;
    requested_path_.clear();
    decided_.reset();
    shown_decided_.reset();
    set_zoomed(false);
    set_map_shown(false);
    image_path.clear();
    focus_view->clear();
    image_label->clear();
    name_label->clear();
    name_label->setToolTip({});
    blurriness_label->clear();
    for (QPushButton* button : {open_button, zoom_button, map_button}) button->setEnabled(false);
}

// The file being read and the file shown can differ, so each is compared on its own. With A shown
// and B loading, moving B repeats only the request, while moving A changes only image_path.
void ImagePreview::follow_move(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (loading_ && requested_path_ == from) {
        // Read from where it is now.
        requested_path_ = to;
        // The new request supersedes the one for the old path, so a failure to read the file there
        // is dropped instead of reported.
        fitted_loader_.request(to, image_label->size());
    }
    if (image_path.empty() || image_path != from) return;
    image_path = to;
    if (zoomed || map_shown) update_view();
}

void ImagePreview::open_image() {
    std::error_code ec;
    // With the error code argument a check that fails returns false instead of throwing its own
    // exception, and so ends in the same one-line message.
    if (!std::filesystem::exists(image_path, ec)) {
        throw std::runtime_error("cannot open " + one_line_name(image_path.string()) + ": the file no longer exists");
    }
    if (!opener(QUrl::fromLocalFile(to_qstring(image_path)))) {
        throw std::runtime_error("the desktop could not open " + one_line_name(image_path.string()));
    }
}

}  // namespace sharpsift::gui
