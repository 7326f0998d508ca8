// The server that load generators run against: a fixed small reply, an echo and downloads,
// and a WebSocket echo at /ws.
//   vantor_bench_server PORT THREADS [--h2] [--tls-port PORT --tls-certificate PEM --tls-key PEM]
//                       [--files DIR] [--static DIR]
// With --static it serves DIR under /static/ by the static-directory helper. With --tls-port it serves the same over TLS as well, and with --files the files of DIR whose
// names have a dot in them (the HTTP/2 rows' 1 MiB file). --h2 says what the HTTP/2 rows expect:
// both listeners speak h2, which the framework offers by default (prior knowledge in cleartext,
// ALPN over TLS).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include <vantor/https_server.hpp>
#include <vantor/server.hpp>
#include <vantor/static_directory.hpp>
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

/// Answers GET /NAME with the file NAME of `directory`, sent as a file server sends it; 404
/// when there is none.
template <class ServerType>
void serve_file(ServerType& server, const std::shared_ptr<typename ServerType::Response>& response,
                const std::string& directory, const std::string& name) {
    const int file = ::open((directory + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (file >= 0) {
            ::close(file);
        }
        Vantor::write_reply(*response, 404, "");
        return;
    }
    const auto length = static_cast<std::size_t>(status.st_size);
    Vantor::write_head(
        *response, 200,
        {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(length)}});
    server.send_file(response, file, 0, length, [file](const auto&) { ::close(file); });
}

/// The routes of every listener: /hello, /echo, /bytes/N and, given a directory, its files.
template <class ServerType>
void add_routes(ServerType& server, AlphabetFile& downloads, const std::string& files) {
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
    server.resources["^/bytes/([0-9]{1,9})$"]["GET"] = [&server, &downloads](auto response,
                                                                             auto request) {
        const std::size_t length = std::stoul(request->route_match[1]);
        const int file = downloads.holding(length);
        Vantor::write_head(*response, 200,
                           {{"Content-Type", "application/octet-stream"},
                            {"Content-Length", std::to_string(length)}});
        server.send_file(response, file, 0, length);
    };
    if (!files.empty()) {
        // A dot in the name: no file route claims /hello or /echo.
        server.resources["^/([A-Za-z0-9_-]+\\.[A-Za-z0-9._-]+)$"]["GET"] =
            [&server, files](auto response, auto request) {
                serve_file(server, response, files, request->route_match[1].str());
            };
    }
}

template <class ServerType>
void configure(ServerType& server, const std::string& port, const std::string& threads) {
    server.config.port = static_cast<std::uint16_t>(std::stoi(port));
    server.config.bind_address = "127.0.0.1";
    server.config.worker_threads = std::stoul(threads);
    // Idle connections are measured for longer than the default idle limit.
    server.config.request_timeout = 60;
}

/// The options after PORT and THREADS, by name; nullopt when one is unknown or lacks a value.
std::optional<std::map<std::string, std::string>> options_of(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int index = 3; index < argc; ++index) {
        const std::string name = argv[index];
        if (name == "--h2") {
            options[name];
        } else if ((name == "--tls-port" || name == "--tls-certificate" || name == "--tls-key" ||
                    name == "--files" || name == "--static") &&
                   index + 1 < argc) {
            options[name] = argv[++index];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = argc >= 3 ? options_of(argc, argv) : std::nullopt;
    if (!options) {
        std::cerr << "usage: vantor_bench_server PORT THREADS [--h2] [--tls-port PORT "
                     "--tls-certificate PEM --tls-key PEM] [--files DIR] [--static DIR]\n";
        return 2;
    }
    Vantor::Server server;
    configure(server, argv[1], argv[2]);
    AlphabetFile downloads;
    add_routes(server, downloads, (*options)["--files"]);
    if (options->count("--static")) {
        // The static-directory helper, measured beside nginx serving the same directory.
        Vantor::serve_directory(server, "/static/", (*options)["--static"]);
    }
    std::unique_ptr<Vantor::HttpsServer> https;
    if (options->count("--tls-port")) {
        https = std::make_unique<Vantor::HttpsServer>((*options)["--tls-certificate"],
                                                      (*options)["--tls-key"]);
        configure(*https, (*options)["--tls-port"], argv[2]);
        add_routes(*https, downloads, (*options)["--files"]);
    }

    // Every message back as it came, under the framework's default limits and compression.
    server.websockets["^/ws$"].on_message = [](const auto& connection,
                                               Vantor::WebSocketMessage kind, std::string payload) {
        connection->send(std::move(payload), kind);
    };

    // Stopped by the load script's kill: requests under way finish first. The signals wait on a
    // context of their own, so that the server makes and alone runs its service, as a server
    // with no work of the caller's on it does (a service of the caller's gets a strand).
    boost::asio::io_context signal_context(1);
    boost::asio::signal_set stop_signals(signal_context, SIGINT, SIGTERM);
    stop_signals.async_wait([&server, &https](const boost::system::error_code& error, int) {
        if (!error) {
            server.stop();
            if (https) {
                https->stop();
            }
        }
    });
    std::thread signal_thread([&signal_context] { signal_context.run(); });

    std::atomic<int> status{0};
    const auto serve = [&status](auto& listener, const std::string& port) {
        try {
            listener.start();
        } catch (const boost::system::system_error& error) {
            std::cerr << "cannot serve on port " << port << ": " << error.what() << '\n';
            status = 1;
        }
    };
    std::thread tls_thread;
    if (https) {
        tls_thread = std::thread([&] { serve(*https, (*options)["--tls-port"]); });
    }
    serve(server, argv[1]);
    if (https) {
        // A listener that failed leaves the other to a signal, as a process half up is no use.
        if (status != 0) {
            https->stop();
        }
        tls_thread.join();
    }
    stop_signals.cancel();
    signal_thread.join();
    return status;
}
