// Tests of the thread pool and the queues.
#include "engine/run/concurrent_queue.hpp"
#include "engine/run/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace sharpsift {
namespace {

// Runs a pool of worker threads and a concurrent queue through their main promises by counting
// side effects in atomics. Tasks go in through submit, which returns a handle, and wait_idle is
// the point after which the counters and handles are checked. Tasks, launchers and callbacks
// capture test locals by reference, so those locals are declared before the pool and outlive it. A
// launcher passed to the constructor stands in for a system short of threads.
TEST(ThreadPool, RunsEveryTaskAndReportsThemFinished) {
    std::atomic<int> count{0};
    std::vector<std::shared_ptr<TaskHandle>> handles;
    {
        ThreadPool pool(4);
        // The handles live outside the pool's block, so they are still queried after the pool is
        // destroyed.
        for (int i = 0; i < 100; ++i) handles.push_back(pool.submit([&] { ++count; }));
        pool.wait_idle();
        EXPECT_EQ(count, 100);
    }
    for (const auto& handle : handles) EXPECT_TRUE(handle->finished());
}

TEST(ThreadPool, CancelledTaskNeverRunsAndCountsAsFinished) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> begun;
    std::atomic<bool> second_ran{false};
    // One worker makes the order certain: while the blocker holds it, the second task can only
    // wait in the queue.
    ThreadPool pool(1);
    auto blocker = pool.submit([&begun, released] {
        begun.set_value();
        released.wait();
    });
    // Without this wait the blocker might still be queued, and its cancel below could succeed.
    begun.get_future().wait();
    auto second = pool.submit([&] { second_ran = true; });
    EXPECT_TRUE(second->cancel());
    // Cancelling finishes the handle at once, while the only worker is still held.
    EXPECT_TRUE(second->finished());
    EXPECT_FALSE(blocker->cancel());  // running: not cancellable once begun
    // Must come before wait_idle, which would otherwise wait forever for the blocker.
    release.set_value();
    pool.wait_idle();
    EXPECT_FALSE(second_ran);
    EXPECT_TRUE(blocker->finished());
}

TEST(ThreadPool, FailingTaskStillFinishes) {
    ThreadPool pool(2);
    // An exception that leaves a thread's function ends the process, so the pool has to catch this
    // one on the worker.
    auto handle = pool.submit([] { throw std::runtime_error("boom"); });
    pool.wait_idle();
    EXPECT_TRUE(handle->finished());
}

// A system that runs out of threads after `allowed` of them, as with a low process limit.
ThreadLauncher launcher_allowing(int allowed, std::atomic<int>& started) {
    return [allowed, &started](std::function<void()> body) {
        // With allowed at 2, the calls that see started at 0 and 1 get a thread, and the third
        // throws.
        if (started >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started;
        return std::thread(std::move(body));
    };
}

TEST(ThreadPool, WorksWithTheWorkersItCouldStart) {
    std::atomic<int> started{0};
    ThreadPool pool(4, launcher_allowing(2, started));
    const ThreadPool::Workers workers = pool.start_workers();
    EXPECT_EQ(workers.running, 2u);
    // This is the Linux text for the error code thrown by the launcher; other platforms may word
    // it differently.
    EXPECT_EQ(workers.error, "Resource temporarily unavailable");
    std::atomic<int> count{0};
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++count; });
    pool.wait_idle();
    EXPECT_EQ(count, 20);
}

TEST(ThreadPool, NoWorkerAtAllIsReportedNotThrown) {
    std::atomic<int> started{0};
    ThreadPool pool(4, launcher_allowing(0, started));
    const ThreadPool::Workers workers = pool.start_workers();
    EXPECT_EQ(workers.running, 0u);
    EXPECT_FALSE(workers.error.empty());
}

TEST(ThreadPool, IdleCallbackHasRunWhenWaitIdleReturns) {
    std::atomic<int> idle_calls{0};
    std::atomic<int> count{0};
    ThreadPool pool(3, default_thread_launcher(), [&] { ++idle_calls; });
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < 10; ++i) pool.submit([&] { ++count; });
        pool.wait_idle();
        // At least, not exactly: workers may drain the queue between two submits, so one round can
        // go idle more than once.
        EXPECT_GE(idle_calls, round);
    }
    EXPECT_EQ(count, 30);
}

TEST(ConcurrentQueue, KeepsFifoOrderAcrossProducers) {
    ConcurrentQueue<int> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&queue, p] {
            // The value carries its producer: 3 * 10000 + 999 = 30999 splits back into producer 3
            // and item 999.
            for (int i = 0; i < 1000; ++i) queue.push(p * 10000 + i);
        });
    }
    // Joined first, because the loop below takes an empty queue as the end of the items.
    for (auto& producer : producers) producer.join();
    // Starts at -1 so that each producer's first item, 0, already counts as greater.
    std::vector<int> last(4, -1);
    int total = 0;
    while (auto item = queue.try_pop()) {
        const int p = *item / 10000;
        EXPECT_GT(*item % 10000, last[p]);  // each producer's items stay in order
        last[p] = *item % 10000;
        ++total;
    }
    EXPECT_EQ(total, 4000);
    queue.push(1);
    queue.clear();
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace sharpsift
