/*
 * Builds the ./db tree on a first start, keeps other processes out of it and clears what a killed
 * process left in it. A new tree is assembled in a staging folder whose name is stagingPrefix()
 * plus this pid, then renamed into place. The lock is a flock on the tree's folder, kept in
 * gLockFd; when it is refused, the holder's pid is read from /proc/locks. removeInterruptedWrites
 * deletes replacement temporaries and any staging folder whose pid no longer runs.
 */
#include "catalog/database_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/current_db_file.hpp"
#include "catalog/durable_file.hpp"
#include "catalog/global.hpp"
#include "catalog/messages.hpp"
#include "catalog/my_utility.hpp"

namespace fs = std::filesystem;

namespace {

// Held for the life of the process once taken; never closed (the lock must
// outlive every statement) and not inherited by programs the process runs.
int gLockFd = -1;

// `path` relative to the tree's root: "tables" for tableDirectory.
std::string insideTree(const std::string& path) {
    // The path must begin with dbDirectoryPath and a slash: with "./db", "./db/current_db.meta"
    // gives "current_db.meta", and anything else throws.
    const std::string root = dbDirectoryPath + "/";
    if (path.compare(0, root.size(), root) != 0)
        throw std::runtime_error(CatalogMessages::notInsideTree(path, dbDirectoryPath));
    return path.substr(root.size());
}

// First-start trees are built as "<db>.krune-tmp.<pid>" beside the tree.
std::string stagingPrefix() {
    // For a tree named "./db" this gives "db.krune-tmp."; the builder's pid follows it.
    return fs::path(dbDirectoryPath).filename().string() + std::string(DurableFile::kTemporarySuffix) + ".";
}

// The pid holding a flock on inode `inode`, from the kernel's lock table, or
// 0 when it cannot be told. Lines read "1: FLOCK  ADVISORY  WRITE <pid>
// <major>:<minor>:<inode> 0 EOF".
long flockHolder(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, device;
        long pid = 0;
        // A line with too few fields, or a pid that is not a number, fails extraction and is
        // skipped.
        if (!(fields >> number >> kind >> mode >> access >> pid >> device)) continue;
        if (kind != "FLOCK") continue;
        const size_t colon = device.rfind(':');
        if (colon == std::string::npos) continue;
        // Only the text after the last colon of the device field is compared: in "08:01:5678" it
        // is 5678.
        if (std::strtoull(device.c_str() + colon + 1, nullptr, 10) == inode && pid > 0) return pid;
    }
    return 0;
}

[[noreturn]] void failCreating(const std::string& what) {
    throw std::runtime_error(CatalogMessages::creatingDirectoryFailed(what, std::strerror(errno)));
}

}  // namespace

void createDatabaseDirectoryIfMissing() {
    std::error_code ec;
    if (fs::is_directory(dbDirectoryPath, ec)) return;

    const std::string parent = fs::path(dbDirectoryPath).parent_path().string();
    const std::string staging =
        (parent.empty() ? "" : parent + "/") + stagingPrefix() + std::to_string(::getpid());
    // A staging folder left by an earlier attempt under this same pid would make mkdir fail, so it
    // goes first.
    fs::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), 0777) != 0) failCreating(staging);
    DurableFile::createDirectories(staging + "/" + insideTree(tableDirectory));
    const std::string meta = staging + "/" + insideTree(currentDbPath);
    if (!CurrentDbFile::writeIntoNewTree(meta)) failCreating(meta);
    DurableFile::syncFolder(staging);

    // rename refuses when a non-empty folder already holds the name.
    if (::rename(staging.c_str(), dbDirectoryPath.c_str()) != 0) {
        const int error = errno;
        fs::remove_all(staging, ec);
        // Another process finished its first start at the same moment.
        if (fs::is_directory(dbDirectoryPath, ec)) return;
        // remove_all and is_directory may overwrite errno, and failCreating reports errno, so the
        // rename's error is put back.
        errno = error;
        failCreating(dbDirectoryPath);
    }
    // Makes the rename outlive a power loss.
    DurableFile::syncParentFolder(dbDirectoryPath);
}

void lockDatabaseDirectory() {
    // A second call returns at once, so the descriptor is opened once per process.
    if (gLockFd >= 0) return;
    const int fd = ::open(dbDirectoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(CatalogMessages::cannotOpenDirectory(dbDirectoryPath, std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        struct stat st {};
        // The inode is read before close, because fstat needs the open descriptor; 0 means the
        // holder is unknown.
        const long holder = ::fstat(fd, &st) == 0 ? flockHolder(st.st_ino) : 0;
        ::close(fd);
        // EWOULDBLOCK means another process holds the lock; any other error gets a different
        // message.
        if (error != EWOULDBLOCK)
            throw std::runtime_error(CatalogMessages::cannotLockDirectory(dbDirectoryPath, std::strerror(error)));
        throw std::runtime_error(CatalogMessages::directoryInUse(dbDirectoryPath, holder));
    }
    gLockFd = fd;
}

void removeInterruptedWrites() {
    DurableFile::removeLeftoverTemporaries(dbDirectoryPath);
    DurableFile::removeLeftoverTemporaries(tableDirectory);

    const std::string parent = fs::path(dbDirectoryPath).parent_path().string();
    const std::string prefix = stagingPrefix();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent.empty() ? "." : parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // A process that runs (kill succeeds) or exists under another user (EPERM) keeps its
        // folder. A name without a number parses as pid 0, so its folder is removed.
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}
