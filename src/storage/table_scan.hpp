#pragma once
// An in-memory copy of a table's three files, decoded record by record.
// SELECT, DELETE and UPDATE scan it; the WHERE evaluator reads values straight
// out of the copied bytes without building a map per row.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <stdexcept>

#include "index/messages.hpp"
#include "index/table_format.hpp"
#include "base/value.hpp"
#include "base/where_eval.hpp"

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

// What a statement reads of a table: the index and data files whole
// (mapped), or -- when an index names a few records -- just those records and
// their values, read one by one: mapping and unmapping two files costs more
// than a handful of reads.
struct TableSnapshot {
    TableLayout layout;
    MappedFile index;  // whole-file reading only
    MappedFile data;
    // The records read one by one, ascending, each with the span of the data
    // file that holds its values. Empty when the files are mapped whole.
    struct LoadedRecord {
        size_t record;
        std::string bytes;
        int64_t dataStart;
        std::string data;
        // The data file's length as far as this record's values go: its
        // real length when the file ends inside their span, else the span's
        // end (clamping against either gives the same values).
        int64_t dataLimit;
    };
    std::vector<LoadedRecord> loaded;
    bool whole = true;
    // The files' lengths and whole records when they were read; when records
    // are read one by one, known only if the statement asked for them.
    int64_t indexSize = 0;
    int64_t dataSize = 0;
    // A copy of the delete bytes of records flagsBase onwards (all of them for
    // a scan; from the first to the last record an index names otherwise):
    // statements change it and write it back. A byte past the file reads as
    // live.
    std::string deleteFlags;
    size_t flagsBase = 0;
    size_t records = 0;  // whole records only: a trailing partial record is not a row

    bool deleted(size_t r) const {
        return r >= flagsBase && r - flagsBase < deleteFlags.size() && deleteFlags[r - flagsBase] == 1;
    }
    // Makes the copy reach record r, the bytes past the file live.
    // REQUIRES: r >= flagsBase (a statement changes only records it read).
    void coverFlags(size_t r) {
        if (r - flagsBase >= deleteFlags.size()) deleteFlags.resize(r - flagsBase + 1, '\0');
    }
    void setDeleted(size_t r) {
        coverFlags(r);
        deleteFlags[r - flagsBase] = 1;
    }
    // REQUIRES (also for value()): record r was read -- any record when whole.
    int64_t rowId(size_t r) const { return readInt64(recordBytes(r)); }
    // Stored column i of record r. Raises the damage message naming
    // `dataPath` when the record's values lie outside the data on disk.
    std::string_view value(size_t r, size_t i) const {
        int64_t start = 0, end = 0;
        if (whole) {
            if (!valueWithin(recordBytes(r), i, dataSize, start, end)) damaged(r, start, end, dataSize);
            return data.bytes().substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
        }
        const LoadedRecord& l = loadedRecord(r);
        if (!valueWithin(l.bytes.data(), i, l.dataLimit, start, end) || start < l.dataStart)
            damaged(r, start, end, l.dataLimit);
        return std::string_view(l.data).substr(static_cast<size_t>(start - l.dataStart),
                                               static_cast<size_t>(end - start));
    }
    // The data file's path, for the damage message.
    std::string dataPath;
    // Where stored column i's value of `record` lies in a data file of `size`
    // bytes: its offsets clamped to the file, an end before the start read as
    // the start.
    static std::pair<int64_t, int64_t> valueSpan(const char* record, size_t i, int64_t size) {
        const int64_t start = std::clamp<int64_t>(readInt64(record + valueStartOffset(i)), 0, size);
        const int64_t end = std::clamp<int64_t>(readInt64(record + valueEndOffset(i)), start, size);
        return {start, end};
    }

private:
    [[noreturn]] void damaged(size_t r, int64_t start, int64_t end, int64_t size) const {
        throw DamagedTable(IndexMessages::damagedRecord(dataPath, r, start, end, size));
    }
    const char* recordBytes(size_t r) const {
        return whole ? index.data() + r * layout.recordLength() : loadedRecord(r).bytes.data();
    }
    const LoadedRecord& loadedRecord(size_t r) const {
        return *std::lower_bound(loaded.begin(), loaded.end(), r,
                                 [](const LoadedRecord& l, size_t record) { return l.record < record; });
    }
};

// A WHERE expression prepared once per statement for one table: column
// names resolved to their place in the record, literals decoded, so that a
// scan evaluates each record without virtual dispatch or name lookups. It
// follows the evaluator's rules exactly (where_eval.hpp): operands left
// before right, both sides of AND/OR always evaluated, the same errors when
// (and only when) a record is evaluated.
//
// The compiled form is the expression in post-order: terms push their truth
// value on a small stack, AND / OR combine the top two. Neither compiling
// nor evaluating nests a call per operator, so a chain of 100,000 terms
// (a tree that deep) is as safe as a short one. One object serves one scan
// on one thread: evaluation uses scratch space inside it.
class CompiledWhere {
public:
    CompiledWhere(const TableSnapshot& snapshot, const Expression* expression);
    // REQUIRES: an expression was given.
    bool matches(size_t record) const {
        return nodes_.size() == 1 ? term(nodes_[0], record) : evaluate(record);
    }

private:
    struct Operand {
        enum Kind { Column, PrimaryKey, UnknownColumn, Integer, Text, Boolean, Invalid } kind;
        int slot = 0;            // Column: stored column index
        int64_t integer = 0;     // Integer
        std::string_view text;   // Text; UnknownColumn: the column's name
        bool boolean = false;    // Boolean
    };
    struct Node {
        enum Kind { Compare, EqualsAny, And, Or, Value, Unsupported } kind;
        Operand left, right;     // Compare: both; Value and EqualsAny: left
        ComparisonOperator op = EQUAL_OP;
        const EqualsAnyExpression* any = nullptr;  // EqualsAny: the literals
    };

    void compile(const Expression* expression);
    Node termNode(const Expression* expression) const;
    Operand operand(const Expression* expression) const;
    bool evaluate(size_t record) const;
    // A Compare, Value or Unsupported node's truth value for one record.
    bool term(const Node& node, size_t record) const;
    ValueView value(const Operand& operand, size_t record) const;

    const TableSnapshot& snapshot_;
    std::vector<Node> nodes_;  // post-order; the root is last
    mutable std::vector<unsigned char> stack_;  // as deep as evaluation needs
    mutable char rowIdText_[24];
};

// Copies the three open files into `snapshot` (its layout already set).
// Returns false when a file cannot be read.
bool readSnapshot(int indexFd, int dataFd, int deleteFd, TableSnapshot& snapshot);

// The records a statement visits, in record order: every record, or the ones
// the index its WHERE pins names (see index/access_path.hpp).
class RecordVisit {
public:
    size_t count(const TableSnapshot& snapshot) const { return all_ ? snapshot.records : listed_.size(); }
    size_t at(size_t i) const { return all_ ? i : listed_[i]; }

private:
    friend bool openTable(const std::string&, const std::string&, const Expression*, int, int, int,
                          TableSnapshot&, RecordVisit&, bool, size_t);
    bool all_ = true;
    std::vector<size_t> listed_;
};

// Chooses how a SELECT, UPDATE or DELETE with `where` reaches the rows of the
// table (layout already set in `snapshot`) and reads what that path needs
// from the three open files: the index and data files mapped, and the delete
// bytes of every record, or only of the records the index names. Returns
// false when a file cannot be read.
//
// `forAppend` is for a statement that appends rows after the table's last
// record (UPDATE): the files' lengths, `records` and the last record's row ID
// are then always known.
//
// `wanted` is for a statement that needs only that many matching rows
// (SELECT with LIMIT): a primary-key range then names its records only up to
// the one that makes that many matches, however wide the range.
inline constexpr size_t kAllMatches = SIZE_MAX;
bool openTable(const std::string& database, const std::string& table, const Expression* where, int indexFd,
               int dataFd, int deleteFd, TableSnapshot& snapshot, RecordVisit& visit, bool forAppend = false,
               size_t wanted = kAllMatches);
