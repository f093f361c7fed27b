/*
 * Builds and publishes the console's Directory. publishDirectory, on the statement thread, walks
 * every slot number, copies each bound table's names, columns, indicators, strategies, book symbol
 * and depth stream into a fresh Directory, then swaps the shared pointer under directoryMutex.
 * Readers keep whichever copy they took, unaffected by later publications.
 */
#include "console/directory.hpp"

#include <algorithm>

#include "base/thread_annotations.hpp"
#include "catalog/global.hpp"
#include "tick/hft_table.hpp"
#include "tick/slot.hpp"

namespace Console {
namespace {

// When false, publishDirectory returns at once and the published Directory stays empty.
bool enabled = false;  // set once by init(), before the workers start

Mutex directoryMutex;
// Replaced whole by the statement thread; the console copies the pointer.
std::shared_ptr<const Directory> published GUARDED_BY(directoryMutex) = std::make_shared<Directory>();

// Turns a name-to-position map into pairs sorted by position: {"sma":2,"ema":0} gives
// [(0,"ema"),(2,"sma")].
std::vector<std::pair<int64_t, std::string>> byPosition(const std::unordered_map<std::string, int64_t>& names) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& [name, position] : names) out.emplace_back(position, name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A linear scan over the bound slots; it returns null when no table holds the slot.
const SlotEntry* Directory::find(int64_t slot) const {
    for (const SlotEntry& entry : slots)
        if (entry.slot == slot) return &entry;
    return nullptr;
}

void setDirectoryEnabled(bool on) { enabled = on; }

void publishDirectory() {
    if (!enabled) return;
    statementThread.assertHeld();
    auto next = std::make_shared<Directory>();
    for (int64_t n = 0; n < HFT::kSlotCount; ++n) {
        const HFT::TableColumn& slot = HFT::symbolAccessArray[static_cast<size_t>(n)];
        if (slot.isFree()) continue;
        SlotEntry entry;
        entry.slot = n;
        std::tie(entry.database, entry.table) = HFT::slotOwner(n);
        entry.columns = HFT::slotColumnNames(n);
        entry.top = slot.hasTop.load(std::memory_order_relaxed) != 0;
        entry.indicators = byPosition(slot.indicatorPositions);
        entry.strategies = byPosition(slot.strategyPositions);
        entry.bookSymbol = slot.exchangeSymbol;
        entry.depth = ExchangeStreams::depthOf(n);
        next->slots.push_back(std::move(entry));
    }
    next->streams = ExchangeStreams::allStreams();
    // Only the pointer swap is under the lock; the copying above happens outside it.
    MutexLock lock(directoryMutex);
    published = std::move(next);
}

std::shared_ptr<const Directory> currentDirectory() {
    MutexLock lock(directoryMutex);
    return published;
}

}  // namespace Console
