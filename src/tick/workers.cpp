// The tick layer's three feed workers: receiver, packet parser and strategy
// parser. The WebSocket server's thread lives in ws/websocket_server.cpp, the
// trade handler in exchange/trade_handler.cpp.
//
// When the workers spin, the receiver queues each datagram for the packet
// parser. When they wait (WorkerPlacement::receiverApplies), the packet
// parser reads the socket itself and applies each datagram where it was
// received, and the receiver does nothing: a hand-over to a sleeping thread
// is a wake-up on every packet's way, and the socket's buffer is a queue
// already.

#include "tick/workers.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "tick/feed.hpp"
#include "tick/receive_time.hpp"
#include "tick/worker_placement.hpp"

namespace {

// Datagrams taken per receive call.
constexpr unsigned kReceiveBatch = 64;
// How long the receiver waits for a datagram before it looks at its stop
// request again.
constexpr int kReceiveWaitMilliseconds = 50;

}  // namespace

namespace NetFeed {

int openFeedSocket(std::string& failure) {
    const NetFeed::Endpoint& where = NetFeed::endpoint();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // A burst the parser has not taken yet waits in the socket rather than
    // being lost. Above the system's limit only a privileged process gets the
    // size asked for; otherwise the limit applies.
    const int size = where.receiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(where.port));
    if (::inet_pton(AF_INET, where.address.c_str(), &address.sin_addr) != 1) {
        failure = "not an IPv4 address: " + where.address;
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        failure = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Batch records written WITH TIMESTAMPS start with the kernel's receive
    // time; without it the receiver reads the clock once per receive call.
    requestReceiveTimes(fd);
    return fd;
}

}  // namespace NetFeed

namespace {

// The socket's own drop counter: how many datagrams the kernel has dropped
// on this socket for want of buffer space (SO_MEMINFO, SK_MEMINFO_DROPS).
// The receiver reads it whenever the socket runs dry (at most once a
// millisecond: a trickle of datagrams runs it dry at each one, and the read
// is a system call) and every so many batches while a stream lasts; the
// growth is added to HFTStorage::dropped.
class SocketDrops {
public:
    explicit SocketDrops(int fd_) : fd(fd_) {}

    void count() {
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t size = sizeof(info);
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0 ||
            size < sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1))
            return;
        const uint32_t total = info[SK_MEMINFO_DROPS];
        const uint32_t grown = total - seen;  // wraps like the kernel's counter
        seen = total;
        if (grown) HFTStorage::dropped.fetch_add(grown, std::memory_order_relaxed);
        batches = 0;
        lastCount = now();
    }
    // After each batch taken: a long stream is looked at every 64 batches,
    // a socket that ran dry (the batch was smaller than asked) once a
    // millisecond.
    void afterBatch(bool ranDry) {
        if (++batches == 64 || (ranDry && now() - lastCount >= kDryInterval)) count();
    }

private:
    static constexpr int64_t kDryInterval = 1'000'000;  // nanoseconds
    // The coarse clock is read without a system call.
    static int64_t now() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }

    int fd;
    uint32_t seen = 0;
    unsigned batches = 0;
    int64_t lastCount = 0;
};

// Batches of datagrams from the feed socket, each received into a Packet.
class FeedSocket {
public:
    explicit FeedSocket(int fd_) : fd(fd_), packets(kReceiveBatch), parts(kReceiveBatch), messages(kReceiveBatch),
                                   controls(kReceiveBatch * NetFeed::kReceiveTimeControlBytes), drops(fd_) {
        for (unsigned i = 0; i < kReceiveBatch; ++i) {
            parts[i] = {packets[i].data, sizeof(packets[i].data)};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls.data() + i * NetFeed::kReceiveTimeControlBytes;
        }
    }
    FeedSocket(const FeedSocket&) = delete;
    FeedSocket& operator=(const FeedSocket&) = delete;
    ~FeedSocket() { ::close(fd); }

    // Takes up to `room` (1..kReceiveBatch) datagrams without waiting; the
    // number taken, 0 when there was none. A failed receive is refused.
    unsigned take(unsigned room);
    // After take: the last batch took all it asked for, so the socket may
    // hold more.
    bool more() const { return full; }
    // The i-th datagram of the batch, its length and receive time set (the
    // kernel's stamp, else one clock read for the batch); null (and counted in
    // `invalid`) when its length is not a multiple of 8 or it is longer than
    // a packet (cut short: MSG_TRUNC).
    HFTStorage::Packet* packet(unsigned i);
    // Waits (poll) until the socket, or `other` when not -1, is readable, at
    // most kReceiveWaitMilliseconds; answers whether the socket is, and sets
    // `otherReady`. A wait that timed out reads the socket's drops.
    bool wait(int other, bool& otherReady);

private:
    const int fd;
    std::vector<HFTStorage::Packet> packets;
    std::vector<iovec> parts;
    std::vector<mmsghdr> messages;
    std::vector<unsigned char> controls;  // each datagram's control messages: its receive time
    SocketDrops drops;
    bool full = false;
    int64_t batchTime = 0;  // the clock read for the batch's unstamped datagrams, 0 until needed
};

void refuse();

unsigned FeedSocket::take(unsigned room) {
    // The kernel shortens each control length to what it filled in.
    for (unsigned i = 0; i < room; ++i) messages[i].msg_hdr.msg_controllen = NetFeed::kReceiveTimeControlBytes;
    batchTime = 0;
    const int received = ::recvmmsg(fd, messages.data(), room, MSG_DONTWAIT, nullptr);
    full = received == static_cast<int>(room);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) refuse();
        return 0;
    }
    drops.afterBatch(!full);
    return static_cast<unsigned>(received);
}

HFTStorage::Packet* FeedSocket::packet(unsigned i) {
    const size_t length = messages[i].msg_len;
    if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) || length % 8 != 0) {
        refuse();
        return nullptr;
    }
    packets[i].length = static_cast<int64_t>(length);
    int64_t receivedAt = NetFeed::kernelReceiveTime(messages[i].msg_hdr);
    if (receivedAt == 0) receivedAt = batchTime != 0 ? batchTime : (batchTime = NetFeed::realtimeNanoseconds());
    packets[i].receivedAt = receivedAt;
    return &packets[i];
}

bool FeedSocket::wait(int other, bool& otherReady) {
    pollfd ready[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};
    const int n = ::poll(ready, other < 0 ? 1 : 2, kReceiveWaitMilliseconds);
    if (n == 0) drops.count();
    otherReady = n > 0 && other >= 0 && (ready[1].revents & POLLIN);
    return n > 0 && (ready[0].revents & POLLIN);
}

// The queue is full: the parser is busy with it. Let it run.
void waitForRoom() {
    for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
    sched_yield();
}

void refuse() {
    HFTStorage::invalid.fetch_add(1, std::memory_order_relaxed);
    NetFeed::packet_error();
}

}  // namespace

namespace NetFeed {

void run_receiver(std::stop_token stop, int cpu, int fd) {
    pin_thread_to_cpu(cpu);
    if (fd < 0) return;
    FeedSocket feed(fd);

    auto& queue = HFTStorage::PacketParseQueue;
    bool unused;
    while (!stop.stop_requested()) {
        // Only as many datagrams are taken as the queue has room for: a burst
        // the parser has not caught up with waits in the socket's buffer,
        // which is far larger than the queue, instead of being dropped here.
        // What the socket itself has to drop is counted all the same.
        const size_t room = std::min<size_t>(queue.room(), kReceiveBatch);
        if (room == 0) {
            waitForRoom();
            continue;
        }
        // Waiting first and then taking what is there costs two system calls
        // a wake-up; a batch that filled up is followed by another at once.
        if (!feed.more() && !feed.wait(-1, unused)) continue;
        const unsigned received = feed.take(static_cast<unsigned>(room));
        if (received == 0) continue;
        {
            MutexLock lock(HFTStorage::packetProducers);
            for (unsigned i = 0; i < received; ++i)
                if (const HFTStorage::Packet* packet = feed.packet(i))
                    HFTStorage::pushPacket(packet->data, static_cast<size_t>(packet->length), packet->receivedAt);
        }
        HFTStorage::packetArrived.ring();
    }
}

namespace {

// The packet parser receiving itself: the trade handler's packets from the
// queue, then the datagrams the socket holds, each applied in place; with
// neither, a sleep in poll that a datagram or the trade handler's doorbell
// (an eventfd here) ends.
void receiveAndApply(std::stop_token stop, int fd) {
    FeedSocket feed(fd);
    auto& queue = HFTStorage::PacketParseQueue;
    Doorbell& doorbell = HFTStorage::packetArrived;
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake >= 0) doorbell.wakeDescriptor(wake);
    while (!stop.stop_requested()) {
        while (HFTStorage::Packet* packet = queue.front()) {
            process_packet(*packet, static_cast<long>(packet->length), stop);
            queue.pop_front();
        }
        if (!feed.more()) {
            // Either the trade handler's ring sees the sleeping mark and
            // writes the eventfd, or this re-check sees its push.
            doorbell.markSleeping(true);
            bool rung = false;
            const bool readable = queue.empty() && feed.wait(wake, rung);
            doorbell.markSleeping(false);
            if (rung) {
                uint64_t rings;
                while (::read(wake, &rings, sizeof(rings)) > 0) {}
            }
            if (!readable) continue;
        }
        const unsigned received = feed.take(kReceiveBatch);
        for (unsigned i = 0; i < received; ++i)
            if (const HFTStorage::Packet* packet = feed.packet(i))
                process_packet(*packet, static_cast<long>(packet->length), stop);
    }
    // The eventfd stays open: the trade handler, stopped after this thread,
    // may still ring, and a closed descriptor's number could by then be
    // another file's.
    if (wake >= 0) doorbell.wakeDescriptor(-1);
}

}  // namespace

void run_packet_parser(std::stop_token stop, int cpu, int fd) {
    pin_thread_to_cpu(cpu);
    if (fd >= 0) return receiveAndApply(stop, fd);
    serveQueue(HFTStorage::PacketParseQueue, HFTStorage::packetArrived, stop, [&](HFTStorage::Packet& packet) {
        process_packet(packet, static_cast<long>(packet.length), stop);
    });
}

void run_strategy_parser(std::stop_token stop, int cpu) {
    pin_thread_to_cpu(cpu);
    // With signals forwarded inline, its queue stays empty and it sleeps.
    serveQueue(HFTStorage::webSocketsPacketParser, HFTStorage::signalArrived, stop,
               [](StrategySignal& signal) { forwardSignal(signal); });
}

}  // namespace NetFeed

