// ScoreHistogram: a run's scores in bins on a logarithmic axis, and the threshold's place on it.
#include "app/results/score_histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sharpsift::gui {

namespace {

// Keeps a run's raw scores in ascending vectors and answers bin and threshold counts by binary
// search, so no bin totals are stored and refitting the axis never requires recounting. fit_axis()
// sets the decades and the bins per decade, and the bin edges, positions and arrow-key steps are
// derived from them. Counts and positions read earlier therefore hold only until the next fit;
// adding or replacing scores does not refit by itself. The exempt and also-moving lists are sorted
// in the same way and are combined with the main list only when a bin's moving part is asked for.
constexpr double INT_LIMIT = static_cast<double>(std::numeric_limits<int>::max());

// Written as a negated comparison so that NaN gives 0 along with negatives; the range is settled
// before the cast because converting an out-of-range double to int is undefined.
int clamp_to_int(double value) {
    if (!(value > 0)) return 0;
    if (value >= INT_LIMIT) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

}  // namespace

int round_threshold(double value) {
    if (!(value > 0)) return 0;
    if (value < 1000) return clamp_to_int(std::round(value));
    // For 61,234 the logarithm's floor is 4, so the unit is 10^2 and 612.34 units round to 612,
    // giving 61,200.
    const double unit = std::pow(10.0, std::floor(std::log10(value)) - 2);  // three significant digits
    return clamp_to_int(std::round(value / unit) * unit);
}

// Sorts only the new batch and merges it in, which spares a full sort each time scores arrive.
void ScoreHistogram::add(std::vector<double> scores) {
    if (scores.empty()) return;
    std::sort(scores.begin(), scores.end());
    // Taken as an offset, not an iterator, because the insert may reallocate the vector.
    const auto old_size = static_cast<std::ptrdiff_t>(sorted_.size());
    sorted_.insert(sorted_.end(), scores.begin(), scores.end());
    std::inplace_merge(sorted_.begin(), sorted_.begin() + old_size, sorted_.end());
}

// The axis and its held state stay as they were.
void ScoreHistogram::clear() {
    sorted_.clear();
    exempt_.clear();
    also_moving_.clear();
}

// Replaces the main list only; the exempt and also-moving lists keep their contents.
void ScoreHistogram::assign(std::vector<double> scores) {
    sorted_ = std::move(scores);
    std::sort(sorted_.begin(), sorted_.end());
}

std::size_t ScoreHistogram::count_below(double threshold) const {
    return static_cast<std::size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), threshold) - sorted_.begin());
}

void ScoreHistogram::fit_axis(double threshold) {
    // The smallest and largest values the axis must show: positive scores and the threshold.
    double low = std::numeric_limits<double>::infinity();
    double high = 0;
    // Zero and negative scores have no logarithm, so the search starts past them.
    const auto first_positive = std::upper_bound(sorted_.begin(), sorted_.end(), 0.0);
    if (first_positive != sorted_.end()) {
        low = *first_positive;
        high = sorted_.back();
    }
    if (threshold > 0 && std::isfinite(threshold)) {
        low = std::min(low, threshold);
        high = std::max(high, threshold);
    }
    int first = DEFAULT_FIRST_DECADE;
    int last = DEFAULT_LAST_DECADE;
    if (high > 0 && std::isfinite(high)) {
        // A value of exactly 10^k sits at the start of the decade above it.
        first = std::clamp(static_cast<int>(std::floor(std::log10(low))), MIN_FIRST_DECADE, MAX_LAST_DECADE - 1);
        // At least one decade is kept, so later divisions by the span are never by zero. A highest
        // value of 80 gives 1 + 1 = 2, an axis ending at 100; exactly 100 gives 3.
        last = std::clamp(static_cast<int>(std::floor(std::log10(high))) + 1, first + 1, MAX_LAST_DECADE);
    }
    if (axis_held_) {
        if (first >= first_decade_ && last <= last_decade_) return;
        first = std::min(first, first_decade_);
        last = std::max(last, last_decade_);
    }
    first_decade_ = first;
    last_decade_ = last;
    const int decades = last_decade_ - first_decade_;
    // One decade gets 40 bins, two get 20, three get 13, and four or more get 10.
    bins_per_decade_ = decades >= 4 ? MIN_BINS_PER_DECADE : 40 / decades;
    if (bins_per_decade_ < MIN_BINS_PER_DECADE) bins_per_decade_ = MIN_BINS_PER_DECADE;
}

double ScoreHistogram::lower_edge(int bin) const {
    return std::pow(10.0, first_decade_ + static_cast<double>(bin) / bins_per_decade_);
}

int ScoreHistogram::bin_of(double score) const {
    if (!(score > 0)) return 0;
    const double position = (std::log10(score) - first_decade_) * bins_per_decade_;
    int bin = static_cast<int>(std::floor(position));
    // log10 may land a hair off an edge: settle it against the edges themselves.
    if (bin + 1 < bins() && score >= lower_edge(bin + 1)) ++bin;
    // Using the same lower_edge() values as bin_range() keeps a score's bin in agreement with the
    // bin that counts it.
    if (bin > 0 && bin < bins() && score < lower_edge(bin)) --bin;
    return std::clamp(bin, 0, bins() - 1);
}

// The end bins are open outward and neighbours share an edge, so each score is counted in exactly
// one bin, even when it lies off the axis.
std::pair<ScoreHistogram::Iterator, ScoreHistogram::Iterator> ScoreHistogram::bin_range(const std::vector<double>& scores,
                                                                                       int bin) const {
    const auto begin = bin == 0 ? scores.begin() : std::lower_bound(scores.begin(), scores.end(), lower_edge(bin));
    const auto end = bin + 1 == bins() ? scores.end() : std::lower_bound(scores.begin(), scores.end(), lower_edge(bin + 1));
    return {begin, end};
}

std::size_t ScoreHistogram::below_in(const std::vector<double>& scores, int bin, double threshold) const {
    if (bin < 0 || bin >= bins()) return 0;
    const auto [begin, end] = bin_range(scores, bin);
    return static_cast<std::size_t>(std::lower_bound(begin, end, threshold) - begin);
}

std::size_t ScoreHistogram::count(int bin) const {
    if (bin < 0 || bin >= bins()) return 0;
    const auto [begin, end] = bin_range(sorted_, bin);
    return static_cast<std::size_t>(end - begin);
}

std::size_t ScoreHistogram::below_in_bin(int bin, double threshold) const { return below_in(sorted_, bin, threshold); }

// Equal scores are kept as separate entries, one per call.
void ScoreHistogram::add_exempt(double score) {
    exempt_.insert(std::upper_bound(exempt_.begin(), exempt_.end(), score), score);
}

// Erases a single entry, and only on exact equality, so the score must be the very value that was
// added; otherwise nothing changes.
void ScoreHistogram::remove_exempt(double score) {
    const auto found = std::lower_bound(exempt_.begin(), exempt_.end(), score);
    if (found != exempt_.end() && *found == score) exempt_.erase(found);
}

void ScoreHistogram::assign_exempt(std::vector<double> scores) {
    exempt_ = std::move(scores);
    std::sort(exempt_.begin(), exempt_.end());
}

void ScoreHistogram::assign_also_moving(std::vector<double> scores) {
    also_moving_ = std::move(scores);
    std::sort(also_moving_.begin(), also_moving_.end());
}

std::size_t ScoreHistogram::moving_in_bin(int bin, double threshold) const {
    const std::size_t below = below_in(sorted_, bin, threshold);
    const std::size_t exempt = below_in(exempt_, bin, threshold);
    const auto [first, last] = bin_range(also_moving_, bin);
    const auto also_at_or_above = static_cast<std::size_t>(last - first) - below_in(also_moving_, bin, threshold);
    // Also-moving scores below the threshold are already in the first term, so only the rest are
    // added. With 6 below, 2 of them exempt, and 3 also moving of which 1 is below, the result is
    // 4 + 2 = 6. The comparison keeps the unsigned subtraction from wrapping.
    return (below > exempt ? below - exempt : 0) + also_at_or_above;
}

std::size_t ScoreHistogram::max_count() const {
    std::size_t most = 0;
    for (int bin = 0; bin < bins(); ++bin) most = std::max(most, count(bin));
    return most;
}

double ScoreHistogram::position_of(double value) const {
    if (!(value > 0)) return 0.0;
    const double position = (std::log10(value) - first_decade_) / (last_decade_ - first_decade_);
    return std::clamp(position, 0.0, 1.0);
}

// Inverse of position_of() for values within the axis.
double ScoreHistogram::value_at(double position) const {
    const double clamped = std::clamp(position, 0.0, 1.0);
    return std::pow(10.0, first_decade_ + clamped * (last_decade_ - first_decade_));
}

int ScoreHistogram::threshold_at(double position) const { return round_threshold(value_at(position)); }

int ScoreHistogram::stepped_threshold(int threshold, int steps, double decades_per_step) {
    if (steps == 0) return threshold;
    const double scaled = std::max(threshold, 0) * std::pow(10.0, steps * decades_per_step);
    int next = round_threshold(scaled);
    // Rounding can swallow a small step: 10 times 10^0.02 is 10.47, which rounds back to 10, so 11
    // is forced. This also lets a threshold of 0 leave 0, which scaling alone cannot do.
    if (steps > 0 && next <= threshold) next = threshold == std::numeric_limits<int>::max() ? threshold : threshold + 1;
    if (steps < 0 && next >= threshold) next = threshold - 1;
    return std::max(next, 0);
}

int ScoreHistogram::step(int threshold, int steps) const {
    // The cast matters: in integers, a span of 1 divided by 200 would be 0.
    return stepped_threshold(threshold, steps, static_cast<double>(last_decade_ - first_decade_) / STEPS_PER_AXIS);
}

}  // namespace sharpsift::gui
