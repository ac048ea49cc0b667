// HistogramStrip: draws the score histogram and sets the threshold by click, drag or keys.
#include "app/results/histogram_strip.hpp"

#include "app/common/focus_frame.hpp"
#include "app/results/results_style.hpp"
#include "app/common/observable.hpp"
#include "app/results/score_histogram.hpp"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace sharpsift::gui {

namespace {

// Turns pointer positions, keys and accessibility requests into threshold writes, and paints the
// scores with that threshold over them. A pixel x becomes a fraction of the axis in position_at,
// the histogram turns the fraction into a threshold, and set_threshold writes it to the shared
// variable. Painting goes the other way: the histogram gives a fraction for a score and x_at turns
// it into a pixel. The strip keeps no copy of the threshold, so its own writes come back through
// the subscription made in the constructor, like anyone else's. A drag holds the histogram's axis
// from press to release.
constexpr int MARGIN_X = 10;
constexpr int PAGE_STEPS = 20;  // Page Up/Down: a tenth of the axis
const QColor BAR_COLOUR(0x5A, 0x78, 0x96);

QString decade_label(int decade) {
    switch (decade) {
        case -3: return QStringLiteral("0.001");
        case -2: return QStringLiteral("0.01");
        case -1: return QStringLiteral("0.1");
        case 0: return QStringLiteral("1");
        case 1: return QStringLiteral("10");
        case 2: return QStringLiteral("100");
        case 3: return QStringLiteral("1k");
        case 4: return QStringLiteral("10k");
        case 5: return QStringLiteral("100k");
        case 6: return QStringLiteral("1M");
        case 7: return QStringLiteral("10M");
        case 8: return QStringLiteral("100M");
        case 9: return QStringLiteral("1G");
        default: return QStringLiteral("1e%1").arg(decade);
    }
}

// `multiple` (1, 2 or 5) times 10^decade: "2", "50", "200", "5k".
QString tick_label(int multiple, int decade) {
    // The label is built from the power's own text, so the suffixes carry over: 5 and decade 3
    // give "1k" and then "5k", 5 and decade -2 give "0.01" and then "0.05". Powers already written
    // with an exponent fall through to the last line, where 2 and decade 10 give "2e10".
    const QString power = decade_label(decade);
    if (multiple == 1) return power;
    if (power.startsWith(QLatin1Char('1')) && !power.contains(QLatin1Char('e'))) {
        return QString::number(multiple) + power.mid(1);  // 1 -> 2, 10 -> 20, 1k -> 2k, 0.01 -> 0.02
    }
    if (power.startsWith(QStringLiteral("0."))) return power.left(power.size() - 1) + QString::number(multiple);
    return QStringLiteral("%1e%2").arg(multiple).arg(decade);
}

// From 100 up the value is written as a whole number, because three significant digits would turn
// 1258.9 into "1.26e+03". Below that, 12.589 becomes "12.6".
QString score_range_text(double value) {
    // Bin edges are powers of ten to the tenth: enough digits to tell neighbours apart.
    return value >= 100 ? QLocale::c().toString(std::round(value), 'f', 0) : QString::number(value, 'g', 3);
}

// Accessibility tools see the strip as a slider whose value is the threshold.
class StripAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit StripAccessible(HistogramStrip* strip) : QAccessibleWidget(strip, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast to the second base class must come before the conversion to void*, since that
        // base sits at another address within the object.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Value) {
            const auto value = strip()->threshold();
            return value ? QString::number(*value) : QString();
        }
        return QAccessibleWidget::text(type);
    }
    QVariant currentValue() const override {
        const auto value = strip()->threshold();
        return value ? QVariant(*value) : QVariant();
    }
    void setCurrentValue(const QVariant& value) override {
        bool ok = false;
        const double number = value.toDouble(&ok);
        // A value that does not convert to a number is dropped and the threshold stays. Others
        // take the same path as a click, so the field and the table follow.
        if (ok) strip()->set_threshold(round_threshold(number));
    }
    QVariant maximumValue() const override { return strip()->histogram().threshold_at(1.0); }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    // The cast holds because strip_accessible creates this class for a HistogramStrip and nothing
    // else.
    HistogramStrip* strip() const { return static_cast<HistogramStrip*>(widget()); }
};

// The class name is ignored: HistogramStrip has no Q_OBJECT macro, so Qt knows it by its base's
// name, and the dynamic_cast has to tell it from other widgets. Null for other objects lets Qt go
// on to its other factories.
QAccessibleInterface* strip_accessible(const QString&, QObject* object) {
    if (auto* strip = dynamic_cast<HistogramStrip*>(object)) return new StripAccessible(strip);
    return nullptr;
}

}  // namespace

HistogramStrip::HistogramStrip(QWidget* master, ScoreHistogram& histogram, IntVar& threshold_var)
    : QWidget(master), histogram_(histogram), threshold_var_(threshold_var) {
    // Factories are registered for the whole process, so the static initialiser does it once,
    // however many strips are made.
    static const bool factory_installed = [] {
        QAccessible::installFactory(strip_accessible);
        return true;
    }();
    (void)factory_installed;

    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer clears the background before painting, so paintEvent must fill the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::SizeHorCursor);
    setAccessibleName(QStringLiteral("Score histogram"));
    setAccessibleDescription(QStringLiteral("Threshold slider: click or drag, or use the arrow keys"));
    setToolTip(KEYS_HELP);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // The variable can outlive the strip, so the callback holds a guarded pointer, which turns
    // null when the widget is destroyed, instead of `this`.
    QPointer<HistogramStrip> self(this);
    threshold_var.subscribe([self] {
        if (!self) return;
        self->update();
        if (QAccessible::isActive()) {
            const auto value = self->threshold();
            QAccessibleValueChangeEvent changed(self.data(), value ? QVariant(*value) : QVariant());
            QAccessible::updateAccessibility(&changed);
        }
    });
}

// After plot_rect takes its two text lines and 8 pixels, the bars get 56 pixels here and 32 at the
// minimum size, whatever the font.
QSize HistogramStrip::sizeHint() const { return {600, fontMetrics().height() * 2 + 64}; }

QSize HistogramStrip::minimumSizeHint() const { return {200, fontMetrics().height() * 2 + 40}; }

// One text line above the bars holds the threshold's value, one below holds the tick labels. With
// 16-pixel text and a 600 by 96 widget, the plot starts at (10, 20) and is 580 by 56. Sizes stay
// at least 1 in a tiny widget.
QRect HistogramStrip::plot_rect() const {
    const int text = fontMetrics().height();
    return QRect(MARGIN_X, text + 4, std::max(1, width() - 2 * MARGIN_X), std::max(1, height() - 2 * text - 8));
}

// The clamp lets a drag run past either end of the plot and stay at that end of the axis. With the
// plot's left at 10 and a width of 201, x = 110 gives 0.5, and x_at(0.5) gives 110 again.
double HistogramStrip::position_at(int x) const {
    const QRect plot = plot_rect();
    return std::clamp(static_cast<double>(x - plot.left()) / std::max(1, plot.width() - 1), 0.0, 1.0);
}

int HistogramStrip::x_at(double position) const {
    const QRect plot = plot_rect();
    return plot.left() + static_cast<int>(std::lround(position * (plot.width() - 1)));
}

std::optional<int> HistogramStrip::threshold() const { return threshold_var_.try_get(); }

void HistogramStrip::set_threshold(int value) {
    const auto current = threshold();
    if (current && *current == value) return;  // a drag over one pixel column writes once
    threshold_var_.set(value);
}

bool HistogramStrip::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        QToolTip::showText(help->globalPos(), bin_tooltip(help->pos().x()) + QStringLiteral("\n") + KEYS_HELP, this);
        return true;
    }
    return QWidget::event(event);
}

QString HistogramStrip::bin_tooltip(int x) const {
    // Goes through the score under the pointer, so the margins beside the plot report the bin at
    // the nearer end.
    const int bin = histogram_.bin_of(histogram_.value_at(position_at(x)));
    const double low = histogram_.lower_edge(bin);
    const double high = histogram_.lower_edge(bin + 1);
    const std::size_t count = histogram_.count(bin);
    QString text = bin == 0 ? QStringLiteral("Scores below %1: ").arg(score_range_text(high))
                            : QStringLiteral("Scores %1 to %2: ").arg(score_range_text(low), score_range_text(high));
    text += images_text(count);
    if (const auto value = threshold(); value && count > 0) {
        const std::size_t below = histogram_.below_in_bin(bin, *value);
        const std::size_t moving = histogram_.moving_in_bin(bin, *value);
        if (below > 0) text += QStringLiteral(", %1 below the threshold").arg(below);
        // The comparison also guards the unsigned subtraction: the burst rule can move images that
        // are not below the threshold, so `moving` may exceed `below`.
        if (moving < below) text += QStringLiteral(" (%1 kept or moved already)").arg(below - moving);
    }
    return text;
}

void HistogramStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const QRect plot = plot_rect();
    const QFontMetrics metrics = fontMetrics();
    const auto value = threshold();

    // Decade ticks and labels under the axis.
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawLine(plot.left(), plot.bottom(), plot.right(), plot.bottom());
    painter.setPen(palette().color(QPalette::Text));
    // On an axis of one or two decades, 2 and 5 times each power of ten are marked too.
    const bool minor = histogram_.last_decade() - histogram_.first_decade() <= 2;
    for (int decade = histogram_.first_decade(); decade <= histogram_.last_decade(); ++decade) {
        for (const int multiple : {1, 2, 5}) {
            // The last decade gets its power of ten alone. Decades 1 to 3 are marked 10, 20, 50,
            // 100, 200, 500 and 1k.
            if (multiple > 1 && (!minor || decade == histogram_.last_decade())) continue;
            const int x = x_at(histogram_.position_of(multiple * std::pow(10.0, decade)));
            painter.drawLine(x, plot.bottom(), x, plot.bottom() + 3);
            const QString label = tick_label(multiple, decade);
            const int w = metrics.horizontalAdvance(label);
            // Keeps labels at the ends inside the widget. The inner max keeps the upper bound from
            // falling below 0, which std::clamp does not allow.
            const int left = std::clamp(x - w / 2, 0, std::max(0, width() - w));
            painter.drawText(left, plot.bottom() + 4 + metrics.ascent(), label);
        }
    }

    const std::size_t most = histogram_.max_count();
    // This also keeps the scale below from dividing by zero.
    if (most == 0) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(plot, Qt::AlignCenter, QStringLiteral("No scores yet"));
    } else {
        // The tallest bar reaches the plot's top row and stops just above the axis line. With a
        // height of 61 and a largest count of 30 the scale is 2, so 15 images make a bar of 30
        // pixels.
        const double scale = static_cast<double>(plot.height() - 1) / static_cast<double>(most);
        for (int bin = 0; bin < histogram_.bins(); ++bin) {
            const std::size_t count = histogram_.count(bin);
            if (count == 0) continue;
            const int x0 = x_at(histogram_.position_of(histogram_.lower_edge(bin)));
            const int x1 = x_at(histogram_.position_of(histogram_.lower_edge(bin + 1)));
            // One pixel is left free between neighbours, unless the bin is too narrow to spare it.
            const int bar_width = std::max(1, x1 - x0 - 1);
            const auto height_of = [&](std::size_t n) {
                // A bin with few images beside a very full one still shows one pixel, while zero
                // stays zero.
                return n == 0 ? 0 : std::max(1, static_cast<int>(std::lround(static_cast<double>(n) * scale)));
            };
            const int total = height_of(count);
            // Limiting this to the bar's height keeps the upper part, total - below, from going
            // negative.
            const int below =
                value && warning_shown_ ? std::min(total, height_of(histogram_.moving_in_bin(bin, *value))) : 0;
            // The part of the bar below the threshold sits at its foot, in the warning colour.
            painter.fillRect(x0, plot.bottom() - total, bar_width, total - below, BAR_COLOUR);
            painter.fillRect(x0, plot.bottom() - below, bar_width, below, WARNING_COLOUR);
        }
    }

    if (value) {
        // Drawn after the bars, so the line stays visible across them.
        const int x = x_at(histogram_.position_of(*value));
        painter.setPen(QPen(palette().color(QPalette::Text), 2));
        painter.drawLine(x, plot.top() - 2, x, plot.bottom());
        const QString label = QLocale::c().toString(*value);
        const int w = metrics.horizontalAdvance(label);
        const int left = std::clamp(x - w / 2, 0, std::max(0, width() - w));
        QFont bold = painter.font();
        bold.setBold(true);
        painter.setFont(bold);
        painter.drawText(left, metrics.ascent() + 1, label);
    }

    paint_focus_frame(painter, *this);
}

void HistogramStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // The axis must be held before the first write: a write makes the table refresh and fit the
    // axis again, which would shift the scale under the pointer during the drag.
    histogram_.hold_axis(true);
    set_threshold(histogram_.threshold_at(position_at(event->position().toPoint().x())));
    event->accept();
}

void HistogramStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    histogram_.hold_axis(false);
    // The axis may fit closer now: the table refits it when the threshold is written.
    threshold_var_.set_text(threshold_var_.text());
    event->accept();
}

void HistogramStrip::mouseMoveEvent(QMouseEvent* event) {
    // Move events carry no single button, so the set of held buttons is tested.
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    set_threshold(histogram_.threshold_at(position_at(event->position().toPoint().x())));
    event->accept();
}

void HistogramStrip::keyPressEvent(QKeyEvent* event) {
    int steps = 0;
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Down: steps = -1; break;
        case Qt::Key_Right:
        case Qt::Key_Up: steps = 1; break;
        case Qt::Key_PageDown: steps = -PAGE_STEPS; break;
        case Qt::Key_PageUp: steps = PAGE_STEPS; break;
        default: return QWidget::keyPressEvent(event);
    }
    const auto value = threshold();
    if (!value) return QWidget::keyPressEvent(event);  // nothing to move from; the count line says why
    // Shift changes the threshold by exactly 1 with the arrow keys. Page keys keep their axis
    // steps even with Shift, because their step count is not 1.
    const bool exact = (event->modifiers() & Qt::ShiftModifier) && std::abs(steps) == 1;
    set_threshold(exact ? std::max(0, *value + steps) : histogram_.step(*value, steps));
    event->accept();
}

}  // namespace sharpsift::gui
