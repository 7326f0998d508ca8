// A second peer for the load tests: the bench server's routes as a plain asynchronous
// Boost.Beast server, one strand per connection on THREADS threads sharing one io_context.
//   beast_server PORT THREADS DOCROOT
//
// GET /hello      the 13-byte reply
// POST /echo      the request body back
// GET /bytes/N    N bytes of the repeating alphabet (at most 64 MiB)
// any other GET   the file below DOCROOT
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Bounds both the shared buffer and the accepted N. /bytes/67108864 is served and /bytes/67108865
// gets 404, so a reply's span stays within the buffer.
constexpr std::size_t largest_download = 64 * 1024 * 1024;
constexpr std::chrono::seconds idle_limit(60);

// The bytes /bytes/N sends: the alphabet over and over, as the other servers send them.
const std::string& download_bytes() {
    // Initialised once, even if several threads arrive together. Callers may point into the
    // string, as it is never changed afterwards and lives until the process exits.
    static const std::string bytes = [] {
        std::string text(largest_download, '\0');
        for (std::size_t position = 0; position < text.size(); ++position) {
            // Position 25 gives 'z' and position 26 gives 'a' again.
            text[position] = static_cast<char>('a' + position % 26);
        }
        return text;
    }();
    return bytes;
}

// One connection, handled as a loop of read, answer and write with a single operation pending at a
// time. Each pending handler holds a shared_ptr to the session. When no handler is left, the
// session is destroyed, and its socket with it.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket&& socket, std::shared_ptr<const std::string> docroot)
        : stream_(std::move(socket)), docroot_(std::move(docroot)) {}

    // Needs a session already owned by a shared_ptr, as shared_from_this() throws otherwise; hence
    // this is not done in the constructor. Dispatching puts the first read on the connection's
    // strand.
    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&Session::read, shared_from_this()));
    }

  private:
    void read() {
        // Beast needs an empty message to read into. buffer_ is left alone, since it may already
        // hold the start of the next request.
        request_ = {};
        // The deadline is not renewed for the reply, so reading a request and writing its answer
        // share these 60 seconds. The next read starts them afresh.
        stream_.expires_after(idle_limit);
        http::async_read(stream_, buffer_, request_,
                         beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code error, std::size_t) {
        // A client that hangs up between requests also arrives here as an error. No further read
        // is started, which lets the session go.
        if (error) {
            return close();
        }
        answer();
    }

    void answer() {
        // A view into request_, which must stay unchanged while it is used. The exact routes come
        // first because the last GET case takes whatever target is left.
        const auto target = request_.target();
        if (request_.method() == http::verb::get && target == "/hello") {
            return reply_with_string("Hello, world!");
        }
        if (request_.method() == http::verb::post && target == "/echo") {
            return reply_with_string(std::move(request_.body()));
        }
        // Seven characters are the prefix "/bytes/", so "/bytes/26" passes on "26".
        if (request_.method() == http::verb::get && target.starts_with("/bytes/")) {
            return reply_with_download(std::string(target.substr(7)));
        }
        if (request_.method() == http::verb::get) {
            return reply_with_file(std::string(target));
        }
        reply_with_status(http::status::not_found);
    }

    void reply_with_string(std::string body) {
        http::response<http::string_body> reply{http::status::ok, request_.version()};
        reply.set(http::field::content_type, "text/plain");
        reply.body() = std::move(body);
        write(std::move(reply));
    }

    void reply_with_download(const std::string& length_text) {
        std::size_t length = 0;
        try {
            // Throws when the text does not start with a number or the number is too large for the
            // type; both end as 404.
            length = std::stoul(length_text);
        } catch (const std::exception&) {
            return reply_with_status(http::status::not_found);
        }
        // Also catches "-1", which std::stoul wraps round to a huge value instead of refusing.
        if (length > largest_download) {
            return reply_with_status(http::status::not_found);
        }
        http::response<http::span_body<const char>> reply{http::status::ok, request_.version()};
        reply.set(http::field::content_type, "application/octet-stream");
        // The span owns nothing. It points into the static string, so even a 64 MiB reply needs no
        // copy and the data outlives the asynchronous write.
        reply.body() = {download_bytes().data(), length};
        write(std::move(reply));
    }

    void reply_with_file(const std::string& target) {
        // Two dots anywhere are refused with 400, even inside a name such as "/a..b".
        if (target.find("..") != std::string::npos) {
            return reply_with_status(http::status::bad_request);
        }
        http::file_body::value_type file;
        beast::error_code error;
        // The target brings its own leading slash: docroot "/srv" and target "/a.txt" open
        // "/srv/a.txt".
        file.open((*docroot_ + target).c_str(), beast::file_mode::scan, error);
        if (error) {
            return reply_with_status(http::status::not_found);
        }
        http::response<http::file_body> reply{http::status::ok, request_.version()};
        reply.set(http::field::content_type, "application/octet-stream");
        // The open file moves into the reply and is closed when the reply is destroyed.
        reply.body() = std::move(file);
        write(std::move(reply));
    }

    void reply_with_status(http::status status) {
        http::response<http::empty_body> reply{status, request_.version()};
        write(std::move(reply));
    }

    // The reply lives until its write completes; then the next request is read.
    template <class Body>
    void write(http::response<Body>&& reply) {
        // Follows the request's version and Connection header, so a client that asked to close
        // gets a closing reply.
        reply.keep_alive(request_.keep_alive());
        // Sets Content-Length from the body, so the body must be in place before this. An empty
        // body gets a length of 0, which tells a client on a kept connection where the reply ends.
        reply.prepare_payload();
        auto kept = std::make_shared<http::response<Body>>(std::move(reply));
        // A shared_ptr<void> can hold a reply of any body type and still destroys it as the right
        // one.
        reply_ = kept;
        // The handler holds the session but not the reply, which reply_ keeps alive. Its
        // keep-alive flag is copied out now because the handler drops the reply first.
        http::async_write(stream_, *kept,
                          [self = shared_from_this(), keep_alive = kept->keep_alive()](
                              beast::error_code error, std::size_t) {
                              self->reply_.reset();
                              if (error) {
                                  return self->close();
                              }
                              if (!keep_alive) {
                                  return self->close();
                              }
                              // Reading resumes only after the write, so pipelined requests are
                              // answered one by one and in order.
                              self->read();
                          });
    }

    void close() {
        beast::error_code ignored;
        // Ends the sending side only; the descriptor is closed with the session. An error is
        // ignored, as the peer may already be gone.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::shared_ptr<void> reply_;
    std::shared_ptr<const std::string> docroot_;
};

// Keeps one accept pending at a time, and that handler's shared_ptr keeps the listener alive after
// main drops its own.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(net::io_context& io, const tcp::endpoint& endpoint,
             std::shared_ptr<const std::string> docroot)
        : io_(io), acceptor_(net::make_strand(io)), docroot_(std::move(docroot)) {
        acceptor_.open(endpoint.protocol());
        // Has to precede bind to take effect. The calls in this constructor throw on failure,
        // which main reports.
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    void accept() {
        // Each connection gets a strand of its own, so any number of threads may run them.
        acceptor_.async_accept(net::make_strand(io_),
                               beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

  private:
    void on_accept(beast::error_code error, tcp::socket socket) {
        if (!error) {
            std::make_shared<Session>(std::move(socket), docroot_)->run();
        }
        // Accepts again after a failure too, so one aborted connection does not end the listening.
        accept();
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<const std::string> docroot_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: beast_server PORT THREADS DOCROOT\n";
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
    // Zero or a negative count becomes 1, as the main thread always serves.
    const auto threads = std::max(1, std::stoi(argv[2]));
    auto docroot = std::make_shared<const std::string>(argv[3]);
    // Fills the 64 MiB before listening, so that no client's first download pays for it.
    download_bytes();

    net::io_context io{threads};
    try {
        std::make_shared<Listener>(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                   docroot)
            ->accept();
    } catch (const boost::system::system_error& error) {
        std::cerr << "cannot serve on port " << port << ": " << error.what() << '\n';
        return 1;
    }

    // Ends cleanly on a signal, so that profilers wrapping the server write their figures.
    net::signal_set signals(io, SIGINT, SIGTERM);
    // Makes each run() return without waiting for replies still under way.
    signals.async_wait([&io](const beast::error_code&, int) { io.stop(); });

    std::vector<std::thread> workers;
    // Starts at 1 because main runs the context as well: THREADS 4 makes three workers.
    for (int index = 1; index < threads; ++index) {
        workers.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (auto& worker : workers) {
        worker.join();
    }
}
