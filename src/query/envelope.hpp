#pragma once
// The fixed result texts of the dispatcher.

#include <string>
#include <string_view>

// {"suceess" : true} -- the misspelt key is part of the interface.
inline constexpr std::string_view kSuccessEnvelope = "{\"suceess\" : true}";

inline constexpr std::string_view kUnsupportedStatement =
    "Unsupported SQL statement or missing statement type (CREATE, INSERT, SELECT, DROP, USE, MEMORY)";

inline constexpr std::string_view kNoSuchCommand = "no such command exist";

// {"success": false, "error": "<ESC>[31m" + message + "<ESC>[0m"}, message unescaped.
std::string errorEnvelope(std::string_view message);
