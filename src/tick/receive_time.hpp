#pragma once
// The receive time of a datagram: nanoseconds since the Unix epoch
// (CLOCK_REALTIME), as the first word of a batch record written WITH
// TIMESTAMPS. The kernel stamps each datagram as it arrives when the socket
// asks for it (SO_TIMESTAMPNS); the stamp comes back in a control message of
// the receive. A datagram without one (a kernel that gives none) takes one
// clock read per receive call instead.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace NetFeed {

// Room for the control message that carries a kernel receive time.
inline constexpr size_t kReceiveTimeControlBytes = 64;

// Asks the kernel to stamp each datagram of socket `fd`; false when it
// cannot (the receiver then reads the clock itself).
bool requestReceiveTimes(int fd);

// The kernel's receive time in the control messages of `message`, or 0
// when there is none.
int64_t kernelReceiveTime(const msghdr& message);

// CLOCK_REALTIME now, in nanoseconds since the Unix epoch.
int64_t realtimeNanoseconds();

}  // namespace NetFeed
