#pragma once
// The exchange's trade and kline streams: WebSocket over TLS 1.2, the server
// certificate verified against the trust anchor and the host. One stream runs
// as one task on HFTStorage::pool, holding its worker until the connection
// fails or the engine stops.

#include <optional>
#include <stop_token>
#include <string>

#include "exchange/trade_packets.hpp"

namespace BinanceHandler {

// Where the streams connect and what they trust. Set by Kestrune::init from
// the settings before any statement runs.
struct StreamEndpoint {
    std::string host = "stream.binance.com";  // a DNS name or an IP literal
    int port = 9443;
    std::optional<std::string> caFile;  // unset: the platform's trust store
};
void setStreamEndpoint(const StreamEndpoint& endpoint);

// Initialises OpenSSL. OpenSSL registers its own clean-up with atexit when it
// is first used; calling this before the engine registers its exit hook
// makes that hook (which stops the stream tasks) run before the clean-up.
void initialiseTls();
StreamEndpoint streamEndpoint();

// "/ws/<symbol in lower case>@trade", "/ws/<symbol in lower case>@kline_<interval>".
std::string tradeTarget(const std::string& symbol);
std::string klineTarget(const std::string& symbol, const std::string& interval);

struct BinanceTradeSync {
    // Forwards every message of the trade stream of `templatePacket.symbol`
    // into tradePacketsQueue. Returns at the first network or protocol error
    // (nothing is reported, nothing retries) or once `stop` is requested,
    // which closes the connection at once.
    static void run(const tradePackets::webSocketDataPacket& templatePacket, std::stop_token stop);
};

struct BinanceOHLCSync {
    // As above for the kline stream of `interval`; only closed klines
    // ("k"."x" true) are forwarded.
    static void run(const tradePackets::webSocketDataPacket& templatePacket, const std::string& interval,
                    std::stop_token stop);
};

}  // namespace BinanceHandler
