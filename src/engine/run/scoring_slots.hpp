// Scoring slots: a fixed number of places where an image may be decoded and scored at one time,
// each with the decode and metric buffers it keeps from one image to the next, and the memory
// budget those images share.
//
// Only one image per core is decoded and scored at a time, whatever the number of worker threads
// or of runs (the slots belong to the processor, not to a run): more would multiply memory without
// adding throughput. A task leases a slot for the whole of its decode and score; acquire() blocks
// while every slot is leased.
//
// Memory: before decoding, the lease reserves what its image will take (reserve()); the images in
// flight never reserve more than the budget together, so two huge images wait for each other
// instead of exhausting the machine, and an image that needs more than the whole budget is
// refused. A slot keeps its buffers, and their reservation, for the next image that fits them;
// buffers for a much larger or much smaller image are given back first. Slots that are not leased
// give theirs back whenever an image waits for memory they hold, and on release_idle().
//
// Threads: any number of threads may acquire and reserve at once; a leased slot belongs to its
// lease's thread until the lease ends. The places and the reservations are guarded by one mutex,
// never held while buffers are freed. Waits end early when the waiter's stop token is requested.
#pragma once

#include "engine/decode/image_file.hpp"
#include "engine/metrics/lib.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace sharpsift {

// Decode and metric buffers of one slot.
struct ScoringSlot {
    explicit ScoringSlot(const ImageLimits& limits) : reader(limits) {}

    // Gives back every buffer (a file the reader has opened stays open).
    void release_buffers() {
        reader.release_buffers();
        workspace.release();
    }

    ImageFileReader reader;
    BlurWorkspace workspace;
};

class ScoringSlots {
public:
    ScoringSlots(std::size_t slot_count, std::size_t memory_budget, ImageLimits limits = {});
    ~ScoringSlots();
    ScoringSlots(const ScoringSlots&) = delete;
    ScoringSlots& operator=(const ScoringSlots&) = delete;

    // A leased slot; gives it back when it ends, with its buffers and their reservation.
    class Lease {
    public:
        Lease(ScoringSlots& owner, std::size_t place, ScoringSlot& slot) : slots_(owner), place_(place), slot_(&slot) {}
        ~Lease() { slots_.give_back(place_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        ScoringSlot& operator*() { return *slot_; }
        ScoringSlot* operator->() { return slot_; }

        // Sets aside `bytes` of the budget for this slot's image, waiting while the images of
        // other slots hold too much of it. Throws std::runtime_error when `bytes` exceeds the whole
        // budget, Cancelled when `stop` is requested while waiting.
        void reserve(std::size_t bytes, const std::stop_token& stop) { slots_.reserve(place_, bytes, stop); }

    private:
        ScoringSlots& slots_;
        std::size_t place_;
        ScoringSlot* slot_;
    };

    // Blocks until a slot is free and leases it. Throws Cancelled when `stop` is requested while
    // waiting.
    Lease acquire(const std::stop_token& stop = {});

    // Gives back the buffers (and reservations) of every slot that is not leased.
    void release_idle();

    struct Usage {
        std::size_t leased = 0;          // slots leased now
        std::size_t with_buffers = 0;    // slots that exist, leased or keeping buffers
        std::size_t reserved_bytes = 0;  // reserved now, by leased and idle slots
        std::size_t peak_leased = 0;     // the most ever leased at once
        std::size_t peak_reserved_bytes = 0;
    };
    Usage usage() const;

    std::size_t slot_count() const { return places_.size(); }

private:
    struct Place {
        std::unique_ptr<ScoringSlot> slot;
        std::size_t reserved = 0;
        bool leased = false;
    };

    void reserve(std::size_t place, std::size_t bytes, const std::stop_token& stop);
    void give_back(std::size_t place);
    // Takes the slots of idle places that hold a reservation out of them; the caller frees them
    // once the lock is released.
    std::vector<std::unique_ptr<ScoringSlot>> take_idle_slots();
    bool idle_slot_holds_memory() const;

    const std::size_t budget_;
    const ImageLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Place> places_;
    std::size_t leased_ = 0;
    std::size_t reserved_ = 0;
    std::size_t peak_leased_ = 0;
    std::size_t peak_reserved_ = 0;
};

// What an opened image costs to decode and score with `algorithm`: the reader's decode memory and
// the metric's buffers, for either orientation of the grey image.
std::size_t scoring_memory_bytes(const OpenedImage& image, Algorithm algorithm);

// Half the computer's physical memory (4 GiB when it can't be known).
std::size_t default_memory_budget();

}  // namespace sharpsift
