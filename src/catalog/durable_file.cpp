#include "catalog/durable_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "catalog/messages.hpp"

namespace DurableFile {
namespace {

std::string parentOf(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

bool writeAll(int fd, std::string_view content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Creates `folder` and its missing ancestors from the outermost inwards,
// syncing the parent of each; answers 0 or the errno of the failure.
int makeDirectories(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Something that exists but is no folder is left for the open below it to
    // report, as a plain open would.
    if (folder.empty() || fs::exists(folder, ec)) return 0;
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return errno;
        syncParentFolder(it->string());
    }
    return fs::is_directory(folder, ec) ? 0 : ENOTDIR;
}

}  // namespace

std::string Outcome::describe(const std::string& path) const {
    const char* what = CatalogMessages::kReplaceFailed;
    switch (step) {
        case Done: return "";
        case Open: what = CatalogMessages::kOpenForWritingFailed; break;
        case Write: what = CatalogMessages::kWriteFailed; break;
        case Sync: what = CatalogMessages::kSyncFailed; break;
        case Rename: what = CatalogMessages::kRenameFailed; break;
        case Folder: what = CatalogMessages::kFolderFailed; break;
    }
    return CatalogMessages::replaceStepFailed(what, path, std::strerror(error));
}

Outcome writeSynced(const std::string& path, std::string_view content, Access access) {
    const bool ownerOnly = access == Access::OwnerOnly;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd < 0) return {Outcome::Open, errno};
    Outcome outcome;
    // A file that existed keeps its mode through open: narrow it before any
    // byte is written.
    if (ownerOnly && ::fchmod(fd, 0600) != 0) outcome = {Outcome::Open, errno};
    else if (!writeAll(fd, content)) outcome = {Outcome::Write, errno};
    else if (::fsync(fd) != 0) outcome = {Outcome::Sync, errno};
    if (::close(fd) != 0 && outcome) outcome = {Outcome::Write, errno};
    return outcome;
}

Outcome replace(const std::string& path, std::string_view content, bool createFolders, Access access) {
    if (createFolders)
        if (const int error = makeDirectories(parentOf(path))) return {Outcome::Folder, error};
    // A folder in the target's place cannot be opened for writing; say so the
    // way a plain open would, before anything is written.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {Outcome::Open, EISDIR};
    const std::string temporary = path + std::string(kTemporarySuffix);
    Outcome outcome = writeSynced(temporary, content, access);
    if (outcome && ::rename(temporary.c_str(), path.c_str()) != 0) outcome = {Outcome::Rename, errno};
    if (!outcome) {
        const int saved = outcome.error;
        ::unlink(temporary.c_str());
        outcome.error = saved;
        return outcome;
    }
    // The new content is in place for this process and every later one; the
    // folder sync only makes the rename outlive a power loss, so its failure
    // does not undo the replacement.
    syncParentFolder(path);
    return outcome;
}

void createDirectories(const std::string& folder) {
    if (const int error = makeDirectories(folder))
        throw std::runtime_error(CatalogMessages::kErrorCreatingDirectory + std::string(std::strerror(error)));
}

bool syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Some file systems cannot sync a folder at all (EINVAL); nothing more can
    // be done for them.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return synced;
}

bool syncParentFolder(const std::string& path) { return syncFolder(parentOf(path)); }

bool readWhole(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

void removeLeftoverTemporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir))
        if (endsWith(entry->d_name, kTemporarySuffix)) stale.push_back(folder + "/" + entry->d_name);
    ::closedir(dir);
    for (const std::string& path : stale) ::unlink(path.c_str());
    if (!stale.empty()) syncFolder(folder);
}

}  // namespace DurableFile
