// Routes: capture groups from the path, name/value pairs from the query, and a fallback that
// answers 404 to whatever no route claims.
//
//   routes [PORT]       then: curl http://localhost:8080/users/42
//                             curl 'http://localhost:8080/search?q=caf%C3%A9&page=2'
//                             curl http://localhost:8080/files/report.pdf
//                             curl -i http://localhost:8080/nothing-here

#include <cstdint>
#include <string>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include <vantor/target.hpp>
#include "serve.hpp"

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);

    // A pattern must match the whole target, query included; route_match[1] is the first group.
    server.resources["^/users/([0-9]+)$"]["GET"] = [](auto response, auto request) {
        Vantor::write_reply(*response, 200, "user " + request->route_match[1].str() + "\n");
    };
    server.resources["^/files/([a-z]+)\\.([a-z0-9]+)$"]["GET"] = [](auto response, auto request) {
        Vantor::write_reply(*response, 200,
                            "file " + request->route_match[1].str() + ", type " +
                                request->route_match[2].str() + "\n");
    };
    // The query is optional here, so the pattern allows one.
    server.resources["^/search(\\?.*)?$"]["GET"] = [](auto response, auto request) {
        std::string body;
        for (const auto& [name, value] :
             Vantor::parse_query(Vantor::split_target(request->path).query)) {
            body += name + " = " + value + "\n";
        }
        Vantor::write_reply(*response, 200, body, {{"Content-Type", "text/plain; charset=utf-8"}});
    };

    // Without a fallback for its method, a request that no route claims closes the connection.
    const auto not_found = [](auto response, auto request) {
        Vantor::write_reply(*response, 404,
                            "No route for " + request->method + " " +
                                std::string(Vantor::split_target(request->path).path) + "\n");
    };
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        server.fallback_resources[method] = not_found;
    }

    return example::serve(server);
}
