#pragma once

// A blocking loopback client for exact bytes: every wait is bounded by a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vantor_test {

/// Where a Unix domain socket listens.
struct UnixPath {
    std::string path;
};

class RawClient {
  public:
    explicit RawClient(const UnixPath& listening) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
        sockaddr_un peer{};
        peer.sun_family = AF_UNIX;
        listening.path.copy(peer.sun_path, sizeof peer.sun_path - 1);
        connect(reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }

    explicit RawClient(unsigned short port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &peer.sin_addr);
        connect(reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    /// Writes all of `bytes`; false if the connection failed.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    /// Reads until `count` bytes have arrived, the peer closes, or `timeout` passes.
    std::string read_exactly(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string received;
        read_while([&] { return received.size() < count; }, received, timeout, count);
        return received;
    }

    /// Reads until the peer closes or `timeout` passes; `closed()` tells which.
    std::string read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string received;
        read_while([] { return true; }, received, timeout, SIZE_MAX);
        return received;
    }

    /// Whether the peer has closed (end of file or reset) in a read so far.
    bool closed() const { return closed_; }

    /// Half-closes: the server reads end of file, the client can still read.
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

    /// Closes with a reset instead of an orderly close.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }

    int fd() const { return fd_; }

  private:
    void connect(const sockaddr* peer, socklen_t size) {
        if (::connect(fd_, peer, size) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
    }

    template <class More>
    void read_while(More more, std::string& received, std::chrono::milliseconds timeout,
                    std::size_t limit) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char chunk[65536];
        while (!closed_ && more()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                return;
            }
            const std::size_t want = std::min(sizeof chunk, limit - received.size());
            const ssize_t n = ::recv(fd_, chunk, want, 0);
            if (n <= 0) {
                closed_ = true;
                return;
            }
            received.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    bool closed_ = false;
};

}  // namespace vantor_test
