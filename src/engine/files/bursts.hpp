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
// While a run is going, or after it was stopped, a burst may still miss frames. Given the run's
// listing (expect()), a listed image not added yet is still to come; as cameras and phones name a
// burst's frames one after another (numbered or time-stamped names), a burst with an image still
// to come among or right next to its frames in name order (in the same folder) is incomplete: it
// says so (BurstPlace::complete false) and has no sharpest frame, and the burst rule takes none of
// its frames. close_listing() says nothing more will come (the run ended; an image that failed
// never will). Without a listing every burst is complete.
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
    bool complete = true;        // false: the burst may still miss frames, and has no sharpest yet;
                                 // for a single shot, it may yet turn out to be a burst's frame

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
    // Forgets every image (not the listing).
    void clear();

    // The run's listing: the image paths (as records name them) of every listed image; those not
    // added yet are still to come. Replaces any earlier listing; an empty one is none.
    void expect(std::vector<std::filesystem::path> listed);
    // Nothing more will come: forgets the listing, every burst is complete.
    void close_listing();
    // Whether a listing is given and not closed.
    bool listing_open() const { return !listed_.empty(); }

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
    // Whether an image still to come lies among or right next to the frames timed_[first, end) in
    // the listing's name order.
    bool may_miss_frames(std::size_t first, std::size_t end) const;
    bool earlier_in_capture_order(std::size_t a, std::size_t b) const;
    void regroup() const;

    BurstSettings settings_;
    mutable std::vector<Entry> entries_;
    // Image path (its native text) -> entry.
    std::unordered_map<std::filesystem::path::string_type, std::size_t> index_;
    std::vector<std::size_t> timed_;                      // entries with a capture time, in capture order
    mutable bool stale_ = false;
    mutable int burst_count_ = 0;
    // The listing in name order, and each listed path's place in it (by its native text).
    std::vector<std::filesystem::path> listed_;
    std::unordered_map<std::filesystem::path::string_type, std::size_t> listed_place_;
    mutable std::vector<std::size_t> to_come_before_;  // images still to come among listed_[0, i)
};

// The rule "In a burst, also move frames under N % of its sharpest": true for a frame of a complete
// burst, not its sharpest, whose score is below `percent` % of the sharpest's. Always false with
// `percent` 0 (the rule off), for single shots and for a burst that may still miss frames.
bool under_share_of_sharpest(const BurstPlace& place, double score, double percent);

}  // namespace sharpsift
