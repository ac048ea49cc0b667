// Fitting a picture into an area: the size the preview, the focus view and the background loader
// show a picture at.
//
// Threads: plain functions, safe on any thread.
#pragma once

#include <QSize>

namespace sharpsift::gui {

// The margin a fitted picture leaves in its area, in pixels.
inline constexpr int PICTURE_MARGIN = 5;

// The size a picture of `image` pixels is shown at in `area` less PICTURE_MARGIN: shrunk to fit
// keeping its aspect ratio, never enlarged, at least 1 x 1 (also in an area no larger than the
// margin).
QSize fit_picture(QSize image, QSize area);

}  // namespace sharpsift::gui
