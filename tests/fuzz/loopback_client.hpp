#pragma once

// A blocking loopback client for the connection fuzzer. libFuzzer's timeout alarm interrupts
// system calls in this thread now and then, so every call here resumes after EINTR: an
// interrupted call must not look like a closed connection or a server that stopped answering.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantor_fuzz {

class LoopbackClient {
  public:
    explicit LoopbackClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
            !(errno == EINTR && connected_after_interrupt())) {
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    /// Closes with a reset, so that no TIME_WAIT socket is left behind for every input.
    ~LoopbackClient() {
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
    }

    std::uint16_t local_port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    /// Writes all of `bytes`; false once the server no longer takes any.
    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                reset_ = reset_ || errno == ECONNRESET || errno == EPIPE;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    /// Half-closes: the server reads end of file, and its replies can still arrive.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

    /// How the server ended the connection, as the client saw it.
    enum class Ending {
        end_of_file,  // an orderly close: everything the server sent has arrived
        reset,        // an abortive close: what the server had not yet sent is lost
        none,         // not closed within the time allowed
    };

    /// Appends what arrives to `received` until the server closes or `timeout` passes.
    Ending read_until_closed(std::string& received, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char chunk[16384];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return Ending::none;
            }
            pollfd readable{fd_, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready <= 0) {
                continue;  // interrupted, or the deadline: the loop's head tells which
            }
            const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count == 0) {
                // A reset that a send has reported already is not reported again.
                return reset_ ? Ending::reset : Ending::end_of_file;
            }
            if (count < 0) {
                return Ending::reset;
            }
            received.append(chunk, static_cast<std::size_t>(count));
        }
    }

  private:
    // An interrupted connect goes on by itself; wait for its outcome.
    bool connected_after_interrupt() {
        pollfd writable{fd_, POLLOUT, 0};
        while (::poll(&writable, 1, 5000) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        errno = error;
        return error == 0 && (writable.revents & POLLOUT);
    }

    int fd_;
    bool reset_ = false;
};

}  // namespace vantor_fuzz
