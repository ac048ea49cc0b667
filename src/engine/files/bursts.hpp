// Bursts: consecutive shots of one moment, grouped by capture time and by how alike they look,
// with the sharpest frame of each picked.
//
// Two shots are neighbours when no other shot with a capture time falls between them in capture
// order (capture time, then name). Neighbours are linked when the later one was taken at most
// `max_gap_ms` after the earlier one and their perceptual hashes differ in at most
// `max_hash_distance` bits; a burst is a chain of at least two linked shots. Shots without a
// capture time or a hash are never in a burst. Bursts are numbered 1, 2, ... in capture order, and
// the sharpest frame of a burst is the one with the highest score (the first in capture order
// among equals).
//
// Images arrive in any order as they are scored: add() takes one at a time, and a later image may
// join two bursts or split one (a different scene taken between two frames). place() answers
// from the grouping of every image added so far; the first question after an add regroups, in one
// pass over the images in capture order.
//
// Threads: one at a time (the owner's).
#pragma once

#include "engine/image_record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

namespace sharpsift {

struct BurstSettings {
    std::int64_t max_gap_ms = 2000;  // the longest pause between two frames of a burst
    // The most bits in which two frames' hashes may differ: measured on generated bursts, frames
    // of one moving scene differ in up to 8 bits, different scenes in 20 or more.
    int max_hash_distance = 12;
};

// Where one image stands among its burst's frames.
struct BurstPlace {
    int burst = 0;               // the burst's number, 1, 2, ... in capture order; 0: a single shot
    int size = 1;                // frames in the burst
    int frame = 1;               // this frame's place in capture order, 1 to size
    bool sharpest = false;       // the burst's sharpest frame (false for a single shot)
    double sharpest_score = 0;   // the burst's highest score (a single shot's own)

    bool in_burst() const { return burst != 0; }
    friend bool operator==(const BurstPlace&, const BurstPlace&) = default;
};

class BurstGrouping {
public:
    explicit BurstGrouping(BurstSettings settings = {});
    BurstGrouping(const BurstGrouping&) = delete;
    BurstGrouping& operator=(const BurstGrouping&) = delete;

    // Adds one scored image (its image_path names it; adding a path again replaces its entry).
    void add(const ImageRecord& record);
    // Forgets every image.
    void clear();

    // The place of the image at `image_path`; a single shot's place (its own score) for an image
    // without a capture time, and for one never added (score 0).
    BurstPlace place(const std::filesystem::path& image_path) const;
    // Bursts found among the images added so far.
    int burst_count() const;
    std::size_t size() const { return entries_.size(); }
    const BurstSettings& settings() const { return settings_; }

private:
    struct Entry {
        std::filesystem::path path;
        std::string name;
        std::optional<std::int64_t> time_ms;
        std::optional<std::uint64_t> hash;
        double score = 0;
        BurstPlace place;
    };

    bool linked(const Entry& earlier, const Entry& later) const;
    bool earlier_in_capture_order(std::size_t a, std::size_t b) const;
    void regroup() const;

    BurstSettings settings_;
    mutable std::vector<Entry> entries_;
    // Image path (its native text) -> entry.
    std::unordered_map<std::filesystem::path::string_type, std::size_t> index_;
    std::vector<std::size_t> timed_;                      // entries with a capture time, in capture order
    mutable bool stale_ = false;
    mutable int burst_count_ = 0;
};

// The rule "In a burst, also move frames under N % of its sharpest": true for a frame of a burst,
// not its sharpest, whose score is below `percent` % of the sharpest's. Always false with
// `percent` 0 (the rule off) and for single shots.
bool under_share_of_sharpest(const BurstPlace& place, double score, double percent);

}  // namespace sharpsift
