// ScoringSlots: one image per core at a time, the buffers each slot keeps, the memory budget.
#include "engine/run/scoring_slots.hpp"

#include "engine/cancellation.hpp"
#include "engine/platform/platform.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sharpsift {

namespace {

// Rounds up to whole mebibytes: 1 byte gives (1 + 1048575) >> 20 = 1, while 0 bytes stay 0.
std::string megabytes(std::size_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

}  // namespace

// The metric cost is taken for width x height and for height x width, and the larger one counts,
// so the figure holds whichever way the image ends up.
std::size_t scoring_memory_bytes(const OpenedImage& image, Algorithm algorithm) {
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    // The EXIF orientation may turn the grey image a quarter.
    return image.decode_bytes +
           std::max(metric_memory_bytes(algorithm, width, height), metric_memory_bytes(algorithm, height, width));
}

std::size_t default_memory_budget() {
    const std::uint64_t physical = platform::physical_memory();
    // The shift is done in std::size_t because 4 << 30 doesn't fit a 32-bit int.
    if (physical == 0) return std::size_t{4} << 30;
    return static_cast<std::size_t>(physical / 2);
}

// At least one place is made even for a slot_count of 0; with none, acquire() would have nothing
// to wait for and would block until stopped.
ScoringSlots::ScoringSlots(std::size_t slot_count, std::size_t memory_budget, ImageLimits limits)
    : budget_(memory_budget), limits_(limits), places_(std::max<std::size_t>(1, slot_count)) {}

ScoringSlots::~ScoringSlots() = default;

ScoringSlots::Lease ScoringSlots::acquire(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // The wait gives back the predicate's value, so Cancelled is thrown only when no place is free
    // at the stop request. With a free place, a token that is already stopped still gets its
    // lease.
    if (!changed_.wait(lock, stop, [this] { return leased_ < places_.size(); })) throw Cancelled();
    // A free place that kept buffers first, so that they are used again.
    auto free = std::find_if(places_.begin(), places_.end(), [](const Place& p) { return !p.leased && p.slot; });
    // The wait above ended with leased_ below the number of places, so this second search finds
    // one.
    if (free == places_.end()) free = std::find_if(places_.begin(), places_.end(), [](const Place& p) { return !p.leased; });
    const auto index = static_cast<std::size_t>(free - places_.begin());
    // Marked before the lock is dropped below, so that no other thread picks the same place while
    // its slot is being built.
    free->leased = true;
    peak_leased_ = std::max(peak_leased_, ++leased_);
    if (!free->slot) {
        lock.unlock();
        std::unique_ptr<ScoringSlot> fresh;
        try {
            fresh = std::make_unique<ScoringSlot>(limits_);
        } catch (...) {
            // No Lease exists yet whose destructor would return the place, so a failed
            // construction returns it here. give_back() locks mutex_ itself, which is why the lock
            // must be open at this point.
            give_back(index);
            throw;
        }
        lock.lock();
        places_[index].slot = std::move(fresh);
    }
    return Lease(*this, index, *places_[index].slot);
}

// Only the leased mark is cleared: the slot and its reservation stay in the place for the next
// lease.
void ScoringSlots::give_back(std::size_t index) {
    {
        std::lock_guard lock(mutex_);
        places_[index].leased = false;
        --leased_;
    }
    // Threads in acquire() and in reserve() wait on this one condition variable for different
    // things. Waking a single one could pick a thread that still can't go on.
    changed_.notify_all();
}

void ScoringSlots::reserve(std::size_t index, std::size_t bytes, const std::stop_token& stop) {
    // Such an image could never fit, however many others finish, so it is refused instead of
    // waiting for good.
    if (bytes > budget_) {
        throw std::runtime_error("not enough memory to decode and score this image: it needs about " + megabytes(bytes) +
                                 ", more than the " + megabytes(budget_) + " set aside for scoring on this computer");
    }
    std::unique_lock lock(mutex_);
    Place& place = places_[index];
    // With 400 MB reserved, requests from 100 to 400 MB return here and the reservation stays at
    // 400 MB; 99 MB or 401 MB go on to be reserved anew.
    if (bytes <= place.reserved && bytes >= place.reserved / 4) return;  // the buffers kept fit this image

    // Buffers sized for another image: give them back before setting aside memory for this one.
    if (place.reserved > 0) {
        // The old amount is dropped before the wait below, so a waiting lease holds no reservation
        // and two growing leases can't block each other.
        reserved_ -= place.reserved;
        place.reserved = 0;
        lock.unlock();
        changed_.notify_all();
        place.slot->release_buffers();  // leased to this thread: nobody else touches it
        lock.lock();
    }
    for (;;) {
        if (reserved_ + bytes <= budget_) break;
        // This takes every idle slot, not just enough of them. The lock is dropped while they are
        // freed, so the loop then checks the budget afresh.
        auto idle = take_idle_slots();
        if (!idle.empty()) {
            lock.unlock();
            idle.clear();
            lock.lock();
            continue;
        }
        // Wait for a leased slot to end its image (or to give back memory it no longer needs).
        if (!changed_.wait(lock, stop, [&] { return reserved_ + bytes <= budget_ || idle_slot_holds_memory(); })) {
            throw Cancelled();
        }
    }
    // Booked under the same lock as the check that ended the loop, so no other thread can claim
    // the same part of the budget in between.
    place.reserved = bytes;
    reserved_ += bytes;
    peak_reserved_ = std::max(peak_reserved_, reserved_);
}

// The caller must hold mutex_. The reservations are dropped here, but the buffers live on in the
// returned vector until the caller clears it.
std::vector<std::unique_ptr<ScoringSlot>> ScoringSlots::take_idle_slots() {
    std::vector<std::unique_ptr<ScoringSlot>> taken;
    for (Place& place : places_) {
        if (place.leased || !place.slot) continue;
        reserved_ -= place.reserved;
        place.reserved = 0;
        taken.push_back(std::move(place.slot));
    }
    return taken;
}

bool ScoringSlots::idle_slot_holds_memory() const {
    return std::any_of(places_.begin(), places_.end(), [](const Place& p) { return !p.leased && p.reserved > 0; });
}

void ScoringSlots::release_idle() {
    std::vector<std::unique_ptr<ScoringSlot>> idle;
    {
        std::lock_guard lock(mutex_);
        idle = take_idle_slots();
    }
    // With nothing taken no reservation changed, so there is nobody to wake.
    if (idle.empty()) return;
    idle.clear();
    changed_.notify_all();
}

ScoringSlots::Usage ScoringSlots::usage() const {
    std::lock_guard lock(mutex_);
    Usage usage;
    usage.leased = leased_;
    usage.with_buffers = static_cast<std::size_t>(std::count_if(places_.begin(), places_.end(), [](const Place& p) { return p.slot != nullptr; }));
    usage.reserved_bytes = reserved_;
    usage.peak_leased = peak_leased_;
    usage.peak_reserved_bytes = peak_reserved_;
    return usage;
}

}  // namespace sharpsift
