#pragma once

#include <boost/asio/streambuf.hpp>

namespace Vantor::detail {

/// The receive buffer of one request: its head, then its body. Bytes of a next request that came
/// with them stay in the connection's input, so that the body ends where the request says.
class RequestBuffer : public boost::asio::streambuf {};

}  // namespace Vantor::detail
