// The scores of the current run, counted in bins on a logarithmic axis, and the mapping between
// positions on that axis and thresholds. The histogram strip draws it; this class knows nothing
// about widgets, so its binning and hit-testing are tested on their own.
//
// The axis runs from 10^first_decade to 10^last_decade in whole decades: before the first fit,
// 1 to 10^6; fit_axis() makes it span just the decades of the scores and the threshold (at least
// one decade, from 10^-3 to 10^10), so that any metric's scores fill it: "focus" scores of 25 to
// 80 with a threshold of 59 get the one decade 10 to 100. The fewer the decades, the more bins
// each has (bins_per_decade(): 40 divided by the decades, at least 10), so a bar is never wider
// than a fortieth of the axis. Scores below the axis (0 for a uniform picture) are
// counted in the first bin.
//
// Bin i holds the scores s with lower_edge(i) <= s < lower_edge(i + 1). A score is below a
// threshold when it is strictly below it, as everywhere else; count_below() and below_in_bin()
// follow that rule exactly, since the scores themselves are kept (sorted), not just the counts.
// Scores of rows a filter leaves alone (kept, or moved already) are "exempt": moving_in_bin()
// leaves them out, so the warning part of a bar matches the red rows; scores "also moving" (by the
// burst rule) count in it at any threshold.
//
// Threads: owned and used by one thread (the user-interface thread).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace sharpsift::gui {

class ScoreHistogram {
public:
    static constexpr int MIN_BINS_PER_DECADE = 10;
    static constexpr int MIN_FIRST_DECADE = -3;
    static constexpr int MAX_LAST_DECADE = 10;
    static constexpr int DEFAULT_FIRST_DECADE = 0;
    static constexpr int DEFAULT_LAST_DECADE = 6;
    // A small step of the arrow keys: this share of the axis (see step()).
    static constexpr int STEPS_PER_AXIS = 200;

    ScoreHistogram() = default;
    ScoreHistogram(const ScoreHistogram&) = delete;
    ScoreHistogram& operator=(const ScoreHistogram&) = delete;

    void add(std::vector<double> scores);
    void clear();
    void assign(std::vector<double> scores);

    std::size_t size() const { return sorted_.size(); }
    bool empty() const { return sorted_.empty(); }
    std::size_t count_below(double threshold) const;

    // The axis fitted to the decades of the positive scores and of `threshold` (when positive).
    // While the axis is held (during a drag on it), it only ever widens, so the scale under the
    // pointer stays put.
    void fit_axis(double threshold);
    void hold_axis(bool held) { axis_held_ = held; }
    int first_decade() const { return first_decade_; }
    int last_decade() const { return last_decade_; }
    int bins_per_decade() const { return bins_per_decade_; }

    int bins() const { return (last_decade_ - first_decade_) * bins_per_decade_; }
    double lower_edge(int bin) const;
    std::size_t count(int bin) const;
    // Scores of `bin` that are strictly below `threshold`.
    std::size_t below_in_bin(int bin, double threshold) const;
    std::size_t max_count() const;

    // Scores that no filter would move whatever the threshold (kept rows, moved ones): still
    // counted in the bins, but not in the part below the threshold that a filter would move.
    void add_exempt(double score);
    void remove_exempt(double score);
    void assign_exempt(std::vector<double> scores);
    // Scores a filter moves whatever the threshold (frames of a burst under the burst rule's
    // share of its sharpest, not exempt): counted as moving at or above the threshold too.
    void assign_also_moving(std::vector<double> scores);
    // Scores of `bin` that a filter would move: strictly below `threshold` and not exempt, and
    // those also moving at or above it.
    std::size_t moving_in_bin(int bin, double threshold) const;
    // The bin a score falls in (clamped to the axis).
    int bin_of(double score) const;

    // Positions on the axis run from 0 (its left end) to 1 (its right end).
    double position_of(double value) const;
    double value_at(double position) const;
    // The whole-number threshold a click at `position` asks for: the value there, rounded to a
    // whole number and, from 1,000 up, to three significant digits (61,234 gives 61,200).
    int threshold_at(double position) const;
    // The threshold `steps` small steps of `decades_per_step` each (by default a fiftieth of a
    // decade, so 600 becomes 628) above or below `threshold`; always at least 1 away, never below 0.
    static int stepped_threshold(int threshold, int steps, double decades_per_step = 0.02);
    // stepped_threshold() with a step of a STEPS_PER_AXIS-th of the present axis, so that one key
    // press moves the threshold line by the same small distance whatever the axis spans: on the
    // one decade 10 to 100 a step is 1/200 of a decade (59 becomes 60), on 10 to 10^4 3/200 (600
    // becomes 621).
    int step(int threshold, int steps) const;

private:
    using Iterator = std::vector<double>::const_iterator;
    // The part of `scores` (sorted) that falls in `bin`.
    std::pair<Iterator, Iterator> bin_range(const std::vector<double>& scores, int bin) const;
    std::size_t below_in(const std::vector<double>& scores, int bin, double threshold) const;

    std::vector<double> sorted_;  // every score, ascending
    std::vector<double> exempt_;  // the exempt ones among them, ascending
    std::vector<double> also_moving_;  // those the burst rule moves, ascending
    int first_decade_ = DEFAULT_FIRST_DECADE;
    int last_decade_ = DEFAULT_LAST_DECADE;
    int bins_per_decade_ = MIN_BINS_PER_DECADE;
    bool axis_held_ = false;
};

// Rounds to three significant digits from 1,000 up (and to a whole number below).
int round_threshold(double value);

}  // namespace sharpsift::gui
