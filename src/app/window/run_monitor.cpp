// RunMonitor: a run's records, log lines and tally, taken from the processor at each poll.
#include "app/window/run_monitor.hpp"

#include "app/results/results_style.hpp"

#include <algorithm>
#include <iterator>

namespace sharpsift::gui {

QString seconds_text(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return QStringLiteral("%1 s").arg(seconds, 0, 'f', seconds < 10 ? 1 : 0);
}

void RunMonitor::begin(std::size_t listed) {
    active_ = listed > 0;  // nothing listed: nothing to stop, no end to wait for
    started_ = std::chrono::steady_clock::now();
    listed_ = listed;
    scored_ = 0;
    failed_ = 0;
}

RunMonitor::Poll RunMonitor::poll(ImageProcessor& processor) {
    Poll poll;
    auto arrived = processor.images.take_all();
    poll.arrived.assign(std::make_move_iterator(arrived.begin()), std::make_move_iterator(arrived.end()));
    for (const auto& line : processor.logs.take_all()) poll.lines += QString::fromStdString(line);
    const std::size_t failures = processor.failures.take_all().size();
    const auto ends = processor.ends.take_all();
    if (!active_) return poll;
    scored_ += poll.arrived.size();
    failed_ += failures;
    if (!ends.empty()) {
        active_ = false;
        poll.ended = true;
        // Every task ended with a record or a failure; a run that could not start scored nothing.
        failed_ = std::max(failed_, listed_ > scored_ ? listed_ - scored_ : 0);
        poll.lines += summary(false);
    }
    return poll;
}

QString RunMonitor::stop() {
    if (!active_) return {};
    active_ = false;
    return summary(true);
}

QString RunMonitor::summary(bool stopped) const {
    const QString elapsed = seconds_text(std::chrono::steady_clock::now() - started_);
    if (stopped) {
        return QStringLiteral("Stopped: scored %1 of %2 in %3; %4 failed.\n")
            .arg(scored_)
            .arg(images_text(listed_), elapsed)
            .arg(failed_);
    }
    return QStringLiteral("Scored %1 in %2; %3 failed.\n").arg(images_text(scored_), elapsed).arg(failed_);
}

}  // namespace sharpsift::gui
