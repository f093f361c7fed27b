#include "engine/applied_mark.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "catalog/file_watch.hpp"
#include "catalog/paths.hpp"
#include "catalog/statement_effect.hpp"
#include "base/thread_annotations.hpp"
#include "index/table_format.hpp"

namespace AppliedMark {
namespace {

constexpr const char* kMarkPath = "logging.mark";
constexpr size_t kFileLength = 4096;
constexpr size_t kNameRoom = 1024;
constexpr uint32_t kCatalog = 3;  // beside StatementEffect::Kind's values

// The file's layout, native byte order (like the table files).
struct Record {
    uint64_t check;  // checkOf(the rest), never 0; 0: no valid mark
    uint64_t textLength;
    uint64_t textHash;
    uint32_t kind;   // StatementEffect::Kind or kCatalog
    uint32_t firstLength;
    uint32_t secondLength;
    uint32_t padding;
    int64_t recordLength;  // rows: the table's record length
    int64_t value;         // rows: the row ID; catalog: the document's size, -1 absent
    uint64_t contentHash;  // catalog: the document's hash
    char first[kNameRoom];   // rows: the database; catalog: the document's path
    char second[kNameRoom];  // rows: the table
};
static_assert(sizeof(Record) <= kFileLength);

// Not cryptographic: tells texts and states apart, eight bytes at a time.
uint64_t hashBytes(const char* bytes, size_t length, uint64_t h = 0x243F6A8885A308D3ull) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    h ^= length * kMultiplier;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        h = (h ^ word) * kMultiplier;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, bytes + i, length - i);
    h = (h ^ tail) * kMultiplier;
    return h ^ (h >> 32);
}

uint64_t checkOf(const Record& r) {
    uint64_t h = hashBytes(reinterpret_cast<const char*>(&r.textLength),
                           offsetof(Record, first) - offsetof(Record, textLength));
    h = hashBytes(r.first, std::min<size_t>(r.firstLength, kNameRoom), h);
    h = hashBytes(r.second, std::min<size_t>(r.secondLength, kNameRoom), h);
    return h == 0 ? 1 : h;
}

struct MarkFile {
    Record* mapped = nullptr;  // the file's first page, shared
    bool looked = false;       // tried to map it since the last forgetFile()
    dev_t dev = 0;             // the mapped file
    ino_t ino = 0;
    uint64_t checkedAt = 0;    // FileWatch::changes() when it was last checked
    bool armed = false;        // the running statement may still record
    uint64_t textLength = 0;
    uint64_t textHash = 0;
};

Mutex markMutex;  // uncontended: statements run one at a time
MarkFile mark GUARDED_BY(markMutex);

void unmap() REQUIRES(markMutex) {
    if (mark.mapped) ::munmap(mark.mapped, kFileLength);
    mark.mapped = nullptr;
}

// Maps the mark file of the working directory, creating it when missing.
// Null when it cannot: then nothing is marked and replay runs as without.
// The mapping is trusted while FileWatch reports no change; after one, the
// file is looked at by name again, so that a mark file removed, replaced or
// cut short by someone else is mapped afresh instead of written through a
// stale mapping (a store past the end of a shortened file would be SIGBUS).
Record* mapped() REQUIRES(markMutex) {
    const uint64_t changes = FileWatch::changes();
    if (mark.looked && mark.checkedAt == changes) return mark.mapped;
    // Its own stores make no events: any write in place is someone else's.
    FileWatch::watch(kMarkPath, FileWatch::Writes::Replaced);
    struct stat st;
    if (mark.mapped && ::stat(kMarkPath, &st) == 0 && st.st_dev == mark.dev && st.st_ino == mark.ino &&
        st.st_size >= static_cast<off_t>(kFileLength)) {
        mark.checkedAt = changes;
        return mark.mapped;
    }
    unmap();
    mark.looked = true;
    mark.checkedAt = changes;
    int fd;
    do {
        fd = ::open(kMarkPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    void* at = MAP_FAILED;
    if (::fstat(fd, &st) == 0 &&
        (st.st_size >= static_cast<off_t>(kFileLength) || ::ftruncate(fd, kFileLength) == 0))
        at = ::mmap(nullptr, kFileLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) return nullptr;
    mark.mapped = static_cast<Record*>(at);
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    return mark.mapped;
}

void setCheck(Record& r, uint64_t value) {
    // Stored after (or, for 0, before) the fields it covers.
    std::atomic_ref<uint64_t>(r.check).store(value, std::memory_order_release);
}

bool copyName(char* to, uint32_t& length, const std::string& name) {
    if (name.size() > kNameRoom) return false;
    std::memcpy(to, name.data(), name.size());
    length = static_cast<uint32_t>(name.size());
    return true;
}

// Fills and seals the mark of the running statement (at most one).
template <typename Fill>
void record(Fill&& fill) REQUIRES(markMutex) {
    if (!mark.armed) return;
    mark.armed = false;
    Record* r = mapped();
    if (!r) return;
    setCheck(*r, 0);
    r->textLength = mark.textLength;
    r->textHash = mark.textHash;
    r->firstLength = r->secondLength = 0;
    r->padding = 0;
    r->recordLength = r->value = 0;
    r->contentHash = 0;
    if (!fill(*r)) return;  // left invalid: replayed as without a mark
    setCheck(*r, checkOf(*r));
}

// A catalog document's state: present, size and hash of its bytes.
struct DocumentState {
    int64_t size = -1;
    uint64_t hash = 0;
};

bool readWhole(const std::string& path, std::string& out) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

DocumentState documentState(const std::string& path) {
    DocumentState state;
    std::string bytes;
    if (!readWhole(path, bytes)) return state;
    state.size = static_cast<int64_t>(bytes.size());
    state.hash = hashBytes(bytes.data(), bytes.size());
    return state;
}

std::string indexPath(const std::string& database, const std::string& table) {
    return tableBasePath(database, table) + kTableFileSuffixes[0];
}

std::string deletePath(const std::string& database, const std::string& table) {
    return tableBasePath(database, table) + kTableFileSuffixes[2];
}

// INSERT, UPDATE: a whole record with the row ID or a later one exists. Row
// IDs grow with the records, so the last whole record tells; only it is read.
bool appended(const std::string& database, const std::string& table, int64_t recordLength, int64_t rowId) {
    if (recordLength <= 0) return false;
    int fd;
    do {
        fd = ::open(indexPath(database, table).c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    char last[8];
    bool found = false;
    if (::fstat(fd, &st) == 0) {
        const int64_t records = static_cast<int64_t>(st.st_size) / recordLength;
        found = records > 0 &&
                ::pread(fd, last, sizeof last, (records - 1) * recordLength + static_cast<int64_t>(kRowIdOffset)) ==
                    static_cast<ssize_t>(sizeof last) &&
                readInt64(last) >= rowId;
    }
    ::close(fd);
    return found;
}

// DELETE: no live record holds the row ID (flagged, or vacuumed away).
bool deleted(const std::string& database, const std::string& table, int64_t recordLength, int64_t rowId) {
    std::string index;
    std::string flags;
    if (recordLength <= 0 || !readWhole(indexPath(database, table), index)) return false;
    readWhole(deletePath(database, table), flags);  // a missing byte reads as live
    const size_t length = static_cast<size_t>(recordLength);
    for (size_t r = 0; r < index.size() / length; ++r) {
        if (readInt64(index.data() + r * length + kRowIdOffset) != rowId) continue;
        const bool flagged = r < flags.size() && flags[r] == kDeletedFlag;
        if (!flagged) return false;
    }
    return true;
}

void listener(StatementEffect::Kind kind, const std::string& database, const std::string& table,
              int64_t recordLength, int64_t rowId) {
    MutexLock lock(markMutex);
    record([&](Record& r) {
        r.kind = static_cast<uint32_t>(kind);
        r.recordLength = recordLength;
        r.value = rowId;
        return copyName(r.first, r.firstLength, database) && copyName(r.second, r.secondLength, table);
    });
}

// Storage tells its row changes from the start.
const bool listening = (StatementEffect::listen(&listener), true);

}  // namespace

void journaled(const std::string& text) {
    MutexLock lock(markMutex);
    Record* r = mapped();
    // Read before written: a store would dirty the page for nothing.
    if (r && std::atomic_ref<uint64_t>(r->check).load(std::memory_order_relaxed) != 0) setCheck(*r, 0);
    mark.armed = r != nullptr;
    mark.textLength = text.size();
    mark.textHash = hashBytes(text.data(), text.size());
}

void statementEnded() {
    MutexLock lock(markMutex);
    mark.armed = false;
}

void forgetFile() {
    MutexLock lock(markMutex);
    unmap();
    mark.looked = false;
    mark.armed = false;
}

void recordCatalog(const std::string& path) {
    MutexLock lock(markMutex);
    if (!mark.armed) return;
    const DocumentState state = documentState(path);
    record([&](Record& r) {
        r.kind = kCatalog;
        r.value = state.size;
        r.contentHash = state.hash;
        return copyName(r.first, r.firstLength, path);
    });
}

bool alreadyApplied(const std::string& journalText) {
    MutexLock lock(markMutex);
    (void)listening;
    Record* mappedRecord = mapped();
    if (!mappedRecord) return false;
    const Record r = *mappedRecord;
    if (r.check == 0 || r.check != checkOf(r)) return false;
    if (r.firstLength > kNameRoom || r.secondLength > kNameRoom) return false;  // never written so
    if (r.textLength != journalText.size() ||
        r.textHash != hashBytes(journalText.data(), journalText.size()))
        return false;
    const std::string first(r.first, r.firstLength);
    const std::string second(r.second, r.secondLength);
    switch (r.kind) {
        case static_cast<uint32_t>(StatementEffect::Kind::Appends):
            return appended(first, second, r.recordLength, r.value);
        case static_cast<uint32_t>(StatementEffect::Kind::Deletes):
            return deleted(first, second, r.recordLength, r.value);
        case kCatalog: {
            const DocumentState now = documentState(first);
            return now.size != r.value || now.hash != r.contentHash;
        }
        default:
            return false;
    }
}

}  // namespace AppliedMark
