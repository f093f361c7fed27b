#pragma once
// The engine's message texts: the settings read at init() and the Python
// binding. Every text is part of the interface, kept byte for byte.

#include <array>
#include <string>

namespace EngineMessages {

// ---------------------------------------------------------------------------
// Settings: "invalid value for <variable>: '<value>' (expected <what>)".
inline std::string invalidSetting(const std::string& name, const std::string& value, const std::string& expected) {
    return "invalid value for " + name + ": '" + value + "' (expected " + expected + ")";
}

// What each kind of setting expects.
inline constexpr const char* kExpectedPort = "a port number 0-65535";
inline constexpr const char* kExpectedAddress = "an IPv4 address such as 127.0.0.1";
inline constexpr const char* kExpectedHost = "a host name";
inline constexpr const char* kExpectedCpus = "five CPU numbers 0-1023 separated by commas";
inline constexpr const char* kExpectedCaFile = "the path of a PEM file";
inline constexpr const char* kExpectedRealtime = "auto, 0 or 1";
inline constexpr const char* kExpectedPoll = "auto, spin or adaptive";
inline constexpr const char* kExpectedWsFlush = "tick or immediate";
inline constexpr const char* kExpectedBufferSize = "a size in bytes 4096-1073741824";
inline constexpr const char* kExpectedMaxPending = "a number of messages 1-16777216";
inline constexpr const char* kExpectedIdleSeconds = "a number of seconds 1-86400";

// ---------------------------------------------------------------------------
// init(): a port of the settings that cannot be bound, such as
// "cannot bind the UDP feed to 127.0.0.1:9090 (KRUNE_UDP_ADDRESS, KRUNE_UDP_PORT): bind: Address already in use".
inline std::string portNotBound(const std::string& what, const std::string& address, int port,
                                const std::string& addressSetting, const std::string& portSetting,
                                const std::string& failure) {
    return "cannot bind the " + what + " to " + address + ":" + std::to_string(port) + " (" + addressSetting +
           ", " + portSetting + "): " + failure;
}

// ---------------------------------------------------------------------------
// init(): KRUNE_POLL=spin asked for on a machine without a CPU for each worker
// and one more, one line on the error stream, such as
// "warning: KRUNE_POLL=spin with 2 usable CPUs for workers on CPUs 0,1,2,3,4: the spinning workers share cores and slow everything else down (KRUNE_POLL=auto would wait instead)".
inline std::string spinWithoutCores(int usableCpus, const std::array<int, 5>& workerCpus) {
    std::string cpus;
    for (const int cpu : workerCpus) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    return "warning: KRUNE_POLL=spin with " + std::to_string(usableCpus) + " usable CPU" +
           (usableCpus == 1 ? "" : "s") + " for workers on CPUs " + cpus +
           ": the spinning workers share cores and slow everything else down (KRUNE_POLL=auto would wait "
           "instead)\n";
}

// ---------------------------------------------------------------------------
// Python binding: the TypeError of execute() for any other argument type.
inline constexpr const char* kExecuteArgumentType = "execute() takes a str or bytes statement";
// The replay core's ValueErrors for columns krune.replay would not hand over.
inline constexpr const char* kReplayColumnShape = "replay columns must be one-dimensional and of equal length";
inline constexpr const char* kReplayColumnCount =
    "replay columns do not match the column count and top-of-book flag";

// ---------------------------------------------------------------------------
// A statement that fails outside the dispatcher's envelope: its stderr line
// starts with the prefix and the statement answers kFailedStatement. A
// statement replayed from the journal uses the replay prefix instead.
inline constexpr const char* kStatementErrorPrefix = "Error: ";
inline constexpr const char* kReplayErrorPrefix = "Warning: Failed to execute recovered SQL -> ";
inline constexpr const char* kFailedStatement = "Error\n";

// The shell's line for a journal whose statement is already on disk (a crash
// came after its last change, before the journal was emptied): it is not run
// again. Followed by the statement's text on the same line, its line feeds
// and carriage returns shown as blanks.
inline constexpr const char* kAlreadyAppliedPrefix = "Recovered SQL already applied, not run again -> ";

}  // namespace EngineMessages
