/* Crash points for the engine's file changes.
 *
 * Loaded with LD_PRELOAD into an engine process. It wraps the libc calls that
 * can change a file or a folder and forwards each to the next definition
 * (dlsym(RTLD_NEXT)). While armed, every such call that touches a watched
 * folder of the process's working directory is counted, from any thread; when the count
 * reaches the armed number the process kills itself with SIGKILL before the
 * call happens.
 *
 * Watched folders, relative to the working directory: ./db (catalogs and
 * table files), ./keys (API keys), ./fastindicator and ./faststrategy
 * (definition files); with KRUNE_CRASH_JOURNAL=1 also the journal
 * ./logging.txt. Writes submitted through io_uring (io_uring_submit:
 * the batch writers' records) count one change per write entry.
 *
 * With KRUNE_CRASH_TORN=1 a kill that lands on a write of two bytes or more
 * (write, pwrite, writev, an io_uring write) first writes the first half of
 * its bytes: a write cut short, as a kill between two pages of a longer write
 * leaves it.
 *
 *   void krune_crash_arm(long n)  n > 0: kill before the n-th change from now;
 *                                 n = 0: count only; n < 0: stop counting
 *                                 (the count so far is kept).
 *   long krune_crash_count(void)  changes counted since the last arm.
 *
 * With KRUNE_CRASH_LOG set to a file name, each counted call is appended to
 * that file as one line "<n> <call> <path>[ <second path>]", and the call the
 * process dies before as "<n> <call> <path> KILL".
 *
 * The 64-bit names (open64, creat64, pwrite64, ftruncate64, truncate64, ...)
 * are wrapped too: callers reach whichever their headers chose.
 *
 * Opens count only when they can change the file system: O_CREAT or O_TRUNC
 * for open*, modes holding 'w', 'a' or '+' for fopen*. Calls on descriptors
 * are placed by readlink("/proc/self/fd/N"), so writes to pipes, standard
 * error or the journal outside the watched folders are not counted.
 */

#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <liburing.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define PATH_BUFFER (2 * PATH_MAX + 64)

static atomic_long armed_at = -1; /* < 0: not counting */
static atomic_long counted = 0;

void krune_crash_arm(long n) {
    if (n >= 0) atomic_store(&counted, 0);
    atomic_store(&armed_at, n);
}

long krune_crash_count(void) { return atomic_load(&counted); }

/* ------------------------------------------------------------ paths */

/* Removes ".", "..", and repeated slashes from the absolute path in place. */
static void normalise(char* path) {
    char* out = path;
    const char* in = path;
    while (*in) {
        while (*in == '/') in++;
        if (!*in) break;
        const char* end = in;
        while (*end && *end != '/') end++;
        size_t len = (size_t)(end - in);
        if (len == 1 && in[0] == '.') {
            /* nothing */
        } else if (len == 2 && in[0] == '.' && in[1] == '.') {
            while (out > path && *(out - 1) != '/') out--;
            if (out > path) out--;
        } else {
            *out++ = '/';
            memmove(out, in, len);
            out += len;
        }
        in = end;
    }
    if (out == path) *out++ = '/';
    *out = '\0';
}

/* The absolute form of the folder a descriptor names ("" when unknown). */
static int fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return 0;
}

/* Resolves `path`, relative to `dirfd` (AT_FDCWD: the working directory). */
static void resolve_at(int dirfd, const char* path, char* out, size_t size) {
    out[0] = '\0';
    if (!path) return;
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
    } else {
        char base[PATH_BUFFER];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base)) return;
        } else if (fd_path(dirfd, base, sizeof base) != 0 || base[0] != '/') {
            return;
        }
        snprintf(out, size, "%s/%s", base, path);
    }
    normalise(out);
}

/* The folders of the working directory whose changes count. */
static const char* const watched[] = {"db", "keys", "fastindicator", "faststrategy"};

/* With KRUNE_CRASH_JOURNAL=1 the statement journal ./logging.txt counts
 * too: its write comes before a statement's first change and its truncation
 * after the last, so a kill can land between a statement's last change and
 * the journal's clear. */
static const char journal_name[] = "logging.txt";

/* True when the absolute path lies in a watched folder of the working
 * directory (or is the journal, when asked). */
static int under_watched(const char* absolute) {
    char root[PATH_BUFFER];
    if (absolute[0] != '/' || !getcwd(root, sizeof root - 32)) return 0;
    normalise(root);
    size_t len = strlen(root);
    if (len == 1) len = 0; /* working directory "/" */
    const char* journal = getenv("KRUNE_CRASH_JOURNAL");
    if (journal && strcmp(journal, "1") == 0 && strncmp(absolute, root, len) == 0 &&
        absolute[len] == '/' && strcmp(absolute + len + 1, journal_name) == 0)
        return 1;
    for (size_t i = 0; i < sizeof watched / sizeof watched[0]; ++i) {
        size_t end = len + 1 + strlen(watched[i]);
        snprintf(root + len, sizeof root - len, "/%s", watched[i]);
        if (strncmp(absolute, root, end) == 0 && (absolute[end] == '\0' || absolute[end] == '/')) return 1;
    }
    return 0;
}

/* ------------------------------------------------------------ counting */

static void log_line(const char* text) {
    const char* name = getenv("KRUNE_CRASH_LOG");
    if (!name || !*name) return;
    /* Raw system calls: the wrappers below must not see the log. */
    int fd = (int)syscall(SYS_openat, AT_FDCWD, name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t len = strlen(text);
    (void)syscall(SYS_write, fd, text, len);
    syscall(SYS_close, fd);
}

/* A write the armed kill lands on: with KRUNE_CRASH_TORN=1 its first half is
 * written (raw system call) before the process dies. */
struct torn_write {
    int fd;
    const void* buffer;
    size_t count;
    off_t offset; /* < 0: at the descriptor's position */
};

static void write_torn_half(const struct torn_write* torn) {
    const char* flag = getenv("KRUNE_CRASH_TORN");
    if (!torn || torn->count < 2 || !flag || strcmp(flag, "1") != 0) return;
    size_t half = torn->count / 2;
    if (torn->offset < 0)
        (void)syscall(SYS_write, torn->fd, torn->buffer, half);
    else
        (void)syscall(SYS_pwrite64, torn->fd, torn->buffer, half, torn->offset);
}

/* Counts one change of `path` (and `second`, for renames) when armed and the
 * change is in a watched folder; dies before it when it is the armed one. */
static void change_torn(const char* call, const char* path, const char* second,
                        const struct torn_write* torn) {
    long target = atomic_load(&armed_at);
    if (target < 0) return;
    int inside = (path && path[0] && under_watched(path)) || (second && second[0] && under_watched(second));
    if (!inside) return;
    long n = atomic_fetch_add(&counted, 1) + 1;
    int kill_now = target > 0 && n == target;
    char line[3 * PATH_BUFFER];
    snprintf(line, sizeof line, "%ld %s %s%s%s%s\n", n, call, path ? path : "",
             second ? " " : "", second ? second : "", kill_now ? " KILL" : "");
    log_line(line);
    if (kill_now) {
        write_torn_half(torn);
        syscall(SYS_kill, getpid(), SIGKILL);
        for (;;) pause();
    }
}

static void change(const char* call, const char* path, const char* second) {
    change_torn(call, path, second, NULL);
}

static void change_at(const char* call, int dirfd, const char* path) {
    if (atomic_load(&armed_at) < 0) return;
    char absolute[PATH_BUFFER];
    int saved = errno;
    resolve_at(dirfd, path, absolute, sizeof absolute);
    change(call, absolute, NULL);
    errno = saved;
}

static void change_fd_torn(const char* call, int fd, const struct torn_write* torn) {
    if (atomic_load(&armed_at) < 0) return;
    char absolute[PATH_BUFFER];
    int saved = errno;
    if (fd_path(fd, absolute, sizeof absolute) == 0) change_torn(call, absolute, NULL, torn);
    errno = saved;
}

static void change_fd(const char* call, int fd) { change_fd_torn(call, fd, NULL); }

static void change_rename(const char* call, int olddirfd, const char* oldpath, int newdirfd,
                          const char* newpath) {
    if (atomic_load(&armed_at) < 0) return;
    char from[PATH_BUFFER], to[PATH_BUFFER];
    int saved = errno;
    resolve_at(olddirfd, oldpath, from, sizeof from);
    resolve_at(newdirfd, newpath, to, sizeof to);
    change(call, from, to);
    errno = saved;
}

static int fopen_changes(const char* mode) {
    return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'));
}

#define NEXT(name)                                              \
    static __typeof__(name)* next_##name;                       \
    if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int has_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE;
}

/* ------------------------------------------------------------ wrappers */

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    NEXT(open);
    if (flags & (O_CREAT | O_TRUNC)) change_at("open", AT_FDCWD, path);
    return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    NEXT(open64);
    if (flags & (O_CREAT | O_TRUNC)) change_at("open64", AT_FDCWD, path);
    return next_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    NEXT(openat);
    if (flags & (O_CREAT | O_TRUNC)) change_at("openat", dirfd, path);
    return next_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    NEXT(openat64);
    if (flags & (O_CREAT | O_TRUNC)) change_at("openat64", dirfd, path);
    return next_openat64(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    NEXT(creat);
    change_at("creat", AT_FDCWD, path);
    return next_creat(path, mode);
}

int creat64(const char* path, mode_t mode) {
    NEXT(creat64);
    change_at("creat64", AT_FDCWD, path);
    return next_creat64(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    NEXT(fopen);
    if (fopen_changes(mode)) change_at("fopen", AT_FDCWD, path);
    return next_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    NEXT(fopen64);
    if (fopen_changes(mode)) change_at("fopen64", AT_FDCWD, path);
    return next_fopen64(path, mode);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    NEXT(write);
    struct torn_write torn = {fd, buffer, count, -1};
    change_fd_torn("write", fd, &torn);
    return next_write(fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    NEXT(writev);
    struct torn_write torn = {fd, iovcnt > 0 ? iov[0].iov_base : NULL, iovcnt > 0 ? iov[0].iov_len : 0, -1};
    change_fd_torn("writev", fd, &torn);
    return next_writev(fd, iov, iovcnt);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    NEXT(pwrite);
    struct torn_write torn = {fd, buffer, count, offset};
    change_fd_torn("pwrite", fd, &torn);
    return next_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    NEXT(pwrite64);
    struct torn_write torn = {fd, buffer, count, offset};
    change_fd_torn("pwrite64", fd, &torn);
    return next_pwrite64(fd, buffer, count, offset);
}

int ftruncate(int fd, off_t length) {
    NEXT(ftruncate);
    change_fd("ftruncate", fd);
    return next_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    NEXT(ftruncate64);
    change_fd("ftruncate64", fd);
    return next_ftruncate64(fd, length);
}

int truncate(const char* path, off_t length) {
    NEXT(truncate);
    change_at("truncate", AT_FDCWD, path);
    return next_truncate(path, length);
}

int truncate64(const char* path, off64_t length) {
    NEXT(truncate64);
    change_at("truncate64", AT_FDCWD, path);
    return next_truncate64(path, length);
}

int rename(const char* oldpath, const char* newpath) {
    NEXT(rename);
    change_rename("rename", AT_FDCWD, oldpath, AT_FDCWD, newpath);
    return next_rename(oldpath, newpath);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    NEXT(renameat);
    change_rename("renameat", olddirfd, oldpath, newdirfd, newpath);
    return next_renameat(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
    NEXT(renameat2);
    change_rename("renameat2", olddirfd, oldpath, newdirfd, newpath);
    return next_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlink(const char* path) {
    NEXT(unlink);
    change_at("unlink", AT_FDCWD, path);
    return next_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    NEXT(unlinkat);
    change_at("unlinkat", dirfd, path);
    return next_unlinkat(dirfd, path, flags);
}

int remove(const char* path) {
    NEXT(remove);
    change_at("remove", AT_FDCWD, path);
    return next_remove(path);
}

int mkdir(const char* path, mode_t mode) {
    NEXT(mkdir);
    change_at("mkdir", AT_FDCWD, path);
    return next_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    NEXT(mkdirat);
    change_at("mkdirat", dirfd, path);
    return next_mkdirat(dirfd, path, mode);
}

int rmdir(const char* path) {
    NEXT(rmdir);
    change_at("rmdir", AT_FDCWD, path);
    return next_rmdir(path);
}

/* io_uring: each write entry waiting in the submission ring is one change of
 * the file it names, counted (and killed before) as the entries go to the
 * kernel. Entries are [sqe_head, sqe_tail) until io_uring_submit hands them
 * over. */
int io_uring_submit(struct io_uring* ring) {
    static __typeof__(io_uring_submit)* next_io_uring_submit;
    if (!next_io_uring_submit) {
        /* liburing comes with the extension module, loaded RTLD_LOCAL: out of
         * RTLD_NEXT's reach, so it is asked for by name. */
        next_io_uring_submit = (__typeof__(io_uring_submit)*)dlsym(RTLD_NEXT, "io_uring_submit");
        const char* names[] = {"liburing.so.2", "liburing.so"};
        for (size_t i = 0; !next_io_uring_submit && i < sizeof names / sizeof names[0]; ++i) {
            void* handle = dlopen(names[i], RTLD_NOW | RTLD_NOLOAD);
            if (handle) next_io_uring_submit = (__typeof__(io_uring_submit)*)dlsym(handle, "io_uring_submit");
        }
        if (!next_io_uring_submit) {
            static const char message[] = "crash_preload: io_uring_submit not found\n";
            (void)syscall(SYS_write, 2, message, sizeof message - 1);
            abort();
        }
    }
    if (atomic_load(&armed_at) >= 0) {
        for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) {
            const struct io_uring_sqe* sqe = &ring->sq.sqes[i & ring->sq.ring_mask];
            if (sqe->opcode == IORING_OP_WRITE) {
                struct torn_write torn = {sqe->fd, (const void*)(uintptr_t)sqe->addr, sqe->len,
                                          (off_t)sqe->off};
                change_fd_torn("io_uring_write", sqe->fd, &torn);
            } else if (sqe->opcode == IORING_OP_WRITEV) {
                change_fd("io_uring_writev", sqe->fd);
            }
        }
    }
    return next_io_uring_submit(ring);
}
