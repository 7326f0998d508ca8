#pragma once

// The listening socket: opened from the configuration, or adopted as the owner hands it over.

#include <memory>

#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>

#include <vantor/detail/socket_layer.hpp>

namespace Vantor {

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
    using Layer = detail::SocketLayer<Socket>;
    const auto endpoint = Layer::configured_endpoint(config);
    if (!acceptor || !acceptor->is_open()) {
        // On a strand of its own: accepts, their pauses and a stop from any thread take turns.
        acceptor = std::make_unique<acceptor_type>(boost::asio::make_strand(*io_service));
    }
    // Each of these throws system_error naming its step ("open", "set_option", ...).
    acceptor->open(endpoint.protocol());
    Layer::set_listener_options(*acceptor, config);
    acceptor->bind(endpoint);
    acceptor->listen(boost::asio::socket_base::max_listen_connections);
}

}  // namespace Vantor
