// ThreadPool: the fixed set of worker threads and their cancellable task handles.
#include "engine/run/thread_pool.hpp"

#include <system_error>

namespace sharpsift {

// When the system refuses a thread, the std::thread constructor throws, and start_workers()
// catches that and reports it.
ThreadLauncher default_thread_launcher() {
    return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

ThreadPool::ThreadPool(std::size_t threads, ThreadLauncher launch, std::function<void()> on_idle)
    : size_(threads), launch_(std::move(launch)), on_idle_(std::move(on_idle)) {
    // Called from the body, when every member is built, because a new worker uses the mutex and
    // the queue at once.
    start_workers();
}

ThreadPool::~ThreadPool() {
    {
        // Set under the mutex so that a worker between checking its condition and falling asleep
        // can't miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_available_.notify_all();
    std::lock_guard start(start_mutex_);
    for (auto& worker : workers_) worker.join();
}

ThreadPool::Workers ThreadPool::start_workers() {
    std::lock_guard lock(start_mutex_);
    Workers result;
    workers_.reserve(size_);
    // Goes on from the workers already there: with a size of 8 and 5 running, it tries 3 more. The
    // first failure ends the attempt and its text goes into the result.
    while (workers_.size() < size_) {
        try {
            workers_.push_back(launch_([this] { worker_loop(); }));
        } catch (const std::exception& e) {
            result.error = e.what();
            break;
        }
    }
    result.running = workers_.size();
    started_ = result;
    return result;
}

ThreadPool::Workers ThreadPool::workers() {
    std::lock_guard lock(start_mutex_);
    return started_;
}

std::shared_ptr<TaskHandle> ThreadPool::submit(std::function<void()> work) {
    auto task = std::make_shared<TaskHandle>(std::move(work));
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(task);
        // Counted under the same lock as the push, so no worker can finish the task before it is
        // counted.
        ++in_flight_;
    }
    work_available_.notify_one();
    return task;
}

void ThreadPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0 && idle_callbacks_ == 0; });
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::shared_ptr<TaskHandle> task;
        {
            std::unique_lock lock(mutex_);
            work_available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to drain
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task->run();
        // Lets go of the pool's reference before the task counts as finished, so wait_idle()
        // doesn't return while a worker still holds one.
        task.reset();
        bool now_idle = false;
        {
            std::lock_guard lock(mutex_);
            now_idle = --in_flight_ == 0;
            // Raised in the same locked step that brings in_flight_ to 0; otherwise wait_idle()
            // could return between the last task and its callback.
            if (now_idle && on_idle_) ++idle_callbacks_;
        }
        if (now_idle && on_idle_) {
            try {
                on_idle_();
            } catch (...) {
                // Housekeeping only: a failure there must not end the worker.
            }
            std::lock_guard lock(mutex_);
            --idle_callbacks_;
        }
        if (now_idle) idle_.notify_all();
    }
}

}  // namespace sharpsift
