/*
 * Decides where the engine workers run, and implements the doorbell between a producer and its
 * sleeping consumer. ring() and wakeAlways() bump the bell counter, then wake the consumer through
 * its eventfd when one is registered, otherwise through a futex on that counter. IdleWait::sleep
 * waits on the bell value read before the consumer marked itself sleeping, so any ring after that
 * read makes the wait return at once.
 */
#include "tick/worker_placement.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>

namespace {

WorkerPlacement gPlacement;

// A sleeping consumer also wakes this often to look at its stop request, in
// case a wake-up was lost to a stop that raced the sleep.
constexpr long kLongestSleepNanoseconds = 50'000'000;

}  // namespace

WorkerPlacement decideWorkerPlacement(const std::array<int, 5>& cpus, RealtimeMode realtime, PollMode poll,
                                      int onlineCpus) {
    const int highest = *std::max_element(cpus.begin(), cpus.end());
    const bool distinct = std::set<int>(cpus.begin(), cpus.end()).size() == cpus.size();
    // Example: CPUs 2, 3, 4, 5 and 6 are distinct and the highest is 6, so dedicated needs at
    // least 8 usable CPUs.
    const bool dedicated = distinct && onlineCpus >= highest + 2;

    WorkerPlacement placement;
    placement.cpus = cpus;
    placement.dedicated = dedicated;
    placement.spin = poll == PollMode::Spin || (poll == PollMode::Auto && dedicated);
    placement.signalsInline = !placement.spin;
    placement.receiverApplies = !placement.spin;
    placement.realtime = realtime == RealtimeMode::On || (realtime == RealtimeMode::Auto && dedicated);
    return placement;
}

int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

void setWorkerPlacement(const WorkerPlacement& placement) { gPlacement = placement; }
const WorkerPlacement& workerPlacement() { return gPlacement; }

bool pin_thread_to_cpu(int cpu) {
    bool pinned = false;
    // A cpu_set_t here holds CPUs 0..1023; any other number skips pinning, and with it the
    // real-time priority.
    if (cpu >= 0 && cpu <= 1023) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pinned = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    }
    if (pinned && gPlacement.realtime) {
        sched_param param{};
        param.sched_priority = 99;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    // Sleeps end when asked, not up to 50 us later (the default slack).
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    return pinned;
}

void Doorbell::ring() {
    // Pairs with the fence in IdleWait::idle: either this load sees the
    // consumer marked sleeping, or the consumer's re-check sees the push.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_relaxed)) wakeAlways();
}

void Doorbell::wakeAlways() {
    // The increment changes the futex word, so a consumer that read the old value before sleeping
    // gets an immediate return from FUTEX_WAIT rather than a missed wake.
    bell.fetch_add(1, std::memory_order_release);
    if (const int fd = eventFd.load(std::memory_order_acquire); fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
        return;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Doorbell::markSleeping(bool asleep) {
    sleeping.store(asleep ? 1 : 0, std::memory_order_relaxed);
    // Only going to sleep needs the full fence, which pairs with ring()'s.
    if (asleep) std::atomic_thread_fence(std::memory_order_seq_cst);
}

IdleWait::IdleWait(Doorbell& doorbell_, std::stop_token stop_)
    : doorbell(doorbell_), stop(stop_), spin(gPlacement.spin), wakeOnStop(stop_, WakeOnStop{&doorbell_}) {}

void IdleWait::cpuRelax() { __builtin_ia32_pause(); }
void IdleWait::yield() { sched_yield(); }

void IdleWait::sleep(uint32_t seen) {
    // The wait returns early when bell no longer equals `seen`, on a wake, or after the timeout;
    // the caller then re-checks its queue and stop request.
    timespec timeout{0, kLongestSleepNanoseconds};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&doorbell.bell), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}
