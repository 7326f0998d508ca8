// Costs of the request path's pieces, without sockets: head parsing, routing, header lookup,
// chunked-body decoding.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vantor/detail/chunked_decoder.hpp>
#include <vantor/server.hpp>

namespace {

// The closing empty line is part of the data, as it marks the end of the head.
const std::string browser_head =
    "GET /match/12345 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

void parse_browser_head(benchmark::State& state) {
    boost::asio::io_context io;
    // Never opened; it is there because a Request is constructed with a socket.
    boost::asio::ip::tcp::socket socket(io);
    for (auto _ : state) {
        // A fresh request for each pass, so the figure includes its allocation and the copying of
        // the head as well as the parsing.
        auto request = std::make_shared<Vantor::Server::Request>(socket);
        std::ostream(&request->input_buffer) << browser_head;
        benchmark::DoNotOptimize(Vantor::Server::parse_head(request));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser_head.size()));
}
BENCHMARK(parse_browser_head);

// A body in chunks of the given size, as clients send them: large for a file (curl sends 64 KiB),
// small for a generator that yields lines.
void decode_chunked(benchmark::State& state) {
    const auto chunk_size = static_cast<std::size_t>(state.range(0));
    std::string coded;
    std::size_t decoded_size = 0;
    // Adds whole chunks until 1 MiB is reached: 65536 chunks of 16 bytes, or 16 chunks of 65536.
    while (decoded_size < 1024 * 1024) {
        char line[32];
        // The size line is in hexadecimal, so 16 becomes "10" and 65536 becomes "10000". snprintf
        // returns the length to append, and has filled the array before append copies from it.
        coded.append(line, static_cast<std::size_t>(
                               std::snprintf(line, sizeof line, "%zx\r\n", chunk_size)));
        coded.append(chunk_size, 'x');
        coded += "\r\n";
        decoded_size += chunk_size;
    }
    // A chunk of size zero and an empty trailer end the body.
    coded += "0\r\n\r\n";
    std::string body;
    // Reserved once, and clear() keeps the capacity, so the loop measures decoding rather than the
    // growth of the string.
    body.reserve(decoded_size);
    for (auto _ : state) {
        body.clear();
        // Made anew in each pass, so that no pass starts from the state in which the last one
        // ended.
        Vantor::detail::ChunkedDecoder decoder({0, 4096, 4096});
        const auto result =
            decoder.feed(coded.data(), coded.size(),
                         [&](const char* data, std::size_t length) { body.append(data, length); });
        benchmark::DoNotOptimize(result);
    }
    // Counts coded bytes, framing included: a 16-byte chunk takes 22, with 4 for its size line and
    // 2 for its ending.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * coded.size()));
}
BENCHMARK(decode_chunked)->Arg(16)->Arg(1024)->Arg(65536);

void match_routes(benchmark::State& state) {
    std::map<Vantor::RoutePattern, int> routes;
    for (const char* text :
         {"^/string$", "^/json$", "^/$", "^/info$", "^/match/([0-9]+)$", "^/work$"}) {
        routes.emplace(text, 0);
    }
    // Outlives the match results, which hold iterators into it.
    const std::string path = "/match/12345";
    for (auto _ : state) {
        std::smatch match;
        // Tries routes in the map's order, not that of the list above, and stops at the first
        // match. The time therefore includes the patterns that failed before it.
        for (const auto& route : routes) {
            if (route.first.matches(path, match)) {
                break;
            }
        }
        benchmark::DoNotOptimize(match);
    }
}
BENCHMARK(match_routes);

void find_header(benchmark::State& state) {
    Vantor::HeaderMap headers{{"Host", "localhost"},
                              {"Accept", "*/*"},
                              {"Connection", "keep-alive"},
                              {"Content-Length", "5"}};
    // Spelt in another case than the stored "Content-Length", and built outside the loop so that
    // only the lookup is timed.
    const std::string name = "content-length";
    for (auto _ : state) {
        benchmark::DoNotOptimize(headers.find(name));
    }
}
BENCHMARK(find_header);

}  // namespace
