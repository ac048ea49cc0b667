// A fixed-size pool of worker threads whose task handles report completion and can be cancelled
// before the task starts.
//
// Threads: submit() and wait_idle() are called by the pool's owner (one thread); TaskHandle may be
// queried and cancelled from any thread. Workers only touch the pending queue under its mutex.
// The destructor stops accepting work, lets queued tasks run (or skip, if cancelled) and joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sharpsift {

class TaskHandle {
public:
    explicit TaskHandle(std::function<void()> work) : work_(std::move(work)) {}
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    // Prevents the task from ever running if it has not begun. True when it was cancelled here.
    bool cancel() {
        State expected = State::pending;
        return state_.compare_exchange_strong(expected, State::cancelled);
    }

    // Finished: completed, failed or cancelled.
    bool finished() const {
        const State s = state_.load();
        return s == State::done || s == State::cancelled;
    }

    bool cancelled() const { return state_.load() == State::cancelled; }

private:
    friend class ThreadPool;
    enum class State { pending, running, done, cancelled };

    // Runs the work unless it was cancelled first. Exceptions are the work's own business: the
    // pool drops them so that a failing task still counts as finished.
    void run() {
        State expected = State::pending;
        if (!state_.compare_exchange_strong(expected, State::running)) return;
        try {
            work_();
        } catch (...) {
        }
        work_ = nullptr;
        state_.store(State::done);
    }

    std::function<void()> work_;
    std::atomic<State> state_{State::pending};
};

class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::shared_ptr<TaskHandle> submit(std::function<void()> work);

    // Blocks until every submitted task has run or been skipped.
    void wait_idle();

private:
    void worker_loop();

    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<TaskHandle>> queue_;
    std::size_t in_flight_ = 0;  // queued plus running
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace sharpsift
