#pragma once

// Many loopback connections driven from one thread with poll: each one's received bytes, and
// when the server closed it. Every wait is bounded by a deadline.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

using Clock = std::chrono::steady_clock;

/// Raises this process's descriptor limit as far as it may go; returns the new limit.
inline rlim_t raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

class Swarm {
  public:
    struct Peer {
        int fd = -1;
        std::string received;
        /// When the server closed or reset it, if it has.
        std::optional<Clock::time_point> closed_at;
        Clock::time_point opened_at;
        bool open() const { return fd >= 0 && !closed_at; }
    };

    /// Opens `count` connections to 127.0.0.1:`port`. Throws if one fails to connect in time:
    /// the kernel completes the handshake even when the server has not accepted yet.
    Swarm(unsigned short port, std::size_t count,
          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        peers_.reserve(count);
        const auto deadline = Clock::now() + timeout;
        for (std::size_t at = 0; at < count; ++at) {
            peers_.push_back(connect_to(port, deadline));
        }
    }

    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;
    ~Swarm() {
        for (auto& peer : peers_) {
            close(peer);
        }
    }

    std::vector<Peer>& peers() { return peers_; }
    std::size_t size() const { return peers_.size(); }

    /// Writes `bytes` to every connection still open; a failed write counts as closed.
    void send_to_all(const std::string& bytes) {
        for (auto& peer : peers_) {
            send(peer, bytes);
        }
    }

    static void send(Peer& peer, const std::string& bytes) {
        std::size_t sent = 0;
        while (peer.open() && sent < bytes.size()) {
            const ssize_t n =
                ::send(peer.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd writable{peer.fd, POLLOUT, 0};
                if (::poll(&writable, 1, 5000) <= 0) {
                    return;
                }
            } else {
                peer.closed_at = Clock::now();
            }
        }
    }

    /// Reads whatever arrives on every open connection until `done` holds or `timeout` passes;
    /// returns whether `done` held.
    bool pump(std::chrono::milliseconds timeout, const std::function<bool()>& done = nullptr) {
        const auto deadline = Clock::now() + timeout;
        std::vector<pollfd> waiting;
        std::vector<Peer*> owners;
        char chunk[65536];
        while (!(done && done())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            waiting.clear();
            owners.clear();
            for (auto& peer : peers_) {
                if (peer.open()) {
                    waiting.push_back({peer.fd, POLLIN, 0});
                    owners.push_back(&peer);
                }
            }
            if (waiting.empty()) {
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
                continue;
            }
            const int ready = ::poll(waiting.data(), waiting.size(),
                                     static_cast<int>(std::min<long>(left.count(), 100)));
            if (ready <= 0) {
                continue;
            }
            for (std::size_t at = 0; at < waiting.size(); ++at) {
                if (waiting[at].revents == 0) {
                    continue;
                }
                const ssize_t n = ::recv(waiting[at].fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    owners[at]->received.append(chunk, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EAGAIN) {
                    owners[at]->closed_at = Clock::now();
                }
            }
        }
        return true;
    }

    /// Pumps until every connection has received at least `bytes` bytes or was closed.
    bool pump_until_each_has(std::size_t bytes, std::chrono::milliseconds timeout) {
        return pump(timeout, [&] {
            return std::all_of(peers_.begin(), peers_.end(), [&](const Peer& peer) {
                return !peer.open() || peer.received.size() >= bytes;
            });
        });
    }

    /// Pumps until the server has closed every connection.
    bool pump_until_all_closed(std::chrono::milliseconds timeout) {
        return pump(timeout, [&] {
            return std::none_of(peers_.begin(), peers_.end(),
                                [](const Peer& peer) { return peer.open(); });
        });
    }

    std::size_t count_open() const {
        return static_cast<std::size_t>(std::count_if(
            peers_.begin(), peers_.end(), [](const Peer& peer) { return peer.open(); }));
    }

    /// Closes our end (an orderly close); the server then reads end of file.
    static void close(Peer& peer) {
        if (peer.fd >= 0) {
            ::close(peer.fd);
            peer.fd = -1;
        }
    }

  private:
    static Peer connect_to(unsigned short port, Clock::time_point deadline) {
        Peer peer;
        peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (peer.fd < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        peer.opened_at = Clock::now();
        if (::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (errno != EINPROGRESS) {
                const int error = errno;
                ::close(peer.fd);
                throw std::runtime_error(std::string("connect: ") + std::strerror(error));
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd writable{peer.fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) != 1 ||
                ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                ::close(peer.fd);
                throw std::runtime_error("connect did not complete: " +
                                         std::string(std::strerror(error)));
            }
        }
        return peer;
    }

    std::vector<Peer> peers_;
};

}  // namespace hostile
