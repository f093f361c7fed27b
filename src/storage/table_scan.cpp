#include "storage/table_scan.hpp"

Row TableSnapshot::row(size_t r) const {
    Row out;
    if (!layout.primaryKey.empty()) out[layout.primaryKey] = std::to_string(rowId(r));
    for (size_t i = 0; i < layout.storedColumns.size(); ++i)
        out[layout.storedColumns[i]] = std::string(value(r, i));
    return out;
}

SnapshotRowSource::SnapshotRowSource(const TableSnapshot& snapshot, const Expression* expression)
    : snapshot_(snapshot) {
    resolve(expression);
}

void SnapshotRowSource::resolve(const Expression* expression) {
    if (!expression) return;
    switch (expression->getType()) {
        case 6: {
            const auto* id = static_cast<const Identifier*>(expression);
            int slot = kMissing;
            if (!snapshot_.layout.primaryKey.empty() && id->name == snapshot_.layout.primaryKey) {
                slot = kPrimaryKey;
            } else {
                const auto& names = snapshot_.layout.storedColumns;
                for (size_t i = 0; i < names.size(); ++i)
                    if (names[i] == id->name) slot = static_cast<int>(i);
            }
            slots_.emplace_back(id, slot);
            return;
        }
        case 10: {
            const auto* c = static_cast<const ComparisonExpression*>(expression);
            resolve(c->left.get());
            resolve(c->right.get());
            return;
        }
        case 11: {
            const auto* l = static_cast<const LogicalExpression*>(expression);
            resolve(l->left.get());
            resolve(l->right.get());
            return;
        }
        case 12:
            resolve(static_cast<const ParenthesizedExpression*>(expression)->inner.get());
            return;
        default:
            return;
    }
}

void SnapshotRowSource::setRecord(size_t r) {
    record_ = r;
    rowIdText_.clear();
}

std::optional<ValueView> SnapshotRowSource::operator()(const Identifier& id) const {
    for (const auto& [node, slot] : slots_) {
        if (node != &id) continue;
        if (slot == kMissing) return std::nullopt;
        if (slot == kPrimaryKey) {
            auto& text = const_cast<std::string&>(rowIdText_);
            if (text.empty()) text = std::to_string(snapshot_.rowId(record_));
            return ValueView(std::string_view(text));
        }
        return ValueView(snapshot_.value(record_, static_cast<size_t>(slot)));
    }
    return std::nullopt;
}

#include <sys/mman.h>

#include "storage/table_files.hpp"

MappedFile::~MappedFile() {
    if (address_ && length_ > 0) ::munmap(address_, length_);
}

bool MappedFile::map(int fd) {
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

bool readSnapshot(int indexFd, int dataFd, int deleteFd, TableSnapshot& snapshot) {
    if (!snapshot.index.map(indexFd)) return false;
    if (!snapshot.data.map(dataFd)) return false;
    if (!TableFiles::readAll(deleteFd, snapshot.deleteFlags)) return false;
    snapshot.records = snapshot.index.size() / snapshot.layout.recordLength();
    return true;
}
