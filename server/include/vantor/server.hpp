#pragma once

// Vantor: an HTTP/1.1 server framework on Boost.Asio. Include this header to use it.

#include <boost/asio/ip/tcp.hpp>

#include <vantor/reply.hpp>
#include <vantor/server_base.hpp>
#include <vantor/target.hpp>

namespace Vantor {

/// The server over plain TCP.
class Server : public ServerBase<boost::asio::ip::tcp::socket> {};

}  // namespace Vantor
