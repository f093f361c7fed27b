/*
 * Runs queued tasks on a fixed set of threads. enqueue appends to the deque under the mutex and
 * wakes one worker. Each worker takes tasks oldest first and returns only once stop is set and the
 * deque is empty. shutdown raises the stop token before the flag, so draining tasks already see
 * it.
 */
#include "tick/thread_pool.hpp"

#include <exception>
#include <iostream>

ThreadPool::ThreadPool(std::size_t n) {
    workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::enqueue(std::function<void()> task) {
    {
        MutexLock lock(mutex);
        tasks.push_back(std::move(task));
    }
    condition.notify_one();
}

void ThreadPool::shutdown() {
    stopSource.request_stop();
    {
        MutexLock lock(mutex);
        stop = true;
    }
    condition.notify_all();
    // The join mutex stops two callers from joining the same threads: a later caller waits for the
    // first, and joinable() lets it skip threads already joined.
    MutexLock joining(joinMutex);
    for (std::thread& worker : workers)
        if (worker.joinable()) worker.join();
    // What was queued after the workers ended is dropped unrun.
    MutexLock lock(mutex);
    tasks.clear();
}

void ThreadPool::workerLoop() {
    while (true) {
        std::function<void()> task;
        {
            MutexLock lock(mutex);
            while (!stop && tasks.empty()) lock.wait(condition);
            if (stop && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
        } catch (...) {
            std::cerr << "unknown exception in a pool task\n";
        }
    }
}

namespace HFTStorage {
ThreadPool pool(kPoolWorkers);
}  // namespace HFTStorage
