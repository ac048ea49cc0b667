// BurstGrouping: shots in capture order, linked by time and look, numbered once per regroup.
#include "engine/files/bursts.hpp"


#include <algorithm>
#include <bit>

namespace sharpsift {

BurstGrouping::BurstGrouping(BurstSettings settings) : settings_(settings) {}

bool BurstGrouping::earlier_in_capture_order(std::size_t a, std::size_t b) const {
    const Entry& x = entries_[a];
    const Entry& y = entries_[b];
    if (*x.time_ms != *y.time_ms) return *x.time_ms < *y.time_ms;
    return x.name < y.name;
}

void BurstGrouping::add(const ImageRecord& record) {
    Entry entry{record.image_path, record.image_name, record.capture_time_ms, record.perceptual_hash,
                record.blurriness, {}};
    const auto found = index_.find(record.image_path.native());
    if (found != index_.end()) {
        const std::size_t at = found->second;
        std::erase(timed_, at);
        entries_[at] = std::move(entry);
        if (entries_[at].time_ms) {
            timed_.insert(std::upper_bound(timed_.begin(), timed_.end(), at,
                                           [this](std::size_t a, std::size_t b) { return earlier_in_capture_order(a, b); }),
                          at);
        }
        stale_ = true;
        return;
    }
    const std::size_t at = entries_.size();
    entries_.push_back(std::move(entry));
    index_.emplace(record.image_path.native(), at);
    if (entries_[at].time_ms) {
        timed_.insert(std::upper_bound(timed_.begin(), timed_.end(), at,
                                       [this](std::size_t a, std::size_t b) { return earlier_in_capture_order(a, b); }),
                      at);
    }
    stale_ = true;
}

void BurstGrouping::clear() {
    entries_.clear();
    index_.clear();
    timed_.clear();
    stale_ = false;
    burst_count_ = 0;
}

bool BurstGrouping::linked(const Entry& earlier, const Entry& later) const {
    if (!earlier.hash || !later.hash) return false;
    if (*later.time_ms - *earlier.time_ms > settings_.max_gap_ms) return false;
    return std::popcount(*earlier.hash ^ *later.hash) <= settings_.max_hash_distance;
}

void BurstGrouping::regroup() const {
    for (Entry& entry : entries_) entry.place = BurstPlace{0, 1, 1, false, entry.score};
    int bursts = 0;
    std::size_t first = 0;  // the current chain's first position in timed_
    const auto close_chain = [&](std::size_t end) {
        const std::size_t size = end - first;
        if (size < 2) return;
        ++bursts;
        std::size_t sharpest = first;
        for (std::size_t i = first + 1; i < end; ++i) {
            if (entries_[timed_[i]].score > entries_[timed_[sharpest]].score) sharpest = i;
        }
        const double best = entries_[timed_[sharpest]].score;
        for (std::size_t i = first; i < end; ++i) {
            entries_[timed_[i]].place = BurstPlace{bursts, static_cast<int>(size), static_cast<int>(i - first + 1),
                                                   i == sharpest, best};
        }
    };
    for (std::size_t i = 1; i <= timed_.size(); ++i) {
        if (i < timed_.size() && linked(entries_[timed_[i - 1]], entries_[timed_[i]])) continue;
        close_chain(i);
        first = i;
    }
    burst_count_ = bursts;
    stale_ = false;
}

BurstPlace BurstGrouping::place(const std::filesystem::path& image_path) const {
    const auto found = index_.find(image_path.native());
    if (found == index_.end()) return {};
    if (stale_) regroup();
    return entries_[found->second].place;
}

int BurstGrouping::burst_count() const {
    if (stale_) regroup();
    return burst_count_;
}

bool under_share_of_sharpest(const BurstPlace& place, double score, double percent) {
    if (percent <= 0 || !place.in_burst() || place.sharpest) return false;
    return score < place.sharpest_score * percent / 100.0;
}

}  // namespace sharpsift
