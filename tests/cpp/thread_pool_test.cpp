// The worker pool: how many tasks run at once, their order, what shutdown
// does with queued tasks, and that a throwing task leaves its worker alive.
// Every wait has a deadline, so a broken pool fails instead of hanging.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tick/thread_pool.hpp"

namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it (a latch that can time out).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }
    bool waitOpen(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// Polls `done` until it holds or two seconds pass.
template <typename Done>
bool eventually(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ThreadPool, EightRunAtOnceAndTheNinthWaitsForAFreeWorker) {
    ThreadPool pool(8);
    Gate gate;
    std::atomic<int> started{0}, finished{0};
    for (int i = 0; i < 9; ++i)
        pool.enqueue([&] {
            ++started;
            gate.waitOpen();
            ++finished;
        });
    ASSERT_TRUE(eventually([&] { return started == 8; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started, 8) << "the ninth task started while eight held every worker";
    gate.open();
    ASSERT_TRUE(eventually([&] { return finished == 9; }));
}

TEST(ThreadPool, QueuedTasksRunInEnqueueOrder) {
    ThreadPool pool(1);
    Gate gate;
    std::mutex orderMutex;
    std::vector<int> order;
    pool.enqueue([&] { gate.waitOpen(); });
    for (int i = 0; i < 20; ++i)
        pool.enqueue([&, i] {
            std::lock_guard lock(orderMutex);
            order.push_back(i);
        });
    gate.open();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(orderMutex);
        return order.size() == 20;
    }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, DestructorRunsEveryQueuedTaskAndRequestsStop) {
    std::atomic<int> ran{0};
    std::atomic<bool> sawStop{false};
    Gate gate;
    {
        ThreadPool pool(2);
        const std::stop_token stop = pool.stopToken();
        pool.enqueue([&, stop] {
            // A long-running task: returns once stop is requested.
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            sawStop = true;
        });
        pool.enqueue([&] { gate.waitOpen(); });
        for (int i = 0; i < 10; ++i) pool.enqueue([&] { ++ran; });
        gate.open();
    }
    EXPECT_EQ(ran, 10);
    EXPECT_TRUE(sawStop);
}

TEST(ThreadPool, ATaskThatThrowsLeavesItsWorkerRunning) {
    ThreadPool pool(1);
    std::atomic<bool> after{false};
    testing::internal::CaptureStderr();
    pool.enqueue([] { throw std::runtime_error("task failed on purpose"); });
    pool.enqueue([&] { after = true; });
    const bool ran = eventually([&] { return after.load(); });
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_NE(errors.find("task failed on purpose"), std::string::npos);
}

TEST(ThreadPool, ShutdownTwiceAndEnqueueAfterwardsAreHarmless) {
    ThreadPool pool(2);
    pool.shutdown();
    std::atomic<bool> ran{false};
    pool.enqueue([&] { ran = true; });
    pool.shutdown();
    EXPECT_FALSE(ran);
}

}  // namespace
