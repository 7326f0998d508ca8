#pragma once

// Vantor: an HTTP/1.1 server framework on Boost.Asio. Include this header to use it.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include <vantor/reply.hpp>
#include <vantor/server_base.hpp>
#include <vantor/target.hpp>

namespace Vantor {

/// The server over plain TCP.
class Server : public ServerBase<boost::asio::ip::tcp::socket> {
  protected:
    void accept() override {
        // The socket's executor runs every step of the connection, its timer expiries included,
        // one at a time.
        auto socket = std::make_shared<socket_type>(connection_executor());
        acceptor->async_accept(*socket, [this, socket](const boost::system::error_code& error) {
            on_accept(socket, error);
        });
    }
};

#if defined(VANTOR_COMPILED)
// Built once in the library of Vantor::vantor_compiled, which defines VANTOR_COMPILED.
extern template class ServerBase<boost::asio::ip::tcp::socket>;
#endif

}  // namespace Vantor
