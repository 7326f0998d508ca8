#pragma once

// Vantor over TLS. Include this header, and link Vantor::vantor_https, only where HTTPS is
// wanted: it is the one part of the framework that needs OpenSSL.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <vantor/detail/alpn.hpp>
#include <vantor/detail/tls_layer.hpp>
#include <vantor/reply.hpp>
#include <vantor/server_base.hpp>
#include <vantor/target.hpp>

namespace Vantor {

/// The server over TLS on TCP: TLS 1.2 and later, with the system OpenSSL's default ciphers.
/// The handshake must complete within `request_timeout`; a connection that ends gracefully
/// sends close_notify first. `config.port` starts at 443; everything else is as in `Server`.
class HttpsServer : public ServerBase<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> {
  public:
    /// Serves the certificate chain in `certificate_chain_file` (PEM, the server's certificate
    /// first) with the unencrypted PEM key in `private_key_file`. Given `client_ca_file`
    /// (PEM), every client must present a certificate that those authorities vouch for.
    /// Files that cannot be read, or a key that does not match, throw
    /// boost::system::system_error.
    HttpsServer(const std::string& certificate_chain_file, const std::string& private_key_file,
                const std::string& client_ca_file = {})
        : HttpsServer(boost::asio::ssl::context(boost::asio::ssl::context::tls_server)) {
        context.use_certificate_chain_file(certificate_chain_file);
        context.use_private_key_file(private_key_file, boost::asio::ssl::context::pem);
        if (!client_ca_file.empty()) {
            context.load_verify_file(client_ca_file);
            context.set_verify_mode(boost::asio::ssl::verify_peer |
                                    boost::asio::ssl::verify_fail_if_no_peer_cert);
        }
    }

    /// For a context set up by the caller (a key behind a password, settings of its own);
    /// versions before TLS 1.2 are refused all the same.
    explicit HttpsServer(boost::asio::ssl::context configured) : context(std::move(configured)) {
        config.port = 443;
        socket_maker.context = &context;
        if (::SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
            throw boost::system::system_error(
                boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                          boost::asio::error::get_ssl_category()),
                "set_min_proto_version");
        }
        // Read at each handshake, so that `config.http2.enabled` may be set after construction.
        ::SSL_CTX_set_alpn_select_cb(context.native_handle(), &HttpsServer::select_protocol, this);
    }

    /// Every connection's TLS session is made from this context. Its ALPN callback is the
    /// server's: it offers "h2" and "http/1.1" (see `config.http2`).
    boost::asio::ssl::context context;

  private:
    static int select_protocol(SSL*, const unsigned char** chosen, unsigned char* chosen_length,
                               const unsigned char* offered, unsigned int offered_length,
                               void* server) {
        const std::string_view name =
            detail::choose_alpn({reinterpret_cast<const char*>(offered), offered_length},
                                static_cast<const HttpsServer*>(server)->config.http2.enabled);
        if (name.empty()) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        *chosen = reinterpret_cast<const unsigned char*>(name.data());
        *chosen_length = static_cast<unsigned char>(name.size());
        return SSL_TLSEXT_ERR_OK;
    }
};

#if defined(VANTOR_HTTPS_COMPILED)
// Built once in the library of Vantor::vantor_https_compiled, which defines
// VANTOR_HTTPS_COMPILED.
extern template class ServerBase<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
#endif

}  // namespace Vantor
