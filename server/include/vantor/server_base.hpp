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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/access_record.hpp>
#include <vantor/body_reader.hpp>
#include <vantor/content.hpp>
#include <vantor/detail/body_budget.hpp>
#include <vantor/detail/connection.hpp>
#include <vantor/detail/connection_registry.hpp>
#include <vantor/detail/context_pool.hpp>
#include <vantor/detail/socket_layer.hpp>
#include <vantor/error.hpp>
#include <vantor/header_map.hpp>
#include <vantor/request.hpp>
#include <vantor/response.hpp>
#include <vantor/route_limits.hpp>
#include <vantor/route_pattern.hpp>
#include <vantor/server_config.hpp>
#include <vantor/websocket_routes.hpp>

namespace Vantor {

/// An HTTP/1.1 server over connections of type `Socket`. Register handlers in `resources` and
/// `fallback_resources`, set the hooks, then call `start`, which serves until `stop` (or until
/// the I/O service runs out of work or is stopped by hand).
///
/// Each accepted connection is placed on one of the worker threads, which runs all of its
/// steps, one at a time. The route tables and hooks must be complete before `start`.
template <class Socket>
class ServerBase {
    // First, so that it goes last: work left on `io_service` may hold sockets made on its
    // contexts.
    detail::ContextPool pool_;

  public:
    /// The connection's stream: a TCP socket, a TLS stream over one, or a Unix socket.
    using socket_type = Socket;
    /// The listener for connections of this kind: `boost::asio::ip::tcp::acceptor` over TCP
    /// and TLS, `boost::asio::local::stream_protocol::acceptor` over Unix sockets.
    using acceptor_type = typename detail::SocketLayer<Socket>::acceptor_type;
    /// One received request (Vantor::Request).
    using Request = Vantor::Request;
    /// A request's body stream (Vantor::Content).
    using Content = Vantor::Content;
    /// The reply stream handed to handlers.
    using Response = BasicResponse<Socket>;
    /// Writes the whole reply into the response; may keep either handle for later.
    using ResourceHandler =
        std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>)>;
    /// A request's body read a piece at a time (Vantor::BodyReader).
    using BodyReader = Vantor::BodyReader;
    /// Called once the head is in, for a `streamed_resources` route; reads the body from
    /// `body` as it comes, and writes the reply into the response.
    using StreamedHandler = typename detail::StreamedBodyState<Response>::Handler;
    /// Told of every connection that fails: the request concerned and why (compare the code
    /// with a `Vantor::Error` to learn which of the framework's reasons it was).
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

    /// Opens, binds and listens, then serves until `stop` has ended the run (or the I/O service
    /// is stopped by hand). One worker thread runs the I/O service on this thread. More are
    /// each an I/O context on a thread of their own (in `workers`), taking connections in turn,
    /// while this thread runs the I/O service. Set-up failures throw boost::system::system_error.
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

    /// Like `send`, and then sends exactly `length` bytes of the open file `file_descriptor`
    /// from `offset`, before the callback (if any) is told the outcome. The descriptor stays
    /// the caller's: keep it open until the callback has run (hold its owner in the callback).
    /// Its file position is neither used nor moved. Over TCP and Unix sockets the bytes go from
    /// the system's file cache to the socket (sendfile); over TLS they are read and sent a piece
    /// at a time. The outcome is `boost::asio::error::eof` when the file ends before the range
    /// does, after what it had was sent: the reply is then short of what its head promised, and
    /// the caller should set `close_after_reply`. Any other failure, of the connection or of
    /// reading the file, ends the connection at once, as a broken `send` does; a range no file
    /// position can express fails with `boost::asio::error::invalid_argument`. The deadline is
    /// the reply's, as for `send`. May be called from any thread.
    void send_file(const std::shared_ptr<Response>& response, int file_descriptor,
                   std::uint64_t offset, std::uint64_t length,
                   const SendCallback& callback = nullptr);

    /// Reads the request line and header lines out of the request's buffer, up to the blank
    /// line that ends the head; false when the head is refused: a malformed request line, a
    /// carriage return that does not end a line, or a field line without a colon, with a name
    /// that is not a token, or folded onto the previous one.
    static bool parse_head(const std::shared_ptr<Request>& request);

    /// Listening, limits and deadlines; set before `start`.
    ServerConfig config;
    /// The routes: `resources[pattern][method] = handler`. A pattern must match the whole
    /// target, query included; routes are tried in the byte order of their texts, and one
    /// without a handler for the request's method is passed over.
    std::map<RoutePattern, std::map<std::string, ResourceHandler>> resources;
    /// Routes whose handlers read the body as it comes: `streamed_resources[pattern][method] =
    /// handler`, matched as `resources` are and tried before them. The handler is called once
    /// the head is in, with a reader that reads the body from the client only as it asks, at
    /// most `config.streamed_read_ahead` bytes at a time; the body's deadline runs while it
    /// reads. A handler that replies before the body's end has been received ends the
    /// connection after its reply (the server reads and drops what the client still sends for
    /// up to 1 MiB or two seconds, so that the client sees the reply rather than a reset). A
    /// request with an "Upgrade" field is not streamed. Over HTTP/2 the handler is called once
    /// the stream's head is in, and each read grants the client back the window it took; a
    /// reply before the body's end ends the stream (RST_STREAM NO_ERROR) once it is out.
    std::map<RoutePattern, std::map<std::string, StreamedHandler>> streamed_resources;
    /// Limits per route: `route_limits[pattern] = {...}` replaces the server's limits for the
    /// requests whose target the pattern matches (the first, in byte order), whether
    /// `resources` or `streamed_resources` serve them, over either protocol (per stream over
    /// HTTP/2).
    std::map<RoutePattern, RouteLimits> route_limits;
    /// By method, for requests that no route claims. A request nothing claims is answered by
    /// closing its connection.
    std::map<std::string, ResourceHandler> fallback_resources;
    /// Optional; serves every request that neither a route nor `fallback_resources` claims,
    /// whatever its method (an unknown one included), so that an application can answer it
    /// itself, with a 404, a 405 or a 501. Unset, such a request closes its connection (or, with
    /// `config.send_error_replies`, is answered 404 or 405).
    ResourceHandler default_resource;
    /// Optional; told of every failure on a connection, and of failed accepts.
    ErrorHook error_hook;
    /// Optional; called once per reply, once its last byte is written or its connection failed,
    /// with what was sent (Vantor::AccessRecord); over HTTP/2 once per stream whose handler was
    /// called, as the stream ends. Unset, it costs nothing.
    AccessLog access_log;
    /// Optional; when set, takes over every connection whose request has an "Upgrade" field,
    /// but for requests for a WebSocket that a `websockets` route serves.
    UpgradeHook upgrade_hook;
    /// The WebSocket routes: `websockets[pattern] = endpoint`, set where
    /// <vantor/websocket.hpp> is included. Served under `config.websocket`; a stop closes
    /// their connections with 1001 and waits for them as for any other.
    WebSocketRoutes<Socket> websockets;
    /// The I/O context the server runs on (named as in older Asio, where the type was io_service):
    /// the listener's, the stop's, and with one worker thread the connections'. Made by `start`
    /// if not set; one set by the caller may also be run by threads of the caller's own.
    std::shared_ptr<boost::asio::io_context> io_service;
    /// Made by `start`. A listener set here already open, made on `io_service` (an inherited
    /// descriptor, a socket bound with SO_REUSEPORT), is used as it is instead.
    std::unique_ptr<acceptor_type> acceptor;
    /// The threads `start` runs besides its caller's; joined before `start` returns.
    std::vector<std::thread> workers;

  protected:
    /// A connection's state, kept with it while it lives.
    using Connection = detail::Connection<Socket>;

    /// Makes the socket of each new connection; over TLS it holds the server's context.
    typename detail::SocketLayer<Socket>::Maker socket_maker;

    /// Posts one asynchronous accept, into a socket `socket_maker` made on
    /// `connection_executor()`; its completion calls `on_accept`.
    virtual void accept();
    /// Where the next connection is to live: the pool's threads take turns, or the service
    /// serves it. Called on the listener's strand only.
    boost::asio::any_io_executor connection_executor();
    /// Makes `acceptor` if need be, then opens, binds and listens on what the configuration
    /// names: `bind_address` and `port` for TCP. Not called for a listener adopted open.
    virtual void open_listener();
    /// @cond internal
    void on_accept(const std::shared_ptr<Socket>& socket, const boost::system::error_code& error);

    // The read path (impl/read_path.hpp): the connection's read steps, in the order they run.
    /// A new connection: its handshake, then its first request.
    void read_request(const std::shared_ptr<Socket>& socket);
    /// The first bytes of a new connection, its handshake done, are read from here.
    void read_first_request(const std::shared_ptr<Connection>& connection);
    /// The next request on the connection: from the bytes at hand, or once the replies queued
    /// before it are out, from the socket.
    void read_request(const std::shared_ptr<Connection>& connection);
    /// Waits on the socket for the next request's head, unless a stop ends the connection.
    void wait_for_head(const std::shared_ptr<Connection>& connection);
    /// Reads until the reader holds a head, or none came within the limit.
    void read_head(const std::shared_ptr<Connection>& connection);
    /// The wait for a head ended, with `error` or with a head (or the limit) reached.
    void on_head_read(const std::shared_ptr<Connection>& connection,
                      const boost::system::error_code& error);
    /// Goes on as the reader's last step says: routes the request, reads its body, or ends the
    /// connection.
    void go_on(const std::shared_ptr<Connection>& connection, detail::ReadOutcome outcome);
    /// Puts the rest of the body under its deadline, tells a client that waits for it to send
    /// the body, then reads it.
    void await_body(const std::shared_ptr<Connection>& connection);
    void read_body(const std::shared_ptr<Connection>& connection);
    /// The body waits for the memory its next read needs, no read pending; it reads on once it
    /// has it.
    template <class Resume>
    void wait_for_body_memory(const std::shared_ptr<Connection>& connection, Resume resume);
    /// Where a complete request is routed: to the upgrade hook, a handler, or nothing.
    void route_request(const std::shared_ptr<Connection>& connection,
                       const std::shared_ptr<Request>& request);
    /// Hands the connection to the `websockets` route that serves `request`, once the replies
    /// before it are out; false when none does (impl/websocket_route.hpp).
    bool route_websocket(const std::shared_ptr<Connection>& connection,
                         const std::shared_ptr<Request>& request);
    /// How long a stop waits for a WebSocket's close handshake: `config.stop_timeout`, less a
    /// moment (impl/websocket_route.hpp).
    std::chrono::steady_clock::duration websocket_stop_grace() const;
    /// Ends the connection for `request`, refused as `refusal` says, once the replies queued
    /// before it are out (in impl/lifecycle.hpp, with the other ways a connection ends).
    void refuse(const std::shared_ptr<Connection>& connection, std::shared_ptr<Request> request,
                detail::ReadOutcome refusal);

    // The reply path (impl/reply_path.hpp): the handler, the final send, reuse of the connection.
    void invoke_handler(const std::shared_ptr<Connection>& connection,
                        const std::shared_ptr<Request>& request, const ResourceHandler& handler);
    using Queue = detail::ReplyQueue<Response>;
    /// A reply is out (or failed): the connection carries the next request, or ends.
    void finish_reply(const std::shared_ptr<Connection>& connection,
                      const typename Queue::Item& reply, const boost::system::error_code& error);

  private:
    class ReleaseAction;

    // Streamed routes (impl/streamed_body.hpp).
    class StreamedBody;
    class HeldBody;
    /// Once the head is parsed: whether a streamed route serves the request, and the largest
    /// body its route allows (0 for none); sets the route's own deadline, if it has one.
    std::uint64_t choose_route(Connection& connection, Request& request);
    /// The limits of the first of `route_limits` that matches the request's target; null if none.
    const RouteLimits* limits_for(const Request& request) const;
    /// Calls the streamed route's handler, the body still coming or not.
    void serve_streamed(const std::shared_ptr<Connection>& connection, detail::ReadOutcome outcome);
    /// Makes the routes that hand a gathered body to a streamed route's handler.
    void hold_streamed_routes();
    /// The handler for `method` of the first route matching the first `matched` bytes of the
    /// request's target, its match set in the request.
    template <class Handler>
    static const Handler* match_route(
        const std::map<RoutePattern, std::map<std::string, Handler>>& routes, Request& request,
        const std::string& method, std::size_t matched);
    std::map<RoutePattern, std::map<std::string, ResourceHandler>> held_streamed_;

    // HTTP/2 (impl/protocol_choice.hpp, impl/h2_connection.hpp): a connection that speaks it is
    // handed over once, before its first request, and served by a connection of its own.
    class Http2Connection;
    class Http2Release;
    /// After the handshake: HTTP/2 when ALPN chose it or the client opens with its preface,
    /// else the HTTP/1.1 read path.
    void choose_protocol(const std::shared_ptr<Connection>& connection);
    /// Reads a cleartext connection's first bytes until they tell its protocol.
    void look_for_preface(const std::shared_ptr<Connection>& connection);
    void serve_http2(const std::shared_ptr<Connection>& connection);
    /// The handler the routes (or the fallbacks) give `request`, its route's match set; null
    /// when nothing claims it.
    const ResourceHandler* find_handler(Request& request);
    /// The route (or fallback) for `request` under `method`.
    const ResourceHandler* find_handler(Request& request, const std::string& method);
    /// How much of `target` routes match: all of it, or its path alone.
    std::size_t routed_length(const std::string& target) const;

    // Error replies (impl/error_replies.hpp), when `config.send_error_replies` is set.
    /// Answers a request the reader refused, instead of only closing.
    void answer_refusal(const std::shared_ptr<Connection>& connection, detail::ReadOutcome refusal);
    /// Answers a head that did not end within its deadline with 408.
    void answer_late_head(const std::shared_ptr<Connection>& connection);
    /// Answers a whole request in a version or a transfer coding not served; false when it is
    /// served.
    bool answer_unserved(const std::shared_ptr<Connection>& connection,
                         const std::shared_ptr<Request>& request);
    /// Writes the server's own reply of `status` for `request`, after which the connection ends.
    void answer_error(const std::shared_ptr<Connection>& connection,
                      const std::shared_ptr<Request>& request, unsigned status);
    /// 404, or 405 naming the methods that routes matching the target take.
    void answer_unrouted(Response& response, const Request& request);
    std::string allowed_methods(const Request& request) const;
    /// What `find_handler` gives a request nothing claims, with error replies on.
    const ResourceHandler unrouted_reply_ = [this](const std::shared_ptr<Response>& response,
                                                   const std::shared_ptr<Request>& request) {
        answer_unrouted(*response, *request);
    };
    using Recycler = detail::ResponseRecycler<Response>;
    using Registry = detail::ConnectionRegistry<Connection>;

    // Serving and stopping (impl/stop.hpp). The registry lists every connection; each
    // connection keeps its own state on its executor.
    void begin_serving();
    void end_serving();
    bool stopping() const noexcept { return stopping_.load(); }
    bool stops(std::uint64_t run);
    void stop_accepting(std::uint64_t run);
    void close_remaining(std::uint64_t run, const boost::system::error_code& error);
    void finish_stop(std::uint64_t run);
    void pause_accepting(const std::shared_ptr<Socket>& socket,
                         const boost::system::error_code& error);
    /// Posts the next accept, or, with `config.max_connections` connections open, waits for
    /// one of them to go first.
    void accept_next();
    /// Whether run `run` of `start` is serving, not stopping or over.
    bool serves(std::uint64_t run);

    static void run_service(boost::asio::io_context& context);
    void listen_or_adopt();
    /// Queues the rest of a released reply, and lets the reader go on at once when the next
    /// request is at hand, or starts the writer.
    void queue_reply(Response* released, std::shared_ptr<Request> request, Connection& connection);
    /// Whether a released reply may wait for the next request's to leave with it.
    bool next_request_goes_ahead(const Response& response, const Request& request,
                                 Connection& connection);
    /// Queues a `send` or `send_file` on its response's connection.
    void queue_send(typename Queue::Item send);
    /// Tells `callback` how a send ended; a callback that throws abandons the connection.
    void finish_send(const std::shared_ptr<Response>& response, const SendCallback& callback,
                     const boost::system::error_code& error);

    // The writer (impl/reply_writer.hpp), the one place bytes leave for the client.
    /// Runs `step` once every item queued on the connection is out; not at all if one fails.
    template <class Step>
    void after_replies(const std::shared_ptr<Connection>& connection, Step&& step);
    /// Starts on the items waiting, unless a write is under way.
    void write_replies(const std::shared_ptr<Connection>& connection);
    void write_next(const std::shared_ptr<Connection>& connection);
    /// One write of the items side by side that are bytes.
    void write_batch(const std::shared_ptr<Connection>& connection);
    /// The bytes an item of a write sends.
    boost::asio::const_buffer bytes_to_send(typename Queue::Item& item);
    /// Notes, for the access log, the status a reply's first bytes give.
    void note_status(Response& response);
    /// Tells the access log of a reply that ended with `error`.
    void log_access(const Request& request, const Response& response,
                    const boost::system::error_code& error) noexcept;
    /// The same, for a reply told apart from its response (an HTTP/2 stream's).
    void log_access(const Request& request, unsigned status, std::uint64_t bytes_sent,
                    std::chrono::steady_clock::time_point started,
                    const boost::system::error_code& error) noexcept;
    /// After a write of the items taken ended with `error` after `written` bytes: settles each
    /// in order, the first that did not go out whole failing the connection.
    void settle_written(const std::shared_ptr<Connection>& connection,
                        const boost::system::error_code& error, std::size_t written);
    /// The one item taken (a file item, or one of a reply that broke off) ended with `outcome`.
    void settle_alone(const std::shared_ptr<Connection>& connection,
                      const boost::system::error_code& outcome);
    void settle(const std::shared_ptr<Connection>& connection, typename Queue::Item& item,
                const boost::system::error_code& error);
    /// Ends a connection whose bytes cannot all be sent; `response`'s later writes fail too.
    static void fail_connection(Connection& connection, Response* response,
                                const boost::system::error_code& error);

    // File items (impl/file_reply.hpp).
    void write_file(const std::shared_ptr<Connection>& connection);
    /// Sends the response's buffer and then the file's range straight from the system.
    void send_head_and_file(const std::shared_ptr<Connection>& connection,
                            const std::shared_ptr<Response>& response,
                            const detail::FileRange& range);
    /// Sends the file's range through the reply's buffer, a piece at a time.
    void copy_file(const std::shared_ptr<Connection>& connection,
                   const std::shared_ptr<Response>& response, const detail::FileRange& range);
    /// Writes the response's buffer, failing the connection if it breaks off.
    template <class Completion>
    void write_buffer(const std::shared_ptr<Connection>& connection,
                      const std::shared_ptr<Response>& response, Completion&& completion);
    void report(const std::shared_ptr<Request>& request,
                const boost::system::error_code& error) noexcept;
    void drop(Socket& socket, const std::shared_ptr<Request>& request) noexcept;
    static void close_gracefully(const std::shared_ptr<Connection>& connection);
    template <class Step>
    void guarded(Socket& socket, const std::shared_ptr<Request>& request, Step&& step) noexcept;
    static bool keeps_connection(const Request& request);

    // Whether `acceptor` was opened by this server, rather than handed to it open.
    bool listener_is_own_ = false;
    /// The service `start` made, if it made the one in `io_service`: nobody else runs it.
    std::weak_ptr<boost::asio::io_context> own_service_;
    /// Whether only the thread calling `start` runs `io_service`, so that connections served
    /// there need no strand.
    bool service_has_one_thread_ = false;
    /// The pool's context that takes the next connection.
    std::size_t next_context_ = 0;

    enum class RunState { idle, serving, stopping, stopped };
    std::mutex run_mutex_;
    RunState run_state_ = RunState::idle;
    /// Counts the runs of `start`, so that work a stopped run left queued stays inert.
    std::uint64_t run_ = 0;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<Registry> connections_ = std::make_shared<Registry>();
    /// The memory bodies may hold, made by `start` from `config.max_body_memory`; none when
    /// that is 0.
    std::shared_ptr<detail::BodyBudget> body_budget_;
    /// Both on the acceptor's strand, as is everything else that touches the acceptor, but for
    /// the stop's last step, which runs once nothing else can touch them.
    std::unique_ptr<boost::asio::steady_timer> accept_pause_;
    std::unique_ptr<boost::asio::steady_timer> stop_deadline_;
    /// @endcond
};

}  // namespace Vantor

#include <vantor/impl/error_replies.hpp>
#include <vantor/impl/file_reply.hpp>
#include <vantor/impl/h2_connection.hpp>
#include <vantor/impl/lifecycle.hpp>
#include <vantor/impl/listener.hpp>
#include <vantor/impl/protocol_choice.hpp>
#include <vantor/impl/read_path.hpp>
#include <vantor/impl/reply_path.hpp>
#include <vantor/impl/reply_writer.hpp>
#include <vantor/impl/stop.hpp>
#include <vantor/impl/streamed_body.hpp>
#include <vantor/impl/websocket_route.hpp>
