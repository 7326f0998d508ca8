#pragma once

#include <cstddef>
#include <ios>
#include <locale>
#include <memory>
#include <ostream>

#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

namespace Vantor {

template <class Socket>
class ServerBase;

namespace detail {
template <class Response>
class ResponseRecycler;
}  // namespace detail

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
    friend class detail::ResponseRecycler<BasicResponse>;

    /// Makes a response whose reply went out whole into one as the next handler would get it
    /// new; false when it cannot be. Memory is kept only up to a modest reply's size, so that a
    /// connection waiting between requests holds little.
    bool reset_for_next_reply() noexcept {
        constexpr std::size_t largest_kept = 16 * 1024;
        if (dropped_ || write_error_ || buffer.size() != 0 || buffer.capacity() > largest_kept) {
            return false;
        }
        try {
            if (rdbuf() != &buffer) {
                rdbuf(&buffer);
            }
            exceptions(std::ios_base::goodbit);
            clear();
            flags(std::ios_base::skipws | std::ios_base::dec);
            width(0);
            precision(6);
            fill(' ');
            tie(nullptr);
            if (getloc() != std::locale()) {
                imbue(std::locale());
            }
            // The whole buffer becomes room for the next reply, which then writes without
            // growing it.
            buffer.prepare(buffer.capacity());
        } catch (...) {
            return false;
        }
        close_after_reply = false;
        return true;
    }

    // Set when the connection was abandoned, so that nothing more is sent or reported.
    bool dropped_ = false;
    // Why the peer broke the connection in a write; later writes of the reply fail with it.
    boost::system::error_code write_error_;
};

}  // namespace Vantor
