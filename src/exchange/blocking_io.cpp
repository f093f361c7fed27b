/*
 * Makes each network step of an exchange connection a blocking call on BlockingIo: resolve feeds
 * connectTls, and connectStream adds the WebSocket handshake for the target. StreamReader then
 * returns one message per read. Before each read it arms an idle timer, and every control frame
 * re-arms it; when the timer expires it closes the socket, so the pending read fails.
 * pauseUnlessStopped waits between connections and wakes at once on a stop request.
 */
#include "exchange/blocking_io.hpp"

#include <boost/asio/connect.hpp>
#include <condition_variable>
#include <mutex>

#include "exchange/messages.hpp"

namespace BinanceHandler {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

tcp::resolver::results_type resolve(BlockingIo& io, tcp::resolver& resolver, const std::string& host, int port) {
    tcp::resolver::results_type found;
    // The handler moves the results into `found` before signalling done, so `found` is filled when
    // await returns; on failure await throws instead.
    io.await("resolving " + host, [&](auto done) {
        resolver.async_resolve(host, std::to_string(port),
                               [&found, done](const boost::system::error_code& ec,
                                              tcp::resolver::results_type results) mutable {
                                   found = std::move(results);
                                   done(ec);
                               });
    });
    return found;
}

void connectTls(BlockingIo& io, TlsStream& stream, const tcp::resolver::results_type& found) {
    beast::tcp_stream& socket = stream.next_layer();
    socket.expires_after(kStepTimeout);
    io.await("connecting", [&](auto done) {
        socket.async_connect(found, [done](const boost::system::error_code& ec, const tcp::endpoint&) mutable {
            done(ec);
        });
    });
    // The expiry is set again so the handshake gets a full kStepTimeout, however long connecting
    // took.
    socket.expires_after(kStepTimeout);
    io.await("TLS handshake", [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
}

void connectStream(BlockingIo& io, tcp::resolver& resolver, WebSocketStream& ws, const ExchangeEndpoints& endpoints,
                   const std::string& target) {
    // Host verification is set up before any connection is made; if that setup fails, nothing is
    // connected.
    if (!verifyServerAs(ws.next_layer(), endpoints.streamHost))
        throw std::runtime_error(ExchangeMessages::kTlsSetupFailed);
    connectTls(io, ws.next_layer(), resolve(io, resolver, endpoints.streamHost, endpoints.streamPort));
    // The WebSocket layer's own timeouts take over from the socket's.
    ws.next_layer().next_layer().expires_never();
    // The handshake has its timeout; the idle wait is StreamReader's.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    io.await("WebSocket handshake", [&](auto done) { ws.async_handshake(endpoints.streamHost, target, done); });
}

StreamReader::StreamReader(BlockingIo& io, WebSocketStream& ws, int idleSeconds)
    : io(io), ws(ws), idleSeconds(idleSeconds), idle(io.context) {
    // Runs inside a read for each ping, pong or close frame.
    ws.control_callback([this](websocket::frame_type, beast::string_view) { restartWait(); });
}

// Drops the callback, which captures `this`, so a read after the reader is gone cannot call into
// it.
StreamReader::~StreamReader() { ws.control_callback(); }

void StreamReader::restartWait() {
    // Setting the expiry cancels the wait under way (its handler sees
    // operation_aborted and does nothing).
    idle.expires_after(std::chrono::seconds(idleSeconds));
    idle.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        // Set before closing the socket, so read reports the idle reason rather than the socket
        // error the close causes.
        idleExpired = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);  // ends the read
    });
}

void StreamReader::read(beast::flat_buffer& buffer) {
    buffer.clear();
    restartWait();
    try {
        io.await("reading the stream", [&](auto done) { ws.async_read(buffer, done); });
    } catch (const StepFailed& failure) {
        // Checked first because the idle close makes the read fail with an ordinary socket error.
        if (idleExpired) throw std::runtime_error(ExchangeMessages::streamIdle(idleSeconds));
        if (failure.code == websocket::error::closed) throw std::runtime_error(ExchangeMessages::kStreamClosed);
        throw;
    }
}

bool pauseUnlessStopped(std::chrono::milliseconds delay, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate never holds, so the wait ends only on timeout or a stop request; nothing
    // notifies the local mutex and condition.
    wake.wait_for(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace BinanceHandler
