// One instance of a service that runs as several processes behind a reverse proxy
// (docs/deployment.md). Every reply names the instance in "X-Instance", so that whoever sits
// behind the proxy can tell which process served.
//
//   vantor_instance [PORT [ADDRESS]]     default: 8081 on 127.0.0.1, reachable by the proxy only
//
// GET answers with what the instance saw of the request; POST echoes the body.

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

using Response = Vantor::Server::Response;
using Request = Vantor::Server::Request;

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8081);
    server.config.bind_address = argc > 2 ? argv[2] : "127.0.0.1";
    // As large as the proxy lets through; the proxy refuses larger bodies itself.
    server.config.max_content_length = 8 * 1024 * 1024;
    const std::string name = server.config.bind_address + ":" + std::to_string(server.config.port);

    server.fallback_resources["GET"] = [name](std::shared_ptr<Response> response,
                                              std::shared_ptr<Request> request) {
        // The proxy is the peer here; the client's own address arrives in X-Forwarded-For.
        const auto forwarded = request->headers.find("X-Forwarded-For");
        std::ostringstream body;
        body << "instance " << name << "\npeer " << request->remote_address << ':'
             << request->remote_port << "\nforwarded-for "
             << (forwarded != request->headers.end() ? forwarded->second : "-") << "\ntarget "
             << request->path << '\n';
        Vantor::write_reply(*response, 200, body.str(),
                            {{"X-Instance", name}, {"Content-Type", "text/plain"}});
    };
    server.fallback_resources["POST"] = [name](std::shared_ptr<Response> response,
                                               std::shared_ptr<Request> request) {
        Vantor::write_reply(*response, 200, request->body.read_all(),
                            {{"X-Instance", name}, {"Content-Type", "application/octet-stream"}});
    };

    try {
        server.start();
    } catch (const boost::system::system_error& failure) {
        std::cerr << "cannot listen on " << name << ": " << failure.what() << std::endl;
        return 1;
    }
}
