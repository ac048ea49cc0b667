// BurstGrouping: shots in capture order, linked by time and look, numbered once per regroup.
#include "engine/files/bursts.hpp"


#include <algorithm>
#include <bit>

namespace sharpsift {

// Keeps scored images in entries_ and the indices of those with a capture time, sorted, in timed_.
// Adding an image or changing the listing marks the grouping stale, and the next question that
// needs it runs regroup. That walks timed_ once, cuts it into chains where linked fails and writes
// a BurstPlace into each entry. While a listing is open, may_miss_frames decides whether a chain
// counts as complete.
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
        // Must come out before the entry is overwritten: a changed time would leave timed_
        // unsorted, and the binary search below depends on its order. The replacement reuses the
        // slot, so the other indices stay valid.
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

void BurstGrouping::expect(std::vector<std::filesystem::path> listed) {
    std::sort(listed.begin(), listed.end());
    listed_ = std::move(listed);
    listed_place_.clear();
    listed_place_.reserve(listed_.size());
    for (std::size_t i = 0; i < listed_.size(); ++i) listed_place_.emplace(listed_[i].native(), i);
    stale_ = true;
}

void BurstGrouping::close_listing() {
    if (listed_.empty()) return;
    listed_.clear();
    listed_place_.clear();
    to_come_before_.clear();
    stale_ = true;
}

// Takes the stretch of the listing from the chain's first place to its last, widens it by one
// neighbour on each side and counts the images still to come in it. With a, b, c, d listed in one
// folder and only c not added, a chain of a and b widens to c and may miss a frame, while a alone
// widens to b and does not.
bool BurstGrouping::may_miss_frames(std::size_t first, std::size_t end) const {
    if (listed_.empty()) return false;
    // The frames' places in the listing, by folder: a burst's frames share a folder.
    std::size_t low = listed_.size();
    std::size_t high = 0;
    for (std::size_t i = first; i < end; ++i) {
        const auto place = listed_place_.find(entries_[timed_[i]].path.native());
        if (place == listed_place_.end()) continue;  // not of this listing (brought back by an undo)
        low = std::min(low, place->second);
        high = std::max(high, place->second);
    }
    if (low > high) return false;
    // One more on each side, when it is in the same folder.
    const auto same_folder = [&](std::size_t a, std::size_t b) { return listed_[a].parent_path() == listed_[b].parent_path(); };
    if (low > 0 && same_folder(low - 1, low)) --low;
    if (high + 1 < listed_.size() && same_folder(high + 1, high)) ++high;
    return to_come_before_[high + 1] - to_come_before_[low] > 0;
}

// Both entries come from timed_, so their times are set and the gap is not negative. A gap or bit
// difference equal to its limit still links.
bool BurstGrouping::linked(const Entry& earlier, const Entry& later) const {
    if (!earlier.hash || !later.hash) return false;
    if (*later.time_ms - *earlier.time_ms > settings_.max_gap_ms) return false;
    return std::popcount(*earlier.hash ^ *later.hash) <= settings_.max_hash_distance;
}

void BurstGrouping::regroup() const {
    // Also resets the entries without a capture time, which no chain reaches.
    for (Entry& entry : entries_) entry.place = BurstPlace{0, 1, 1, false, entry.score};
    if (!listed_.empty()) {
        to_come_before_.assign(listed_.size() + 1, 0);
        for (std::size_t i = 0; i < listed_.size(); ++i) {
            // A running count, so the images to come in a stretch of the listing take one
            // subtraction. It is filled before any chain closes because may_miss_frames reads it.
            to_come_before_[i + 1] = to_come_before_[i] + (index_.contains(listed_[i].native()) ? 0 : 1);
        }
    }
    int bursts = 0;
    std::size_t first = 0;  // the current chain's first position in timed_
    const auto close_chain = [&](std::size_t end) {
        const std::size_t size = end - first;
        if (size < 2) {
            // A shot alone so far may yet be a burst's frame, when an image next to it is still to come.
            if (size == 1) entries_[timed_[first]].place.complete = !may_miss_frames(first, end);
            return;
        }
        ++bursts;
        std::size_t sharpest = first;
        for (std::size_t i = first + 1; i < end; ++i) {
            if (entries_[timed_[i]].score > entries_[timed_[sharpest]].score) sharpest = i;
        }
        const double best = entries_[timed_[sharpest]].score;
        const bool complete = !may_miss_frames(first, end);
        for (std::size_t i = first; i < end; ++i) {
            entries_[timed_[i]].place = BurstPlace{bursts, static_cast<int>(size), static_cast<int>(i - first + 1),
                                                   complete && i == sharpest, best, complete};
        }
    };
    // Runs one step past the last index so the final chain is closed too. With four shots where
    // only the last link fails, i = 3 closes [0, 3) as burst 1 and i = 4 closes [3, 4) as a single
    // shot.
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
    // No frame of an incomplete burst is marked sharpest, so complete has to be tested on its own.
    if (percent <= 0 || !place.in_burst() || place.sharpest || !place.complete) return false;
    // With a sharpest score of 200 and 50 percent the limit is 100: a score of 99 is under it, 100
    // is not.
    return score < place.sharpest_score * percent / 100.0;
}

}  // namespace sharpsift
