// A fixed-size pool of worker threads whose task handles report completion and can be cancelled
// before the task starts.
//
// Threads: submit(), start_workers() and wait_idle() may be called from any thread; TaskHandle may
// be queried and cancelled from any thread. Workers only touch the pending queue under its mutex.
// The destructor stops accepting work, lets queued tasks run (or skip, if cancelled) and joins.
// A worker that can't be started (the system's thread limit) is not an error of the pool: it runs
// with the workers it has, and start_workers() says how many that is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// Starts a thread running `body`; throws std::system_error when the system can't. The engine
// starts every thread of its own through one, so that tests can stand in for a system out of
// threads.
using ThreadLauncher = std::function<std::thread(std::function<void()> body)>;

ThreadLauncher default_thread_launcher();

class ThreadPool {
public:
    // Starts `threads` workers through `launch` (see start_workers). `on_idle`, if given, runs on
    // the worker that finished the last task whenever no task is left, queued or running; it must
    // not submit.
    explicit ThreadPool(std::size_t threads, ThreadLauncher launch = default_thread_launcher(),
                        std::function<void()> on_idle = {});
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    struct Workers {
        std::size_t running = 0;
        std::string error;  // why the others could not be started; empty when all run
    };
    // Starts the workers that are not running yet (none could be, or some, when the system was out
    // of threads). Never throws.
    Workers start_workers();
    // What the last start_workers (or the constructor's) gave.
    Workers workers();

    std::shared_ptr<TaskHandle> submit(std::function<void()> work);

    // Blocks until every submitted task has run or been skipped, and on_idle has returned.
    void wait_idle();

private:
    void worker_loop();

    const std::size_t size_;
    const ThreadLauncher launch_;
    const std::function<void()> on_idle_;
    std::mutex start_mutex_;  // one start_workers at a time; guards workers_ and started_
    std::vector<std::thread> workers_;
    Workers started_;

    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<TaskHandle>> queue_;
    std::size_t in_flight_ = 0;       // queued plus running
    std::size_t idle_callbacks_ = 0;  // on_idle calls under way
    bool stopping_ = false;
};

}  // namespace sharpsift
