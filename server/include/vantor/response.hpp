#pragma once

#include <memory>
#include <ostream>

#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

namespace Vantor {

template <class Socket>
class ServerBase;

/// The reply to one request, written by its handler as raw bytes: status line, header lines,
/// blank line, body. The framework adds nothing. What is written goes out when the last handle
/// to the response is released, or earlier in pieces through the server's `send`.
template <class Socket>
class BasicResponse : public std::ostream {
  public:
    /// Made by the server for each request; handlers receive it ready to write.
    explicit BasicResponse(std::shared_ptr<Socket> connection)
        : std::ostream(&buffer), socket(std::move(connection)) {}

    BasicResponse(const BasicResponse&) = delete;
    BasicResponse& operator=(const BasicResponse&) = delete;

    /// Bytes written and not yet sent.
    boost::asio::streambuf buffer;
    /// The connection the reply goes out on; its executor runs the connection's steps.
    std::shared_ptr<Socket> socket;
    /// Set by a handler so that the connection ends after this reply.
    bool close_after_reply = false;

  private:
    friend class ServerBase<Socket>;

    // Set when the connection was abandoned, so that nothing more is sent or reported.
    bool dropped_ = false;
    // Why the peer broke the connection in a write; later writes of the reply fail with it.
    boost::system::error_code write_error_;
};

}  // namespace Vantor
