// The fan-out benchmark's baseline, compiled by run_bench.py into build/:
// a minimal Boost.Beast broadcast server with the engine's structure and
// nothing else (one thread running one io_context, a strand and an outgoing
// queue per session, one message written at a time).
//
//   ws_broadcast PORT CLIENTS RATE SECONDS SLOTS
//
// Listens on 127.0.0.1:PORT and prints "ready" on stderr. Once CLIENTS
// clients have finished their handshake it broadcasts RATE messages a second
// for SECONDS, paced by a 1 ms timer: message i is the text the engine sends
// for slot i % SLOTS, strategy position 0. It exits when every client has
// closed its connection.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Session;
std::vector<std::shared_ptr<Session>> sessions;
int joined = 0, left = 0;

struct Session : std::enable_shared_from_this<Session> {
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::shared_ptr<const std::string>> outgoing;

    explicit Session(tcp::socket&& socket) : ws(std::move(socket)) {}

    void run(std::function<void()> onJoin) {
        ws.async_accept([self = shared_from_this(), onJoin](beast::error_code ec) {
            if (ec) return;
            sessions.push_back(self);
            ++joined;
            self->read();
            onJoin();
        });
    }
    void read() {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                ++left;
                return;
            }
            self->buffer.consume(self->buffer.size());
            self->read();
        });
    }
    void send(const std::shared_ptr<const std::string>& text) {
        net::post(ws.get_executor(), [self = shared_from_this(), text] {
            self->outgoing.push_back(text);
            if (self->outgoing.size() == 1) self->write();
        });
    }
    void write() {
        ws.async_write(net::buffer(*outgoing.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->outgoing.pop_front();
            if (!ec && !self->outgoing.empty()) self->write();
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: ws_broadcast PORT CLIENTS RATE SECONDS SLOTS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]), clients = std::atoi(argv[2]), slots = std::atoi(argv[5]);
    const long total = std::atol(argv[3]) * std::atol(argv[4]);
    const double perMs = std::atof(argv[3]) / 1000.0;

    net::io_context ioc(1);
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    net::steady_timer timer(ioc);
    long sent = 0;
    std::chrono::steady_clock::time_point start;

    std::function<void(beast::error_code)> tick = [&](beast::error_code) {
        const double elapsedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        long due = static_cast<long>(elapsedMs * perMs);
        if (due > total) due = total;
        char text[32];
        for (; sent < due; ++sent) {
            std::snprintf(text, sizeof(text), "%04ld%04dTrue", sent % slots, 0);
            auto message = std::make_shared<const std::string>(text);
            for (auto& session : sessions) session->send(message);
        }
        if (sent < total) {
            timer.expires_after(std::chrono::milliseconds(1));
            timer.async_wait(tick);
        }
    };
    auto onJoin = [&] {
        if (joined == clients) {
            start = std::chrono::steady_clock::now();
            tick({});
        }
    };
    std::function<void()> accept = [&] {
        acceptor.async_accept(net::make_strand(ioc), [&](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                socket.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(socket))->run(onJoin);
            }
            accept();
        });
    };
    accept();
    std::fprintf(stderr, "ready\n");
    std::fflush(stderr);
    // Ends once every client has left after the stream.
    while (!(joined == clients && left == clients)) ioc.run_one();
    return 0;
}
