// The tick layer's three feed workers: receiver, packet parser and strategy
// parser. The WebSocket server's thread lives in ws/websocket_server.cpp, the
// trade handler in exchange/trade_handler.cpp.

#include "tick/workers.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "tick/worker_placement.hpp"

namespace {

// Datagrams taken per receive call. Each buffer holds one byte more than a
// packet, so a longer datagram shows as too long instead of fitting cut.
constexpr unsigned kReceiveBatch = 64;
constexpr size_t kReceiveBuffer = HFTStorage::kLongestPacket + 1;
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

    std::vector<unsigned char> buffers(kReceiveBatch * kReceiveBuffer);
    std::vector<iovec> parts(kReceiveBatch);
    std::vector<mmsghdr> messages(kReceiveBatch);
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        parts[i] = {buffers.data() + i * kReceiveBuffer, kReceiveBuffer};
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    SocketDrops socketDrops(fd);

    auto& queue = HFTStorage::PacketParseQueue;
    bool more = false;  // the last batch took all it asked for: the socket may hold more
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
        if (!more) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, kReceiveWaitMilliseconds) == 0) {
                socketDrops.count();
                continue;
            }
        }
        const int received = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
        more = received == static_cast<int>(room);
        if (received < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) refuse();
            continue;
        }
        {
            MutexLock lock(HFTStorage::packetProducers);
            for (int i = 0; i < received; ++i) {
                const size_t length = messages[i].msg_len;
                if (length % 8 != 0 || length > HFTStorage::kLongestPacket) {
                    refuse();
                    continue;
                }
                HFTStorage::pushPacket(buffers.data() + i * kReceiveBuffer, length);
            }
        }
        HFTStorage::packetArrived.ring();
        socketDrops.afterBatch(!more);
    }
    ::close(fd);
}

void run_packet_parser(std::stop_token stop, int cpu) {
    pin_thread_to_cpu(cpu);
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

