// The results pane's shared texts: counts of images and sizes in bytes.
#include "app/results/results_style.hpp"

#include "engine/files/filter_session.hpp"

#include <cmath>
#include <iterator>

namespace sharpsift::gui {

QString images_text(std::size_t count) { return QString::fromStdString(sharpsift::images_text(count)); }

QString format_size(std::uintmax_t bytes) {
    if (bytes < 1000) return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Round first, so 999,999 bytes reads "1.0 MB", not "1000 KB".
    while (unit + 1 < std::size(UNITS) && std::round(value * 10) / 10 >= 1000.0) {
        value /= 1000.0;
        ++unit;
    }
    const int decimals = value < 9.95 ? 1 : 0;
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(UNITS[unit]));
}

}  // namespace sharpsift::gui
