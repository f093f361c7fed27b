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
#include <mutex>
#include <string>
#include <vector>

#include "tick/feed.hpp"
#include "tick/receive_time.hpp"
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
    // Batch records written WITH TIMESTAMPS start with the kernel's receive
    // time; without it the receiver reads the clock once per receive call.
    requestReceiveTimes(fd);
    return fd;
}

}  // namespace NetFeed

namespace {

// The socket's own drop counter: how many datagrams the kernel has dropped
// on this socket for want of buffer space (SO_MEMINFO, SK_MEMINFO_DROPS).
// The receiver reads it whenever the socket runs dry, and every so many
// batches while a stream lasts; the growth is added to HFTStorage::dropped.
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
    }
    // After each batch taken: a long stream is looked at every 64 batches.
    void afterBatch() {
        if (++batches == 64) count();
    }

private:
    int fd;
    uint32_t seen = 0;
    unsigned batches = 0;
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
    std::vector<unsigned char> controls(kReceiveBatch * kReceiveTimeControlBytes);
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        parts[i] = {buffers.data() + i * kReceiveBuffer, kReceiveBuffer};
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls.data() + i * kReceiveTimeControlBytes;
    }
    SocketDrops socketDrops(fd);

    auto& queue = HFTStorage::PacketParseQueue;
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
        // The kernel shortens each control length to what it filled in.
        for (size_t i = 0; i < room; ++i) messages[i].msg_hdr.msg_controllen = kReceiveTimeControlBytes;
        const int received = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                socketDrops.count();
                pollfd ready{fd, POLLIN, 0};
                ::poll(&ready, 1, kReceiveWaitMilliseconds);
            } else if (errno != EINTR) {
                refuse();
            }
            continue;
        }
        {
            int64_t callTime = 0;  // read once, for datagrams the kernel did not stamp
            MutexLock lock(HFTStorage::packetProducers);
            for (int i = 0; i < received; ++i) {
                const size_t length = messages[i].msg_len;
                if (length % 8 != 0 || length > HFTStorage::kLongestPacket) {
                    refuse();
                    continue;
                }
                int64_t receivedAt = kernelReceiveTime(messages[i].msg_hdr);
                if (receivedAt == 0) receivedAt = callTime != 0 ? callTime : (callTime = realtimeNanoseconds());
                HFTStorage::pushPacket(buffers.data() + i * kReceiveBuffer, length, receivedAt);
            }
        }
        HFTStorage::packetArrived.ring();
        socketDrops.afterBatch();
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
    serveQueue(HFTStorage::webSocketsPacketParser, HFTStorage::signalArrived, stop, [](StrategySignal& signal) {
        if (!signal.fired) return;
        // A full queue means the server has not drained it for a long
        // while: the signal is dropped, and counted, rather than holding
        // back the feed.
        if (web_socket_queue.push(signal)) {
            signals.fetch_add(1, std::memory_order_relaxed);
            if (const SignalQueuedHook hook = signalQueuedHook.load(std::memory_order_acquire)) hook();
        } else {
            signalsDropped.fetch_add(1, std::memory_order_relaxed);
        }
    });
}

}  // namespace NetFeed

