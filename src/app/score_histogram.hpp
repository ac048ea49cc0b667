// The scores of the current run, counted in bins on a logarithmic axis, and the mapping between
// positions on that axis and thresholds. The histogram strip draws it; this class knows nothing
// about widgets, so its binning and hit-testing are tested on their own.
//
// The axis runs from 10^first_decade to 10^last_decade, BINS_PER_DECADE bins per decade. It spans
// 1 to 10^6 unless the scores or the threshold need more: it widens to whole decades around the
// smallest positive score (down to 10^-3) and the largest score or threshold. Scores below the
// axis (0 for a uniform picture) are counted in the first bin.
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
    static constexpr int BINS_PER_DECADE = 10;
    static constexpr int MIN_FIRST_DECADE = -3;
    static constexpr int DEFAULT_FIRST_DECADE = 0;
    static constexpr int DEFAULT_LAST_DECADE = 6;

    ScoreHistogram() = default;
    ScoreHistogram(const ScoreHistogram&) = delete;
    ScoreHistogram& operator=(const ScoreHistogram&) = delete;

    void add(std::vector<double> scores);
    void clear();
    void assign(std::vector<double> scores);

    std::size_t size() const { return sorted_.size(); }
    bool empty() const { return sorted_.empty(); }
    std::size_t count_below(double threshold) const;

    // The axis, widened (never narrowed below 1 to 10^6) to hold every score and `threshold`.
    void fit_axis(double threshold);
    int first_decade() const { return first_decade_; }
    int last_decade() const { return last_decade_; }

    int bins() const { return (last_decade_ - first_decade_) * BINS_PER_DECADE; }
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
    // The threshold `steps` small steps (a fiftieth of a decade each, so 600 becomes 628) above
    // or below `threshold`; always at least 1 away, never below 0.
    static int stepped_threshold(int threshold, int steps);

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
};

// Rounds to three significant digits from 1,000 up (and to a whole number below).
int round_threshold(double value);

}  // namespace sharpsift::gui
