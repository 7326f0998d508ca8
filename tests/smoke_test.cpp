/*
 * Starts a server on a port the system picks, sends two pipelined requests over one raw socket and
 * compares both replies, joined, byte for byte. The test makes the io_service itself, so that it
 * can queue work before the server runs and stop it at the end.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include <vantor/server.hpp>

TEST(Smoke, ServesOneRequest) {
    Vantor::Server server;
    server.config.port = 0;
    server.config.bind_address = "127.0.0.1";
    server.resources["^/info$"]["GET"] = [](auto response, auto request) {
        *response << "HTTP/1.1 200 OK\r\nContent-Length: " << request->path.size() << "\r\n\r\n"
                  << request->path;
    };
    server.io_service = std::make_shared<boost::asio::io_service>();
    std::promise<unsigned short> port;
    // Queued before start(), this runs only once the runner thread works the loop; the promise
    // then carries the bound port back to this thread.
    boost::asio::post(*server.io_service,
                      [&] { port.set_value(server.acceptor->local_endpoint().port()); });
    std::thread runner([&] { server.start(); });
    auto p = port.get_future().get();

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), p});
    std::string req = "GET /info HTTP/1.1\r\nHost: x\r\n\r\nGET /info HTTP/1.1\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    while (out.size() < 80) {
        auto n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        out.append(buf, n);
    }
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/infoHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/info");
    server.io_service->stop();
    runner.join();
}
