#pragma once

// Vantor: an HTTP/1.1 server framework on Boost.Asio. Include this header to use it.

#include <boost/asio/ip/tcp.hpp>

#include <vantor/reply.hpp>
#include <vantor/server_base.hpp>
#include <vantor/target.hpp>

// Documented, so that the reference's check for comments covers its free functions too.
/// Every public name of the framework.
namespace Vantor {

/// The server over plain TCP.
class Server : public ServerBase<boost::asio::ip::tcp::socket> {};

#if defined(VANTOR_COMPILED)
// Built once in the library of Vantor::vantor_compiled, which defines VANTOR_COMPILED.
extern template class ServerBase<boost::asio::ip::tcp::socket>;
#endif

}  // namespace Vantor
