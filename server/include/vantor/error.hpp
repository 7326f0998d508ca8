#pragma once

// What the framework decides about a connection, as conditions an error hook can test
// for. The hook is still given the codes it always was (a generic or system code, or one of
// Asio's); each condition recognises exactly the codes reported for its decision, so
// `error == Vantor::Error::handler_failed` tells a handler that threw from anything else that
// happens to be a cancel.

#include <string>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace Vantor {

/// The framework's own reasons for ending a connection, to compare error hook codes with:
/// `if (error == Vantor::Error::timeout)`. Several reasons share one code, which cannot tell
/// them apart; a condition then names them all.
enum class Error {
    /// A handler threw a standard exception: what it wrote before is still sent, then the
    /// connection ends. Reported as `errc::operation_canceled` (generic category).
    handler_failed = 1,
    /// A handler, hook or callback threw something that is not a `std::exception`: the
    /// connection is dropped without its reply. Reported as `errc::state_not_recoverable`.
    unknown_exception,
    /// A request the server will not read on: a malformed head line, a `Content-Length` or
    /// `Transfer-Encoding` that leaves its body's end in doubt, or a chunked body framed
    /// otherwise than strictly. Reported as `errc::protocol_error`.
    bad_request,
    /// A head longer than `max_head_size` (chunk lines and trailers count), or a body above
    /// `max_content_length`. Reported as `asio::error::message_size`, which cannot tell a head
    /// from a body.
    too_large,
    /// The server's clock closed the connection: a phase's deadline passed (`request_timeout`
    /// for a head or a TLS handshake, `content_timeout` for a body or a reply), or a stop's
    /// `stop_timeout` ran out, with a read, a write or a reply under way. Reported as
    /// `asio::error::operation_aborted` (system
    /// category, unlike `handler_failed`), or `asio::error::bad_descriptor` for a reply finished
    /// after the socket was closed.
    timeout,
    /// The client closed its side while a head or a body was awaited, idle between two requests
    /// included. Reported as `asio::error::eof`.
    client_closed,
};

namespace detail {

/// What is said of a reason: the code the framework reports for it, the one error hooks have
/// always been given, the condition's message, and a second code reported for it, if any.
struct ReasonEntry {
    ReasonEntry(boost::system::error_code reported, const char* text,
                boost::system::error_code second = {}) noexcept
        : code(reported), message(text), also(second) {}

    boost::system::error_code code;
    const char* message;
    boost::system::error_code also;
};

/// The one table of the framework's reasons.
inline ReasonEntry reason_entry(Error reason) noexcept {
    using boost::system::errc::make_error_code;
    namespace errc = boost::system::errc;
    switch (reason) {
        case Error::handler_failed:
            return {make_error_code(errc::operation_canceled), "handler failed"};
        case Error::unknown_exception:
            return {make_error_code(errc::state_not_recoverable), "unknown exception"};
        case Error::bad_request:
            return {make_error_code(errc::protocol_error), "bad request"};
        case Error::too_large:
            return {boost::asio::error::message_size, "request too large"};
        case Error::timeout:
            // A reply that ends on the socket the deadline closed fails as bad_descriptor.
            return {boost::asio::error::operation_aborted, "timeout",
                    boost::asio::error::bad_descriptor};
        case Error::client_closed:
            return {boost::asio::error::eof, "client closed"};
    }
    return {{}, "unknown vantor condition"};
}

/// The code the framework reports for `reason`.
inline boost::system::error_code reported_code(Error reason) noexcept {
    return reason_entry(reason).code;
}

/// The code the framework reports for `reason` when it is found once the socket is closed.
inline boost::system::error_code reported_after_close(Error reason) noexcept {
    const ReasonEntry entry = reason_entry(reason);
    return entry.also ? entry.also : entry.code;
}

/// Whether `code` is reported for `reason`.
inline bool reported_for(Error reason, const boost::system::error_code& code) noexcept {
    const ReasonEntry entry = reason_entry(reason);
    return code && (code == entry.code || code == entry.also);
}

/// The category of `Error`: it holds conditions only, no code is ever made of it.
class ErrorCategory : public boost::system::error_category {
  public:
    // A fixed identity, so that the category compares equal across shared libraries, each of
    // which may have an instance of its own.
    constexpr ErrorCategory() noexcept : boost::system::error_category(0x9b1e5a3c7d2f4e01ULL) {}

    const char* name() const noexcept override { return "vantor"; }

    std::string message(int condition) const override {
        return reason_entry(static_cast<Error>(condition)).message;
    }

    bool equivalent(const boost::system::error_code& code, int condition) const noexcept override {
        return reported_for(static_cast<Error>(condition), code);
    }
};

}  // namespace detail

/// The category of every `Error` condition, named "vantor".
inline const boost::system::error_category& error_category() noexcept {
    static const detail::ErrorCategory category;
    return category;
}

/// `reason` as a condition, which an error hook's code compares equal to when it was
/// reported for that reason.
inline boost::system::error_condition make_error_condition(Error reason) noexcept {
    return {static_cast<int>(reason), error_category()};
}

}  // namespace Vantor

// Not for std::error_code: with Boost 1.81 (not 1.74) a hook's system-category code converts to
// one of std::system_category, which no other category can be asked about.
namespace boost::system {
/// Lets `Vantor::Error` stand for a condition: `error == Vantor::Error::timeout`.
template <>
struct is_error_condition_enum<Vantor::Error> : std::true_type {};
}  // namespace boost::system
