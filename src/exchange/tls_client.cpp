/*
 * Holds the exchange endpoints behind a mutex and builds the TLS client context shared by the
 * exchange connections. setExchangeEndpoints and exchangeEndpoints each copy the whole struct
 * under the lock, so a reader never sees half an update. tlsClientContext pins the protocol to TLS
 * 1.2, then sets peer verification and a trust anchor, and reports through ready whether every
 * step succeeded.
 */
#include "exchange/tls_client.hpp"

#include "base/thread_annotations.hpp"

namespace BinanceHandler {
namespace {

Mutex endpointsMutex;
ExchangeEndpoints endpointsInForce GUARDED_BY(endpointsMutex);

}  // namespace

void setExchangeEndpoints(const ExchangeEndpoints& endpoints) {
    MutexLock lock(endpointsMutex);
    endpointsInForce = endpoints;
}

ExchangeEndpoints exchangeEndpoints() {
    MutexLock lock(endpointsMutex);
    return endpointsInForce;
}

void initialiseTls() { OPENSSL_init_ssl(0, nullptr); }

boost::asio::ssl::context tlsClientContext(const std::optional<std::string>& caFile, bool& ready) {
    namespace ssl = boost::asio::ssl;
    ssl::context tls(ssl::context::tls_client);
    boost::system::error_code ec;
    // Setting both the minimum and the maximum to TLS1_2_VERSION allows only that version.
    ready = SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION) == 1;
    tls.set_verify_mode(ssl::verify_peer, ec);
    // The trust anchor is loaded only when verify mode took. Any error clears ready, but the
    // context is still returned, and the caller must check ready.
    if (!ec) {
        if (caFile) tls.load_verify_file(*caFile, ec);
        else tls.set_default_verify_paths(ec);
    }
    if (ec) ready = false;
    return tls;
}

}  // namespace BinanceHandler
