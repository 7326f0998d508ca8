// HTTP/2 with the handlers of HTTP/1.1: the same route served in cleartext on PORT (HTTP/1.1,
// and HTTP/2 to a client that knows to speak it at once) and over TLS on PORT+1 (HTTP/2 when
// the client offers it in the handshake, else HTTP/1.1). Make a certificate as for the https
// example, then:
//
//   http2 [PORT [CHAIN KEY [TLS_PORT]]]     (TLS_PORT 0: any free port; it prints which)
//   curl --http2-prior-knowledge http://localhost:8080/hello
//   curl --http2 --cacert chain.pem https://localhost:8081/hello
//   h2load -n 10000 -c 10 -m 10 http://localhost:8080/hello
//
// HTTP/2 is on by default; `config.http2.enabled = false` turns it off.

#include <cstdint>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <vantor/https_server.hpp>
#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

// The protocol the request came in ("1.1" or "2"), and the stream's own fields.
template <class Server>
void add_hello(Server& server) {
    server.resources["^/hello$"]["GET"] = [](auto response, auto request) {
        Vantor::write_reply(*response, 200, "Hello over HTTP/" + request->version + "\n",
                            {{"Content-Type", "text/plain"}});
    };
}

int main(int argc, char* argv[]) {
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    const std::string chain = argc > 3 ? argv[2] : "chain.pem";
    const std::string key = argc > 3 ? argv[3] : "key.pem";

    std::unique_ptr<Vantor::HttpsServer> tls;
    try {
        tls = std::make_unique<Vantor::HttpsServer>(chain, key);
    } catch (const boost::system::system_error& failure) {
        std::cerr << "cannot load " << chain << " and " << key << ": " << example::describe(failure)
                  << std::endl;
        return 1;
    }
    tls->config.port = static_cast<std::uint16_t>(argc > 4 ? std::stoul(argv[4]) : port + 1u);
    add_hello(*tls);
    // The TLS server on a thread of its own; the cleartext one starts once it listens.
    std::promise<void> listening;
    tls->io_service = std::make_shared<boost::asio::io_context>(1);
    boost::asio::post(*tls->io_service, [&listening, &tls] {
        std::cout << "HTTPS on port " << tls->acceptor->local_endpoint().port() << std::endl;
        listening.set_value();
    });
    std::thread tls_thread([&] {
        try {
            tls->start();
        } catch (...) {
            listening.set_exception(std::current_exception());
        }
    });
    try {
        listening.get_future().get();
    } catch (const boost::system::system_error& failure) {
        std::cerr << "cannot listen on port " << tls->config.port << ": "
                  << example::describe(failure) << std::endl;
        tls_thread.join();
        return 1;
    }

    Vantor::Server cleartext;
    cleartext.config.port = port;
    add_hello(cleartext);
    const int status = example::serve(cleartext);
    tls->stop();
    tls_thread.join();
    return status;
}
