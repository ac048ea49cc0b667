/*
 * Hands out a limited number of slots: acquire() waits for the free count, takes the most recently
 * returned slot or builds one outside the lock, and the lease's destructor passes it to
 * give_back().
 */
#include "engine/scoring_slots.hpp"

namespace sharpsift {

ScoringSlots::Lease ScoringSlots::acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [this] { return free_ > 0; });
    --free_;
    std::unique_ptr<ScoringSlot> slot;
    if (!idle_.empty()) {
        slot = std::move(idle_.back());
        idle_.pop_back();
    }
    lock.unlock();
    if (!slot) {
        try {
            slot = std::make_unique<ScoringSlot>();
        } catch (...) {
            // No Lease exists yet to restore the count; a null slot raises it without adding to
            // idle_.
            give_back(nullptr);
            throw;
        }
    }
    return Lease(*this, std::move(slot));
}

void ScoringSlots::give_back(std::unique_ptr<ScoringSlot> slot) {
    {
        std::lock_guard lock(mutex_);
        if (slot) idle_.push_back(std::move(slot));
        ++free_;
    }
    available_.notify_one();
}

}  // namespace sharpsift
