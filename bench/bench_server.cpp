// The server that load generators run against: a fixed small reply, an echo and downloads.
//   vantor_bench_server PORT THREADS
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include <vantor/server.hpp>

namespace {

using Server = Vantor::Server;

constexpr std::size_t download_piece = 256 * 1024;

// Sends the rest of a download, `remaining` bytes of the repeating alphabet from `position`,
// one piece at a time; the last piece leaves with the release of the response.
void send_download(Server& server, const std::shared_ptr<Server::Response>& response,
                   std::size_t position, std::size_t remaining) {
    // One piece's worth of the alphabet and a turn more, so that any piece is one copy.
    static const std::string alphabet = [] {
        std::string text(download_piece + 26, '\0');
        for (std::size_t index = 0; index < text.size(); ++index) {
            text[index] = static_cast<char>('a' + index % 26);
        }
        return text;
    }();
    const std::size_t count = std::min(remaining, download_piece);
    auto space = response->buffer.prepare(count);
    std::memcpy(space.data(), alphabet.data() + position % 26, count);
    response->buffer.commit(count);
    if (count == remaining) {
        return;
    }
    server.send(response, [&server, response, position, count,
                           remaining](const boost::system::error_code& error) {
        if (!error) {
            send_download(server, response, position + count, remaining - count);
        }
    });
}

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
        Vantor::write_reply(*response, 200, request->body.read_all());
    };

    // N bytes, as a file server would send them; here the bytes are made, not read.
    server.resources["^/bytes/([0-9]{1,9})$"]["GET"] = [&server](auto response, auto request) {
        const std::size_t length = std::stoul(request->route_match[1]);
        Vantor::write_head(*response, 200,
                           {{"Content-Type", "application/octet-stream"},
                            {"Content-Length", std::to_string(length)}});
        send_download(server, response, 0, length);
    };

    // Stopped by the load script's kill: requests under way finish first. The signals wait on a
    // context of their own, so that the server makes and alone runs its service, as a server
    // with no work of the caller's on it does (a service of the caller's gets a strand).
    boost::asio::io_context signal_context(1);
    boost::asio::signal_set stop_signals(signal_context, SIGINT, SIGTERM);
    stop_signals.async_wait([&server](const boost::system::error_code& error, int) {
        if (!error) {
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
