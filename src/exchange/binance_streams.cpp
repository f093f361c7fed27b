// The trade and kline stream tasks. Each task owns everything it uses: a
// private I/O context, its TLS context and the one socket, all on its own
// stack, driven by ioc.run() on the pool worker that runs the task. Every
// step is asynchronous, so a stop request (a std::stop_callback that stops
// the I/O context) ends the task at once wherever it is: resolving,
// connecting, in a handshake or waiting for a message. The socket closes when
// the task's objects are destroyed on return.

#include "exchange/binance_streams.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>


namespace BinanceHandler {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// A closed kline: a JSON object whose "k" is an object with "x" true.
bool isClosedKline(const std::string& text) {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return false;
    const auto k = message.find("k");
    if (k == message.end() || !k->is_object()) return false;
    const auto x = k->find("x");
    return x != k->end() && x->is_boolean() && x->get<bool>();
}

class StreamSession {
public:
    StreamSession(const tradePackets::webSocketDataPacket& templatePacket, std::string target, bool klines,
                  std::stop_token stop)
        : templatePacket(templatePacket), target(std::move(target)), klines(klines), stop(std::move(stop)),
          endpoint(exchangeEndpoints()), tls(tlsClientContext(endpoint.caFile, tlsReady)), resolver(io),
          stream(io, tls) {}

    void run() {
        if (!tlsReady || !prepareStream()) return;
        // From here a stop request ends io.run() wherever it is.
        std::stop_callback onStop(stop, [this] { io.stop(); });
        if (stop.stop_requested()) return;
        resolver.async_resolve(endpoint.streamHost, std::to_string(endpoint.streamPort),
                               [this](const boost::system::error_code& ec, tcp::resolver::results_type found) {
                                   if (!ec) connect(found);
                               });
        io.run();
    }

private:
    // The stream's TLS object copies the context's settings when it is
    // made, so the context is built first (member order).
    bool prepareStream() { return verifyServerAs(stream.next_layer(), endpoint.streamHost); }

    void connect(const tcp::resolver::results_type& found) {
        asio::async_connect(stream.next_layer().next_layer(), found,
                            [this](const boost::system::error_code& ec, const tcp::endpoint&) {
                                if (!ec) tlsHandshake();
                            });
    }

    void tlsHandshake() {
        stream.next_layer().async_handshake(ssl::stream_base::client, [this](const boost::system::error_code& ec) {
            if (!ec) webSocketHandshake();
        });
    }

    void webSocketHandshake() {
        stream.async_handshake(endpoint.streamHost, target, [this](const boost::system::error_code& ec) {
            if (!ec) readNext();
        });
    }

    void readNext() {
        buffer.clear();
        stream.async_read(buffer, [this](const boost::system::error_code& ec, std::size_t) {
            if (ec) return;  // closed, reset, protocol error: the task ends
            std::string text = beast::buffers_to_string(buffer.data());
            if (klines && !isClosedKline(text)) return readNext();
            tradePackets::webSocketDataPacket packet;
            packet.valid = templatePacket.valid;
            packet.symbol = templatePacket.symbol;
            std::memcpy(packet.symbolText, templatePacket.symbolText, sizeof(packet.symbolText));
            packet.slot = templatePacket.slot;
            packet.kind = klines ? tradePackets::kKline : templatePacket.kind;
            packet.payload = std::move(text);
            if (!tradePackets::pushWaiting(packet, stop)) return;
            readNext();
        });
    }

    const tradePackets::webSocketDataPacket& templatePacket;
    const std::string target;
    const bool klines;
    const std::stop_token stop;
    const ExchangeEndpoints endpoint;
    bool tlsReady = false;
    asio::io_context io;
    ssl::context tls;
    tcp::resolver resolver;
    websocket::stream<ssl::stream<tcp::socket>> stream;
    beast::flat_buffer buffer;
};

}  // namespace

std::string tradeTarget(const std::string& symbol) { return "/ws/" + lowerCase(symbol) + "@trade"; }

std::string klineTarget(const std::string& symbol, const std::string& interval) {
    return "/ws/" + lowerCase(symbol) + "@kline_" + interval;
}

std::string depthStreamTarget(std::string_view symbol) { return "/ws/" + lowerCase(symbol) + "@depth"; }

std::string depthSnapshotTarget(std::string_view symbol, int32_t limit) {
    return "/api/v3/depth?symbol=" + std::string(symbol) + "&limit=" + std::to_string(limit);
}

void BinanceTradeSync::run(const tradePackets::webSocketDataPacket& templatePacket, std::stop_token stop) {
    StreamSession(templatePacket, tradeTarget(templatePacket.symbol), false, std::move(stop)).run();
}

void BinanceOHLCSync::run(const tradePackets::webSocketDataPacket& templatePacket, const std::string& interval,
                          std::stop_token stop) {
    StreamSession(templatePacket, klineTarget(templatePacket.symbol, interval), true, std::move(stop)).run();
}

}  // namespace BinanceHandler
