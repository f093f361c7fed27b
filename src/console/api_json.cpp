/*
 * Builds the console API's JSON answers from a slot directory entry and the readers of tick rings,
 * indicator values, signal marks and order books. Each function returns one complete JSON text,
 * appending pieces by hand rather than going through a document model. Every name, whether
 * database, table, column, indicator or strategy, is quoted through appendName, while numbers are
 * formatted with std::to_string.
 */
#include "console/api_json.hpp"

#include <algorithm>

#include "catalog/json_text.hpp"
#include "console/console_counters.hpp"
#include "exchange/order_book_reader.hpp"
#include "tick/slot_reader.hpp"

namespace Console {
namespace {

void appendName(std::string& out, const std::string& name) {
    appendJsonString(out, name, OtherControlCharacters::Unicode);
}

// `name` picks the string out of each item, which lets one writer serve plain name lists as well
// as the (position, name) pairs of indicators and strategies.
template <typename List, typename Name>
void appendNames(std::string& out, const List& list, Name&& name) {
    out += '[';
    bool first = true;
    for (const auto& item : list) {
        if (!first) out += ',';
        first = false;
        appendName(out, name(item));
    }
    out += ']';
}

// Caps the column count at HFT::kMaxColumns, so a directory entry listing more columns than a ring
// holds never makes ticksJson read past a row.
int columnCount(const SlotEntry& entry) {
    return std::min<int>(static_cast<int>(entry.columns.size()), HFT::kMaxColumns);
}

}  // namespace

std::string slotsJson(const Directory& directory) {
    std::string out = "{\"slots\":[";
    bool first = true;
    for (const SlotEntry& entry : directory.slots) {
        if (!first) out += ',';
        first = false;
        out += "{\"slot\":" + std::to_string(entry.slot) + ",\"database\":";
        appendName(out, entry.database);
        out += ",\"table\":";
        appendName(out, entry.table);
        out += ",\"columns\":";
        appendNames(out, entry.columns, [](const std::string& name) -> const std::string& { return name; });
        out += entry.top ? ",\"top\":true" : ",\"top\":false";
        out += ",\"indicators\":";
        appendNames(out, entry.indicators, [](const auto& item) -> const std::string& { return item.second; });
        out += ",\"strategies\":";
        appendNames(out, entry.strategies, [](const auto& item) -> const std::string& { return item.second; });
        out += ",\"book\":";
        // An empty book symbol is written as JSON null rather than as an empty string.
        if (entry.bookSymbol.view().empty())
            out += "null";
        else
            appendName(out, std::string(entry.bookSymbol.view()));
        out += '}';
    }
    return out + "]}";
}

std::string ticksJson(const SlotEntry& entry, int64_t after, int64_t* applied) {
    const int columns = columnCount(entry);
    // Only the rows after `after` are wanted; the copy takes at most the ring.
    TickReader::TickCopy copy = TickReader::copyTicks(entry.slot, columns, HFT::kRingSize);
    if (applied) *applied = copy.applied;
    // rows[0] is the newest tick, numbered `applied`. For example, with applied=100, after=97 and
    // 64 rows, fresh is 3. If `after` is ahead of `applied`, fresh is 0, and it never exceeds what
    // the copy holds.
    const int64_t fresh = std::clamp<int64_t>(copy.applied - after, 0, static_cast<int64_t>(copy.rows.size()));
    std::string out = "{\"slot\":" + std::to_string(entry.slot) + ",\"applied\":" + std::to_string(copy.applied) +
                      ",\"columns\":";
    appendNames(out, entry.columns, [](const std::string& name) -> const std::string& { return name; });
    out += ",\"ticks\":[";
    // Walks backwards so the ticks come out oldest first; with fresh=3 it writes rows[2], rows[1]
    // and rows[0] as ticks 98, 99 and 100.
    for (int64_t r = fresh - 1; r >= 0; --r) {
        out += '[' + std::to_string(copy.applied - r);
        for (int i = 0; i < columns; ++i) out += ',' + std::to_string(copy.rows[static_cast<size_t>(r)][i]);
        out += ']';
        if (r) out += ',';
    }
    out += ']';
    if (!copy.rows.empty()) {
        // "last" repeats the newest row, with each value in quotes, unlike the bare numbers in
        // "ticks".
        out += ",\"last\":[";
        for (int i = 0; i < columns; ++i) {
            if (i) out += ',';
            out += '"' + std::to_string(copy.rows[0][i]) + '"';
        }
        out += ']';
    }
    return out + '}';
}

std::string valuesJson(const SlotEntry& entry) {
    std::vector<int64_t> positions;
    for (const auto& item : entry.indicators) positions.push_back(item.first);
    const std::vector<int64_t> values = TickReader::copyValues(entry.slot, positions);
    std::string out = "{";
    for (size_t k = 0; k < values.size(); ++k) {
        if (k) out += ',';
        appendName(out, entry.indicators[k].second);
        out += ":\"" + std::to_string(values[k]) + '"';
    }
    return out + '}';
}

std::string marksJson(const SlotEntry& entry, const SignalMarks& marks, uint64_t after, uint64_t& newest) {
    std::string out = "[";
    bool first = true;
    // `newest` is both read and written: it ends as the larger of its incoming value and the
    // highest mark number written.
    marks.forEachAfter(entry.slot, after, [&](const SignalMark& mark) {
        if (!first) out += ',';
        first = false;
        newest = std::max(newest, mark.number);
        out += "{\"strategy\":";
        std::string name;
        // When several strategies share a position, the last one listed wins; if none matches, the
        // name is an empty string.
        for (const auto& item : entry.strategies)
            if (item.first == mark.position) name = item.second;
        appendName(out, name);
        out += ",\"position\":" + std::to_string(mark.position) + ",\"at\":" + std::to_string(mark.at) + '}';
    });
    return out + ']';
}

std::string bookJson(const SlotEntry& entry, int levels) {
    std::optional<std::string> book = OrderBookReader::orderBookJson(entry.slot, entry.bookSymbol, entry.depth, levels);
    // The text "null" stands for a book the reader could not produce.
    return book ? std::move(*book) : std::string("null");
}

std::string consoleCountersJson() {
    const Counters& c = counters();
    return "{\"connections\":" + std::to_string(c.connections) + ",\"live\":" + std::to_string(c.live) +
           ",\"refused\":" + std::to_string(c.refused) + '}';
}

}  // namespace Console
