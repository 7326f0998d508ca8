// The error hook: the framework writes no log of its own, but tells the hook of every
// connection that fails, with the request concerned and why. This one logs a line per failure
// on standard error.
//
//   error_hook [PORT]    then: curl -H 'Connection: close' http://localhost:8080/fail
//                              head -c 2000 /dev/zero | curl --data-binary @- localhost:8080/upload
//
// /fail throws: the failure is logged and the client gets what the handler wrote, nothing
// here; /upload refuses bodies over 1 KiB by dropping the connection.

#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

using Response = Vantor::Server::Response;
using Request = Vantor::Server::Request;

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    server.config.max_content_length = 1024;

    // The hook may run on any service thread; the lock keeps lines whole.
    std::mutex log_lock;
    server.error_hook = [&log_lock](std::shared_ptr<Request> request,
                                    const boost::system::error_code& error) {
        // A client that closes its kept connection before sending anything more is no failure.
        if (error == boost::asio::error::eof && request->input_buffer.size() == 0) {
            return;
        }
        const std::lock_guard<std::mutex> hold(log_lock);
        std::cerr << "error: " << request->remote_address << ':' << request->remote_port;
        if (!request->method.empty()) {
            std::cerr << ' ' << request->method << ' ' << request->path;
        }
        std::cerr << ": " << error.message() << " [" << error.category().name() << ':'
                  << error.value() << ']' << std::endl;
    };

    server.resources["^/fail$"]["GET"] = [](std::shared_ptr<Response>, auto) {
        // Reported; what the handler wrote before (nothing, here) is still sent.
        throw std::runtime_error("the handler failed");
    };
    server.resources["^/upload$"]["POST"] = [](std::shared_ptr<Response> response,
                                               std::shared_ptr<Request> request) {
        Vantor::write_reply(*response, 200,
                            std::to_string(request->body.read_all().size()) + " bytes\n");
    };

    return example::serve(server);
}
