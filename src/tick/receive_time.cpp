/*
 * Turns on kernel receive stamps for a socket, reads a stamp back out of a received message's
 * control data, and gives the realtime clock in nanoseconds for receives that carry no stamp.
 */
#include "tick/receive_time.hpp"

#include <ctime>
#include <cstring>

namespace NetFeed {

// The control buffer must fit one SCM_TIMESTAMPNS message, checked at compile time.
static_assert(CMSG_SPACE(sizeof(timespec)) <= kReceiveTimeControlBytes);

bool requestReceiveTimes(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
}

int64_t kernelReceiveTime(const msghdr& message) {
    // With no control buffer there is nothing to walk, and 0 means no stamp.
    if (message.msg_control == nullptr) return 0;
    for (const cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(control))) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(control), sizeof(stamp));
        // Example: tv_sec 2 and tv_nsec 5 give 2000000005.
        return static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    }
    return 0;
}

int64_t realtimeNanoseconds() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace NetFeed
