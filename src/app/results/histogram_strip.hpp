// The strip under the results table: the run's scores as a histogram on a logarithmic axis, the
// part of each bar that a filter would move (below the threshold, not kept, not moved yet) in the
// rows' warning colour, and the threshold as a line with its value.
//
// It is also a control: a click or a drag writes the threshold under the pointer into the
// threshold field's `var` (so the field, the red rows and the count follow at once), and with the
// keyboard focus the arrow keys move it (Shift+arrow by 1, Page Up/Down in larger steps). To
// accessibility tools it is a slider whose value is the threshold.
//
// It draws a ScoreHistogram that its owner (the table) keeps and refits; the owner calls
// update() after every change.
//
// Threads: the user-interface thread only.
#pragma once

#include <QWidget>

#include <optional>

namespace sharpsift::gui {

class IntVar;
class ScoreHistogram;

class HistogramStrip : public QWidget {
public:
    // `histogram` is the table's; the strip holds its axis still while the pointer drags on it.
    HistogramStrip(QWidget* master, ScoreHistogram& histogram, IntVar& threshold_var);
    HistogramStrip(const HistogramStrip&) = delete;
    HistogramStrip& operator=(const HistogramStrip&) = delete;

    // The rectangle the bars are drawn in, and the mapping of its x coordinates to the axis.
    QRect plot_rect() const;
    double position_at(int x) const;
    int x_at(double position) const;

    // The threshold field's value, when it holds a number.
    std::optional<int> threshold() const;
    // Writes a threshold through the field's `var`.
    void set_threshold(int value);

    const ScoreHistogram& histogram() const { return histogram_; }
    // Whether bars below the threshold are drawn in the warning colour (not while the threshold
    // belongs to another metric than the scores).
    void set_warning_shown(bool shown) { warning_shown_ = shown; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static inline const QString KEYS_HELP = QStringLiteral(
        "Score histogram. Click or drag to set the threshold; Left and Right arrows move it, "
        "Shift+arrow by 1, Page Up and Page Down in larger steps.");

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString bin_tooltip(int x) const;

    ScoreHistogram& histogram_;
    IntVar& threshold_var_;
    bool warning_shown_ = true;
};

}  // namespace sharpsift::gui
