#pragma once
// The MEMORY key-value store: values under string keys with an optional
// deadline on the steady clock, and an expiry worker.
//
// Lock order: expiryMutex before memoryMutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct MemoryEntry {
    std::string value;
    int64_t expiry = std::numeric_limits<int64_t>::max();  // steady-clock ns; max = never
};

struct ExpiryNode {
    int64_t expiry;
    std::string key;
};

struct ExpiryLater {
    bool operator()(const ExpiryNode& a, const ExpiryNode& b) const { return a.expiry > b.expiry; }
};

extern std::unordered_map<std::string, MemoryEntry> memoryStore;
extern std::shared_mutex memoryMutex;
extern std::priority_queue<ExpiryNode, std::vector<ExpiryNode>, ExpiryLater> expiryHeap;
extern std::mutex expiryMutex;
extern std::condition_variable expiryCV;
extern std::atomic<bool> memorySchedulerRunning;

void memoryScheduler();
int64_t steadyNowNs();
