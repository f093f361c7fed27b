/* Crash points for the engine's file changes.
 *
 * Loaded with LD_PRELOAD into an engine process. It wraps the libc calls that
 * can change a file or a folder and forwards each to the next definition
 * (dlsym(RTLD_NEXT)). While armed, every such call that touches ./db of the
 * process's working directory is counted, from any thread; when the count
 * reaches the armed number the process kills itself with SIGKILL before the
 * call happens.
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
 * error or the journal outside ./db are not counted.
 */

#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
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

/* True when the absolute path lies in ./db of the working directory. */
static int under_db(const char* absolute) {
    char root[PATH_BUFFER];
    if (absolute[0] != '/' || !getcwd(root, sizeof root - 4)) return 0;
    normalise(root);
    size_t len = strlen(root);
    if (len == 1) len = 0; /* working directory "/" */
    memcpy(root + len, "/db", 4);
    len += 3;
    return strncmp(absolute, root, len) == 0 && (absolute[len] == '\0' || absolute[len] == '/');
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

/* Counts one change of `path` (and `second`, for renames) when armed and the
 * change is in ./db; dies before it when it is the armed one. */
static void change(const char* call, const char* path, const char* second) {
    long target = atomic_load(&armed_at);
    if (target < 0) return;
    int inside = (path && path[0] && under_db(path)) || (second && second[0] && under_db(second));
    if (!inside) return;
    long n = atomic_fetch_add(&counted, 1) + 1;
    int kill_now = target > 0 && n == target;
    char line[3 * PATH_BUFFER];
    snprintf(line, sizeof line, "%ld %s %s%s%s%s\n", n, call, path ? path : "",
             second ? " " : "", second ? second : "", kill_now ? " KILL" : "");
    log_line(line);
    if (kill_now) {
        syscall(SYS_kill, getpid(), SIGKILL);
        for (;;) pause();
    }
}

static void change_at(const char* call, int dirfd, const char* path) {
    if (atomic_load(&armed_at) < 0) return;
    char absolute[PATH_BUFFER];
    int saved = errno;
    resolve_at(dirfd, path, absolute, sizeof absolute);
    change(call, absolute, NULL);
    errno = saved;
}

static void change_fd(const char* call, int fd) {
    if (atomic_load(&armed_at) < 0) return;
    char absolute[PATH_BUFFER];
    int saved = errno;
    if (fd_path(fd, absolute, sizeof absolute) == 0) change(call, absolute, NULL);
    errno = saved;
}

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
    change_fd("write", fd);
    return next_write(fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    NEXT(writev);
    change_fd("writev", fd);
    return next_writev(fd, iov, iovcnt);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    NEXT(pwrite);
    change_fd("pwrite", fd);
    return next_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    NEXT(pwrite64);
    change_fd("pwrite64", fd);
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
