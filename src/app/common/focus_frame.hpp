// The keyboard-focus frame of the window's own painted controls (the histogram strip, the
// picture): a plain frame in the selection colour, where the style's focus rectangle would tint
// the whole control.
#pragma once

#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QWidget>

namespace sharpsift::gui {

inline void paint_focus_frame(QPainter& painter, const QWidget& widget) {
    if (!widget.hasFocus()) return;
    painter.setPen(QPen(widget.palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(widget.rect().adjusted(1, 1, -1, -1));
}

}  // namespace sharpsift::gui
