// fit_picture: a picture's size shrunk to fit an area less the margin.
#include "app/preview/picture_fit.hpp"

#include <algorithm>

namespace sharpsift::gui {

QSize fit_picture(QSize image, QSize area) {
    const QSize box(std::max(1, area.width() - PICTURE_MARGIN), std::max(1, area.height() - PICTURE_MARGIN));
    if (image.width() <= box.width() && image.height() <= box.height()) return image;
    return image.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

}  // namespace sharpsift::gui
