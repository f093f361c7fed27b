#pragma once
// Where the five engine workers run and how the tick workers wait for work.
//
// Placement: KRUNE_CPUS names the five workers' CPUs. Busy polling and
// real-time (first-in-first-out, priority 99) scheduling freeze a machine
// that has fewer cores than spinning workers, so `auto` (the default of both
// settings) takes them only when each worker can have a core of its own and
// one is left over: the CPUs named are distinct and the machine has at least
// two more CPUs than the highest one named. The CPUs counted are those the
// process may run on (its affinity), not every CPU the machine has: a process
// confined to two CPUs of a large machine has two. A worker whose pinning
// fails never takes real-time priority.
//
// Waiting: a spinning consumer re-checks its queue at once. An adaptive one
// spins briefly, then yields, then sleeps until its producer rings its
// Doorbell, so an idle engine costs almost nothing and a packet arriving at
// a sleeping consumer wakes it at once (the sleep is a futex wait that the
// producer's push ends, not a fixed step: steps of tens of microseconds cost
// a fifth of a core each on a small virtual machine).

#include <array>
#include <atomic>
#include <cstdint>
#include <stop_token>

enum class RealtimeMode { Auto, Off, On };
enum class PollMode { Auto, Spin, Adaptive };

struct WorkerPlacement {
    std::array<int, 5> cpus{0, 1, 2, 3, 4};
    bool spin = false;      // busy-poll; otherwise adaptive waiting
    bool realtime = false;  // ask for FIFO priority 99 once pinned
    bool dedicated = false;  // each worker has a core of its own and one is left over
    // The packet parser forwards fired signals to the WebSocket server itself
    // instead of handing every verdict to the strategy parser. Chosen when the
    // workers do not spin: a hand-over to a sleeping thread is a wake-up on
    // the signal's way to the client (tens of microseconds on a busy machine),
    // while the forwarding itself is a few nanoseconds.
    bool signalsInline = false;
    // The packet parser reads the feed socket itself and the receiver does
    // nothing (tick/workers.cpp), for the same reason: chosen when the
    // workers do not spin.
    bool receiverApplies = false;
};

// The rule above, for `onlineCpus` CPUs.
WorkerPlacement decideWorkerPlacement(const std::array<int, 5>& cpus, RealtimeMode realtime, PollMode poll,
                                      int onlineCpus);

// How many CPUs the calling process may run on.
int usableCpus();

// Set by Kestrune::init before the workers start; read by them.
void setWorkerPlacement(const WorkerPlacement& placement);
const WorkerPlacement& workerPlacement();

// Pins the calling thread to `cpu` (0..1023), then, when the placement asks
// for it and the pinning succeeded, sets FIFO priority 99. Failures are
// ignored: the thread runs unpinned or at normal priority. Answers whether
// the pinning succeeded.
bool pin_thread_to_cpu(int cpu);

// A consumer's sleep that its producers end. The producer calls ring() after
// each push (or batch of pushes); it costs a fence and a load unless the
// consumer sleeps.
class Doorbell {
public:
    void ring();
    // Ends any sleep, whether or not the consumer is marked sleeping (a stop
    // request).
    void wakeAlways();

    // A consumer that sleeps in poll() instead of on the futex: from now on
    // (until -1) a wake writes the eventfd `fd`. The consumer marks itself
    // sleeping, re-checks its queue, then polls; the mark's store is followed
    // by a full fence, which pairs with ring()'s.
    void wakeDescriptor(int fd) { eventFd.store(fd, std::memory_order_release); }
    void markSleeping(bool asleep);

private:
    friend class IdleWait;
    std::atomic<uint32_t> bell{0};
    std::atomic<uint32_t> sleeping{0};
    std::atomic<int> eventFd{-1};
};

// One consumer thread's waiting, in the placement's mode. Call idle() each
// time the queue was found empty and reset() each time work was found.
class IdleWait {
public:
    IdleWait(Doorbell& doorbell, std::stop_token stop);
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    // `hasWork` re-checks the queue after the consumer is marked sleeping, so
    // a push between the last check and the sleep is never missed.
    template <typename HasWork>
    void idle(HasWork&& hasWork) {
        if (spin || ++rounds < kSpinRounds) {
            cpuRelax();
        } else if (rounds < kSpinRounds + kYieldRounds) {
            yield();
        } else {
            const uint32_t seen = doorbell.bell.load(std::memory_order_acquire);
            doorbell.sleeping.store(1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (!hasWork() && !stop.stop_requested()) sleep(seen);
            doorbell.sleeping.store(0, std::memory_order_relaxed);
        }
    }
    void reset() { rounds = 0; }

    // Spin (pause) rounds, then yields, before an adaptive consumer sleeps:
    // roughly 20 us of spinning and a few hundred microseconds in all.
    static constexpr uint32_t kSpinRounds = 512;
    static constexpr uint32_t kYieldRounds = 64;

private:
    static void cpuRelax();
    static void yield();
    void sleep(uint32_t seen);

    struct WakeOnStop {
        Doorbell* doorbell;
        void operator()() const { doorbell->wakeAlways(); }
    };

    Doorbell& doorbell;
    std::stop_token stop;
    bool spin;
    uint32_t rounds = 0;
    std::stop_callback<WakeOnStop> wakeOnStop;
};

// The loop of a consumer thread: until `stop` is requested, hands each
// element of `queue` to `handle` in place, oldest first, then frees it;
// waits in the placement's mode (IdleWait, on `doorbell`) while the queue is
// empty.
template <typename Queue, typename Handle>
void serveQueue(Queue& queue, Doorbell& doorbell, std::stop_token stop, Handle&& handle) {
    IdleWait idle(doorbell, stop);
    while (!stop.stop_requested()) {
        auto* element = queue.front();
        if (!element) {
            idle.idle([&] { return !queue.empty(); });
            continue;
        }
        idle.reset();
        handle(*element);
        queue.pop_front();
    }
}
