#pragma once

// Vantor over a Unix domain socket, as a server behind a local proxy is often reached.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <vantor/server_base.hpp>

namespace Vantor {

/// The server over a Unix domain stream socket at `path`. Requests have an empty
/// `remote_address` and a `remote_port` of 0. Of the configuration, `port`, `bind_address`
/// and the reuse options have no meaning here.
class UnixServer : public ServerBase<boost::asio::local::stream_protocol::socket> {
  public:
    /// Where the listening socket is made. A socket file left there by a server that is gone
    /// is replaced; any other file, or a socket that a live server listens on, makes `start`
    /// fail at "bind".
    std::string path;

  protected:
    void accept() override {
        // As over TCP: the socket's executor runs the connection's steps one at a time.
        auto socket = std::make_shared<socket_type>(connection_executor());
        acceptor->async_accept(*socket, [this, socket](const boost::system::error_code& error) {
            on_accept(socket, error);
        });
    }

    void open_listener() override {
        const boost::asio::local::stream_protocol::endpoint endpoint(path);
        remove_stale_socket();
        if (!acceptor || !acceptor->is_open()) {
            // On a strand of its own, as over TCP.
            acceptor = std::make_unique<acceptor_type>(boost::asio::make_strand(*io_service));
        }
        acceptor->open(endpoint.protocol());
        acceptor->bind(endpoint);
        acceptor->listen(boost::asio::socket_base::max_listen_connections);
    }

  private:
    // A socket file outlives the server that made it; one nobody accepts on is stale.
    void remove_stale_socket() const {
        std::error_code ignored;
        if (!std::filesystem::is_socket(std::filesystem::symlink_status(path, ignored))) {
            return;
        }
        boost::asio::local::stream_protocol::socket probe(*io_service);
        boost::system::error_code refused;
        probe.connect(boost::asio::local::stream_protocol::endpoint(path), refused);
        if (refused == boost::asio::error::connection_refused) {
            std::filesystem::remove(path, ignored);
        }
    }
};

#if defined(VANTOR_COMPILED)
// Built once in the library of Vantor::vantor_compiled, which defines VANTOR_COMPILED.
extern template class ServerBase<boost::asio::local::stream_protocol::socket>;
#endif

}  // namespace Vantor
