#include "storage/table_scan.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>
#include <stdexcept>

#include "catalog/global.hpp"
#include "index/access_path.hpp"
#include "index/index_registry.hpp"
#include "base/messages.hpp"
#include "storage/table_files.hpp"


CompiledWhere::CompiledWhere(const TableSnapshot& snapshot, const Expression* expression)
    : snapshot_(snapshot) {
    if (expression) compile(expression);
}

void CompiledWhere::compile(const Expression* root) {
    // Post-order with an explicit stack: an operator is emitted after both
    // of its sides, the left side's nodes before the right side's.
    struct Visit {
        const Expression* expression;
        bool sidesDone;
    };
    std::vector<Visit> visits{{root, false}};
    size_t depth = 0, deepest = 0;  // of the evaluation stack after each node
    while (!visits.empty()) {
        const Visit visit = visits.back();
        visits.pop_back();
        const Expression* expression = where_detail::unparenthesized(visit.expression);
        if (expression && expression->getType() == NodeType::LogicalExpression) {
            const auto* logical = static_cast<const LogicalExpression*>(expression);
            if (!visit.sidesDone) {
                visits.push_back({logical, true});
                visits.push_back({logical->right.get(), false});
                visits.push_back({logical->left.get(), false});
                continue;
            }
            Node node{};
            node.kind = logical->op == 1 ? Node::Or : Node::And;
            nodes_.push_back(node);
            --depth;  // two values in, one out
            continue;
        }
        nodes_.push_back(termNode(expression));
        deepest = std::max(deepest, ++depth);
    }
    stack_.resize(deepest);
}

CompiledWhere::Node CompiledWhere::termNode(const Expression* expression) const {
    Node node{};
    switch (expression ? expression->getType() : -1) {
        case NodeType::Identifier:
        case NodeType::IntLiteral:
        case NodeType::StringLiteral:
        case NodeType::BoolLiteral:
            node.kind = Node::Value;
            node.left = operand(expression);
            break;
        case NodeType::ComparisonExpression: {
            const auto* comparison = static_cast<const ComparisonExpression*>(expression);
            node.kind = Node::Compare;
            node.left = operand(comparison->left.get());
            node.right = operand(comparison->right.get());
            node.op = comparison->op;
            break;
        }
        case NodeType::EqualsAnyExpression: {
            const auto* any = static_cast<const EqualsAnyExpression*>(expression);
            node.kind = Node::EqualsAny;
            node.left = operand(&any->column);
            node.any = any;
            break;
        }
        default:
            node.kind = Node::Unsupported;  // an absent expression evaluates to false
            node.left.kind = expression ? Operand::Invalid : Operand::Boolean;
            break;
    }
    return node;
}

CompiledWhere::Operand CompiledWhere::operand(const Expression* expression) const {
    Operand out{};
    expression = where_detail::unparenthesized(expression);
    if (!expression) {
        out.kind = Operand::Invalid;
        out.text = BaseMessages::kNullExpression;
        return out;
    }
    switch (expression->getType()) {
        case NodeType::Identifier: {
            const std::string& name = static_cast<const Identifier*>(expression)->name;
            out.kind = Operand::UnknownColumn;
            out.text = name;
            if (!snapshot_.layout.primaryKey.empty() && name == snapshot_.layout.primaryKey) {
                out.kind = Operand::PrimaryKey;
            } else {
                const auto& stored = snapshot_.layout.storedColumns;
                for (size_t i = 0; i < stored.size(); ++i)
                    if (stored[i] == name) {
                        out.kind = Operand::Column;
                        out.slot = static_cast<int>(i);
                    }
            }
            return out;
        }
        case NodeType::IntLiteral:
            out.kind = Operand::Integer;
            out.integer = static_cast<const IntLiteral*>(expression)->value;
            return out;
        case NodeType::StringLiteral:
            out.kind = Operand::Text;
            out.text = static_cast<const StringLiteral*>(expression)->value;
            return out;
        case NodeType::BoolLiteral:
            out.kind = Operand::Boolean;
            out.boolean = static_cast<const BoolLiteral*>(expression)->value;
            return out;
        default:
            out.kind = Operand::Invalid;
            out.text = BaseMessages::kInvalidOperand;
            return out;
    }
}

ValueView CompiledWhere::value(const Operand& operand, size_t record) const {
    switch (operand.kind) {
        case Operand::Column: return snapshot_.value(record, static_cast<size_t>(operand.slot));
        case Operand::PrimaryKey: {
            auto [end, ec] = std::to_chars(rowIdText_, rowIdText_ + sizeof rowIdText_, snapshot_.rowId(record));
            return std::string_view(rowIdText_, static_cast<size_t>(end - rowIdText_));
        }
        case Operand::UnknownColumn:
            throw std::runtime_error(BaseMessages::unknownColumn(std::string(operand.text)));
        case Operand::Integer: return operand.integer;
        case Operand::Text: return operand.text;
        case Operand::Boolean: return operand.boolean;
        case Operand::Invalid: break;
    }
    throw std::runtime_error(std::string(operand.text));
}

bool CompiledWhere::term(const Node& node, size_t record) const {
    switch (node.kind) {
        case Node::Compare: {
            // Copies: a primary-key operand's text lives in one shared buffer.
            const ValueView left = value(node.left, record);
            if (left.index() == ValueKind::Text && node.left.kind == Operand::PrimaryKey) {
                const std::string leftText(std::get<std::string_view>(left));
                return compareValueViews(std::string_view(leftText), value(node.right, record), node.op);
            }
            return compareValueViews(left, value(node.right, record), node.op);
        }
        case Node::EqualsAny: return equalsAny(*node.any, value(node.left, record));
        case Node::Value: {
            const ValueView v = value(node.left, record);
            if (v.index() != ValueKind::Boolean) throw std::runtime_error(BaseMessages::kNonBooleanWhere);
            return std::get<bool>(v);
        }
        case Node::Unsupported:
            if (node.left.kind == Operand::Boolean) return false;  // absent expression
            throw std::runtime_error(BaseMessages::kUnsupportedExpression);
        case Node::And:
        case Node::Or:
            break;
    }
    return false;
}

bool CompiledWhere::evaluate(size_t record) const {
    unsigned char* top = stack_.data();  // one past the topmost value
    for (const Node& node : nodes_) {
        switch (node.kind) {
            case Node::And:
                --top;
                top[-1] = top[-1] & top[0];
                break;
            case Node::Or:
                --top;
                top[-1] = top[-1] | top[0];
                break;
            default:
                *top++ = term(node, record);
                break;
        }
    }
    return top[-1] != 0;
}

#include <sys/mman.h>

#include "storage/table_files.hpp"

MappedFile::~MappedFile() {
    if (address_ && length_ > 0) ::munmap(address_, length_);
}

bool MappedFile::map(int fd) {
    // A view mapped before (a statement that fell back from an index to the
    // scan maps its files again) is let go first.
    if (address_ && length_ > 0) ::munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
    const int64_t size = TableFiles::size(fd);
    if (size < 0) return false;
    length_ = static_cast<size_t>(size);
    if (length_ == 0) return true;
    // Mapping instead of reading: a scan touches every page once and copying
    // the files first would double the cost of every SELECT, DELETE and UPDATE.
    void* address = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        length_ = 0;
        return false;
    }
    address_ = address;
    return true;
}

namespace {

// Maps the index and data files whole; records, lengths and views follow.
bool mapWhole(int indexFd, int dataFd, TableSnapshot& snapshot) {
    if (!snapshot.index.map(indexFd) || !snapshot.data.map(dataFd)) return false;
    snapshot.whole = true;
    snapshot.indexSize = static_cast<int64_t>(snapshot.index.size());
    snapshot.dataSize = static_cast<int64_t>(snapshot.data.size());
    snapshot.records = snapshot.index.size() / snapshot.layout.recordLength();
    return true;
}

}  // namespace

bool readSnapshot(int indexFd, int dataFd, int deleteFd, TableSnapshot& snapshot) {
    if (!mapWhole(indexFd, dataFd, snapshot)) return false;
    snapshot.flagsBase = 0;
    return TableFiles::readAll(deleteFd, snapshot.deleteFlags);
}

namespace {

// Up to this many named records are read one by one; more are read by
// mapping the files whole.
constexpr size_t kRecordsReadOneByOne = 16;

// The WHERE's view of a table row: the primary key holds the row ID's text,
// every stored column any text; each with its tree, if it has one.
std::vector<WhereColumn> whereColumnsOf(const std::string& database, const std::string& table,
                                        const TableLayout& layout) REQUIRES(statementThread) {
    std::vector<WhereColumn> columns;
    if (!layout.primaryKey.empty())
        columns.push_back({layout.primaryKey, ColumnValues::RowIdText,
                           findIndexEntry(database, table, layout.primaryKey)});
    for (const std::string& name : layout.storedColumns)
        columns.push_back({name, ColumnValues::AnyText, findIndexEntry(database, table, name)});
    // A tree that still does not describe the files (its rebuild failed) is
    // left out: that column is then scanned, as before it had a tree.
    for (WhereColumn& column : columns)
        if (column.index && !indexMatchesFiles(*column.index, database, table)) column.index = nullptr;
    return columns;
}

enum class Load { Done, NotWhole, Failed };

// Reads record r and the span of the data file its values lie in. NotWhole
// when the index file holds no whole record r. `dataSize` is the data file's
// length, or -1 when it was not asked.
Load loadRecord(int indexFd, int dataFd, size_t r, int64_t dataSize, TableSnapshot& snapshot) {
    constexpr int64_t kUnknownLength = std::numeric_limits<int64_t>::max();
    // Beyond this span the data file's length is asked first, so that a
    // damaged record cannot make the read huge.
    constexpr int64_t kSpanReadBlind = 1 << 20;
    const size_t length = snapshot.layout.recordLength();
    TableSnapshot::LoadedRecord loaded{r, {}, 0, {}, 0};
    if (!TableFiles::readAt(indexFd, static_cast<int64_t>(r * length), length, loaded.bytes)) return Load::Failed;
    if (loaded.bytes.size() != length) return Load::NotWhole;
    int64_t limit = dataSize < 0 ? kUnknownLength : dataSize;
    auto spanOf = [&](int64_t lengthLimit) {
        int64_t low = lengthLimit, high = 0;
        for (size_t i = 0; i < snapshot.layout.storedColumns.size(); ++i) {
            const auto [start, end] = TableSnapshot::valueSpan(loaded.bytes.data(), i, lengthLimit);
            low = std::min(low, start);
            high = std::max(high, end);
        }
        if (high < low) high = low = 0;
        return std::pair<int64_t, int64_t>{low, high};
    };
    auto [low, high] = spanOf(limit);
    if (limit == kUnknownLength && high - low > kSpanReadBlind) {
        limit = TableFiles::size(dataFd);
        if (limit < 0) return Load::Failed;
        std::tie(low, high) = spanOf(limit);
    }
    loaded.dataStart = low;
    const size_t span = static_cast<size_t>(high - low);
    if (span > 0 && !TableFiles::readAt(dataFd, low, span, loaded.data)) return Load::Failed;
    // A file that ends inside the span tells its length; one that does not
    // is at least as long as the span, which is all the clamping needs.
    loaded.dataLimit = loaded.data.size() < span ? low + static_cast<int64_t>(loaded.data.size()) : high;
    if (limit != kUnknownLength) loaded.dataLimit = std::min(loaded.dataLimit, limit);
    snapshot.loaded.push_back(std::move(loaded));
    return Load::Done;
}

enum class Walk { Done, OutOfOrder, Failed, TooMany };

// The records of a primary-key range, in key order, up to the one that makes
// `wanted` matches: row IDs grow with the record number, so the tree names
// the records in record order and the walk can stop there instead of
// gathering and sorting every key of the range. With `oneByOne` the records
// are read one by one, as for a few candidates, and the walk gives up
// (TooMany) past kRecordsReadOneByOne of them; otherwise the index and data
// files are mapped as for a scan. Either way the delete bytes are read from
// the first record named on, in chunks that double, only as far as the walk
// goes. OutOfOrder when a key names a record that is not a whole record
// after the previous one (a tree out of step with the files).
// REQUIRES: the WHERE never raises (the index path is taken only then).
Walk walkPrimaryKeyRange(const AccessPath& path, const Expression* where, size_t wanted, bool oneByOne,
                         int indexFd, int dataFd, int deleteFd, TableSnapshot& snapshot,
                         std::vector<size_t>& listed) {
    listed.clear();
    snapshot.loaded.clear();
    snapshot.deleteFlags.clear();
    snapshot.flagsBase = 0;
    if (oneByOne) {
        snapshot.whole = false;
        snapshot.records = 0;
    } else if (!mapWhole(indexFd, dataFd, snapshot)) {
        return Walk::Failed;
    }
    if (wanted == 0 || path.low > path.high) return Walk::Done;
    const CompiledWhere compiledWhere(snapshot, where);
    const int64_t recordLength = static_cast<int64_t>(snapshot.layout.recordLength());
    const int64_t high = path.high;
    size_t matches = 0;
    Walk outcome = Walk::Done;
    bool flagsAtEnd = false;
    // Makes the copy of the delete bytes reach record r, or the file's end.
    auto coverFlags = [&](size_t r) {
        while (!flagsAtEnd && r - snapshot.flagsBase >= snapshot.deleteFlags.size()) {
            const size_t chunk = std::max<size_t>(4096, snapshot.deleteFlags.size());
            std::string more;
            if (!TableFiles::readAt(deleteFd, static_cast<int64_t>(snapshot.flagsBase + snapshot.deleteFlags.size()),
                                    chunk, more))
                return false;
            flagsAtEnd = more.size() < chunk;
            snapshot.deleteFlags += more;
        }
        return true;
    };
    const auto& tree = std::get<std::shared_ptr<IntIndexTree>>(path.index->tree);
    tree->scan_from(path.low, [&](int64_t key, const IndexNode& node) {
        if (key > high) return false;
        const int64_t offset = node.record_offset;
        const size_t r = static_cast<size_t>(offset / recordLength);
        if (offset < 0 || offset % recordLength != 0 || (!oneByOne && r >= snapshot.records) ||
            (!listed.empty() && r <= listed.back())) {
            outcome = Walk::OutOfOrder;
            return false;
        }
        if (oneByOne) {
            if (listed.size() == kRecordsReadOneByOne) {
                outcome = Walk::TooMany;
                return false;
            }
            const Load load = loadRecord(indexFd, dataFd, r, -1, snapshot);
            if (load != Load::Done) {
                outcome = load == Load::NotWhole ? Walk::OutOfOrder : Walk::Failed;
                return false;
            }
        }
        if (listed.empty()) snapshot.flagsBase = r;
        if (!coverFlags(r)) {
            outcome = Walk::Failed;
            return false;
        }
        listed.push_back(r);
        if (!snapshot.deleted(r) && compiledWhere.matches(r) && ++matches == wanted) return false;
        return true;
    });
    return outcome;
}

}  // namespace

bool openTable(const std::string& database, const std::string& table, const Expression* where, int indexFd,
               int dataFd, int deleteFd, TableSnapshot& snapshot, RecordVisit& visit, bool forAppend,
               size_t wanted) {
    statementThread.assertHeld();
    visit.all_ = true;
    visit.listed_.clear();
    rebuildTreesIfStale(database, table);
    AccessPath path;
    if (where && !AccessPathDebug::scanForced())
        path = chooseAccessPath(where, whereColumnsOf(database, table, snapshot.layout));
    auto scan = [&] {
        AccessPathDebug::record(AccessPath{});
        visit.all_ = true;
        visit.listed_.clear();
        snapshot.loaded.clear();
        return readSnapshot(indexFd, dataFd, deleteFd, snapshot);
    };
    if (!path.usesIndex()) return scan();

    if (wanted != kAllMatches && path.kind == AccessPath::Kind::IntegerKeys && !snapshot.layout.primaryKey.empty() &&
        path.column == snapshot.layout.primaryKey) {
        // A few records read one by one when the first ones match; the files
        // mapped when the walk goes further.
        Walk walk = walkPrimaryKeyRange(path, where, wanted, true, indexFd, dataFd, deleteFd, snapshot,
                                        visit.listed_);
        if (walk == Walk::TooMany)
            walk = walkPrimaryKeyRange(path, where, wanted, false, indexFd, dataFd, deleteFd, snapshot,
                                       visit.listed_);
        switch (walk) {
            case Walk::Failed: return false;
            case Walk::OutOfOrder:
            case Walk::TooMany: return scan();
            case Walk::Done:
                visit.all_ = false;
                AccessPathDebug::record(path);
                return true;
        }
    }

    // A locator that is not a whole record of the index file means the tree
    // is out of step with the files: then the table is scanned.
    const size_t recordLength = snapshot.layout.recordLength();
    for (const int64_t offset : indexedRecordOffsets(path)) {
        if (offset < 0 || static_cast<size_t>(offset) % recordLength != 0) return scan();
        visit.listed_.push_back(static_cast<size_t>(offset) / recordLength);
    }
    if (visit.listed_.size() + (forAppend ? 1 : 0) <= kRecordsReadOneByOne) {
        snapshot.whole = false;
        snapshot.loaded.clear();
        snapshot.records = 0;
        if (forAppend) {
            snapshot.indexSize = TableFiles::size(indexFd);
            snapshot.dataSize = TableFiles::size(dataFd);
            if (snapshot.indexSize < 0 || snapshot.dataSize < 0) return false;
            snapshot.records = static_cast<size_t>(snapshot.indexSize) / recordLength;
        }
        const int64_t dataSize = forAppend ? snapshot.dataSize : -1;
        for (const size_t r : visit.listed_) {
            const Load load = forAppend && r >= snapshot.records
                                  ? Load::NotWhole
                                  : loadRecord(indexFd, dataFd, r, dataSize, snapshot);
            if (load == Load::NotWhole) return scan();
            if (load == Load::Failed) return false;
        }
        if (forAppend && snapshot.records > 0 &&
            (visit.listed_.empty() || visit.listed_.back() != snapshot.records - 1) &&
            loadRecord(indexFd, dataFd, snapshot.records - 1, dataSize, snapshot) != Load::Done)
            return false;
    } else {
        if (!mapWhole(indexFd, dataFd, snapshot)) return false;
        if (!visit.listed_.empty() && visit.listed_.back() >= snapshot.records) return scan();
    }
    visit.all_ = false;
    AccessPathDebug::record(path);

    snapshot.deleteFlags.clear();
    if (visit.listed_.empty()) return true;
    snapshot.flagsBase = visit.listed_.front();
    const size_t span = visit.listed_.back() - visit.listed_.front() + 1;
    // A file shorter than the span leaves the rest live.
    return TableFiles::readAt(deleteFd, static_cast<int64_t>(snapshot.flagsBase), span, snapshot.deleteFlags);
}
