#pragma once
// The exchange's endpoints, and the TLS client set-up every exchange
// connection shares (the trade and kline streams, the depth stream and the
// depth snapshot): TLS 1.2 only, the server's certificate chain verified
// against the trust anchor and matched to the host.

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <optional>
#include <string>

namespace BinanceHandler {

// Where the exchange connections go and what they trust. Set by
// Kestrune::init from the settings before any statement runs.
struct ExchangeEndpoints {
    std::string streamHost = "stream.binance.com";  // a DNS name or an IP literal
    int streamPort = 9443;
    std::string restHost = "api.binance.com";
    int restPort = 443;
    std::optional<std::string> caFile;  // unset: the platform's trust store
    // A stream that receives no frame for this long is given up and
    // connected again (KRUNE_STREAM_IDLE_SECONDS).
    int idleSeconds = 30;
};
void setExchangeEndpoints(const ExchangeEndpoints& endpoints);
ExchangeEndpoints exchangeEndpoints();

// Initialises OpenSSL. OpenSSL registers its own clean-up with atexit when it
// is first used; calling this before the engine registers its exit hook
// makes that hook (which stops the exchange tasks) run before the clean-up.
void initialiseTls();

// A TLS 1.2 client context that verifies the peer against `caFile` (unset:
// the platform's trust store). `ready` is false when it could not be set up.
boost::asio::ssl::context tlsClientContext(const std::optional<std::string>& caFile, bool& ready);

// Makes one TLS stream check the server's certificate against `host`: a name
// against the certificate's DNS names, also sent as SNI; an IP literal against
// its IP addresses, with no SNI. False when it could not be set up.
template <typename Stream>
bool verifyServerAs(boost::asio::ssl::stream<Stream>& stream, const std::string& host) {
    boost::system::error_code ec;
    stream.set_verify_mode(boost::asio::ssl::verify_peer, ec);
    if (ec) return false;
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(host), ec);
    if (ec) return false;
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(host, notAddress);
    if (notAddress && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) return false;
    return true;
}

}  // namespace BinanceHandler
