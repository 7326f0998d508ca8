// A server on several threads. Handlers then run side by side, so what they share needs an
// atomic or a lock; the steps of any one connection still run one at a time. A handler that
// blocks holds only its own thread: the others go on serving.
//
//   multi_threaded [PORT [THREADS]]    then: curl http://localhost:8080/hit
//                                            curl http://localhost:8080/block   (one second)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

using Response = Vantor::Server::Response;

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    server.config.worker_threads =
        argc > 2 ? std::stoul(argv[2]) : std::max(2U, std::thread::hardware_concurrency());

    std::atomic<std::uint64_t> hits{0};
    server.resources["^/hit$"]["GET"] = [&hits](std::shared_ptr<Response> response, auto) {
        Vantor::write_reply(*response, 200, std::to_string(++hits) + "\n");
    };
    server.resources["^/block$"]["GET"] = [](std::shared_ptr<Response> response, auto) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Vantor::write_reply(*response, 200, "unblocked\n");
    };

    return example::serve(server);  // runs the service on this thread and THREADS - 1 more
}
