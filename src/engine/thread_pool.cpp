/*
 * Runs submitted tasks on a fixed set of threads that share one queue. submit() queues a task and
 * counts it in flight, a worker takes the oldest and runs it outside the lock, and the worker that
 * brings the count to 0 wakes wait_idle(). The destructor wakes all workers and joins them once
 * the queue is drained.
 */
#include "engine/thread_pool.hpp"

namespace sharpsift {

ThreadPool::ThreadPool(std::size_t threads) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
    {
        // The flag changes under the mutex so that a worker about to sleep can't miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_available_.notify_all();
    for (auto& worker : workers_) worker.join();
}

std::shared_ptr<TaskHandle> ThreadPool::submit(std::function<void()> work) {
    auto task = std::make_shared<TaskHandle>(std::move(work));
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(task);
        ++in_flight_;
    }
    work_available_.notify_one();
    return task;
}

void ThreadPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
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
        // Drops the worker's reference before the task is counted as finished.
        task.reset();
        bool now_idle = false;
        {
            std::lock_guard lock(mutex_);
            now_idle = --in_flight_ == 0;
        }
        if (now_idle) idle_.notify_all();
    }
}

}  // namespace sharpsift
