// The smallest program built against an installed or embedded Vantor: one route on the port
// given as its argument.
#include <cstdlib>

#include <vantor/server.hpp>

int main(int argc, char** argv) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8080);
    server.resources["^/hello$"]["GET"] = [](auto response, auto) {
        Vantor::write_reply(*response, 200, "Hello from a consumer\n",
                            {{"Content-Type", "text/plain"}});
    };
    server.start();
}
