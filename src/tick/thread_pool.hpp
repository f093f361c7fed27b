#pragma once
// A fixed set of worker threads running queued tasks first in, first out.
//
// The engine has one, HFTStorage::pool (8 workers), built when the module
// loads. The exchange statements queue their stream tasks on it; such a task
// runs until its connection fails or the engine stops, holding its worker the
// whole time, so at most 8 run at once and later ones wait in the queue.
//
// Stopping: shutdown() (run at process exit, and by the destructor) first
// requests stop on the pool's stop source, which long-running tasks observe
// through stopToken(); then marks the pool stopping, wakes every worker and
// joins them. A worker ends only once the queue is empty, so every task queued
// before shutdown runs (with stop already requested). A task that throws has
// its message written to the error stream; its worker goes on.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/thread_annotations.hpp"

class ThreadPool {
public:
    explicit ThreadPool(std::size_t n);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Appends `task` and wakes one idle worker. Accepted at any time; a task
    // queued after shutdown() has joined the workers never runs.
    void enqueue(std::function<void()> task) EXCLUDES(mutex);

    // Requested when shutdown begins; tasks that run long watch it.
    std::stop_token stopToken() const { return stopSource.get_token(); }

    // Requests stop, lets the workers drain the queue and joins them. Safe to
    // call more than once and from several threads.
    void shutdown() EXCLUDES(mutex);

private:
    void workerLoop() EXCLUDES(mutex);

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
    Mutex mutex;
    std::condition_variable condition;
    bool stop GUARDED_BY(mutex) = false;
    std::stop_source stopSource;
    Mutex joinMutex;  // one thread joins the workers
};

namespace HFTStorage {
inline constexpr std::size_t kPoolWorkers = 8;
// The engine's pool: the exchange stream tasks run on it.
extern ThreadPool pool;
}  // namespace HFTStorage
