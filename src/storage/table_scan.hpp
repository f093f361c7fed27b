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
        enum Kind { Compare, And, Or, Value, Unsupported } kind;
        Operand left, right;     // Compare: both; Value: left
        ComparisonOperator op = EQUAL_OP;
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
