#pragma once
// The exchange's trade and kline streams: WebSocket over TLS 1.2, the server
// certificate verified against the trust anchor and the host. One stream runs
// as one task on HFTStorage::pool, holding its worker for as long as its
// statement stands: a failed, stalled or closed connection is reported on the
// error stream and connected again after a back-off.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "exchange/stream_registry.hpp"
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
    // into tradePacketsQueue, counting in `status`, and connects again after
    // each failure. Returns once `stop` (the engine's) or `status.stop` (a
    // newer statement on the slot) is requested, which closes the connection
    // at once.
    static void run(const tradePackets::webSocketDataPacket& templatePacket, ExchangeStreams::StreamStatus& status,
                    std::stop_token stop);
};

struct BinanceOHLCSync {
    // As above for the kline stream of `interval`; only closed klines
    // ("k"."x" true) are forwarded, and a message that is not a kline is
    // counted as malformed.
    static void run(const tradePackets::webSocketDataPacket& templatePacket, const std::string& interval,
                    ExchangeStreams::StreamStatus& status, std::stop_token stop);
};

}  // namespace BinanceHandler
