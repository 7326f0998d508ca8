#pragma once

// HTTP/2 over TLS past the stream's buffered engine. Once the handshake has chosen h2, the
// connection's TLS session reads and writes the TCP socket itself, through a BIO of ours:
// reads go to the socket with recv (after the bytes the handshake's BIO pair still held), and
// the records of a write gather in memory, so that one send carries all of them. Nothing
// blocks: the socket is non-blocking, and the transport waits for readiness with the socket's
// async_wait. The engine's copies into and out of its BIO pair, and its one write per record,
// are gone. The stream keeps its socket, so that closing, cancelling and the peer are as
// before; only the session's BIO changes.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/connection_phase.hpp>
#include <vantor/detail/socket_layer.hpp>

namespace Vantor::detail {

/// What the BIO under a taken-over session holds: the socket, the bytes the handshake's BIO
/// still had (read before the socket), and the records written and not yet sent.
struct TlsBioState {
    int descriptor = -1;
    std::string held;
    std::size_t held_taken = 0;
    std::string output;
    std::size_t output_sent = 0;
    /// The socket's end came, or a read failed with this errno.
    bool ended = false;
    int failure = 0;

    std::size_t held_left() const { return held.size() - held_taken; }
    std::size_t output_left() const { return output.size() - output_sent; }
};

namespace tls_bio {

inline TlsBioState& state_of(BIO* bio) {
    return *static_cast<TlsBioState*>(BIO_get_data(bio));
}

inline int read(BIO* bio, char* data, std::size_t size, std::size_t* count) {
    BIO_clear_retry_flags(bio);
    TlsBioState& state = state_of(bio);
    if (state.held_left() > 0) {
        *count = std::min(size, state.held_left());
        std::memcpy(data, state.held.data() + state.held_taken, *count);
        state.held_taken += *count;
        if (state.held_left() == 0) {
            std::string().swap(state.held);
            state.held_taken = 0;
        }
        return 1;
    }
    ssize_t received;
    do {
        received = ::recv(state.descriptor, data, size, 0);
    } while (received < 0 && errno == EINTR);
    if (received > 0) {
        *count = static_cast<std::size_t>(received);
        return 1;
    }
    if (received == 0) {
        state.ended = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(bio);
    } else {
        state.failure = errno;
    }
    *count = 0;
    return 0;
}

/// Never refuses: the transport sends what gathered once the session's call has returned.
inline int write(BIO* bio, const char* data, std::size_t size, std::size_t* count) {
    BIO_clear_retry_flags(bio);
    try {
        state_of(bio).output.append(data, size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    *count = size;
    return 1;
}

inline long control(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return state_of(bio).ended ? 1 : 0;
        case BIO_CTRL_PENDING:
            return static_cast<long>(state_of(bio).held_left());
        case BIO_CTRL_WPENDING:
            return static_cast<long>(state_of(bio).output_left());
        default:
            return 0;
    }
}

inline int destroy(BIO* bio) {
    delete static_cast<TlsBioState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

inline const BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
        BIO_METHOD* const method =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantor tls socket");
        if (method == nullptr || BIO_meth_set_read_ex(method, &read) != 1 ||
            BIO_meth_set_write_ex(method, &write) != 1 ||
            BIO_meth_set_ctrl(method, &control) != 1 ||
            BIO_meth_set_destroy(method, &destroy) != 1) {
            throw std::bad_alloc();
        }
        return method;
    }();
    return made;
}

/// A BIO over `descriptor` that reads `held` first; it owns its state.
inline BIO* make(int descriptor, std::string held) {
    auto state = std::make_unique<TlsBioState>();
    state->descriptor = descriptor;
    state->held = std::move(held);
    BIO* const bio = BIO_new(method());
    if (bio == nullptr) {
        throw std::bad_alloc();
    }
    BIO_set_data(bio, state.release());
    BIO_set_init(bio, 1);
    return bio;
}

/// What the failed call of `result` means, as the stream would have told it: the end of the
/// socket without close_notify is a truncated stream.
inline boost::system::error_code error_of(SSL* session, int result, const TlsBioState& state) {
    const int reason = SSL_get_error(session, result);
    const unsigned long code = ERR_get_error();
    if (reason == SSL_ERROR_ZERO_RETURN) {
        return boost::asio::error::eof;
    }
    if (code == 0 ||
        (reason == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        if (reason == SSL_ERROR_SYSCALL && state.failure != 0) {
            return {state.failure, boost::system::system_category()};
        }
        return boost::asio::ssl::error::stream_truncated;
    }
    return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace tls_bio

/// Reads and writes an HTTP/2 connection over TLS, the session of `Stream` (an ssl::stream
/// over a TCP socket whose handshake is done) driven over its socket directly. One read and
/// one write may be under way at a time, each on the connection's executor.
template <class Stream>
class TlsTransport {
  public:
    /// Takes the session over from the stream's engine. Its BIO pair may hold bytes the client
    /// sent behind its Finished (the preface, requests): they are moved to the new BIO, to be
    /// read first. The engine flushed its output when the handshake ended, and reads the
    /// socket only into a BIO with room for all it reads, so no byte is anywhere else.
    explicit TlsTransport(Stream& stream)
        : socket_(stream.next_layer()), session_(stream.native_handle()) {
        BIO* const pair = SSL_get_rbio(session_);
        std::string held(BIO_ctrl_pending(pair), '\0');
        if (!held.empty() && BIO_read(pair, held.data(), static_cast<int>(held.size())) !=
                                 static_cast<int>(held.size())) {
            throw std::bad_alloc();  // not reached: a BIO pair reads what it says it has
        }
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        BIO* const bio = tls_bio::make(socket_.native_handle(), std::move(held));
        state_ = &tls_bio::state_of(bio);
        // The engine frees the session when the stream goes: this reference keeps it for the
        // transport. SSL_set_bio frees the pair's half, which the engine holds no pointer to.
        SSL_up_ref(session_);
        SSL_set_bio(session_, bio, bio);
        // A write takes all it is given; what it needs no longer is released while idle; a
        // read takes what the socket has, not one record's header and then its body.
        SSL_clear_mode(session_, SSL_MODE_ENABLE_PARTIAL_WRITE);
        SSL_set_mode(session_, SSL_MODE_RELEASE_BUFFERS);
        SSL_set_read_ahead(session_, 1);
        // HTTP/2 forbids renegotiation; refused, a write never has to wait for a read.
        SSL_set_options(session_, SSL_OP_NO_RENEGOTIATION);
    }
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;
    ~TlsTransport() { SSL_free(session_); }

    /// Reads what has come, at least a byte, into `buffer`; calls `handler(error, count)`.
    template <class Handler>
    void async_read_some(const boost::asio::mutable_buffer& buffer, Handler&& handler) {
        read(buffer, std::forward<Handler>(handler), false);
    }

    /// Writes all of `data`; calls `handler(error, count)` once every record is sent.
    template <class Handler>
    void async_write(const boost::asio::const_buffer& data, Handler&& handler) {
        const auto* bytes = static_cast<const char*>(data.data());
        for (std::size_t written = 0, left = data.size(); left > 0; left -= written) {
            ERR_clear_error();
            const int result = SSL_write_ex(session_, bytes, left, &written);
            if (result != 1) {
                complete(socket_, std::forward<Handler>(handler),
                         tls_bio::error_of(session_, result, *state_), 0, false);
                return;
            }
            bytes += written;
        }
        send(socket_, *state_, std::forward<Handler>(handler), data.size(), false);
    }

    /// Sends close_notify, then, as over TCP, stops sending and drains what the client still
    /// sends, under the linger deadline.
    template <class Connection>
    void close_gracefully(const std::shared_ptr<Connection>& connection) {
        connection->enter(Phase::closing);
        ERR_clear_error();
        SSL_shutdown(session_);
        send(
            socket_, *state_,
            [&socket = socket_, connection](const boost::system::error_code&, std::size_t) {
                if (socket.is_open()) {
                    shut_down_and_drain(connection, socket);
                }
            },
            0, false);
    }

    /// Nothing to send and no stream open: the records of a large write go.
    void release_buffers() {
        if (state_->output_left() == 0 && state_->output.capacity() > idle_output) {
            std::string().swap(state_->output);
            state_->output_sent = 0;
        }
    }

  private:
    static constexpr std::size_t idle_output = 4096;

    template <class Handler>
    void read(const boost::asio::mutable_buffer& buffer, Handler handler, bool waited) {
        std::size_t count = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(session_, buffer.data(), buffer.size(), &count);
        boost::system::error_code error;
        if (result != 1) {
            if (SSL_get_error(session_, result) == SSL_ERROR_WANT_READ) {
                send_aside();
                socket_.async_wait(boost::asio::socket_base::wait_read,
                                   [this, buffer, handler = std::move(handler)](
                                       const boost::system::error_code& failure) mutable {
                                       if (failure) {
                                           handler(failure, std::size_t{0});
                                           return;
                                       }
                                       read(buffer, std::move(handler), true);
                                   });
                return;
            }
            error = tls_bio::error_of(session_, result, *state_);
        }
        // What reading made the session say (an alert, a key update) goes out as well.
        send_aside();
        complete(socket_, std::move(handler), error, count, waited);
    }

    using Socket = typename Stream::next_layer_type;

    /// Sends what gathered, waiting for room as often as it takes; then calls `handler`. Needs
    /// only the socket and the BIO's state, which live as long as the stream does, so that a
    /// close may outlast the transport.
    template <class Handler>
    static void send(Socket& socket, TlsBioState& state, Handler handler, std::size_t count,
                     bool waited) {
        const boost::system::error_code error = send_some(state);
        if (!error && state.output_left() > 0) {
            socket.async_wait(boost::asio::socket_base::wait_write,
                              [&socket, &state, count, handler = std::move(handler)](
                                  const boost::system::error_code& failure) mutable {
                                  if (failure) {
                                      handler(failure, std::size_t{0});
                                      return;
                                  }
                                  send(socket, state, std::move(handler), count, true);
                              });
            return;
        }
        complete(socket, std::move(handler), error, error ? 0 : count, waited);
    }

    /// Sends what the socket takes now.
    static boost::system::error_code send_some(TlsBioState& state) {
        while (state.output_left() > 0) {
            const ssize_t sent = ::send(state.descriptor, state.output.data() + state.output_sent,
                                        state.output_left(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return {};
                }
                return {errno, boost::system::system_category()};
            }
            state.output_sent += static_cast<std::size_t>(sent);
        }
        state.output.clear();
        state.output_sent = 0;
        return {};
    }

    /// Records the session wrote while reading go at once; what the socket does not take now
    /// goes with the send under way, or the next. A failure shows in the next read or write.
    void send_aside() {
        if (state_->output_left() > 0) {
            send_some(*state_);
        }
    }

    /// A handler whose operation ended without waiting runs later, not inside its initiation.
    template <class Handler>
    static void complete(Socket& socket, Handler handler, const boost::system::error_code& error,
                         std::size_t count, bool waited) {
        if (waited) {
            handler(error, count);
            return;
        }
        boost::asio::post(socket.get_executor(), [handler = std::move(handler), error,
                                                  count]() mutable { handler(error, count); });
    }

    Socket& socket_;
    SSL* const session_;
    TlsBioState* state_ = nullptr;
};

}  // namespace Vantor::detail
