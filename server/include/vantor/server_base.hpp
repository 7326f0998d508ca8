#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/content.hpp>
#include <vantor/detail/connection.hpp>
#include <vantor/detail/connection_registry.hpp>
#include <vantor/detail/socket_layer.hpp>
#include <vantor/header_map.hpp>
#include <vantor/request.hpp>
#include <vantor/response.hpp>
#include <vantor/route_pattern.hpp>
#include <vantor/server_config.hpp>

namespace Vantor {

namespace detail {
struct ChunkedBody;
}  // namespace detail

/// An HTTP/1.1 server over connections of type `Socket`. Register handlers in `resources` and
/// `fallback_resources`, set the hooks, then call `start`, which serves until `stop` (or until
/// the I/O service runs out of work or is stopped by hand).
///
/// The steps of one connection run one at a time on the connection's strand, whichever of the
/// worker threads runs them. The route tables and hooks must be complete before `start`.
template <class Socket>
class ServerBase {
  public:
    using socket_type = Socket;
    /// The listener for connections of this kind: `boost::asio::ip::tcp::acceptor` over TCP
    /// and TLS, `boost::asio::local::stream_protocol::acceptor` over Unix sockets.
    using acceptor_type = typename detail::SocketLayer<Socket>::acceptor_type;
    using Request = Vantor::Request;
    using Content = Vantor::Content;
    using Response = BasicResponse<Socket>;
    /// Writes the whole reply into the response; may keep either handle for later.
    using ResourceHandler =
        std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>)>;
    /// Told of every connection that fails: the request concerned and why.
    using ErrorHook =
        std::function<void(std::shared_ptr<Request>, const boost::system::error_code&)>;
    /// Given every request with an "Upgrade" field; the connection is then its own.
    using UpgradeHook = std::function<void(std::shared_ptr<Socket>, std::shared_ptr<Request>)>;
    /// Told how a `send` ended.
    using SendCallback = std::function<void(const boost::system::error_code&)>;

    ServerBase() = default;
    ServerBase(const ServerBase&) = delete;
    ServerBase& operator=(const ServerBase&) = delete;
    virtual ~ServerBase() = default;

    /// Opens, binds and listens, then runs the I/O service on this thread and on
    /// `worker_threads` - 1 more, until `stop` has ended the run. Set-up failures throw
    /// boost::system::system_error.
    virtual void start();

    /// Stops gracefully: accepting ends at once, connections waiting idle for a next request
    /// close, requests being read or served finish and their replies are sent, then their
    /// connections close. When no connection is left, the I/O service is stopped, so `start`
    /// returns even with other work on it; connections still open `config.stop_timeout`
    /// seconds after the stop began are closed at once first. Safe from any thread, a handler
    /// or a signal handler of the I/O service; does nothing when no `start` is serving or a
    /// stop is under way. The server may be started again once `start` has returned.
    void stop();

    /// Writes everything buffered in `response` so far, then calls `callback` (if any) with the
    /// outcome, never before `send` has returned. Write nothing into the response and start no
    /// other send of it until the callback has run. May be called from any thread.
    void send(const std::shared_ptr<Response>& response, const SendCallback& callback = nullptr);

    /// Reads the request line and header lines out of the request's buffer; false when the
    /// request line is malformed.
    static bool parse_head(const std::shared_ptr<Request>& request);

    ServerConfig config;
    std::map<RoutePattern, std::map<std::string, ResourceHandler>> resources;
    std::map<std::string, ResourceHandler> fallback_resources;
    ErrorHook error_hook;
    UpgradeHook upgrade_hook;
    /// The I/O context the server runs on (named as in older Asio, where the type was io_service).
    std::shared_ptr<boost::asio::io_context> io_service;
    /// Made by `start`. A listener set here already open, made on `io_service` (an inherited
    /// descriptor, a socket bound with SO_REUSEPORT), is used as it is instead.
    std::unique_ptr<acceptor_type> acceptor;
    std::vector<std::thread> workers;

  protected:
    using Connection = detail::Connection<Socket>;

    /// Posts one asynchronous accept; its completion calls `on_accept`.
    virtual void accept() = 0;
    /// Makes `acceptor` if need be, then opens, binds and listens on what the configuration
    /// names: `bind_address` and `port` for TCP. Not called for a listener adopted open.
    virtual void open_listener();
    void on_accept(const std::shared_ptr<Socket>& socket, const boost::system::error_code& error);

    // The read path (impl/read_path.hpp): one request from the connection, then its route.
    void read_request(const std::shared_ptr<Socket>& socket);
    void read_request(const std::shared_ptr<Connection>& connection);
    /// Reads into the connection's input until it holds a head; `searched` bytes of it have
    /// been searched for the head's end already.
    void read_head(const std::shared_ptr<Connection>& connection,
                   const std::shared_ptr<Request>& request, std::size_t searched,
                   bool waited = false);
    /// `head` is the length of the head at the front of the connection's input, or 0 when none
    /// came within the limit.
    void on_head_read(const std::shared_ptr<Connection>& connection,
                      const std::shared_ptr<Request>& request,
                      const boost::system::error_code& error, std::size_t head);
    void read_body(const std::shared_ptr<Connection>& connection,
                   const std::shared_ptr<Request>& request, std::uint64_t missing);
    void on_body_read(const std::shared_ptr<Connection>& connection,
                      const std::shared_ptr<Request>& request,
                      const boost::system::error_code& error);
    /// Puts the rest of the body under its deadline, tells a client that waits for it to send
    /// the body, then calls `read_body`.
    template <class ReadBody>
    void await_body(const std::shared_ptr<Connection>& connection,
                    const std::shared_ptr<Request>& request, ReadBody&& read_body);
    void read_chunked_body(const std::shared_ptr<Connection>& connection,
                           const std::shared_ptr<Request>& request, std::size_t trailer_budget);
    void read_chunks(const std::shared_ptr<Connection>& connection,
                     const std::shared_ptr<Request>& request,
                     const std::shared_ptr<detail::ChunkedBody>& body);
    /// Decodes the coded bytes at hand; false when the body needs more of them.
    bool decode_chunks(const std::shared_ptr<Connection>& connection,
                       const std::shared_ptr<Request>& request, detail::ChunkedBody& body);
    void route_request(const std::shared_ptr<Connection>& connection,
                       const std::shared_ptr<Request>& request);

    // The reply path (impl/reply_path.hpp): the handler, the final send, reuse of the connection.
    void invoke_handler(const std::shared_ptr<Connection>& connection,
                        const std::shared_ptr<Request>& request, const ResourceHandler& handler);
    void finish_reply(const std::shared_ptr<Response>& response,
                      const std::shared_ptr<Request>& request,
                      const std::shared_ptr<Connection>& connection,
                      const boost::system::error_code& error);

  private:
    class ReleaseAction;
    using Registry = detail::ConnectionRegistry<Connection>;

    // Serving and stopping (impl/stop.hpp). The registry lists every connection; each
    // connection keeps its own state on its strand.
    void begin_serving();
    void end_serving();
    bool stopping() const noexcept { return stopping_.load(); }
    bool stops(std::uint64_t run);
    void stop_accepting(std::uint64_t run);
    void close_remaining(std::uint64_t run, const boost::system::error_code& error);
    void finish_stop(std::uint64_t run);
    void pause_accepting(const std::shared_ptr<Socket>& socket,
                         const boost::system::error_code& error);

    void run_service();
    void listen_or_adopt();
    /// Writes everything buffered in `response` after the replies `connection` holds (none
    /// when it is null), then calls `completion` with the outcome.
    template <class Completion>
    void write_buffered(const std::shared_ptr<Connection>& connection,
                        const std::shared_ptr<Response>& response, Completion&& completion);
    template <class Completion>
    void write_after_held(const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<Response>& response, Completion&& completion);
    /// Sends a released reply, or holds it to leave with the next when that is here already.
    void release_reply(const std::shared_ptr<Response>& response,
                       const std::shared_ptr<Request>& request,
                       const std::shared_ptr<Connection>& connection);
    bool may_hold(const Response& response, const Request& request, Connection& connection);
    /// Writes the replies `connection` holds, then runs `step` unless one of them failed.
    /// `within_reply`: the deadline of a reply being made stays in force afterwards.
    template <class Step>
    void flush_held(const std::shared_ptr<Connection>& connection, bool within_reply, Step&& step);
    /// After a write of `held` and more ended with `error` after `written` bytes: reports the
    /// first held reply that did not go out whole and returns false, or leaves in `written` the
    /// bytes written after them.
    bool settle_held(Connection& connection,
                     const std::vector<typename Connection::HeldReply>& held,
                     const boost::system::error_code& error, std::size_t& written);
    void report(const std::shared_ptr<Request>& request,
                const boost::system::error_code& error) noexcept;
    void drop(Socket& socket, const std::shared_ptr<Request>& request) noexcept;
    static void close_gracefully(const std::shared_ptr<Connection>& connection);
    template <class Step>
    void guarded(Socket& socket, const std::shared_ptr<Request>& request, Step&& step) noexcept;
    static bool keeps_connection(const Request& request);

    // Whether `acceptor` was opened by this server, rather than handed to it open.
    bool listener_is_own_ = false;

    enum class RunState { idle, serving, stopping, stopped };
    std::mutex run_mutex_;
    RunState run_state_ = RunState::idle;
    /// Counts the runs of `start`, so that work a stopped run left queued stays inert.
    std::uint64_t run_ = 0;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<Registry> connections_ = std::make_shared<Registry>();
    /// Both on the acceptor's strand, as is everything else that touches the acceptor.
    std::unique_ptr<boost::asio::steady_timer> accept_pause_;
    std::unique_ptr<boost::asio::steady_timer> stop_deadline_;
};

}  // namespace Vantor

#include <vantor/impl/lifecycle.hpp>
#include <vantor/impl/listener.hpp>
#include <vantor/impl/read_path.hpp>
#include <vantor/impl/reply_path.hpp>
#include <vantor/impl/stop.hpp>
