/* The feed benchmarks' two helpers, compiled by run_bench.py into build/.
 *
 *   udp_feed send PORT RATE SECONDS SYMBOL
 *       Sends 56-byte feed datagrams (symbol, two column values, four
 *       top-of-book words; big-endian) to 127.0.0.1:PORT at RATE per second
 *       for SECONDS, in batches through sendmmsg, paced against the clock.
 *       The first column counts up from 1, the second is twice the first,
 *       the top-of-book words are 3, 4, 5, 6. A sender slower than RATE
 *       stops at SECONDS with what it sent. Prints {"sent":N,"seconds":S}.
 *
 *   udp_feed receive PORT IDLE_MS
 *       The minimal receive loop the engine is measured against: one
 *       socket with a 4 MiB receive buffer, recvmmsg in batches of 64,
 *       counting datagrams until none came for IDLE_MS after the first.
 *       Prints {"received":N}. Prints "ready" on stderr once bound.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64
#define WORDS 7

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int sender(int port, double rate, double seconds, int64_t symbol) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) { perror("socket"); return 1; }
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    static uint64_t payload[BATCH][WORDS];
    struct iovec parts[BATCH];
    struct mmsghdr messages[BATCH];
    memset(messages, 0, sizeof(messages));
    for (int i = 0; i < BATCH; ++i) {
        parts[i].iov_base = payload[i];
        parts[i].iov_len = sizeof(payload[i]);
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof(to);
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }

    /* Small batches at low rates keep the stream smooth. */
    int batch = rate >= 64 * 1000 ? BATCH : rate >= 8000 ? 8 : 1;
    const double start = now();
    const long total = (long)(rate * seconds);
    long sent = 0;
    int64_t next = 1;
    /* A sender slower than RATE stops at SECONDS all the same. */
    while (sent < total && now() - start < seconds) {
        double due = start + sent / rate;
        while (now() < due) {
        }
        int n = total - sent < batch ? (int)(total - sent) : batch;
        for (int i = 0; i < n; ++i, ++next) {
            payload[i][0] = htobe64((uint64_t)symbol);
            payload[i][1] = htobe64((uint64_t)next);
            payload[i][2] = htobe64((uint64_t)(2 * next));
            for (int j = 3; j < WORDS; ++j) payload[i][j] = htobe64((uint64_t)j);
        }
        int done = 0;
        while (done < n) {
            int k = sendmmsg(fd, messages + done, n - done, 0);
            if (k < 0) { perror("sendmmsg"); return 1; }
            done += k;
        }
        sent += n;
    }
    printf("{\"sent\":%ld,\"seconds\":%.6f}\n", sent, now() - start);
    return 0;
}

static int receiver(int port, int idleMs) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) { perror("socket"); return 1; }
    int size = 4 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    struct sockaddr_in at = {0};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&at, sizeof(at)) != 0) { perror("bind"); return 1; }
    fprintf(stderr, "ready\n");

    static char buffers[BATCH][2048];
    struct iovec parts[BATCH];
    struct mmsghdr messages[BATCH];
    memset(messages, 0, sizeof(messages));
    for (int i = 0; i < BATCH; ++i) {
        parts[i].iov_base = buffers[i];
        parts[i].iov_len = sizeof(buffers[i]);
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    long received = 0;
    for (;;) {
        struct pollfd ready = {fd, POLLIN, 0};
        /* Before the first datagram wait long; after it, IDLE_MS of silence ends the count. */
        int r = poll(&ready, 1, received ? idleMs : 60000);
        if (r <= 0) break;
        int n = recvmmsg(fd, messages, BATCH, MSG_DONTWAIT, NULL);
        if (n > 0) received += n;
    }
    printf("{\"received\":%ld}\n", received);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "send") == 0)
        return sender(atoi(argv[2]), atof(argv[3]), atof(argv[4]), atoll(argv[5]));
    if (argc == 4 && strcmp(argv[1], "receive") == 0) return receiver(atoi(argv[2]), atoi(argv[3]));
    fprintf(stderr, "usage: udp_feed send PORT RATE SECONDS SYMBOL | receive PORT IDLE_MS\n");
    return 2;
}
