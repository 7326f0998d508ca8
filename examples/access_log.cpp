// An access log: one line per reply on standard output, in Common Log Format or as JSON lines.
// The server answers what it refuses itself (404, 405, 413, ...), and those are logged too.
//
//   access_log [PORT] [clf|json]    then: curl http://localhost:8080/hello?name=you
//                                         curl -X DELETE http://localhost:8080/hello
//
// 127.0.0.1 - - [21/Dec/2026:15:50:01 +0000] "GET /hello?name=you HTTP/1.1" 200 71
// {"time":"...","peer":"127.0.0.1","port":51234,"method":"DELETE","target":"/hello",...}

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>
#include <vantor/target.hpp>

#include "serve.hpp"

namespace {

// The wall-clock time now, formatted by `format` in UTC.
std::string utc_now(const char* format) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

// `text` as a JSON string, quotes included; request bytes may hold anything.
std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + '"';
}

// A request line as Common Log Format quotes it: a quote or control byte would end the field.
std::string clf_text(std::string_view text) {
    std::string kept;
    for (const unsigned char c : text) {
        kept += c == '"' || c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c);
    }
    return kept;
}

std::string clf_line(const Vantor::AccessRecord& record) {
    const std::string bytes = record.bytes_sent ? std::to_string(record.bytes_sent) : "-";
    return std::string(record.remote_address) + " - - [" + utc_now("%d/%b/%Y:%H:%M:%S +0000") +
           "] \"" + clf_text(record.method) + ' ' + clf_text(record.target) + " HTTP/" +
           clf_text(record.version) + "\" " + std::to_string(record.status) + ' ' + bytes;
}

std::string json_line(const Vantor::AccessRecord& record) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(record.duration).count();
    return "{\"time\":" + json_string(utc_now("%Y-%m-%dT%H:%M:%SZ")) +
           ",\"peer\":" + json_string(record.remote_address) +
           ",\"port\":" + std::to_string(record.remote_port) +
           ",\"method\":" + json_string(record.method) +
           ",\"target\":" + json_string(record.target) +
           ",\"status\":" + std::to_string(record.status) +
           ",\"bytes\":" + std::to_string(record.bytes_sent) +
           ",\"micros\":" + std::to_string(micros) +
           ",\"complete\":" + (record.error ? "false" : "true") + "}";
}

}  // namespace

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    const bool json = argc > 2 && std::string_view(argv[2]) == "json";
    server.config.send_error_replies = true;
    server.config.match_path_only = true;
    server.config.max_content_length = 1024;

    // Called on the connection's thread; the lock keeps lines whole with several threads.
    std::mutex output_lock;
    server.access_log = [json, &output_lock](const Vantor::AccessRecord& record) {
        const std::string line = json ? json_line(record) : clf_line(record);
        const std::lock_guard<std::mutex> hold(output_lock);
        std::cout << line << std::endl;
    };

    server.resources["^/hello$"]["GET"] = [](auto response, auto request) {
        std::string name = "world";
        for (const auto& [key, value] :
             Vantor::parse_query(Vantor::split_target(request->path).query)) {
            if (key == "name") {
                name = value;
            }
        }
        Vantor::write_reply(*response, 200, "Hello, " + name + "\n",
                            {{"Content-Type", "text/plain"},
                             Vantor::date_field(),
                             Vantor::server_field("access_log-example")});
    };
    server.resources["^/upload$"]["POST"] = [](auto response, auto request) {
        Vantor::write_reply(*response, 200,
                            std::to_string(request->body.read_all().size()) + " bytes\n");
    };

    return example::serve(server);
}
