// Tests of the scoring slots and the memory budget.
#include "engine/cancellation.hpp"
#include "engine/run/scoring_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sharpsift {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MB = std::size_t{1} << 20;

// Runs `work` on a thread of its own; the future says when (and how) it ended.
std::future<void> on_thread(std::function<void()> work) { return std::async(std::launch::async, std::move(work)); }

bool ends_soon(std::future<void>& done) { return done.wait_for(30s) == std::future_status::ready; }
bool still_waiting(std::future<void>& done) { return done.wait_for(50ms) == std::future_status::timeout; }

TEST(ScoringSlots, AnImageWaitsWhileOthersHoldTheMemoryItNeeds) {
    ScoringSlots slots(2, 100 * MB);
    std::promise<void> first_reserved;
    std::promise<void> first_done;
    auto first = on_thread([&] {
        auto lease = slots.acquire();
        lease.reserve(60 * MB, {});
        first_reserved.set_value();
        first_done.get_future().wait();
    });
    first_reserved.get_future().wait();

    std::atomic<bool> reserved{false};
    auto second = on_thread([&] {
        auto lease = slots.acquire();
        lease.reserve(60 * MB, {});
        reserved = true;
    });
    EXPECT_TRUE(still_waiting(second));
    EXPECT_FALSE(reserved);
    first_done.set_value();  // the first image is done; its slot keeps its buffers, which the second takes back
    first.get();
    ASSERT_TRUE(ends_soon(second));
    second.get();
    EXPECT_TRUE(reserved);
    EXPECT_EQ(slots.usage().peak_reserved_bytes, 60 * MB);
}

// A slot that is not leased still holds the memory of its last image. An image waiting for
// memory takes it back, or the last images of a run would wait for ever.
TEST(ScoringSlots, IdleSlotsGiveTheirMemoryToAWaitingImage) {
    ScoringSlots slots(2, 100 * MB);
    ScoringSlots::Lease second = slots.acquire();
    {
        auto first = slots.acquire();
        first.reserve(60 * MB, {});
    }
    EXPECT_EQ(slots.usage().reserved_bytes, 60 * MB);
    second.reserve(60 * MB, {});  // returns without any other thread doing anything
    const auto usage = slots.usage();
    EXPECT_EQ(usage.reserved_bytes, 60 * MB);
    EXPECT_EQ(usage.with_buffers, 1u);
}

TEST(ScoringSlots, AnImageLargerThanTheWholeBudgetIsRefused) {
    ScoringSlots slots(2, 100 * MB);
    auto lease = slots.acquire();
    try {
        lease.reserve(300 * MB, {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not enough memory to decode and score this image: it needs about 300 MB, "
                               "more than the 100 MB set aside for scoring on this computer");
    }
    lease.reserve(100 * MB, {});  // the whole budget is fine
    EXPECT_EQ(slots.usage().reserved_bytes, 100 * MB);
}

TEST(ScoringSlots, WaitsEndWhenTheRunIsCancelled) {
    ScoringSlots slots(2, 100 * MB);
    auto first = slots.acquire();
    first.reserve(80 * MB, {});
    auto second = slots.acquire();

    std::stop_source for_memory;
    auto memory_wait = on_thread([&] { second.reserve(80 * MB, for_memory.get_token()); });
    std::stop_source for_slot;
    auto slot_wait = on_thread([&] { slots.acquire(for_slot.get_token()); });  // both slots are leased
    EXPECT_TRUE(still_waiting(memory_wait));
    EXPECT_TRUE(still_waiting(slot_wait));
    for_memory.request_stop();
    for_slot.request_stop();
    ASSERT_TRUE(ends_soon(memory_wait));
    ASSERT_TRUE(ends_soon(slot_wait));
    EXPECT_THROW(memory_wait.get(), Cancelled);
    EXPECT_THROW(slot_wait.get(), Cancelled);
    EXPECT_EQ(slots.usage().reserved_bytes, 80 * MB);
}

TEST(ScoringSlots, BuffersServeTheNextImageThatFitsThem) {
    ScoringSlots slots(1, 100 * MB);
    {
        auto lease = slots.acquire();
        lease.reserve(40 * MB, {});
        lease->workspace.row_d.resize(1000);
    }
    {
        auto lease = slots.acquire();
        lease.reserve(30 * MB, {});  // fits what the slot holds: kept, reservation and all
        EXPECT_GE(lease->workspace.row_d.capacity(), 1000u);
        EXPECT_EQ(slots.usage().reserved_bytes, 40 * MB);
        lease.reserve(5 * MB, {});  // far smaller: the large buffers go back first
        EXPECT_EQ(lease->workspace.row_d.capacity(), 0u);
        EXPECT_EQ(slots.usage().reserved_bytes, 5 * MB);
        lease->workspace.row_d.resize(1000);
        lease.reserve(50 * MB, {});  // larger: the same
        EXPECT_EQ(lease->workspace.row_d.capacity(), 0u);
        EXPECT_EQ(slots.usage().reserved_bytes, 50 * MB);
    }
    slots.release_idle();
    const auto usage = slots.usage();
    EXPECT_EQ(usage.with_buffers, 0u);
    EXPECT_EQ(usage.reserved_bytes, 0u);
    EXPECT_EQ(usage.leased, 0u);
}

// Many threads at once, with images of random sizes: never more slots leased than there are,
// never more memory reserved than the budget, and every image gets through.
TEST(ScoringSlots, ManyThreadsNeverExceedTheSlotsOrTheBudget) {
    ScoringSlots slots(3, 100 * MB);
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 40; ++i) {
                auto lease = slots.acquire();
                const int now = ++inside;
                int most = most_inside;
                while (now > most && !most_inside.compare_exchange_weak(most, now)) {
                }
                lease.reserve((1 + random() % 70) * MB, {});
                std::this_thread::yield();
                --inside;
                ++done;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done, 12 * 40);
    EXPECT_LE(most_inside, 3);
    const auto usage = slots.usage();
    EXPECT_LE(usage.peak_leased, 3u);
    EXPECT_LE(usage.peak_reserved_bytes, 100 * MB);
    EXPECT_EQ(usage.leased, 0u);
}

}  // namespace
}  // namespace sharpsift
