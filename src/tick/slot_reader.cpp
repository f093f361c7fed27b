// Each read copies what it needs from the slot and keeps the copy only when
// the slot's sequence counter was the same even number before and after
// (slot.hpp): the copy then belongs to whole packets, never to a packet the
// parser was half-way through.

#include "tick/slot_reader.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "catalog/json_text.hpp"
#include "tick/feed.hpp"
#include "tick/hft_table.hpp"
#include "tick/messages.hpp"
#include "tick/slot.hpp"

namespace {

HFT::TableColumn& occupiedSlot(int64_t symbol) {
    if (!HFT::isSlotNumber(symbol) || HFT::symbolAccessArray[symbol].isFree())
        throw std::runtime_error(TickMessages::noSuchSlot(symbol));
    return HFT::symbolAccessArray[symbol];
}

// Tries of a copy before the reader asks the packet parser to wait.
constexpr unsigned kOptimisticTries = 8;

// Runs `copy` once; true when it ran entirely between two packets.
template <typename Copy>
bool copiedBetweenPackets(const HFT::TableColumn& slot, Copy& copy) {
    const uint64_t before = slot.sequence.load(std::memory_order_acquire);
    if (before & 1) return false;
    copy();
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.sequence.load(std::memory_order_relaxed) == before;
}

// Runs `copy` until it ran entirely between two packets. A few tries race
// the packets; then the parser is asked to hold back at its next packet
// boundary, so the read ends within one packet's time and a few copies
// whatever the packet rate.
template <typename Copy>
void copyBetweenPackets(const HFT::TableColumn& slot, Copy&& copy) {
    for (unsigned attempt = 0; attempt < kOptimisticTries; ++attempt) {
        if (copiedBetweenPackets(slot, copy)) return;
        __builtin_ia32_pause();
    }
    slot.readersWaiting.fetch_add(1, std::memory_order_seq_cst);
    // The parser finishes the packet it is in (it may have been taken off
    // its core half-way through: then it needs a core more than we do).
    for (unsigned spins = 0; !copiedBetweenPackets(slot, copy); ++spins) {
        if (spins < 64) __builtin_ia32_pause();
        else sched_yield();
    }
    slot.readersWaiting.fetch_sub(1, std::memory_order_release);
}

void appendNumber(std::string& out, int64_t value) { out += std::to_string(value); }

}  // namespace

TickReader::TickCopy TickReader::copyTicks(int64_t symbol, int columns, int64_t limit) {
    TickCopy copy;
    if (!HFT::isSlotNumber(symbol)) return copy;
    const HFT::TableColumn& slot = HFT::symbolAccessArray[static_cast<size_t>(symbol)];
    columns = std::clamp(columns, 0, HFT::kMaxColumns);
    const int64_t wanted = std::clamp<int64_t>(limit, 0, HFT::kRingSize);
    // Row r holds the r-th newest packet's column values, then its four
    // top-of-book words.
    copy.rows.resize(static_cast<size_t>(wanted));
    int64_t count = 0;
    copyBetweenPackets(slot, [&] {
        const int64_t applied = HFT::loadRelaxed(slot.applied);
        copy.applied = applied;
        count = std::min(wanted, applied);
        for (int64_t r = 0; r < count; ++r) {
            for (int i = 0; i < columns; ++i) copy.rows[r][i] = slot.rings[i].newest(r);
            const int64_t* words = slot.topHistory[static_cast<uint8_t>(applied - 1 - r)];
            for (int j = 0; j < HFT::kTopWords; ++j)
                copy.rows[r][HFT::kMaxColumns + j] = HFT::loadRelaxed(words[j]);
        }
    });
    copy.rows.resize(static_cast<size_t>(count));
    return copy;
}

std::vector<int64_t> TickReader::copyValues(int64_t symbol, const std::vector<int64_t>& positions) {
    std::vector<int64_t> values(positions.size());
    if (!HFT::isSlotNumber(symbol)) return values;
    const HFT::TableColumn& slot = HFT::symbolAccessArray[static_cast<size_t>(symbol)];
    copyBetweenPackets(slot, [&] {
        for (size_t k = 0; k < positions.size(); ++k) {
            const int64_t p = positions[k];
            values[k] = p >= 0 && p < HFT::kRecordCapacity ? HFT::loadRelaxed(slot.indicators[p].lastResult) : 0;
        }
    });
    return values;
}

std::string TickReader::fetchTicks(const std::unique_ptr<FetchTicksStatement>& statement) {
    statementThread.assertHeld();
    const HFT::TableColumn& slot = occupiedSlot(statement->symbol);
    const std::vector<std::string>& names = HFT::slotColumnNames(statement->symbol);
    const int columns = std::min<int>(static_cast<int>(names.size()), HFT::kMaxColumns);
    const bool top = slot.hasTop.load(std::memory_order_relaxed) != 0;

    const TickCopy copy = copyTicks(statement->symbol, columns, statement->limit);
    const std::vector<TickRow>& rows = copy.rows;
    const int64_t count = static_cast<int64_t>(rows.size());

    std::string out = "[";
    for (int64_t r = 0; r < count; ++r) {
        if (r) out += ',';
        out += '{';
        for (int i = 0; i < columns; ++i) {
            if (i) out += ',';
            appendJsonString(out, names[i], OtherControlCharacters::Unicode);
            out += ':';
            appendNumber(out, rows[r][i]);
        }
        if (top) {
            if (columns) out += ',';
            out += "\"top\":[";
            for (int j = 0; j < HFT::kTopWords; ++j) {
                if (j) out += ',';
                appendNumber(out, rows[r][HFT::kMaxColumns + j]);
            }
            out += ']';
        }
        out += '}';
    }
    out += ']';
    return out;
}

std::string TickReader::fetchValues(const std::unique_ptr<FetchValuesStatement>& statement) {
    statementThread.assertHeld();
    const HFT::TableColumn& slot = occupiedSlot(statement->symbol);
    // Names by position; the count is published after each record.
    std::vector<std::pair<int64_t, const std::string*>> attached;
    for (const auto& [name, position] : slot.indicatorPositions) attached.emplace_back(position, &name);
    std::sort(attached.begin(), attached.end());

    std::vector<int64_t> positions;
    for (const auto& entry : attached) positions.push_back(entry.first);
    const std::vector<int64_t> values = copyValues(statement->symbol, positions);

    std::string out = "{";
    for (size_t k = 0; k < attached.size(); ++k) {
        if (k) out += ',';
        appendJsonString(out, *attached[k].second, OtherControlCharacters::Unicode);
        out += ':';
        appendNumber(out, values[k]);
    }
    out += '}';
    return out;
}

std::string TickReader::fetchFeed() {
    std::string out = "{\"packets\":";
    appendNumber(out, NetFeed::count.load(std::memory_order_relaxed));
    out += ",\"dropped\":";
    appendNumber(out, HFTStorage::dropped.load(std::memory_order_relaxed));
    out += ",\"invalid\":";
    appendNumber(out, HFTStorage::invalid.load(std::memory_order_relaxed));
    out += ",\"signals\":";
    appendNumber(out, NetFeed::signals.load(std::memory_order_relaxed));
    out += ",\"signals_dropped\":";
    appendNumber(out, NetFeed::signalsDropped.load(std::memory_order_relaxed));
    out += ",\"clients\":";
    appendNumber(out, NetFeed::clients.load(std::memory_order_relaxed));
    out += ",\"clients_dropped\":";
    appendNumber(out, NetFeed::clientsDropped.load(std::memory_order_relaxed));
    out += ",\"batch_write_failures\":";
    appendNumber(out, NetFeed::batchWriteFailures.load(std::memory_order_relaxed));
    out += ",\"ignored\":";
    appendNumber(out, HFTStorage::ignored.load(std::memory_order_relaxed));
    out += '}';
    return out;
}
