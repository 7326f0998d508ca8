#pragma once

// Vantor over a Unix domain socket, as a server behind a local proxy is often reached.

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <vantor/detail/socket_file.hpp>
#include <vantor/reply.hpp>
#include <vantor/server_base.hpp>
#include <vantor/target.hpp>

namespace Vantor {

/// The server over a Unix domain stream socket at `path`. Requests have an empty
/// `remote_address` and a `remote_port` of 0. Of the configuration, `port`, `bind_address`
/// and the reuse options have no meaning here.
class UnixServer : public ServerBase<boost::asio::local::stream_protocol::socket> {
  public:
    /// Where the listening socket is made; it must not be empty. A socket file there that no
    /// connection reaches and no socket of this system holds bound is left from a server that is
    /// gone, and is replaced; any other file, a socket a live server listens on, or one that a
    /// process has bound, makes `start` fail at "bind". The socket file is removed when the
    /// server stops (if it is still the one the server made). A name that begins with a NUL
    /// byte is in the abstract namespace: no file is made.
    std::string path;
    /// The permissions of the socket file, set after it is made and before the socket listens,
    /// so that no client connects before they apply (connecting takes write permission on the
    /// file). Empty: as the process's umask leaves them.
    std::optional<std::filesystem::perms> socket_mode;

    UnixServer() = default;
    ~UnixServer() override { remove_socket_file(); }

    /// As `ServerBase::start`; once the stop has closed the listener, the socket file goes.
    void start() override {
        try {
            ServerBase::start();
        } catch (...) {
            remove_socket_file();
            throw;
        }
        if (!acceptor || !acceptor->is_open()) {
            remove_socket_file();
        }
    }

  protected:
    void open_listener() override {
        const auto endpoint = listening_endpoint();
        const bool in_file_system = path.front() != '\0';
        if (in_file_system) {
            remove_stale_socket();
        } else if (socket_mode) {
            // An abstract name has no permissions to set; listening without them is not wanted.
            throw boost::system::system_error(boost::asio::error::operation_not_supported, "chmod");
        }
        if (!acceptor || !acceptor->is_open()) {
            // On a strand of its own, as over TCP.
            acceptor = std::make_unique<acceptor_type>(boost::asio::make_strand(*io_service));
        }
        acceptor->open(endpoint.protocol());
        acceptor->bind(endpoint);
        try {
            if (in_file_system) {
                created_ = detail::identity_of(path);
                created_path_ = path;
                apply_socket_mode();
            }
            acceptor->listen(boost::asio::socket_base::max_listen_connections);
        } catch (...) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            remove_socket_file();
            throw;
        }
    }

  private:
    boost::asio::local::stream_protocol::endpoint listening_endpoint() const {
        // An empty name would bind to an address the system picks, which no client can know.
        if (path.empty()) {
            throw boost::system::system_error(boost::asio::error::invalid_argument,
                                              "bind: empty socket path");
        }
        if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            throw boost::system::system_error(boost::asio::error::name_too_long, "bind");
        }
        return boost::asio::local::stream_protocol::endpoint(path);
    }

    // A socket file outlives the process that made it. It is stale when no connection reaches
    // it (over any network namespace) and no socket here holds it bound: a process between its
    // bind and its listen refuses connections too. Where the system cannot list its sockets,
    // no file is taken for stale.
    void remove_stale_socket() const {
        const auto found = detail::identity_of(path);
        if (!found || !found->is_socket) {
            return;
        }
        boost::asio::local::stream_protocol::socket probe(*io_service);
        boost::system::error_code refused;
        probe.connect(boost::asio::local::stream_protocol::endpoint(path), refused);
        if (refused != boost::asio::error::connection_refused) {
            return;
        }
        if (detail::socket_file_holder(*found) == detail::SocketFileHolder::none) {
            detail::remove_if_same(path, *found);
        }
    }

    void apply_socket_mode() const {
        if (!socket_mode) {
            return;
        }
        const auto mode = static_cast<mode_t>(*socket_mode & std::filesystem::perms::mask);
        const int failure = created_ ? detail::set_mode_if_same(path, *created_, mode) : ENOENT;
        if (failure != 0) {
            throw boost::system::system_error(
                boost::system::error_code(failure, boost::system::system_category()), "chmod");
        }
    }

    void remove_socket_file() noexcept {
        if (created_) {
            detail::remove_if_same(created_path_, *created_);
            created_.reset();
        }
    }

    /// The socket file this server made, while it may still be there, and where.
    std::optional<detail::FileIdentity> created_;
    std::string created_path_;
};

#if defined(VANTOR_COMPILED)
// Built once in the library of Vantor::vantor_compiled, which defines VANTOR_COMPILED.
extern template class ServerBase<boost::asio::local::stream_protocol::socket>;
#endif

}  // namespace Vantor
