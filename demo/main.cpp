// The demonstration program: one server on port 8080 with the example resources.

#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <vantor/server.hpp>

#include "body_limits.hpp"
#include "resources.hpp"

namespace {

// The failed step's name and the code's own message ("bind: Address already in use"), without
// what Boost 1.79 and later append to what() (the code's category and value, and the source
// location of the throw, a header path).
std::string describe(const boost::system::system_error& failure) {
    const std::string what = failure.what();
    const std::string message = failure.code().message();
    const auto at = what.find(message);
    return at == std::string::npos ? message : what.substr(0, at + message.size());
}

}  // namespace

int main() {
    // The logs are read through pipes as well; each write reaches the reader as it happens.
    std::cout << std::unitbuf;

    Vantor::Server server;
    server.config.port = 8080;
    server.config.max_content_length = demo::max_body_size;
    server.config.max_body_memory = demo::max_body_memory;
    // A bound on what a crowd of clients can make the program hold. Where the system allows
    // fewer descriptors, accepting pauses when they run out instead.
    server.config.max_connections = 10000;

    server.resources["^/string$"]["POST"] = demo::echo_resource(server);
    server.resources["^/json$"]["POST"] = demo::json_resource;
    server.resources["^/$"]["POST"] = demo::json_resource;
    server.resources["^/info$"]["GET"] = demo::info_resource;
    server.resources["^/match/([0-9]+)$"]["GET"] = demo::match_resource;
    server.resources["^/work$"]["GET"] = demo::work_resource;
    server.fallback_resources["GET"] = demo::static_file_resource(server);

    // SIGINT and SIGTERM stop the server gracefully: replies under way are sent first.
    server.io_service = std::make_shared<boost::asio::io_context>();
    boost::asio::signal_set stop_signals(*server.io_service, SIGINT, SIGTERM);
    stop_signals.async_wait([&server](const boost::system::error_code&, int) { server.stop(); });

    auto serving = std::async(std::launch::async, [&server] { server.start(); });
    // Ends early when start returns: it failed, or a signal stopped the server.
    serving.wait_for(std::chrono::seconds(10000));
    try {
        serving.get();
    } catch (const boost::system::system_error& failure) {
        std::cerr << "cannot listen on port " << server.config.port << ": " << describe(failure)
                  << std::endl;
        return 1;
    }
}
