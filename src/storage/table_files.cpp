#include "storage/table_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

namespace TableFiles {
namespace {

struct CwdIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

std::unordered_map<std::string, int> gOpen;
CwdIdentity gCwd;
bool gCwdCheckedThisStatement = false;

void dropAll() {
    for (auto& [path, fd] : gOpen) ::close(fd);
    gOpen.clear();
}

// Relative paths resolve against the working directory; a process that
// changes it must not keep writing into the old tree.
void checkWorkingDirectory() {
    if (gCwdCheckedThisStatement) return;
    gCwdCheckedThisStatement = true;
    struct stat st {};
    if (::stat(".", &st) != 0) {
        dropAll();
        gCwd.known = false;
        return;
    }
    if (!gCwd.known || gCwd.dev != st.st_dev || gCwd.ino != st.st_ino) {
        dropAll();
        gCwd = {st.st_dev, st.st_ino, true};
    }
}

}  // namespace

void beginStatement() { gCwdCheckedThisStatement = false; }

int open(const std::string& path, int64_t* size) {
    checkWorkingDirectory();
    struct stat st {};
    auto found = gOpen.find(path);
    if (found != gOpen.end()) {
        if (::fstat(found->second, &st) == 0 && st.st_nlink > 0) {
            if (size) *size = st.st_size;
            return found->second;
        }
        ::close(found->second);
        gOpen.erase(found);
    }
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
    gOpen.emplace(path, fd);
    return fd;
}

void forget(const std::string& prefix) {
    for (auto it = gOpen.begin(); it != gOpen.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            ::close(it->second);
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
