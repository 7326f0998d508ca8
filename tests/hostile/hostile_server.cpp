// A server for tests that watch it from outside: its descriptors, its memory, its CPU time.
//
//   hostile_server [--threads N] [--request-timeout S] [--content-timeout S]
//                  [--max-head-size BYTES] [--max-content-length BYTES] [--nofile N]
//                  [--tls-certificate PEM --tls-key PEM]
//
// Listens on 127.0.0.1 and a port the system chooses, prints "port <n>" on standard output
// once it accepts connections (with TLS: "port <n> <TLS port>", the TLS server beside the
// plain one, sharing its service, configuration and error counts), and serves until SIGTERM, when
// it stops and exits with 0 (so that the sanitizers' leak and race reports get their say in the
// exit status).

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <vantor/server.hpp>
#if HOSTILE_TLS
#include <vantor/https_server.hpp>
#endif

#include "hostile_server_api.hpp"

namespace {

using Response = Vantor::Server::Response;
using Request = Vantor::Server::Request;

/// Every error_hook call, counted by error. Read back through GET /errors.
class ErrorCounts {
  public:
    void add(const boost::system::error_code& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[hostile::error_key(error)];
    }

    std::string listing() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string lines;
        for (const auto& [key, count] : counts_) {
            lines += key + " " + std::to_string(count) + "\n";
        }
        return lines;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
};

void reply(Response& response, const std::string& body) {
    response << hostile::body_reply_head(body.size()) << body;
}

std::uint64_t captured_number(const Request& request) {
    return std::stoull(request.route_match[1].str());
}

// Describes the request as parsed, so that tests can see what the parser made of odd input.
// Fields are listed by name: the table's own iteration order is unspecified.
void inspect(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
    std::vector<std::pair<std::string, std::string>> fields(request->headers.begin(),
                                                            request->headers.end());
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string body = "method=" + request->method + "\npath=" + request->path +
                       "\nversion=" + request->version + "\n";
    for (const auto& [name, value] : fields) {
        body += name + "=" + value + "\n";
    }
    body += "body=" + request->body.read_all();
    reply(*response, body);
}

// Streams the pattern like a file server: one piece, then the next once it has left.
void stream_from(Vantor::Server& server, const std::shared_ptr<Response>& response,
                 std::uint64_t offset, std::uint64_t total) {
    const auto piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(hostile::stream_chunk, total - offset));
    *response << hostile::pattern(offset, piece);
    offset += piece;
    if (offset == total) {
        return;  // the rest leaves with the final send
    }
    server.send(response,
                [&server, response, offset, total](const boost::system::error_code& error) {
                    if (!error) {
                        stream_from(server, response, offset, total);
                    }
                });
}

void register_resources(Vantor::Server& server, ErrorCounts& errors) {
    server.resources["^/info$"]["GET"] = [](auto response, auto) {
        *response << hostile::info_reply;
    };
    server.resources["^/echo$"]["POST"] = [](auto response, auto request) {
        reply(*response, request->body.read_all());
    };
    server.resources["^/work/([0-9]+)$"]["GET"] = [](auto response, auto request) {
        const auto delay = std::chrono::milliseconds(captured_number(*request));
        std::thread([response = std::move(response), delay] {
            std::this_thread::sleep_for(delay);
            *response << hostile::work_reply;
        }).detach();
    };
    server.resources["^/stream/([0-9]+)$"]["GET"] = [&server](auto response, auto request) {
        const auto length = captured_number(*request);
        *response << hostile::body_reply_head(length);
        if (length > 0) {
            stream_from(server, response, 0, length);
        }
    };
    server.resources["^/big/([0-9]+)$"]["GET"] = [](auto response, auto request) {
        const auto length = captured_number(*request);
        *response << hostile::pattern_reply(length);
    };
    server.resources["^/errors$"]["GET"] = [&errors](auto response, auto) {
        reply(*response, errors.listing());
    };
    // Hands freed heap back to the system, so that resident memory shows what is still in
    // use, and tells how many heap bytes are allocated.
    server.resources["^/memory$"]["GET"] = [](auto response, auto) {
        ::malloc_trim(0);
        const auto heap = ::mallinfo2();
        reply(*response, std::to_string(heap.uordblks + heap.hblkhd));
    };
    server.fallback_resources["GET"] = inspect;
    server.fallback_resources["POST"] = inspect;

    server.error_hook = [&errors](auto, const boost::system::error_code& error) {
        errors.add(error);
    };
}

bool set_descriptor_limit(rlim_t limit) {
    rlimit current{};
    ::getrlimit(RLIMIT_NOFILE, &current);
    rlimit wanted{limit, std::max(limit, current.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        std::fprintf(stderr, "hostile_server: setrlimit(%llu): %s\n",
                     static_cast<unsigned long long>(limit), std::strerror(errno));
        return false;
    }
    return true;
}

#if HOSTILE_TLS
// The TLS server under attack. The tests look inside the process through the plain one.
std::unique_ptr<Vantor::HttpsServer> serve_tls_beside(Vantor::Server& plain,
                                                      const std::string& certificate,
                                                      const std::string& key, ErrorCounts& errors) {
    auto tls = std::make_unique<Vantor::HttpsServer>(certificate, key);
    tls->config = plain.config;
    tls->config.worker_threads = 0;  // start listens and returns; the plain server's threads run it
    tls->io_service = plain.io_service;
    tls->resources["^/info$"]["GET"] = [](auto response, auto) {
        *response << hostile::info_reply;
    };
    tls->error_hook = [&errors](auto, const boost::system::error_code& error) {
        errors.add(error);
    };
    tls->start();
    return tls;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // Fixed thresholds, so that resident memory follows what is in use: glibc otherwise raises
    // both after the first large block is freed and then keeps tens of megabytes that are free.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);

    // Outlives the server, whose hook counts into it until the very end.
    ErrorCounts errors;
    Vantor::Server server;
    server.config.port = 0;
    server.config.bind_address = "127.0.0.1";

    std::string tls_certificate;
    std::string tls_key;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string option = argv[at];
        const auto value = std::strtoull(argv[at + 1], nullptr, 10);
        if (option == "--tls-certificate") {
            tls_certificate = argv[at + 1];
        } else if (option == "--tls-key") {
            tls_key = argv[at + 1];
        } else if (option == "--threads") {
            server.config.worker_threads = value;
        } else if (option == "--request-timeout") {
            server.config.request_timeout = static_cast<std::int64_t>(value);
        } else if (option == "--content-timeout") {
            server.config.content_timeout = static_cast<std::int64_t>(value);
        } else if (option == "--max-head-size") {
            server.config.max_head_size = value;
        } else if (option == "--max-content-length") {
            server.config.max_content_length = value;
        } else if (option == "--nofile") {
            if (!set_descriptor_limit(value)) {
                return 3;
            }
            // The limit asked for is the one to serve under.
            server.config.raise_file_limit = false;
        } else {
            std::fprintf(stderr, "hostile_server: unknown option %s\n", option.c_str());
            return 2;
        }
    }

    register_resources(server, errors);

    server.io_service = std::make_shared<boost::asio::io_context>();
    boost::asio::signal_set stop_signals(*server.io_service, SIGTERM, SIGINT);
    stop_signals.async_wait([&server](const boost::system::error_code&, int) { server.stop(); });
    std::string tls_port;
#if HOSTILE_TLS
    const auto tls = tls_certificate.empty()
                         ? nullptr
                         : serve_tls_beside(server, tls_certificate, tls_key, errors);
    if (tls) {
        tls_port = " " + std::to_string(tls->acceptor->local_endpoint().port());
    }
#endif
    // Runs once the service runs, which is after start has bound and listened.
    boost::asio::post(*server.io_service, [&server, &tls_port] {
        std::printf("port %u%s\n", static_cast<unsigned>(server.acceptor->local_endpoint().port()),
                    tls_port.c_str());
        std::fflush(stdout);
    });
    server.start();
    return 0;
}
