// What every part of the results pane says and paints alike: counts of images, sizes in bytes, and
// the colours of rows a filter would move or has moved (the table's rows and the histogram's bars).
//
// Threads: the user-interface thread (QColor and QString are not shared across threads here).
#pragma once

#include <QColor>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace sharpsift::gui {

// The colour of what a filter would move: the rows' text and the warning part of the bars.
inline const QColor WARNING_COLOUR(0xB0, 0x30, 0x20);
// The colour of rows whose file a filter moved.
inline const QColor MOVED_COLOUR(0x80, 0x80, 0x80);

// "1 image", "12 images".
QString images_text(std::size_t count);

// "181 MB": decimal units, one decimal below 10.
QString format_size(std::uintmax_t bytes);

}  // namespace sharpsift::gui
