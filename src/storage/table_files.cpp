#include "storage/table_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "catalog/file_watch.hpp"

namespace TableFiles {
namespace {

struct OpenFile {
    int fd = -1;
    uint64_t checkedAt = 0;  // FileWatch::changes() when last known to be the path's file
};

std::unordered_map<std::string, OpenFile> gOpen;
bool gDirectoryKnown = false;
uint64_t gDirectoryChangesSeen = 0;
uint64_t gChangesSeen = 0;
uint64_t gGeneration = 0;

void dropAll() {
    for (auto& [path, file] : gOpen) ::close(file.fd);
    gOpen.clear();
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
        if (file.checkedAt == changes && !size) return file.fd;
        if (file.checkedAt != changes) FileWatch::watch(path, FileWatch::Writes::InPlace);
        if (::fstat(file.fd, &st) == 0 && st.st_nlink > 0) {
            file.checkedAt = changes;
            if (size) *size = st.st_size;
            return file.fd;
        }
        ::close(file.fd);
        gOpen.erase(found);
        ++gGeneration;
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
    gOpen.emplace(path, OpenFile{fd, changes});
    ++gGeneration;
    return fd;
}

void forget(const std::string& prefix) {
    ++gGeneration;
    for (auto it = gOpen.begin(); it != gOpen.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            ::close(it->second.fd);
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
