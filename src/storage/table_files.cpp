#include "storage/table_files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <unordered_map>

#include "catalog/file_watch.hpp"

namespace TableFiles {
namespace {

struct OpenFile {
    int fd = -1;
    uint64_t checkedAt = 0;  // FileWatch::changes() when last known to be the path's file
    std::list<std::string>::iterator use;  // its place in gUse
};

std::unordered_map<std::string, OpenFile> gOpen;
// The cached paths, most recently opened or reused first.
std::list<std::string> gUse;
bool gDirectoryKnown = false;
uint64_t gDirectoryChangesSeen = 0;
uint64_t gChangesSeen = 0;
uint64_t gGeneration = 0;

// How many descriptors the cache keeps: a quarter of the process's
// descriptor limit, so that thousands of tables leave the rest of the
// process (Python, sockets, the batch writers) room. At least enough for the
// three files of one table with room to spare, since a statement uses the
// descriptors it opened until it ends.
size_t capacity() {
    static const size_t kCapacity = [] {
        constexpr size_t kLeast = 16, kMost = 4096;
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
        return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, kLeast, kMost);
    }();
    return kCapacity;
}

void closeCached(std::unordered_map<std::string, OpenFile>::iterator file) {
    ::close(file->second.fd);
    gUse.erase(file->second.use);
    gOpen.erase(file);
    ++gGeneration;
}

void dropAll() {
    for (auto& [path, file] : gOpen) ::close(file.fd);
    gOpen.clear();
    gUse.clear();
    ++gGeneration;
}

// Relative paths resolve against the working directory; a process that
// changes it must not keep writing into the old tree.
void checkWorkingDirectory() {
    const uint64_t seen = FileWatch::directoryChanges();
    if (gDirectoryKnown && seen == gDirectoryChangesSeen) return;
    dropAll();
    gDirectoryKnown = true;
    gDirectoryChangesSeen = seen;
}

}  // namespace

void beginStatement() { FileWatch::beginStatement(); }

uint64_t generation() {
    checkWorkingDirectory();
    const uint64_t changes = FileWatch::changes();
    if (changes != gChangesSeen) {
        gChangesSeen = changes;
        ++gGeneration;
    }
    return gGeneration;
}

int open(const std::string& path, int64_t* size) {
    checkWorkingDirectory();
    const uint64_t changes = FileWatch::changes();
    struct stat st {};
    auto found = gOpen.find(path);
    if (found != gOpen.end()) {
        OpenFile& file = found->second;
        gUse.splice(gUse.begin(), gUse, file.use);
        if (file.checkedAt == changes && !size) return file.fd;
        if (file.checkedAt != changes) FileWatch::watch(path, FileWatch::Writes::InPlace);
        if (::fstat(file.fd, &st) == 0 && st.st_nlink > 0) {
            file.checkedAt = changes;
            if (size) *size = st.st_size;
            return file.fd;
        }
        closeCached(found);
    }
    FileWatch::watch(path, FileWatch::Writes::InPlace);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (size) {
        if (::fstat(fd, &st) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        *size = st.st_size;
    }
    // The least recently used descriptors make room. Those of the running
    // statement were opened or reused last, so they stay.
    while (gOpen.size() >= capacity()) closeCached(gOpen.find(gUse.back()));
    gUse.push_front(path);
    gOpen.emplace(path, OpenFile{fd, changes, gUse.begin()});
    ++gGeneration;
    return fd;
}

void forget(const std::string& prefix) {
    ++gGeneration;
    for (auto it = gOpen.begin(); it != gOpen.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            ::close(it->second.fd);
            gUse.erase(it->second.use);
            it = gOpen.erase(it);
        } else {
            ++it;
        }
    }
}

void forgetAll() { dropAll(); }

int64_t size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

bool readAt(int fd, int64_t offset, size_t length, std::string& out) {
    out.resize(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return true;
}

bool readAll(int fd, std::string& out) {
    const int64_t total = size(fd);
    if (total < 0) return false;
    return readAt(fd, 0, static_cast<size_t>(total), out);
}

bool writeAt(int fd, int64_t offset, const char* bytes, size_t length) {
    ++gGeneration;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, bytes + done, length - done, offset + static_cast<int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace TableFiles
