#pragma once
// Network steps of the exchange connections as blocking calls that a stop
// request interrupts. Each connection runs its asynchronous operations one at
// a time on a private I/O context owned by the thread that uses it; a stop
// request (engine shutdown, or a newer statement on the same slot) stops
// that context, so whichever step is waiting (resolving, connecting, a
// handshake, a response, the next stream frame) ends at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "exchange/tls_client.hpp"

namespace BinanceHandler {

// Connecting, each handshake and the whole snapshot exchange must finish
// within this; a peer that stalls there fails the step instead of hanging.
inline constexpr std::chrono::seconds kStepTimeout{30};

// Thrown when a stop request interrupted a step: not a failure.
struct Stopped {};

// A step that failed; `code` tells a timeout from other errors.
struct StepFailed : std::runtime_error {
    StepFailed(const std::string& step, const boost::system::error_code& code)
        : std::runtime_error(step + ": " + code.message()), code(code) {}
    boost::system::error_code code;
};

class BlockingIo {
public:
    // Either token's stop request interrupts the step under way and every
    // later one.
    BlockingIo(std::stop_token first, std::stop_token second)
        : onFirst(std::move(first), Interrupt{this}), onSecond(std::move(second), Interrupt{this}) {}

    // Starts one operation with a completion handler and runs the context
    // until it completes. Throws Stopped when interrupted, and StepFailed
    // naming `step` when the operation fails.
    template <typename Start>
    void await(const std::string& step, Start&& start) {
        context.restart();
        if (interrupted.load()) throw Stopped{};
        boost::system::error_code result;
        bool done = false;
        start([&result, &done](const boost::system::error_code& ec, auto&&...) {
            result = ec;
            done = true;
        });
        // One handler at a time until this operation's: the WebSocket
        // layer keeps a timer pending for its timeouts, so the context is
        // never out of work while a stream is open.
        while (!done && context.run_one() != 0) {
        }
        if (!done) throw Stopped{};
        if (result) throw StepFailed(step, result);
    }

    boost::asio::io_context context;

private:
    struct Interrupt {
        BlockingIo* io;
        void operator()() const {
            io->interrupted.store(true);
            io->context.stop();
        }
    };
    std::atomic<bool> interrupted{false};
    std::stop_callback<Interrupt> onFirst;
    std::stop_callback<Interrupt> onSecond;
};

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using WebSocketStream = boost::beast::websocket::stream<TlsStream>;

boost::asio::ip::tcp::resolver::results_type resolve(BlockingIo& io, boost::asio::ip::tcp::resolver& resolver,
                                                     const std::string& host, int port);

// Connects the TLS stream's socket to the first address that accepts and
// performs the TLS handshake, within kStepTimeout each.
void connectTls(BlockingIo& io, TlsStream& stream, const boost::asio::ip::tcp::resolver::results_type& found);

// Resolves the stream host, connects, and performs the TLS and WebSocket
// handshakes for `target`.
void connectStream(BlockingIo& io, boost::asio::ip::tcp::resolver& resolver, WebSocketStream& ws,
                   const ExchangeEndpoints& endpoints, const std::string& target);

// Reads the messages of one connected stream. A read fails when no frame at
// all (data, ping, pong or close) arrived for `idleSeconds`: each frame
// restarts the wait. Pings from the server are answered while a read waits.
// (The WebSocket layer's own idle timeout cannot do this: without keep-alive
// pings it ends the connection that long after it opened, busy or not, and
// with them a server that answers pings but sends nothing else stays.)
// Lives inside the connection's scope: it holds the stream and the context.
class StreamReader {
public:
    StreamReader(BlockingIo& io, WebSocketStream& ws, int idleSeconds);
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // The next message into `buffer` (cleared first). Throws Stopped, the
    // idle reason, the close reason when the server closed the stream, or
    // StepFailed.
    void read(boost::beast::flat_buffer& buffer);

private:
    void restartWait();

    BlockingIo& io;
    WebSocketStream& ws;
    const int idleSeconds;
    boost::asio::steady_timer idle;
    bool idleExpired = false;
};

// Waits `delay`, or less when `stop` is requested meanwhile; answers false
// when it was.
bool pauseUnlessStopped(std::chrono::milliseconds delay, const std::stop_token& stop);

}  // namespace BinanceHandler
