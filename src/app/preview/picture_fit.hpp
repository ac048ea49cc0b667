// Fitting a picture into an area: the size the preview, the focus view and the background loader
// show a picture at, and where a view at 1:1 starts in it.
//
// Threads: plain functions, safe on any thread.
#pragma once

#include <QPoint>
#include <QSize>

namespace sharpsift::gui {

// The margin a fitted picture leaves in its area, in pixels.
inline constexpr int PICTURE_MARGIN = 5;

// The size a picture of `image` pixels is shown at in `area` less PICTURE_MARGIN: shrunk to fit
// keeping its aspect ratio, never enlarged, at least 1 x 1 (also in an area no larger than the
// margin).
QSize fit_picture(QSize image, QSize area);

// The picture pixel at the top-left corner of a `view` showing a `picture` at 1:1 with `centre` as
// near its middle as the picture allows: a picture larger than the view along an axis is never shown
// past its edges there; a smaller one is centred (the origin is then negative).
QPoint view_origin(QPoint centre, QSize picture, QSize view);

}  // namespace sharpsift::gui
