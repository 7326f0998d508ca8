#pragma once

#include <istream>
#include <string>

#include <boost/asio/streambuf.hpp>

namespace Vantor {

/// The body of a request as an input stream. It reads only bytes already received into the
/// request's buffer and meets end of file when they run out; it never reads from the socket.
class Content : public std::istream {
  public:
    /// Reads from `buffer`, which must outlive the stream.
    explicit Content(boost::asio::streambuf& buffer) : std::istream(&buffer), buffer_(buffer) {}

    /// Every byte not yet extracted, as one text; a second call returns empty text.
    std::string read_all() {
        const auto data = buffer_.data();
        std::string all(static_cast<const char*>(data.data()), data.size());
        buffer_.consume(data.size());
        return all;
    }

  private:
    boost::asio::streambuf& buffer_;
};

}  // namespace Vantor
