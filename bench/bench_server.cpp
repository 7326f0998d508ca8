// The server that load generators run against: a fixed small reply and an echo.
//   vantor_bench_server PORT THREADS
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/signal_set.hpp>

#include <vantor/server.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vantor_bench_server PORT THREADS\n";
        return 2;
    }
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    server.config.bind_address = "127.0.0.1";
    server.config.worker_threads = std::stoul(argv[2]);

    server.resources["^/hello$"]["GET"] = [](auto response, auto) {
        *response << "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
                     "Hello, world!";
    };
    server.resources["^/echo$"]["POST"] = [](auto response, auto request) {
        const std::string body = request->body.read_all();
        *response << "HTTP/1.1 200 OK\r\nContent-Length: " << body.size() << "\r\n\r\n" << body;
    };

    // Stopped by the load script's kill: requests under way finish first.
    server.io_service = std::make_shared<boost::asio::io_context>();
    boost::asio::signal_set stop_signals(*server.io_service, SIGINT, SIGTERM);
    stop_signals.async_wait([&server](const boost::system::error_code&, int) { server.stop(); });

    try {
        server.start();
    } catch (const boost::system::system_error& error) {
        std::cerr << "cannot serve on port " << argv[1] << ": " << error.what() << '\n';
        return 1;
    }
}
