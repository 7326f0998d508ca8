#pragma once

// Listening on TCP where the configuration says: its address and port, and the reuse options.

#include <sys/socket.h>

#include <cstddef>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <vantor/server_config.hpp>

namespace Vantor::detail {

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

/// The options the configuration sets on a TCP listener before it binds.
inline void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor,
                                 const ServerConfig& config) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(config.reuse_address));
    if (config.reuse_port) {
        acceptor.set_option(ReusePort(true));
    }
}

}  // namespace Vantor::detail
