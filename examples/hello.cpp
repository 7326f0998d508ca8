// The smallest server: one route, one reply.
//
//   hello [PORT]        then: curl http://localhost:8080/hello

#include <cstdint>
#include <string>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);

    server.resources["^/hello$"]["GET"] = [](auto response, auto /*request*/) {
        Vantor::write_reply(*response, 200, "Hello, world\n", {{"Content-Type", "text/plain"}});
    };

    return example::serve(server);  // serves until the process is ended
}
