// A static site: the files of a directory, with media types, caching validators, byte ranges
// (a video seeks), index pages and precompressed siblings.
//
//   static_site [PORT [DIRECTORY]]     then: open http://localhost:8080/ in a browser
//
// Each request is logged on standard output, with its Range when it has one.

#include <cstdint>
#include <iostream>
#include <string>

#include <vantor/server.hpp>
#include <vantor/static_directory.hpp>

#include "serve.hpp"

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    const std::string root = argc > 2 ? argv[2] : ".";

    Vantor::StaticDirectoryOptions options;
    options.cache_control = "no-cache";  // revalidate each time: the files may be edited
    const Vantor::StaticDirectory<Vantor::Server> site(server, root, options);
    for (const char* method : {"GET", "HEAD"}) {
        server.resources["^(/.*)$"][method] = [site](auto response, auto request) {
            const auto range = request->headers.find("Range");
            std::cout << request->method << ' ' << request->path
                      << (range != request->headers.end() ? " Range: " + range->second : "")
                      << std::endl;
            site(response, request);
        };
    }

    return example::serve(server);
}
