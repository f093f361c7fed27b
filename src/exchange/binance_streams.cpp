// The trade and kline stream tasks. A task runs for as long as its statement
// stands: it connects, forwards messages until the connection fails, stalls
// (no frame for KRUNE_STREAM_IDLE_SECONDS) or is closed, writes one line
// saying why, waits (ReconnectBackoff) and connects again. Each connection
// owns a private I/O context, its TLS context and its socket, on the task's
// stack; every network step is interrupted at once by a stop request (engine
// shutdown, or a newer statement on the same slot), and so is the pause.

#include "exchange/binance_streams.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cctype>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "exchange/blocking_io.hpp"
#include "exchange/messages.hpp"
#include "exchange/reconnect_backoff.hpp"

namespace BinanceHandler {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using ExchangeStreams::State;

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

enum class KlineCheck { Closed, Open, Malformed };

// A closed kline: a JSON object whose "k" is an object with "x" true. An
// open one ("x" false) is skipped; anything else is malformed.
KlineCheck checkKline(const std::string& text) {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return KlineCheck::Malformed;
    const auto k = message.find("k");
    if (k == message.end() || !k->is_object()) return KlineCheck::Malformed;
    const auto x = k->find("x");
    if (x == k->end() || !x->is_boolean()) return KlineCheck::Malformed;
    return x->get<bool>() ? KlineCheck::Closed : KlineCheck::Open;
}

// One connection: from resolving the host to the first failure, which it
// throws (Stopped when stopped). A connection that delivers a message starts
// the back-off again.
[[noreturn]] void runConnection(const tradePackets::webSocketDataPacket& templatePacket, const std::string& target,
                                bool klines, ExchangeStreams::StreamStatus& status, ReconnectBackoff& backoff,
                                const std::stop_token& stop) {
    const ExchangeEndpoints endpoints = exchangeEndpoints();
    BlockingIo io(stop, std::stop_token());
    bool tlsReady = false;
    boost::asio::ssl::context tls = tlsClientContext(endpoints.caFile, tlsReady);
    if (!tlsReady) throw std::runtime_error(ExchangeMessages::kTlsSetupFailed);
    tcp::resolver resolver(io.context);
    WebSocketStream ws(io.context, tls);
    connectStream(io, resolver, ws, endpoints, target);
    status.state.store(State::Live);

    StreamReader reader(io, ws, endpoints.idleSeconds);
    beast::flat_buffer buffer;
    for (;;) {
        reader.read(buffer);
        status.messages.fetch_add(1, std::memory_order_relaxed);
        backoff.reset();
        std::string text = beast::buffers_to_string(buffer.data());
        if (klines) {
            const KlineCheck check = checkKline(text);
            if (check == KlineCheck::Malformed) status.malformed.fetch_add(1, std::memory_order_relaxed);
            if (check != KlineCheck::Closed) continue;
        }
        tradePackets::webSocketDataPacket packet;
        packet.valid = templatePacket.valid;
        packet.symbol = templatePacket.symbol;
        std::memcpy(packet.symbolText, templatePacket.symbolText, sizeof(packet.symbolText));
        packet.slot = templatePacket.slot;
        packet.kind = klines ? tradePackets::kKline : templatePacket.kind;
        packet.payload = std::move(text);
        if (!tradePackets::pushWaiting(packet, stop)) throw Stopped{};
    }
}

void runStream(const tradePackets::webSocketDataPacket& templatePacket, const std::string& target, bool klines,
               ExchangeStreams::StreamStatus& status, std::stop_token engineStop) {
    // Either the engine's stop or the statement's replacement ends the task.
    std::stop_source stopSource;
    std::stop_callback onEngine(engineStop, [&stopSource] { stopSource.request_stop(); });
    std::stop_callback onReplaced(status.stop.get_token(), [&stopSource] { stopSource.request_stop(); });
    const std::stop_token stop = stopSource.get_token();
    const char* what = klines ? ExchangeMessages::kKlineStream : ExchangeMessages::kTradeStream;

    ReconnectBackoff backoff;
    while (!stop.stop_requested()) {
        std::string why;
        try {
            runConnection(templatePacket, target, klines, status, backoff, stop);
        } catch (const Stopped&) {
            return;
        } catch (const std::exception& error) {
            why = error.what();
        }
        if (stop.stop_requested()) return;
        status.state.store(State::Connecting);
        const std::chrono::milliseconds delay = backoff.next();
        std::cerr << ExchangeMessages::streamFailed(what, templatePacket.symbol, templatePacket.slot, why,
                                                    static_cast<double>(delay.count()) / 1000.0);
        status.reconnects.fetch_add(1, std::memory_order_relaxed);
        if (!pauseUnlessStopped(delay, stop)) return;
    }
}

}  // namespace

std::string tradeTarget(const std::string& symbol) { return "/ws/" + lowerCase(symbol) + "@trade"; }

std::string klineTarget(const std::string& symbol, const std::string& interval) {
    return "/ws/" + lowerCase(symbol) + "@kline_" + interval;
}

std::string depthStreamTarget(std::string_view symbol) { return "/ws/" + lowerCase(symbol) + "@depth"; }

std::string depthSnapshotTarget(std::string_view symbol, int32_t limit) {
    return "/api/v3/depth?symbol=" + std::string(symbol) + "&limit=" + std::to_string(limit);
}

void BinanceTradeSync::run(const tradePackets::webSocketDataPacket& templatePacket,
                           ExchangeStreams::StreamStatus& status, std::stop_token stop) {
    runStream(templatePacket, tradeTarget(templatePacket.symbol), false, status, std::move(stop));
}

void BinanceOHLCSync::run(const tradePackets::webSocketDataPacket& templatePacket, const std::string& interval,
                          ExchangeStreams::StreamStatus& status, std::stop_token stop) {
    runStream(templatePacket, klineTarget(templatePacket.symbol, interval), true, status, std::move(stop));
}

}  // namespace BinanceHandler
