// Scoring slots: a fixed number of places where an image may be decoded and scored at one time,
// each with the decode and metric buffers it keeps from one image to the next.
//
// Only one image per core is decoded and scored at a time, whatever the number of worker
// threads: more would multiply memory without adding throughput. A task leases a slot for the
// whole of its decode and score; acquire() blocks while every slot is leased.
//
// Threads: any number of threads may acquire at once; a leased slot belongs to its lease's thread
// until the lease ends. Slots are created on first use and freed with the ScoringSlots.
#pragma once

#include "engine/image_file.hpp"
#include "engine/lib.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace sharpsift {

// Decode and metric buffers of one slot.
struct ScoringSlot {
    ImageFileReader reader;
    BlurWorkspace workspace;
};

class ScoringSlots {
public:
    explicit ScoringSlots(std::size_t slots) : free_(slots) {}
    ScoringSlots(const ScoringSlots&) = delete;
    ScoringSlots& operator=(const ScoringSlots&) = delete;

    // A leased slot; gives it back when it ends.
    class Lease {
    public:
        Lease(ScoringSlots& slots, std::unique_ptr<ScoringSlot> slot) : slots_(slots), slot_(std::move(slot)) {}
        ~Lease() { slots_.give_back(std::move(slot_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ScoringSlot& operator*() { return *slot_; }
        ScoringSlot* operator->() { return slot_.get(); }

    private:
        ScoringSlots& slots_;
        std::unique_ptr<ScoringSlot> slot_;
    };

    // Blocks until a slot is free and leases it.
    Lease acquire();

private:
    void give_back(std::unique_ptr<ScoringSlot> slot);

    std::mutex mutex_;
    std::condition_variable available_;
    std::size_t free_;
    std::vector<std::unique_ptr<ScoringSlot>> idle_;
};

}  // namespace sharpsift
