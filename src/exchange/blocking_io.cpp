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
    socket.expires_after(kStepTimeout);
    io.await("TLS handshake", [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
}

void connectStream(BlockingIo& io, tcp::resolver& resolver, WebSocketStream& ws, const ExchangeEndpoints& endpoints,
                   const std::string& target) {
    if (!verifyServerAs(ws.next_layer(), endpoints.streamHost))
        throw std::runtime_error(ExchangeMessages::kTlsSetupFailed);
    connectTls(io, ws.next_layer(), resolve(io, resolver, endpoints.streamHost, endpoints.streamPort));
    // The WebSocket layer's own timeouts take over from the socket's.
    ws.next_layer().next_layer().expires_never();
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    // No keep-alive pings of our own: a server that answers pings but sends
    // nothing else is as stalled as one that is gone.
    timeouts.idle_timeout = std::chrono::seconds(endpoints.idleSeconds);
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    io.await("WebSocket handshake", [&](auto done) { ws.async_handshake(endpoints.streamHost, target, done); });
}

bool pauseUnlessStopped(std::chrono::milliseconds delay, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace BinanceHandler
