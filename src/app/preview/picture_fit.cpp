// fit_picture: a picture's size shrunk to fit an area less the margin; view_origin: where a view at
// 1:1 starts in a picture.
#include "app/preview/picture_fit.hpp"

#include <algorithm>

namespace sharpsift::gui {

QSize fit_picture(QSize image, QSize area) {
    const QSize box(std::max(1, area.width() - PICTURE_MARGIN), std::max(1, area.height() - PICTURE_MARGIN));
    if (image.width() <= box.width() && image.height() <= box.height()) return image;
    return image.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

namespace {

int axis_origin(int centre, int picture, int view) {
    if (picture <= view) return -((view - picture) / 2);
    return std::clamp(centre - view / 2, 0, picture - view);
}

}  // namespace

QPoint view_origin(QPoint centre, QSize picture, QSize view) {
    return {axis_origin(centre.x(), picture.width(), view.width()), axis_origin(centre.y(), picture.height(), view.height())};
}

}  // namespace sharpsift::gui
