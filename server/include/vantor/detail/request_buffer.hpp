#pragma once

#include <cstddef>

#include <boost/asio/streambuf.hpp>

namespace Vantor::detail {

/// The receive buffer of one request. A read may bring in bytes beyond the request; they belong
/// to the next request on the connection and are cut off here so that the body ends where the
/// request says it ends.
class RequestBuffer : public boost::asio::streambuf {
  public:
    /// Keeps the first `count` readable bytes and forgets the rest.
    void keep_front(std::size_t count) {
        if (count >= size()) {
            return;
        }
        setp(gptr() + count, epptr());
        setg(eback(), gptr(), pptr());
    }
};

}  // namespace Vantor::detail
