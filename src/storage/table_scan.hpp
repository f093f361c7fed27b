#pragma once
// An in-memory copy of a table's three files, decoded record by record.
// SELECT, DELETE and UPDATE scan it; the WHERE evaluator reads values straight
// out of the copied bytes without building a map per row.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/table_format.hpp"
#include "storage/value.hpp"
#include "storage/where_eval.hpp"

// A read-only view of one file's bytes as they were when it was mapped.
// Appends made afterwards are not seen; the file is never shrunk below the
// mapped length while the view is used.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
    bool map(int fd);
    std::string_view bytes() const { return {static_cast<const char*>(address_), length_}; }
    size_t size() const { return length_; }
    const char* data() const { return static_cast<const char*>(address_); }

private:
    void* address_ = nullptr;
    size_t length_ = 0;
};

struct TableSnapshot {
    TableLayout layout;
    MappedFile index;
    MappedFile data;
    std::string deleteFlags;  // a copy: statements change it and write it back
    size_t records = 0;  // whole records only: a trailing partial record is not a row

    bool deleted(size_t r) const {
        return r < deleteFlags.size() && deleteFlags[r] == 1;
    }
    int64_t rowId(size_t r) const { return readInt64(index.data() + r * layout.recordLength()); }
    // Stored column i of record r (clamped to the data actually on disk).
    std::string_view value(size_t r, size_t i) const {
        const char* record = index.data() + r * layout.recordLength();
        int64_t start = readInt64(record + 8 + 16 * i);
        int64_t end = readInt64(record + 16 + 16 * i);
        const int64_t size = static_cast<int64_t>(data.size());
        start = std::clamp<int64_t>(start, 0, size);
        end = std::clamp<int64_t>(end, start, size);
        return data.bytes().substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    }
    // Every column of record r as the WHERE evaluator's Row holds it.
    Row row(size_t r) const;
};

// Resolves the identifiers of a WHERE expression to columns once per
// statement; then answers them for any record of the snapshot.
class SnapshotRowSource {
public:
    SnapshotRowSource(const TableSnapshot& snapshot, const Expression* expression);
    void setRecord(size_t r);
    std::optional<ValueView> operator()(const Identifier& id) const;

private:
    static constexpr int kPrimaryKey = -1;
    static constexpr int kMissing = -2;
    void resolve(const Expression* expression);

    const TableSnapshot& snapshot_;
    std::vector<std::pair<const Identifier*, int>> slots_;
    size_t record_ = 0;
    std::string rowIdText_;
};

// Copies the three open files into `snapshot` (its layout already set).
// Returns false when a file cannot be read.
bool readSnapshot(int indexFd, int dataFd, int deleteFd, TableSnapshot& snapshot);
