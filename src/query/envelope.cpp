/*
 * Builds the failure JSON text, with the message coloured red by ANSI escapes.
 */
#include "query/envelope.hpp"

std::string errorEnvelope(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 48);
    out += "{\"success\": false, \"error\": \"\x1b[31m";
    out += message;
    out += "\x1b[0m\"}";
    return out;
}
