/*
 * Serves the console over HTTP and one WebSocket path on the WebSocket server's thread. install()
 * stores the listener and registers start, stop and signalDrained as that server's guest hooks.
 * start() wraps the listener in a Server whose accept loop hands each socket to an HttpSession, or
 * to a Turnaway once kMaxConnections are open. HttpSession reads headers only and checks method,
 * body, Host and target; it then answers with an embedded file or JSON, or gives its socket to a
 * LiveSession on an /api/live upgrade. Each session holds a Slot for the connection count and is
 * tracked in `open` so stop() can close it.
 */
#include "console/console_server.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "console/api_json.hpp"
#include "console/console_counters.hpp"
#include "console/directory.hpp"
#include "console/messages.hpp"
#include "console/signal_marks.hpp"
#include "console/static_files.hpp"
#include "exchange/stream_registry.hpp"
#include "tick/slot_reader.hpp"
#include "ws/websocket_server.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace Console {

// A function-local static, so the counters exist on first use from whichever handler touches them
// first; they take no lock because every handler that changes them runs on the server thread.
Counters& counters() {
    static Counters c;
    return c;
}

namespace {

// Limits: what one request may hold and how long it may take.
constexpr size_t kHeaderLimit = 8 * 1024;
// plainTarget refuses targets longer than this as bad paths.
constexpr size_t kTargetLimit = 256;
constexpr auto kRequestTimeout = std::chrono::seconds(5);
// Compared with the number of live Slot objects, which includes live sessions; at 32 the next
// accepted socket gets Turnaway's 503.
constexpr int64_t kMaxConnections = 32;
// Checked in upgrade() before a LiveSession is made; the count starts in LiveSession's
// constructor, so clients still handshaking are included.
constexpr int64_t kMaxLive = 8;
// One live update per client at most this often (10 a second).
constexpr auto kLivePeriod = std::chrono::milliseconds(100);
// Levels a side the page's ladder and depth chart show.
constexpr int kBookLevels = 20;
// What a live client may send (it has nothing to say; the text is dropped).
constexpr size_t kLiveMessageLimit = 1024;

// Only the console's own files, no inline script or style, connections only
// back to the console itself.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// -1 means no listener; start() takes it with std::exchange, so a second start() without a new
// install() does nothing.
int listenerFd = -1;  // set by install(), taken by the server thread

// Every open connection, so the server's stop can close them.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void shut() = 0;
};
// Weak pointers, so this list never keeps a finished session alive; track() prunes the expired
// ones on every insert.
std::vector<std::weak_ptr<Connection>> open;  // server thread only

void track(const std::shared_ptr<Connection>& connection) {
    std::erase_if(open, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    open.push_back(connection);
}

// Set by stop() and cleared by start(); new reads, accepts and live updates check it, so nothing
// new is started once stop() has run.
bool stopping = false;  // server thread only

// Connection slots: counted from accept to close.
struct Slot {
    // Each session holds one Slot as a member, so the count follows the session's lifetime,
    // including every error path that destroys it.
    Slot() { ++counters().connections; }
    ~Slot() { --counters().connections; }
    // Copying is deleted so no copy could decrement the count a second time.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

// Applied to every HTTP response through textResponse and to the WebSocket handshake response
// through the decorator, so both carry the same headers; no-store keeps the browser from reusing
// stale data.
template <typename Response>
void secure(Response& res) {
    res.set(http::field::server, "krune-console");
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::cache_control, "no-store");
}

http::response<http::string_body> textResponse(http::status status, std::string body, std::string_view type,
                                               bool keepAlive) {
    // 11 is Beast's encoding of HTTP/1.1.
    http::response<http::string_body> res{status, 11};
    secure(res);
    res.set(http::field::content_type, type);
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    // Sets Content-Length from the body, so a keep-alive client knows where this response ends.
    res.prepare_payload();
    return res;
}

// Each refusal is counted once and sent with keep-alive off, so on_write closes the connection
// after it.
http::response<http::string_body> refusal(http::status status, const char* body) {
    ++counters().refused;
    return textResponse(status, body, "text/plain; charset=utf-8", false);
}

// A target the console could serve: short, plain characters, no "..".
bool plainTarget(std::string_view target) {
    // For example, "/api/ticks?slot=3" passes; "/a/../b" and "//x" fail on the substring checks,
    // and "/%2e" fails because '%' is not in the allowed set.
    if (target.empty() || target.size() > kTargetLimit || target[0] != '/') return false;
    if (target.find("..") != std::string_view::npos || target.find("//") != std::string_view::npos) return false;
    for (char c : target) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '.' || c == '_' || c == '?' || c == '=' || c == '&' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The slot of a query "slot=N" (0-99), or -1.
int64_t slotOf(std::string_view query) {
    // Only one or two digits are accepted: "slot=7" and "slot=07" give 7, while "slot=100",
    // "slot=" and "slot=3&x=1" give -1. Whether a table holds the slot is checked later against
    // the Directory.
    if (query.substr(0, 5) != "slot=") return -1;
    const std::string_view digits = query.substr(5);
    if (digits.empty() || digits.size() > 2) return -1;
    int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The host part of a Host header is an IPv4 or bracketed IPv6 address or
// localhost: a name a page from elsewhere cannot rebind to this console.
bool allowedHost(std::string_view host) {
    if (host.empty()) return false;
    if (host[0] == '[') return host.find(']') != std::string_view::npos;
    const size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name == "localhost") return true;
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

// A live client: one slot's updates, at most every kLivePeriod, one write in
// flight; a write still in flight at the next period skips it (the next
// update carries what the skipped one would have).
class LiveSession : public Connection, public std::enable_shared_from_this<LiveSession> {
public:
    // Counts itself as live from construction until destruction.
    LiveSession(tcp::socket socket, int64_t slot_)
        : ws(std::move(socket)), timer(ws.get_executor()), slot(slot_) {
        ++counters().live;
    }
    ~LiveSession() override { --counters().live; }

    // Takes the request HttpSession has already parsed, so async_accept answers the upgrade
    // without reading it again. A client message over kLiveMessageLimit fails the read, and
    // on_read then shuts the session.
    void run(http::request<http::empty_body> request) {
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { secure(res); }));
        ws.read_message_max(kLiveMessageLimit);
        ws.async_accept(request, beast::bind_front_handler(&LiveSession::on_accept, shared_from_this()));
    }

    // Closing the socket completes the pending read and write with errors, and cancelling the
    // timer ends the update cycle. Once those handlers drop their shared_ptr copies, the session
    // is destroyed and both counters go down.
    void shut() override {
        beast::error_code ignored;
        timer.cancel();
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

private:
    void on_accept(beast::error_code ec) {
        // The read runs only to notice the client going away; update() starts the 100 ms timer
        // cycle.
        if (ec || stopping) return;
        do_read();
        update();
    }

    void do_read() {
        ws.async_read(incoming, beast::bind_front_handler(&LiveSession::on_read, shared_from_this()));
    }

    // Anything received is discarded. Any read error, including the client closing, shuts the
    // session.
    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            shut();
            return;
        }
        incoming.consume(incoming.size());
        do_read();
    }

    // A message is built only when no write is pending, while the timer keeps firing every
    // kLivePeriod. A slow client therefore has at most one message queued and simply misses
    // periods. A cancelled timer ends the cycle because the handler reschedules only on success.
    void update() {
        if (stopping) return;
        if (!writing) {
            // Kept in a member because async_write reads from this buffer until on_write runs.
            outgoing = build();
            writing = true;
            ws.text(true);
            ws.async_write(net::buffer(outgoing),
                           beast::bind_front_handler(&LiveSession::on_write, shared_from_this()));
        }
        timer.expires_after(kLivePeriod);
        timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->update();
        });
    }

    void on_write(beast::error_code ec, std::size_t) {
        // Clearing the flag lets the next timer period send again; a write error shuts the
        // session.
        writing = false;
        if (ec) shut();
    }

    // Takes one Directory snapshot, so every part of the update uses the same names. When no table
    // holds the slot, the update carries only feed, streams, console and "slot":null.
    std::string build() {
        const std::shared_ptr<const Directory> directory = currentDirectory();
        std::string out = "{\"feed\":" + TickReader::fetchFeed() + ",\"streams\":" +
                          ExchangeStreams::streamsJson(directory->streams) +
                          ",\"console\":" + consoleCountersJson();
        const SlotEntry* entry = directory->find(slot);
        if (!entry) return out + ",\"slot\":null}";
        // A slot taken over by another table starts again from its ring.
        const std::string table = entry->database + '.' + entry->table;
        // For example, if slot 3 moves from d.t to d.u, both cursors drop to 0 and the client gets
        // the new table's whole ring.
        if (table != shownTable) {
            shownTable = table;
            after = 0;
            marksAfter = 0;
        }
        // The packet count is the copy's, so no row is sent twice or missed.
        const std::string ticks = ticksJson(*entry, after, &after);
        // marksAfter is passed both as the cursor and as the reference that marksJson updates to
        // the newest mark it reports.
        out += ",\"slot\":" + ticks + ",\"values\":" + valuesJson(*entry) +
               ",\"marks\":" + marksJson(*entry, signalMarks(), marksAfter, marksAfter) +
               ",\"book\":" + (entry->bookSymbol.view().empty() ? std::string("null") : bookJson(*entry, kBookLevels));
        return out + '}';
    }

    websocket::stream<beast::tcp_stream> ws;
    net::steady_timer timer;
    beast::flat_buffer incoming;
    std::string outgoing;
    bool writing = false;
    // Fixed at upgrade from the query.
    const int64_t slot;
    // The "database.table" last sent. It starts empty, so the first build always takes the reset
    // branch.
    std::string shownTable;
    int64_t after = 0;
    uint64_t marksAfter = 0;
    Slot held;
};

// One HTTP connection: requests read one at a time (headers only; a body is
// refused), answered, and the next read while the client keeps it alive.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    // The buffer's maximum size is header limit plus 1024, so a read cannot grow it past that.
    explicit HttpSession(tcp::socket socket) : stream(std::move(socket)), buffer(kHeaderLimit + 1024) {}

    void run() { do_read(); }

    void shut() override {
        beast::error_code ignored;
        stream.socket().close(ignored);
    }

private:
    void do_read() {
        if (stopping) return;
        // A Beast parser handles one message, so each request gets a new parser with the header
        // limit set before reading.
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        // Covers reading one request's headers; a keep-alive connection idle for 5 s is closed.
        stream.expires_after(kRequestTimeout);
        http::async_read_header(stream, buffer, *parser,
                                beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        if (ec == http::error::header_limit) return send(refusal(http::status::request_header_fields_too_large,
                                                                 ConsoleMessages::kHeadersTooLarge));
        if (ec) {
            // Ordinary closes, timeouts, aborts and resets are not counted; any other error, such
            // as bytes that do not parse as HTTP, counts as refused.
            if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != net::error::eof &&
                ec != net::error::operation_aborted && ec != net::error::connection_reset)
                ++counters().refused;  // not HTTP at all
            return shut();
        }
        // The checks run in this order: method, body, Host, target, then routing. Each refusal
        // ends the connection.
        const http::request<http::empty_body>& req = parser->get();
        if (req.method() != http::verb::get) {
            auto res = refusal(http::status::method_not_allowed, ConsoleMessages::kMethodNotAllowed);
            res.set(http::field::allow, "GET");
            return send(std::move(res));
        }
        // A Content-Length of 0 is allowed; chunked encoding or any positive length is refused
        // without reading the body.
        if (req.chunked() || (req.has_content_length() && parser->content_length().value_or(0) > 0))
            return send(refusal(http::status::bad_request, ConsoleMessages::kBodyRefused));
        if (!allowedHost(req[http::field::host]))
            return send(refusal(http::status::forbidden, ConsoleMessages::kHostRefused));
        const std::string_view target = req.target();
        if (!plainTarget(target)) return send(refusal(http::status::bad_request, ConsoleMessages::kBadPath));
        const size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

        // Only a GET carrying upgrade headers goes live. A plain GET to /api/live falls through to
        // route() and gets 404.
        if (path == "/api/live" && websocket::is_upgrade(req)) return upgrade(query);
        route(path, query, req.keep_alive());
    }

    void upgrade(std::string_view query) {
        const http::request<http::empty_body>& req = parser->get();
        const std::string_view origin = req[http::field::origin];
        if (!origin.empty() && origin != "http://" + std::string(req[http::field::host]))
            return send(refusal(http::status::forbidden, ConsoleMessages::kOriginRefused));
        const int64_t slot = slotOf(query);
        if (slot < 0) return send(refusal(http::status::bad_request, ConsoleMessages::kBadSlot));
        if (counters().live >= kMaxLive) return send(refusal(http::status::service_unavailable, ConsoleMessages::kBusy));
        // The request timeout is removed before the socket leaves this stream, so it cannot close
        // a socket the live session now owns; the WebSocket's suggested timeouts apply from then
        // on.
        stream.expires_never();
        auto live = std::make_shared<LiveSession>(stream.release_socket(), slot);
        track(live);
        // Nothing is left pending on this HttpSession, so it is destroyed once the handler returns
        // and its Slot is released, while LiveSession's own Slot counts the connection from here
        // on.
        live->run(parser->release());
    }

    // Paths outside /api/ are embedded files and get 404 if a query is present. The four slot-free
    // endpoints require an empty query, so "/api/slots?x=1" ends in 404.
    void route(std::string_view path, std::string_view query, bool keepAlive) {
        if (path.substr(0, 5) != "/api/") {
            const EmbeddedFile* file = findEmbeddedFile(path);
            if (!file || !query.empty()) return send(refusal(http::status::not_found, ConsoleMessages::kNotFound));
            return send(textResponse(http::status::ok,
                                     std::string(reinterpret_cast<const char*>(file->data), file->size),
                                     contentTypeOf(file->path), keepAlive));
        }
        const std::shared_ptr<const Directory> directory = currentDirectory();
        const auto json = [&](std::string body) {
            send(textResponse(http::status::ok, std::move(body), "application/json", keepAlive));
        };
        if (query.empty()) {
            if (path == "/api/slots") return json(slotsJson(*directory));
            if (path == "/api/feed") return json(TickReader::fetchFeed());
            if (path == "/api/streams") return json(ExchangeStreams::streamsJson(directory->streams));
            if (path == "/api/console") return json(consoleCountersJson());
        }
        if (path != "/api/ticks" && path != "/api/values" && path != "/api/book")
            return send(refusal(http::status::not_found, ConsoleMessages::kNotFound));
        const int64_t slot = slotOf(query);
        if (slot < 0) return send(refusal(http::status::bad_request, ConsoleMessages::kBadSlot));
        const SlotEntry* entry = directory->find(slot);
        if (!entry) return send(refusal(http::status::not_found, ConsoleMessages::kNoTable));
        // After 0, so the answer holds every tick still in the ring.
        if (path == "/api/ticks") return json(ticksJson(*entry, 0));
        if (path == "/api/values") return json(valuesJson(*entry));
        const std::string book = bookJson(*entry, kBookLevels);
        // A slot without an order book becomes a 404 with a text body rather than a JSON null.
        if (book == "null") return send(refusal(http::status::not_found, ConsoleMessages::kNoBook));
        json(book);
    }

    // The response lives in a shared_ptr member because async_write reads it until on_write. Only
    // one response is outstanding, because the next read starts only in on_write.
    void send(http::response<http::string_body> res) {
        response = std::make_shared<http::response<http::string_body>>(std::move(res));
        stream.expires_after(kRequestTimeout);
        http::async_write(stream, *response, beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        // Keep-alive comes from the response, which textResponse set from the request; refusals
        // always set it false.
        const bool again = !ec && response->keep_alive();
        response.reset();
        if (!again) {
            beast::error_code ignored;
            // Shutting down the send side before closing tells the client the response is
            // complete.
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return shut();
        }
        do_read();
    }

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::shared_ptr<http::response<http::string_body>> response;
    Slot held;
};

// Over the cap: a fixed 503, written once, then the connection is closed.
class Turnaway : public std::enable_shared_from_this<Turnaway> {
public:
    // Turnaway holds no Slot, so it does not count toward the cap, but refusal() still counts it
    // as refused.
    explicit Turnaway(tcp::socket socket) : stream(std::move(socket)) {
        response = refusal(http::status::service_unavailable, ConsoleMessages::kBusy);
    }
    void run() {
        // One second to write the 503; the socket is closed after the write completes, whether it
        // succeeded or not.
        stream.expires_after(std::chrono::seconds(1));
        http::async_write(stream, response, [self = shared_from_this()](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->stream.socket().close(ignored);
        });
    }

private:
    beast::tcp_stream stream;
    http::response<http::string_body> response;
};

class Server : public std::enable_shared_from_this<Server> {
public:
    // Adopts the listener descriptor. On failure the descriptor is closed and one line is printed;
    // the acceptor stays closed, so do_accept returns at once and the console stays off.
    Server(net::io_context& ioc_, int fd) : ioc(ioc_), acceptor(ioc_), retry(ioc_) {
        beast::error_code ec;
        acceptor.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            std::cerr << ConsoleMessages::listenerLost(ec.message());
        }
    }

    void do_accept() {
        if (!acceptor.is_open() || stopping) return;
        acceptor.async_accept(ioc, beast::bind_front_handler(&Server::on_accept, shared_from_this()));
    }

    void close() {
        beast::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
    }

private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        // operation_aborted or a closed acceptor means close() has run, so the loop ends without
        // another accept.
        if (ec == net::error::operation_aborted || !acceptor.is_open() || stopping) return;
        if (ec) {
            // Out of descriptors, say: try again shortly instead of spinning.
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([self = shared_from_this()](beast::error_code waited) {
                if (!waited) self->do_accept();
            });
            return;
        }
        if (counters().connections >= kMaxConnections) {
            std::make_shared<Turnaway>(std::move(socket))->run();
        } else {
            auto session = std::make_shared<HttpSession>(std::move(socket));
            track(session);
            session->run();
        }
        // The next accept starts after every accepted socket, whether it became a session or a
        // Turnaway.
        do_accept();
    }

    net::io_context& ioc;
    tcp::acceptor acceptor;
    net::steady_timer retry;
};

std::shared_ptr<Server> server;  // server thread only, from start to stop

// Run by the WebSocket server as the guest start hook.
void start(net::io_context& ioc) {
    stopping = false;
    if (listenerFd < 0) return;
    server = std::make_shared<Server>(ioc, std::exchange(listenerFd, -1));
    server->do_accept();
}

// Sets stopping first, so completion handlers that run after this start nothing new; then closes
// the acceptor and its retry timer, and shuts every session still alive.
void stop() {
    stopping = true;
    if (server) server->close();
    server.reset();
    for (const auto& weak : open)
        if (auto connection = weak.lock()) connection->shut();
    open.clear();
}

// The server's drain passes each signal here; its first argument goes to note() as the slot
// number.
void signalDrained(int64_t symbol, int64_t strategyPosition) { signalMarks().note(symbol, strategyPosition); }

}  // namespace

int openListener(const Config& config, std::string& failure) {
    return WebSocketServer::openTcpListener(config.address, config.port, failure);
}

// Also turns on directory publishing, so currentDirectory() returns filled copies once the
// statement thread publishes.
void install(int listener) {
    listenerFd = listener;
    setDirectoryEnabled(true);
    WebSocketServer::setGuest({start, stop, signalDrained});
}

}  // namespace Console
