#pragma once
// The tick layer's message texts. Every text is part of the interface, kept
// byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>

namespace TickMessages {

// The failure of every executor that is still a stand-in (the ws and
// exchange layers' for now).
inline constexpr const char* kNotImplemented = "not implemented yet";

// CREATE HFT TABLE (also raised by its parser).
inline std::string symbolTooHigh(int highest) {
    return "the symbol value is not more than " + std::to_string(highest) + "\n";
}
inline constexpr const char* kTooManyColumns = "a tick table has at most 16 columns";

// Start-up and USE: a tick table whose catalog record cannot name a slot.
inline std::string slotNotRestored(const std::string& table, int64_t symbol, size_t columns) {
    return "tick table '" + table + "' not restored: symbol " + std::to_string(symbol) + " with " +
           std::to_string(columns) + " columns does not fit a slot (symbols 0-99, at most 16 columns)";
}

// FETCH TICKS, FETCH VALUES.
inline std::string noSuchSlot(int64_t symbol) {
    return "no tick table has symbol " + std::to_string(symbol);
}

// Indicator and strategy kinds (their factories).
inline constexpr const char* kInvalidSmaParameter = "Invalid SMA parameter";
// Printed by both strategy kinds when one is created.
inline std::string strategyThresholdSet(int64_t threshold) {
    return "basic strategy window Window set to: " + std::to_string(threshold) + "\n";
}
inline std::string poolExhausted(const std::string& kind, size_t capacity) {
    return "cannot create another " + kind + ": all " + std::to_string(capacity) +
           " of its instances are in use";
}

}  // namespace TickMessages
