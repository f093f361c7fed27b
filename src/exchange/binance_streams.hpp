#pragma once
// The exchange's trade and kline streams: WebSocket over TLS 1.2, the server
// certificate verified against the trust anchor and the host. One stream runs
// as one task on HFTStorage::pool, holding its worker until the connection
// fails or the engine stops.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "exchange/tls_client.hpp"
#include "exchange/trade_packets.hpp"

namespace BinanceHandler {

// "/ws/<symbol in lower case>@trade", "/ws/<symbol in lower case>@kline_<interval>".
std::string tradeTarget(const std::string& symbol);
std::string klineTarget(const std::string& symbol, const std::string& interval);
// "/ws/<symbol in lower case>@depth" and, on the REST host,
// "/api/v3/depth?symbol=<symbol>&limit=<limit>".
std::string depthStreamTarget(std::string_view symbol);
std::string depthSnapshotTarget(std::string_view symbol, int32_t limit);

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
