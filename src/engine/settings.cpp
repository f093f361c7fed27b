/*
 * Reads the KRUNE_* environment variables into a Settings value and keeps the settings in force.
 * readSettingsFromEnvironment starts from the struct's defaults and overwrites a field only when
 * its variable is set. The first malformed value throws std::runtime_error carrying the
 * invalidSetting text, so the function returns nothing partial. setEngineSettings copies a result
 * into one file-scope value that engineSettings hands out by reference.
 */
#include "engine/settings.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/messages.hpp"

namespace {

Settings gSettings;

// An unset variable gives nullopt, but a set, empty one gives an empty string, and every reader
// below rejects that as malformed rather than keeping the default.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

[[noreturn]] void malformed(const char* name, const std::string& value, const char* expected) {
    throw std::runtime_error(EngineMessages::invalidSetting(name, value, expected));
}

// Accepts only ASCII digits, with no sign, blank or empty text. Leading zeros pass, so "0080"
// gives 80. The ten-digit cap is checked before any arithmetic, and the caller's out is written
// only on success.
bool parseNonNegativeInt(const std::string& text, long max, long& out) {
    if (text.empty() || text.size() > 10) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

void readPort(const char* name, int& target) {
    auto value = env(name);
    if (!value) return;
    long port = 0;
    // "65536" fails the maximum, "-1" fails the digit check, and "0" is accepted.
    if (!parseNonNegativeInt(*value, 65535, port)) malformed(name, *value, EngineMessages::kExpectedPort);
    target = static_cast<int>(port);
}

void readAddress(const char* name, std::string& target) {
    auto value = env(name);
    if (!value) return;
    in_addr parsed{};
    // AF_INET takes only the dotted four-number form, so a name such as localhost is refused. The
    // text is stored as given, not reformatted.
    if (inet_pton(AF_INET, value->c_str(), &parsed) != 1)
        malformed(name, *value, EngineMessages::kExpectedAddress);
    target = *value;
}

void readHost(const char* name, std::string& target) {
    auto value = env(name);
    if (!value) return;
    // Besides letters, digits, dots and hyphens, underscores and colons also pass. Length is
    // capped at 253 characters.
    bool ok = !value->empty() && value->size() <= 253;
    for (char c : *value)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':'))
            ok = false;
    if (!ok) malformed(name, *value, EngineMessages::kExpectedHost);
    target = *value;
}

void readCpus(const char* name, std::array<int, 5>& target) {
    auto value = env(name);
    if (!value) return;
    // Parses into a local array, so target changes only after all five numbers are valid.
    std::array<int, 5> cpus{};
    size_t count = 0, start = 0;
    while (true) {
        size_t comma = value->find(',', start);
        std::string part = value->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long cpu = 0;
        // A sixth part is refused here: "0,1,2,3,4,5" fails when count is already 5. An empty part
        // such as in "0,,1" fails the parse.
        if (count >= cpus.size() || !parseNonNegativeInt(part, 1023, cpu))
            malformed(name, *value, EngineMessages::kExpectedCpus);
        cpus[count++] = static_cast<int>(cpu);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Too few parts end up here: "0,1,2,3" leaves count at 4.
    if (count != cpus.size()) malformed(name, *value, EngineMessages::kExpectedCpus);
    target = cpus;
}

}  // namespace

// When several variables are malformed, the error names the first one in this order.
Settings readSettingsFromEnvironment() {
    Settings s;
    readAddress("KRUNE_UDP_ADDRESS", s.udpAddress);
    readPort("KRUNE_UDP_PORT", s.udpPort);
    readAddress("KRUNE_WS_ADDRESS", s.wsAddress);
    readPort("KRUNE_WS_PORT", s.wsPort);
    readAddress("KRUNE_CONSOLE_ADDRESS", s.consoleAddress);
    readPort("KRUNE_CONSOLE_PORT", s.consolePort);
    readHost("KRUNE_BINANCE_STREAM_HOST", s.binanceStreamHost);
    readPort("KRUNE_BINANCE_STREAM_PORT", s.binanceStreamPort);
    readHost("KRUNE_BINANCE_REST_HOST", s.binanceRestHost);
    readPort("KRUNE_BINANCE_REST_PORT", s.binanceRestPort);
    if (auto ca = env("KRUNE_CA_FILE")) {
        if (ca->empty()) malformed("KRUNE_CA_FILE", *ca, EngineMessages::kExpectedCaFile);
        s.caFile = *ca;
    }
    if (auto idle = env("KRUNE_STREAM_IDLE_SECONDS")) {
        long seconds = 0;
        // The parser accepts 0, so "0" is refused by the lower bound instead.
        if (!parseNonNegativeInt(*idle, 86400, seconds) || seconds < 1)
            malformed("KRUNE_STREAM_IDLE_SECONDS", *idle, EngineMessages::kExpectedIdleSeconds);
        s.streamIdleSeconds = static_cast<int>(seconds);
    }
    readCpus("KRUNE_CPUS", s.cpus);
    if (auto rt = env("KRUNE_REALTIME")) {
        if (*rt == "auto") s.realtime = RealtimeMode::Auto;
        else if (*rt == "0") s.realtime = RealtimeMode::Off;
        else if (*rt == "1") s.realtime = RealtimeMode::On;
        else malformed("KRUNE_REALTIME", *rt, EngineMessages::kExpectedRealtime);
    }
    if (auto poll = env("KRUNE_POLL")) {
        if (*poll == "auto") s.poll = PollMode::Auto;
        else if (*poll == "spin") s.poll = PollMode::Spin;
        else if (*poll == "adaptive") s.poll = PollMode::Adaptive;
        else malformed("KRUNE_POLL", *poll, EngineMessages::kExpectedPoll);
    }
    if (auto flush = env("KRUNE_WS_FLUSH")) {
        if (*flush == "tick") s.wsFlush = FlushMode::Tick;
        else if (*flush == "immediate") s.wsFlush = FlushMode::Immediate;
        else malformed("KRUNE_WS_FLUSH", *flush, EngineMessages::kExpectedWsFlush);
    }
    if (auto pending = env("KRUNE_WS_MAX_PENDING")) {
        long messages = 0;
        if (!parseNonNegativeInt(*pending, 16777216L, messages) || messages < 1)
            malformed("KRUNE_WS_MAX_PENDING", *pending, EngineMessages::kExpectedMaxPending);
        s.wsMaxPending = static_cast<size_t>(messages);
    }
    if (auto size = env("KRUNE_UDP_RCVBUF")) {
        long bytes = 0;
        // Values under 4096 are refused. The maximum, 1073741824, still fits in the int field.
        if (!parseNonNegativeInt(*size, 1073741824L, bytes) || bytes < 4096)
            malformed("KRUNE_UDP_RCVBUF", *size, EngineMessages::kExpectedBufferSize);
        s.udpReceiveBuffer = static_cast<int>(bytes);
    }
    return s;
}

const Settings& engineSettings() { return gSettings; }
void setEngineSettings(const Settings& settings) { gSettings = settings; }
