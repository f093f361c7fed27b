#include "catalog/file_watch.hpp"
#include "base/thread_annotations.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace FileWatch {
namespace {

// A watched file: changed in place, changed attributes or link count, moved
// or deleted. Replaced files are also watched for writes in place.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// A watched folder: a name in it created, deleted or moved; the folder
// itself moved or deleted. Nothing that happens to the files in it: a folder
// watch for any such event would have the kernel visit the folder on every
// write to every file in it.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF;
// What makes a watched name stop naming the watched file.
constexpr uint32_t kIdentityEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED;

struct State {
    int fd = -1;                  // inotify descriptor for the current working directory
    bool watchMissed = false;     // a watch could not be set since the last look
    uint64_t changes = 1;
    uint64_t directoryChanges = 0;
    bool cwdKnown = false;
    bool cwdByEmptyPath = true;   // fstatat(AT_FDCWD, "") works here
    dev_t cwdDev = 0;
    ino_t cwdIno = 0;
    std::string cwdName;          // the working directory's name at the last look
    // With notices on: the notices answered (the name changed or settled)
    // and the one being answered, since when.
    uint64_t noticesSettled = 0;
    uint64_t noticePending = 0;
    std::chrono::steady_clock::time_point pendingSince;
    bool inStatement = false;
    bool lookedThisStatement = false;
    // Watched names (as given, "./" dropped) and the names of each watch.
    // A name is dropped when an event says it may name another file now, so
    // that the next watch() sets it again.
    std::unordered_map<std::string, int> watchOf;
    std::unordered_map<int, std::vector<std::string>> namesOf;
    // For changesOf(): the value `changes` took at the look that saw an
    // event concerning a name, and at the last look that could not tell
    // which names changed (events lost, a watch missed, a new directory).
    std::unordered_map<std::string, uint64_t> touched;
    uint64_t everything = 1;
};

Mutex gMutex;
State gState GUARDED_BY(gMutex);

// Notices of a change of working directory (noticeDirectoryChanges): on or
// off, and how many came. Written from any thread, without gMutex.
std::atomic<bool> gNoticesOn{false};
std::atomic<uint64_t> gNotices{0};
// How long the name is read at every look after a notice when it stays the
// same: the change may have been to the same directory.
constexpr std::chrono::seconds kNoticeSettles{1};

// What this statement's look found, for the calls after it to answer without
// the mutex: 0 until the statement has looked (changes start at 1).
std::atomic<uint64_t> gLookedChanges{0};
std::atomic<uint64_t> gLookedDirectoryChanges{0};

std::string normalized(const std::string& path) {
    size_t from = 0;
    while (path.compare(from, 2, "./") == 0) from += 2;
    return path.substr(from);
}

std::string child(const std::string& folder, const char* name) {
    if (folder == ".") return name;
    if (folder == "/") return "/" + std::string(name);
    return folder + "/" + name;
}

// Drops `name` and every name below it.
void dropName(State& s, const std::string& name) {
    for (auto it = s.watchOf.begin(); it != s.watchOf.end();) {
        const std::string& watched = it->first;
        const bool below = watched.size() > name.size() && watched.compare(0, name.size(), name) == 0 &&
                           watched[name.size()] == '/';
        if (watched == name || below) {
            auto names = s.namesOf.find(it->second);
            if (names != s.namesOf.end()) {
                auto& list = names->second;
                for (size_t i = 0; i < list.size(); ++i)
                    if (list[i] == watched) {
                        list[i] = std::move(list.back());
                        list.pop_back();
                        break;
                    }
            }
            it = s.watchOf.erase(it);
        } else {
            ++it;
        }
    }
}

void forgetEverything(State& s) {
    s.watchOf.clear();
    s.namesOf.clear();
    // Whatever happened to any name is unknown from here on.
    s.touched.clear();
    s.everything = s.changes + 1;
}

void handle(State& s, const struct inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        forgetEverything(s);
        return;
    }
    auto names = s.namesOf.find(event.wd);
    if (names == s.namesOf.end()) return;
    const std::vector<std::string> watched = names->second;
    for (const std::string& name : watched) {
        // Every event is counted by the look that reads it (changes + 1).
        const std::string concerned = event.len > 0 ? child(name, event.name) : name;
        s.touched[concerned] = s.changes + 1;
        if (event.len > 0)
            dropName(s, concerned);
        else if (event.mask & kIdentityEvents)
            dropName(s, name);
    }
    if (event.mask & IN_IGNORED) s.namesOf.erase(event.wd);
}

// Starts over in a new working directory: no watch of the old one is kept.
void restart(State& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    s.watchMissed = false;
    forgetEverything(s);
}

bool statWorkingDirectory(State& s, struct stat& st) {
    if (s.cwdByEmptyPath) {
        if (::fstatat(AT_FDCWD, "", &st, AT_EMPTY_PATH) == 0) return true;
        if (errno != EINVAL && errno != ENOENT) return false;
        s.cwdByEmptyPath = false;
    }
    return ::stat(".", &st) == 0;
}

// REQUIRES: gMutex held. True when the working directory has the name it
// had at the last look; records the name it has now.
bool sameWorkingDirectoryName(State& s) {
    // With notices on, no notice since the name was last settled means the
    // directory is the one it names (another directory under that name is
    // told by the watch on ".", which look() checks).
    uint64_t notices = 0;
    if (gNoticesOn.load(std::memory_order_acquire)) {
        notices = gNotices.load(std::memory_order_acquire);
        if (notices == s.noticesSettled && !s.cwdName.empty()) return true;
        if (notices != s.noticePending) {
            s.noticePending = notices;
            s.pendingSince = std::chrono::steady_clock::now();
        }
    }
    char name[PATH_MAX];
    if (::getcwd(name, sizeof name) == nullptr) {  // deleted, or a name too long
        s.cwdName.clear();
        return false;
    }
    const bool same = s.cwdName == name;
    if (!same) s.cwdName = name;
    // A notice comes before its change: the name it announces may not have
    // come yet, so a notice is settled only when the name moved or stayed
    // the same for long enough.
    if (notices && (!same || std::chrono::steady_clock::now() - s.pendingSince >= kNoticeSettles))
        s.noticesSettled = notices;
    return same;
}

// REQUIRES: gMutex held. True when the working directory is another one
// than at the last look (or cannot be stat'ed); then everything starts over.
bool workingDirectoryReplaced(State& s) {
    struct stat st {};
    if (!statWorkingDirectory(s, st)) {
        s.cwdKnown = false;
    } else if (s.cwdKnown && st.st_dev == s.cwdDev && st.st_ino == s.cwdIno) {
        return false;
    } else {
        s.cwdKnown = true;
        s.cwdDev = st.st_dev;
        s.cwdIno = st.st_ino;
    }
    restart(s);
    ++s.changes;
    ++s.directoryChanges;
    return true;
}

// REQUIRES: gMutex held. Reads every pending event; true when there was any,
// or when the descriptor failed (then every later look counts as a change).
bool drainEvents(State& s) {
    alignas(struct inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) {
                ::close(s.fd);
                s.fd = -1;
                forgetEverything(s);
                changed = true;
            }
            return changed;
        }
        changed = true;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            handle(s, *event);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

// REQUIRES: gMutex held.
//
// The working directory is told by its name (getcwd costs half a stat) and
// confirmed by a stat only when the name alone could miss a change: another
// directory can take the name only after the old one was moved or deleted,
// which the watch on "." or on the names below it reports as an event. So
// the stat runs when the name differs, when any event came, and whenever
// "." is not watched.
void look(State& s) {
    const bool sameName = sameWorkingDirectoryName(s);
    const bool watching = s.fd >= 0 && !s.watchMissed;
    const bool events = watching && drainEvents(s);
    const bool certain = sameName && !events && watching && s.watchOf.count(".") != 0;
    if (!certain && workingDirectoryReplaced(s)) return;
    if (s.fd < 0 || s.watchMissed) {
        s.watchMissed = false;
        ++s.changes;
        s.everything = s.changes;
        return;
    }
    if (events) ++s.changes;
}

// REQUIRES: gMutex held.
void lookWhenDue(State& s) {
    if (s.inStatement && s.lookedThisStatement) return;
    look(s);
    s.lookedThisStatement = true;
    if (s.inStatement) {
        gLookedDirectoryChanges.store(s.directoryChanges, std::memory_order_relaxed);
        gLookedChanges.store(s.changes, std::memory_order_release);
    }
}

// REQUIRES: gMutex held. False when the watch could not be set; a missing
// name is not a failure (the folder above it is watched).
bool add(State& s, const std::string& name, uint32_t events) {
    if (s.watchOf.count(name)) return true;
    const int wd = ::inotify_add_watch(s.fd, name.c_str(), events | IN_MASK_ADD);
    if (wd < 0) return errno == ENOENT || errno == ENOTDIR;
    s.watchOf.emplace(name, wd);
    s.namesOf[wd].push_back(name);
    return true;
}

}  // namespace

bool available() {
    MutexLock lock(gMutex);
    lookWhenDue(gState);
    return gState.fd >= 0;
}

void noticeDirectoryChanges(bool on) {
    {
        MutexLock lock(gMutex);
        gState.noticesSettled = gState.noticePending = gNotices.load(std::memory_order_acquire);
        gState.cwdName.clear();  // read again at the next look
    }
    gNoticesOn.store(on, std::memory_order_release);
}

void directoryMayChange() { gNotices.fetch_add(1, std::memory_order_acq_rel); }

void lookAgain() {
    MutexLock lock(gMutex);
    gState.lookedThisStatement = false;
    lookWhenDue(gState);
}

uint64_t changesOf(const std::string& path) {
    MutexLock lock(gMutex);
    State& s = gState;
    lookWhenDue(s);
    const std::string name = normalized(path);
    // The name itself, every folder on the way to it, and "." for a
    // relative name.
    std::vector<std::string> concerned;
    if (!name.empty() && name[0] != '/') concerned.push_back(".");
    for (size_t i = 1; i < name.size(); ++i)
        if (name[i] == '/') concerned.push_back(name.substr(0, i));
    concerned.push_back(name);
    uint64_t latest = s.everything;
    for (const std::string& n : concerned) {
        auto found = s.touched.find(n);
        if (found != s.touched.end()) latest = std::max(latest, found->second);
    }
    return latest;
}

void beginStatement() {
    MutexLock lock(gMutex);
    gLookedChanges.store(0, std::memory_order_relaxed);
    gState.inStatement = true;
    gState.lookedThisStatement = false;
}

void endStatement() {
    MutexLock lock(gMutex);
    gLookedChanges.store(0, std::memory_order_relaxed);
    gState.inStatement = false;
}

uint64_t changes() {
    if (const uint64_t looked = gLookedChanges.load(std::memory_order_acquire)) return looked;
    MutexLock lock(gMutex);
    lookWhenDue(gState);
    return gState.changes;
}

uint64_t directoryChanges() {
    if (gLookedChanges.load(std::memory_order_acquire))
        return gLookedDirectoryChanges.load(std::memory_order_relaxed);
    MutexLock lock(gMutex);
    lookWhenDue(gState);
    return gState.directoryChanges;
}

void watch(const std::string& path, Writes writes) {
    MutexLock lock(gMutex);
    State& s = gState;
    // Watches belong to the working directory of the last look.
    lookWhenDue(s);
    if (s.fd < 0) {
        s.watchMissed = true;
        return;
    }
    const std::string name = normalized(path);
    if (name.empty() || s.watchOf.count(name)) return;
    bool ok = true;
    if (name[0] != '/') ok = add(s, ".", kFolderEvents);
    for (size_t i = 0; i < name.size() && ok; ++i)
        if (name[i] == '/') ok = add(s, i == 0 ? "/" : name.substr(0, i), kFolderEvents);
    if (ok) ok = add(s, name, kFileEvents | (writes == Writes::Replaced ? IN_MODIFY : 0));
    if (!ok) s.watchMissed = true;
}

}  // namespace FileWatch
