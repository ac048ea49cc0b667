// The window's view of the run in progress: what each poll of the processor brings (records, log
// lines, the run's end) and the run's tally, logged when it ends or is stopped ("Scored 46 images
// in 5.2 s; 0 failed."). It learns how the run went from the processor's data (its records,
// failures and RunEnd queues), never from the words of its log lines, which it only passes on.
//
// Threads: the user-interface thread (the processor's queues are its only link to the workers).
#pragma once

#include "engine/image_record.hpp"
#include "engine/run/image_processor.hpp"

#include <QString>

#include <chrono>
#include <cstddef>
#include <vector>

namespace sharpsift::gui {

// "5.2 s", "42 s": one decimal below ten seconds.
QString seconds_text(std::chrono::steady_clock::duration elapsed);

class RunMonitor {
public:
    // What one poll brought.
    struct Poll {
        std::vector<ImageRecord> arrived;  // the records scored since the last poll
        QString lines;                     // the processor's log lines, then the tally if the run ended
        bool ended = false;                // the run monitored ended during this poll
    };

    // A run of `listed` images began now; with none listed there is nothing to monitor.
    void begin(std::size_t listed);
    // Whether a run is being monitored (begun, not ended or stopped).
    bool active() const { return active_; }
    // Takes what the processor has queued. Records first: the tally must hold them when the run's
    // end is answered.
    Poll poll(ImageProcessor& processor);
    // The monitored run was stopped: its tally ("Stopped: scored 70 of 92 images ..."), and the
    // monitor lets it go. Empty when no run is monitored.
    QString stop();
    std::size_t scored() const { return scored_; }
    std::size_t failed() const { return failed_; }
    std::size_t listed() const { return listed_; }

private:
    QString summary(bool stopped) const;

    bool active_ = false;
    std::chrono::steady_clock::time_point started_;
    std::size_t listed_ = 0;
    std::size_t scored_ = 0;
    std::size_t failed_ = 0;
};

}  // namespace sharpsift::gui
