// A reply finished later, on another thread: the handler hands the response to a thread pool
// and returns at once, so the service thread goes on serving other requests. The reply leaves
// when the pool's task releases the last handle to the response.
//
//   deferred_reply [PORT]    then: curl http://localhost:8080/square/12   (half a second)
//                                  curl http://localhost:8080/ping        (at once, meanwhile)

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

using Response = Vantor::Server::Response;
using Request = Vantor::Server::Request;

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    boost::asio::thread_pool pool(2);

    server.resources["^/square/([0-9]{1,9})$"]["GET"] = [&pool](std::shared_ptr<Response> response,
                                                                std::shared_ptr<Request> request) {
        const auto number = std::stoull(request->route_match[1].str());
        boost::asio::post(pool, [response = std::move(response), number] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the slow part
            Vantor::write_reply(*response, 200, std::to_string(number * number) + "\n");
        });
    };
    server.resources["^/ping$"]["GET"] = [](std::shared_ptr<Response> response, auto) {
        Vantor::write_reply(*response, 200, "pong\n");
    };

    return example::serve(server);
}
