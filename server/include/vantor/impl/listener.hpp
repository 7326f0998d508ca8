#pragma once

// The listening socket: opened from the configuration, or adopted as the owner hands it over.

#include <sys/socket.h>

#include <memory>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace Vantor {

namespace detail {

/// SO_REUSEPORT, which Asio does not name: several sockets may bind the same address and port,
/// and the system spreads incoming connections over them.
class ReusePort {
  public:
    explicit ReusePort(bool enabled) : value_(enabled ? 1 : 0) {}

    template <class Protocol>
    int level(const Protocol&) const {
        return SOL_SOCKET;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return SO_REUSEPORT;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof value_;
    }

  private:
    int value_;
};

/// The address and port to listen on; throws when `bind_address` is not a numeric address.
inline boost::asio::ip::tcp::endpoint listening_endpoint(const ServerConfig& config) {
    if (config.bind_address.empty()) {
        return {boost::asio::ip::tcp::v4(), config.port};
    }
    boost::system::error_code error;
    const auto v6 = boost::asio::ip::make_address_v6(config.bind_address, error);
    if (!error) {
        return {v6, config.port};
    }
    error.clear();
    const auto v4 = boost::asio::ip::make_address_v4(config.bind_address, error);
    if (error) {
        throw boost::system::system_error(error);
    }
    return {v4, config.port};
}

}  // namespace detail

template <class Socket>
void ServerBase<Socket>::listen_or_adopt() {
    if (acceptor && acceptor->is_open() && !listener_is_own_) {
        // Handed over open. Listening again is harmless on a socket that already listens, and
        // makes one the owner has only bound ready to accept.
        acceptor->listen(boost::asio::socket_base::max_listen_connections);
        return;
    }
    listener_is_own_ = true;
    open_listener();
}

template <class Socket>
void ServerBase<Socket>::open_listener() {
    if constexpr (!std::is_same_v<acceptor_type, boost::asio::ip::tcp::acceptor>) {
        // A server of another kind names its own address, or is handed its listener.
        throw boost::system::system_error(boost::asio::error::operation_not_supported, "open");
    } else {
        const auto endpoint = detail::listening_endpoint(config);
        if (!acceptor || !acceptor->is_open()) {
            // On a strand of its own: accepts, their pauses and a stop from any thread take
            // turns.
            acceptor = std::make_unique<acceptor_type>(boost::asio::make_strand(*io_service));
        }
        // Each of these throws system_error naming its step ("open", "set_option", ...).
        acceptor->open(endpoint.protocol());
        acceptor->set_option(boost::asio::socket_base::reuse_address(config.reuse_address));
        if (config.reuse_port) {
            acceptor->set_option(detail::ReusePort(true));
        }
        acceptor->bind(endpoint);
        acceptor->listen(boost::asio::socket_base::max_listen_connections);
    }
}

}  // namespace Vantor
