#pragma once
// The console's texts: the bodies of its refusals and its diagnostic lines
// (standard error). Every text is part of the interface, kept byte for byte.

#include <string>

namespace ConsoleMessages {

// Response bodies (text/plain), one per refusal.
inline constexpr const char* kNotFound = "not found\n";
inline constexpr const char* kMethodNotAllowed = "only GET is served here\n";
inline constexpr const char* kBadPath = "path refused\n";
inline constexpr const char* kBodyRefused = "a request body is refused\n";
inline constexpr const char* kHeadersTooLarge = "request headers too large\n";
inline constexpr const char* kBusy = "too many console connections; try again later\n";
inline constexpr const char* kHostRefused = "host not allowed: open the console by address or as localhost\n";
inline constexpr const char* kOriginRefused = "origin not allowed\n";
inline constexpr const char* kBadSlot = "slot must be a number 0-99\n";
inline constexpr const char* kNoTable = "no table holds this slot\n";
inline constexpr const char* kNoBook = "this slot has no order book\n";

// The one line when the console's listener cannot be taken over.
inline std::string listenerLost(const std::string& reason) {
    return "console: the listener could not be used: " + reason + "; the console is off\n";
}

}  // namespace ConsoleMessages
