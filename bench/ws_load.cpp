// The WebSocket load generator of bench/compare.py, on Beast's websocket stream.
//   ws_load PORT PATH CLIENTS SIZE SECONDS THREADS [MESSAGES [DEPTH]]
//     CLIENTS connections each keep DEPTH binary messages of SIZE bytes in flight (1 when not
//     given): each sends the next as soon as fewer of its messages than DEPTH await their echo,
//     as a client that streams updates does, and checks every echo; for SECONDS once all are
//     open, or until MESSAGES echoes in all (0: no limit); then prints
//     "messages M seconds S rate R errors E".
//   ws_load --idle PORT PATH COUNT [--deflate]
//     opens COUNT connections (offering permessage-deflate with --deflate), has one 64-byte
//     message echoed on each, prints "ready COUNT" and holds them until standard input closes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

/// What the clients of one run share: their target, their counts and when to stop.
struct Run {
    tcp::endpoint endpoint;
    std::string path;
    std::string payload;
    bool deflate = false;
    std::uint64_t message_limit = UINT64_MAX;
    std::size_t depth = 1;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> errors{0};
    // Set once every client is open; echoes count only from then until `stopping`.
    std::atomic<bool> counting{false};
    std::atomic<bool> stopping{false};
};

/// One client: connects, opens the WebSocket, then echoes `Run::payload` until told to stop.
class Client : public std::enable_shared_from_this<Client> {
  public:
    Client(asio::io_context& context, Run& run, bool echo_forever)
        : stream_(context), run_(run), echo_forever_(echo_forever) {}

    void start() {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
        beast::get_lowest_layer(stream_).async_connect(
            run_.endpoint, beast::bind_front_handler(&Client::on_connect, shared_from_this()));
    }

    /// Ends the connection where it stands, for a run that is over.
    void cancel() {
        asio::post(stream_.get_executor(),
                   [self = shared_from_this()] { beast::get_lowest_layer(self->stream_).close(); });
    }

  private:
    void on_connect(error_code error) {
        if (error) {
            return fail(error);
        }
        // The masked payload goes out in pieces: without this, the last waits for an ack.
        beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true));
        beast::get_lowest_layer(stream_).expires_never();
        stream_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        websocket::permessage_deflate deflate;
        deflate.client_enable = run_.deflate;
        stream_.set_option(deflate);
        stream_.binary(true);
        stream_.async_handshake("127.0.0.1", run_.path,
                                beast::bind_front_handler(&Client::on_open, shared_from_this()));
    }

    void on_open(error_code error) {
        if (error) {
            return fail(error);
        }
        ++run_.open;
        // One read always pending, and writes beside it: Beast allows one of each at a time.
        read();
        send();
    }

    void send() {
        if (writing_ || in_flight_ >= (echo_forever_ ? run_.depth : 1) || run_.stopping ||
            (!echo_forever_ && sent_once_)) {
            return;
        }
        writing_ = sent_once_ = true;
        ++in_flight_;
        stream_.async_write(asio::buffer(run_.payload),
                            beast::bind_front_handler(&Client::on_sent, shared_from_this()));
    }

    void on_sent(error_code error, std::size_t) {
        writing_ = false;
        if (error) {
            return fail(error);
        }
        send();
    }

    void read() {
        stream_.async_read(received_,
                           beast::bind_front_handler(&Client::on_echo, shared_from_this()));
    }

    void on_echo(error_code error, std::size_t) {
        if (error) {
            return fail(error);
        }
        const auto echo = received_.data();
        const bool same = echo.size() == run_.payload.size() &&
                          std::memcmp(echo.data(), run_.payload.data(), echo.size()) == 0;
        received_.consume(received_.size());
        --in_flight_;
        if (!echo_forever_) {
            ++(same ? run_.messages : run_.errors);
            return idle();
        }
        if (run_.counting && !run_.stopping) {
            ++(same ? run_.messages : run_.errors);
            if (run_.messages >= run_.message_limit) {
                run_.stopping = true;
            }
        }
        read();
        send();
    }

    // An idle client still reads, so that the server's pings are answered.
    void idle() {
        stream_.async_read(received_, [self = shared_from_this()](error_code, std::size_t) {});
    }

    void fail(const error_code& error) {
        if (!run_.stopping && run_.failed++ == 0) {
            std::cerr << "a client failed: " << error.message() << '\n';
        }
    }

    websocket::stream<beast::tcp_stream> stream_;
    beast::flat_buffer received_;
    Run& run_;
    bool echo_forever_;
    // On the client's one thread.
    std::size_t in_flight_ = 0;
    bool writing_ = false;
    bool sent_once_ = false;
};

/// Waits, on the calling thread, until `done` holds or `limit` has passed; true if it holds.
template <class Condition>
bool wait_until(Condition done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// One I/O context per thread, each client on one of them: no lock is shared between the
/// threads' event loops, so that the load generator scales with its threads.
class Contexts {
  public:
    explicit Contexts(unsigned count) {
        for (unsigned index = 0; index < count; ++index) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.push_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& context : contexts_) {
            threads_.emplace_back([&context] { context->run(); });
        }
    }

    asio::io_context& operator[](std::size_t index) { return *contexts_[index % contexts_.size()]; }

    /// Closes every client's socket and lets the threads return once the cancelled operations
    /// have completed; a context still busy after a few seconds is stopped.
    void finish(std::vector<std::shared_ptr<Client>>& clients) {
        for (auto& client : clients) {
            client->cancel();
        }
        guards_.clear();
        const auto stopped = [this] {
            return std::all_of(contexts_.begin(), contexts_.end(),
                               [](const auto& context) { return context->stopped(); });
        };
        if (!wait_until(stopped, std::chrono::seconds(5))) {
            for (auto& context : contexts_) {
                context->stop();
            }
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

int load(Run& run, std::size_t count, std::chrono::seconds seconds, unsigned thread_count) {
    Contexts contexts(thread_count);
    std::vector<std::shared_ptr<Client>> clients;
    for (std::size_t index = 0; index < count; ++index) {
        clients.push_back(std::make_shared<Client>(contexts[index], run, true));
        clients.back()->start();
    }
    const bool opened =
        wait_until([&] { return run.open + run.failed >= count; }, std::chrono::seconds(30));
    const auto began = Clock::now();
    run.counting = true;
    wait_until([&] { return run.stopping.load() || run.failed > 0; }, seconds);
    run.stopping = true;
    const std::chrono::duration<double> elapsed = Clock::now() - began;
    contexts.finish(clients);
    const double rate = static_cast<double>(run.messages) / elapsed.count();
    std::cout << "messages " << run.messages << " seconds " << elapsed.count() << " rate " << rate
              << " errors " << run.errors + run.failed << '\n';
    return opened && run.failed == 0 && run.messages > 0 ? 0 : 1;
}

int hold_idle(Run& run, std::size_t count) {
    Contexts contexts(1);
    std::vector<std::shared_ptr<Client>> clients;
    // A few handshakes at a time, so that the server's listen queue never overflows.
    constexpr std::size_t window = 32;
    for (std::size_t index = 0; index < count && run.failed == 0; ++index) {
        wait_until([&] { return index < run.open + window || run.failed > 0; },
                   std::chrono::seconds(30));
        clients.push_back(std::make_shared<Client>(contexts[0], run, false));
        clients.back()->start();
    }
    // Every echo answered: each client then idles in its read.
    const bool answered =
        wait_until([&] { return run.messages + run.errors + run.failed >= clients.size(); },
                   std::chrono::seconds(60)) &&
        run.failed == 0 && run.errors == 0;
    if (answered) {
        std::cout << "ready " << count << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    } else {
        std::cout << "failed: " << run.open << " of " << count << " open" << std::endl;
    }
    run.stopping = true;
    contexts.finish(clients);
    return answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool idle = !arguments.empty() && arguments[0] == "--idle";
    const std::size_t skip = idle ? 1 : 0;
    if (arguments.size() < skip + (idle ? 3 : 6)) {
        std::cerr << "usage: ws_load PORT PATH CLIENTS SIZE SECONDS THREADS [MESSAGES [DEPTH]]\n"
                     "       ws_load --idle PORT PATH COUNT [--deflate]\n";
        return 2;
    }
    Run run;
    run.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<std::uint16_t>(std::stoul(arguments[skip])));
    run.path = arguments[skip + 1];
    const std::size_t count = std::stoul(arguments[skip + 2]);
    if (idle) {
        run.deflate = std::find(arguments.begin(), arguments.end(), "--deflate") != arguments.end();
        run.payload.assign(64, 'i');
        return hold_idle(run, count);
    }
    run.payload.resize(std::stoul(arguments[3]));
    for (std::size_t index = 0; index < run.payload.size(); ++index) {
        run.payload[index] = static_cast<char>(index * 7 % 251);
    }
    if (arguments.size() > 6 && std::stoull(arguments[6]) > 0) {
        run.message_limit = std::stoull(arguments[6]);
    }
    if (arguments.size() > 7) {
        run.depth = std::max<std::size_t>(1, std::stoul(arguments[7]));
    }
    return load(run, count, std::chrono::seconds(std::stoul(arguments[4])),
                static_cast<unsigned>(std::stoul(arguments[5])));
}
