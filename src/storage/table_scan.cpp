#include "storage/table_scan.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "storage/messages.hpp"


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
        out.text = StorageMessages::kNullExpression;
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
            out.text = StorageMessages::kInvalidOperand;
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
            throw std::runtime_error(StorageMessages::unknownColumn(std::string(operand.text)));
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
        case Node::Value: {
            const ValueView v = value(node.left, record);
            if (v.index() != ValueKind::Boolean) throw std::runtime_error(StorageMessages::kNonBooleanWhere);
            return std::get<bool>(v);
        }
        case Node::Unsupported:
            if (node.left.kind == Operand::Boolean) return false;  // absent expression
            throw std::runtime_error(StorageMessages::kUnsupportedExpression);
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
