// ElidedLabel: a label that never asks for more width than a few characters; a long text (a file
// name, a frame's caption) is drawn elided in the middle ("IMG_2024…0042.jpg"), so it never widens
// its window. text() stays the whole text; the owner puts it in the tooltip where it helps.
//
// Threads: the user-interface thread.
#pragma once

#include <QLabel>
#include <QPainter>

namespace sharpsift::gui {

class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override { return {fontMetrics().averageCharWidth() * 12, QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {1, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(area, static_cast<int>(alignment()), shown);
    }
};

}  // namespace sharpsift::gui
