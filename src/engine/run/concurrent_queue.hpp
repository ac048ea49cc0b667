// An unbounded FIFO queue for many producers and one consumer.
//
// Threads: any thread may push; the consumer (the user-interface thread) pops and clears.
// The queue's own mutex is held only for the deque operation itself.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace sharpsift {

template <class T>
class ConcurrentQueue {
public:
    ConcurrentQueue() = default;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
    }

    // The oldest item, or nothing when the queue is empty.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    // Everything waiting, oldest first, in one lock.
    std::deque<T> take_all() {
        std::deque<T> taken;
        std::lock_guard lock(mutex_);
        taken.swap(items_);
        return taken;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    void clear() {
        std::deque<T> dropped;  // destroyed outside the lock
        std::lock_guard lock(mutex_);
        dropped.swap(items_);
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace sharpsift
