// The server that load generators run against: a fixed small reply, an echo and downloads,
// and a WebSocket echo at /ws.
//   vantor_bench_server PORT THREADS
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include <vantor/server.hpp>
#include <vantor/websocket.hpp>

namespace {

using Server = Vantor::Server;

// The alphabet over and over, as a file: downloads go from it to the socket as a file server's
// go from its files (sendfile), with no copy through the process. A nameless file in the working
// directory, as the peers' files are there; sendfile takes the pages of a disk file from the
// system's cache faster than those of memory-only files (memfd, tmpfs), which it looks up one by
// one. Where the file system cannot make one, a memory-only file does.
class AlphabetFile {
  public:
    AlphabetFile() : descriptor_(::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
        if (descriptor_ < 0) {
            descriptor_ = ::memfd_create("vantor-downloads", MFD_CLOEXEC);
        }
        if (descriptor_ < 0) {
            throw std::system_error(errno, std::generic_category(), "memfd_create");
        }
    }
    AlphabetFile(const AlphabetFile&) = delete;
    AlphabetFile& operator=(const AlphabetFile&) = delete;
    ~AlphabetFile() { ::close(descriptor_); }

    /// The file's descriptor, once it holds at least `length` bytes.
    int holding(std::size_t length) {
        static constexpr std::size_t piece = 256 * 1024;
        static const std::string turns = [] {
            std::string text(piece + 26, '\0');
            for (std::size_t index = 0; index < text.size(); ++index) {
                text[index] = static_cast<char>('a' + index % 26);
            }
            return text;
        }();
        const std::lock_guard<std::mutex> lock(mutex_);
        while (size_ < length) {
            const ssize_t written =
                ::pwrite(descriptor_, turns.data() + size_ % 26, std::min(piece, length - size_),
                         static_cast<off_t>(size_));
            if (written <= 0) {
                throw std::system_error(errno, std::generic_category(), "pwrite");
            }
            size_ += static_cast<std::size_t>(written);
        }
        return descriptor_;
    }

  private:
    int descriptor_;
    std::mutex mutex_;
    std::size_t size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vantor_bench_server PORT THREADS\n";
        return 2;
    }
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    server.config.bind_address = "127.0.0.1";
    server.config.worker_threads = std::stoul(argv[2]);
    // Idle connections are measured for longer than the default idle limit.
    server.config.request_timeout = 60;

    server.resources["^/hello$"]["GET"] = [](auto response, auto) {
        Vantor::write_reply(*response, 200, "Hello, world!", {{"Content-Type", "text/plain"}});
    };
    server.resources["^/echo$"]["POST"] = [](auto response, auto request) {
        // The body goes from the request's buffer into the reply's, copied once.
        const auto body = request->input_buffer.data();
        Vantor::write_reply(*response, 200,
                            std::string_view(static_cast<const char*>(body.data()), body.size()));
    };

    // N bytes of the alphabet, sent as a file server sends a file.
    AlphabetFile downloads;
    server.resources["^/bytes/([0-9]{1,9})$"]["GET"] = [&server, &downloads](auto response,
                                                                             auto request) {
        const std::size_t length = std::stoul(request->route_match[1]);
        const int file = downloads.holding(length);
        Vantor::write_head(*response, 200,
                           {{"Content-Type", "application/octet-stream"},
                            {"Content-Length", std::to_string(length)}});
        server.send_file(response, file, 0, length);
    };

    // Every message back as it came, under the framework's default limits and compression.
    Vantor::WebSocketEndpoints websockets;
    const Vantor::WebSocketConfig websocket_config;
    const auto websocket_registry = std::make_shared<Vantor::WebSocketRegistry>();
    websockets["^/ws$"].on_message = [](const auto& connection, Vantor::WebSocketMessage kind,
                                        std::string payload) {
        connection->send(std::move(payload), kind);
    };
    server.upgrade_hook = [&](auto socket, auto request) {
        const auto* endpoint = Vantor::find_websocket_endpoint(websockets, *request);
        if (endpoint && Vantor::is_websocket_request(*request)) {
            Vantor::serve_websocket(socket, request, *endpoint, websocket_config,
                                    websocket_registry);
        }
    };

    // Stopped by the load script's kill: requests under way finish first. The signals wait on a
    // context of their own, so that the server makes and alone runs its service, as a server
    // with no work of the caller's on it does (a service of the caller's gets a strand).
    boost::asio::io_context signal_context(1);
    boost::asio::signal_set stop_signals(signal_context, SIGINT, SIGTERM);
    stop_signals.async_wait(
        [&server, &websocket_registry](const boost::system::error_code& error, int) {
            if (!error) {
                Vantor::close_websockets_for_stop(*websocket_registry, std::chrono::seconds(1));
                server.stop();
            }
        });
    std::thread signal_thread([&signal_context] { signal_context.run(); });

    int status = 0;
    try {
        server.start();
    } catch (const boost::system::system_error& error) {
        std::cerr << "cannot serve on port " << argv[1] << ": " << error.what() << '\n';
        status = 1;
    }
    stop_signals.cancel();
    signal_thread.join();
    return status;
}
