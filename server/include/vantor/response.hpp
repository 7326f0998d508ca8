#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <locale>
#include <memory>
#include <ostream>

#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/head_only.hpp>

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
            if (format_words_in_use()) {
                // Format, words and registered callbacks as a new stream has them; the
                // callbacks hear erase_event first, as they would from the stream's end.
                copyfmt(fresh_format());
            } else {
                // The same, for less: copyfmt also caches the locale's facets anew.
                flags(std::ios_base::skipws | std::ios_base::dec);
                width(0);
                precision(6);
                fill(' ');
                tie(nullptr);
            }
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
        head_only_ = false;
        status_ = 0;
        bytes_sent_ = 0;
        head_scan_ = {};
        return true;
    }

    // Whether iword, pword or register_callback may have left something on this stream. Read
    // from the standard library's own members where they are libstdc++'s, whose layout is
    // fixed by its ABI; assumed elsewhere.
    bool format_words_in_use() const noexcept {
#if defined(__GLIBCXX__)
        const auto used = [](const _Words& word) {
            return word._M_pword != nullptr || word._M_iword != 0;
        };
        if (_M_callbacks != nullptr || _M_word != _M_local_word || used(_M_word_zero)) {
            return true;
        }
        for (const auto& word : _M_local_word) {
            if (used(word)) {
                return true;
            }
        }
        return false;
#else
        return true;
#endif
    }

    // A stream as constructed, whose format copyfmt gives a reused response. Only read, so
    // shared by every thread.
    static const std::ostream& fresh_format() {
        static const std::ostream fresh(nullptr);
        return fresh;
    }

    // For the access log: when the handler was called, the status the reply began with, and
    // every byte sent so far.
    std::chrono::steady_clock::time_point started_;
    unsigned status_ = 0;
    std::uint64_t bytes_sent_ = 0;
    // Set for a reply to HEAD that a GET handler writes: only its head is sent.
    bool head_only_ = false;
    detail::HeadScan head_scan_;
    // Set when the connection was abandoned, so that nothing more is sent or reported.
    bool dropped_ = false;
    // Why the peer broke the connection in a write; later writes of the reply fail with it.
    boost::system::error_code write_error_;
};

}  // namespace Vantor
