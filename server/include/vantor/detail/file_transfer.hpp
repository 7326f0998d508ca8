#pragma once

// Sending a byte range of an open file on a plain stream socket with sendfile(2): the file's
// pages go from the system's cache to the socket without a copy through the process. Over TLS,
// which must encrypt every byte, the reply path reads the file instead (impl/file_reply.hpp).

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include <pthread.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/socket_layer.hpp>

namespace Vantor::detail {

/// Whether sockets of this kind can take a file's bytes straight from the system: plain stream
/// sockets (TCP, Unix domain) can; a TLS stream cannot.
template <class Socket>
inline constexpr bool sends_files_directly = SocketLayer<Socket>::sends_files_directly;

/// Whether `offset` and `length` name a range a file position can express.
inline bool file_range_fits(std::uint64_t offset, std::uint64_t length) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    return offset <= largest && length <= largest - offset;
}

/// What one read of a file range gave: `count` bytes, or why none came (`eof` when the file
/// ends before the range does).
struct FilePiece {
    std::size_t count = 0;
    boost::system::error_code error;
};

/// Reads up to `wanted` bytes of the file at `offset` into `into`, without moving the file's
/// position; retried when a signal interrupts it.
inline FilePiece read_file_piece(int descriptor, std::uint64_t offset, void* into,
                                 std::size_t wanted) {
    ssize_t count = 0;
    do {
        count = ::pread(descriptor, into, wanted, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        return {0, boost::system::error_code(errno, boost::system::system_category())};
    }
    if (count == 0) {
        return {0, boost::asio::error::eof};
    }
    return {static_cast<std::size_t>(count), {}};
}

/// Whether the calling thread holds SIGPIPE back already for as long as it runs a server's
/// service (PipeSignalHold): then a file transfer on it needs no mask of its own.
inline bool& pipe_signal_held() {
    thread_local bool held = false;
    return held;
}

/// Keeps SIGPIPE from the calling thread while it lives. sendfile has no MSG_NOSIGNAL, so a
/// write to a connection the peer has reset raises the signal, whose default action ends the
/// process. A SIGPIPE that one of our own writes raised is taken back before the thread's mask
/// is restored. A thread that blocks SIGPIPE already is left as it is, and so is one that holds
/// it back for the whole of its run (PipeSignalHold), without asking the system.
class PipeSignalBlock {
  public:
    PipeSignalBlock() {
        if (pipe_signal_held()) {
            blocked_before_ = true;
            return;
        }
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        blocked_before_ = sigismember(&previous_, SIGPIPE) == 1;
    }

    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

    ~PipeSignalBlock() {
        if (blocked_before_) {
            return;
        }
        if (possible_signal_) {
            // Unblocked until now, so no SIGPIPE was pending but one a write raised, if any.
            const timespec no_wait{};
            sigtimedwait(&pipe_, nullptr, &no_wait);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    /// A write may have raised SIGPIPE: it failed with EPIPE, or it stopped short, which it
    /// also does when a later piece of it met the broken connection (and raised the signal).
    void note_possible_signal() { possible_signal_ = true; }

  private:
    sigset_t pipe_;
    sigset_t previous_;
    bool blocked_before_ = false;
    bool possible_signal_ = false;
};

/// Keeps SIGPIPE from the calling thread for as long as it lives, which is as long as the
/// thread runs a server's service: the mask changes twice per run rather than twice per file
/// transfer. What SIGPIPE the thread's writes raised meanwhile is taken back before its mask is
/// restored, so that the signal does not end the process once it is unblocked.
class PipeSignalHold {
  public:
    PipeSignalHold() : held_before_(pipe_signal_held()) {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        blocked_before_ = sigismember(&previous_, SIGPIPE) == 1;
        pipe_signal_held() = true;
    }

    PipeSignalHold(const PipeSignalHold&) = delete;
    PipeSignalHold& operator=(const PipeSignalHold&) = delete;

    ~PipeSignalHold() {
        pipe_signal_held() = held_before_;
        if (blocked_before_) {
            return;
        }
        // One pending for the thread and one for the process at most: signals of this kind do
        // not queue.
        const timespec no_wait{};
        for (;;) {
            const int taken = sigtimedwait(&pipe_, nullptr, &no_wait);
            if (taken != SIGPIPE && !(taken < 0 && errno == EINTR)) {
                break;
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

  private:
    sigset_t pipe_;
    sigset_t previous_;
    bool held_before_;
    bool blocked_before_ = false;
};

/// Sends the bytes of `head`, then `length` bytes of the file open as `descriptor`, from
/// `offset`, on the plain stream socket `socket`, then calls `handler` with the outcome and the
/// count of head bytes sent: success, `boost::asio::error::eof` when the file ends first, or the
/// error of the socket or the file. The file's first bytes follow the head in the same step:
/// a client that has just read the head is then still awake for the body, rather than asleep
/// again after a trip through the scheduler and woken once more. The file's own position is neither
/// used nor moved. Each step sends until the socket is full, then waits until it takes more, so
/// other connections on the same thread get their turn. Runs on the socket's executor; the handler
/// is called from within the step that ends the transfer, but never from within `send_file` itself.
template <class Socket, class Handler>
class SendFileOperation {
  public:
    SendFileOperation(std::shared_ptr<Socket> socket, boost::asio::const_buffer head,
                      int descriptor, std::uint64_t offset, std::uint64_t length, Handler handler)
        : socket_(std::move(socket)),
          head_(head),
          descriptor_(descriptor),
          position_(static_cast<off_t>(offset)),
          remaining_(length),
          handler_(std::move(handler)) {}

    /// One step: the first, or the next once the socket has room again.
    void operator()(const boost::system::error_code& error = {}) {
        if (error) {
            finish(error);
            return;
        }
        if (!socket_->is_open()) {
            // A deadline closed it between steps.
            finish(boost::asio::error::bad_descriptor);
            return;
        }
        boost::system::error_code outcome;
        if (send_until_full(outcome)) {
            finish(outcome);
            return;
        }
        initiating_ = false;
        auto& socket = *socket_;
        socket.async_wait(Socket::wait_write, std::move(*this));
    }

  private:
    // Linux moves at most this many bytes in one call.
    static constexpr std::uint64_t most_per_call = 0x7ffff000;

    void finish(const boost::system::error_code& outcome) {
        if (initiating_) {
            // As with any asynchronous operation, the caller's code after it runs first.
            auto executor = socket_->get_executor();
            boost::asio::post(executor, [handler = std::move(handler_), outcome,
                                         sent = head_sent_]() mutable { handler(outcome, sent); });
            return;
        }
        handler_(outcome, head_sent_);
    }

    // Sends until the head and the range are out, the socket is full or something fails; true
    // when the transfer has ended, with its outcome in `outcome`.
    bool send_until_full(boost::system::error_code& outcome) {
        if (!non_blocking_ && !make_non_blocking(outcome)) {
            return true;
        }
        if (!send_head(outcome)) {
            return static_cast<bool>(outcome);
        }
        if (remaining_ == 0) {
            return true;
        }
        PipeSignalBlock no_pipe_signal;
        for (;;) {
            const auto wanted = static_cast<std::size_t>(std::min(remaining_, most_per_call));
            const ssize_t sent =
                ::sendfile(socket_->native_handle(), descriptor_, &position_, wanted);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return false;
                }
                if (errno == EPIPE) {
                    no_pipe_signal.note_possible_signal();
                }
                outcome.assign(errno, boost::system::system_category());
                return true;
            }
            if (sent == 0) {
                outcome = boost::asio::error::eof;
                return true;
            }
            remaining_ -= static_cast<std::uint64_t>(sent);
            if (remaining_ == 0) {
                return true;
            }
            if (static_cast<std::size_t>(sent) < wanted) {
                // The socket is full, the file ended or the connection broke after the first
                // bytes; the next step finds out which.
                no_pipe_signal.note_possible_signal();
                return false;
            }
        }
    }

    // Sends what is left of the head; true once all of it is out, false when the socket is
    // full or the send failed (then with the error in `outcome`). With the file to follow,
    // the head's last piece waits for the file's first bytes and leaves in the same packet, so
    // the client wakes once for both; the sendfile that follows pushes them out. (Were there
    // none, because the file failed or ended, the connection's close or its next write would.)
    bool send_head(boost::system::error_code& outcome) {
        const auto* bytes = static_cast<const char*>(head_.data());
        const int flags = MSG_NOSIGNAL | (remaining_ > 0 ? MSG_MORE : 0);
        while (head_sent_ < head_.size()) {
            const ssize_t sent = ::send(socket_->native_handle(), bytes + head_sent_,
                                        head_.size() - head_sent_, flags);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    outcome.assign(errno, boost::system::system_category());
                }
                return false;
            }
            head_sent_ += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // A full socket must answer "try again" rather than hold the thread. Asio puts a socket's
    // descriptor in that mode for its own asynchronous operations, and keeps a record of it
    // (`native_non_blocking`), so that this costs a system call only for a socket that has not
    // run one yet. That mode leaves the socket's synchronous operations blocking, as Asio waits
    // in them itself unless its owner asked for `non_blocking`.
    bool make_non_blocking(boost::system::error_code& outcome) {
        if (!socket_->native_non_blocking()) {
            socket_->native_non_blocking(true, outcome);
            if (outcome) {
                return false;
            }
        }
        non_blocking_ = true;
        return true;
    }

    std::shared_ptr<Socket> socket_;
    bool non_blocking_ = false;
    bool initiating_ = true;
    boost::asio::const_buffer head_;
    std::size_t head_sent_ = 0;
    int descriptor_;
    off_t position_;
    std::uint64_t remaining_;
    Handler handler_;
};

template <class Socket, class Handler>
void send_file(std::shared_ptr<Socket> socket, boost::asio::const_buffer head, int descriptor,
               std::uint64_t offset, std::uint64_t length, Handler&& handler) {
    SendFileOperation<Socket, std::decay_t<Handler>>(std::move(socket), head, descriptor, offset,
                                                     length, std::forward<Handler>(handler))();
}

}  // namespace Vantor::detail
