#pragma once
// The fixed result texts of the dispatcher.

#include <string>
#include <string_view>

#include "query/messages.hpp"

// {"suceess" : true} -- the misspelt key is part of the interface.
inline constexpr std::string_view kSuccessEnvelope = "{\"suceess\" : true}";

// The dispatcher's failure texts (query/messages.hpp), also under the
// unqualified names the dispatcher uses.
using QueryMessages::kNoSuchCommand;
using QueryMessages::kUnsupportedStatement;

// {"success": false, "error": "<ESC>[31m" + message + "<ESC>[0m"}, message unescaped.
std::string errorEnvelope(std::string_view message);
