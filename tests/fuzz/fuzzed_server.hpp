#pragma once

// The server that the connection fuzzer talks to: a few routes that cover the ways a handler
// can answer (whole, in pieces, closing, failing), small limits so that no input can hold it
// for long, and every reply recorded in a ReplyLog before it can leave.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/server.hpp>

#include "reference_content_length.hpp"
#include "reply_log.hpp"
#include "test_server.hpp"

namespace vantor_fuzz {

using Request = Vantor::Server::Request;
using Response = Vantor::Server::Response;

inline std::string ok_reply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether a "Connection" field value, a comma-separated list, holds the token "close".
inline bool lists_close(const std::string& value) {
    std::vector<std::string> tokens;
    boost::algorithm::split(tokens, value, boost::algorithm::is_any_of(","));
    return std::any_of(tokens.begin(), tokens.end(), [](std::string& token) {
        boost::algorithm::trim_if(token, boost::algorithm::is_any_of(" \t"));
        return equals_ignoring_case(token, "close");
    });
}

// The last coding that the "Transfer-Encoding" fields list, blanks dropped; empty if none.
inline std::string last_coding(const Request& request) {
    std::string last;
    const auto [first, end] = request.headers.equal_range("Transfer-Encoding");
    for (auto field = first; field != end; ++field) {
        std::string_view list = field->second;
        while (!list.empty()) {
            const auto comma = list.find(',');
            auto element = list.substr(0, comma);
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            const auto from = element.find_first_not_of(" \t");
            if (from != std::string_view::npos) {
                element = element.substr(from, element.find_last_not_of(" \t") + 1 - from);
                last = std::string(element);
            }
        }
    }
    return last;
}

// A request that reaches a handler with transfer codings has chunked last (its body decoded)
// or no chunked at all (its body not delimited).
inline bool chunked(const Request& request) {
    return equals_ignoring_case(last_coding(request), "chunked");
}

// Whether the connection must end after the reply to `request`: a "close" token in a
// "Connection" field, a version below 1.1, or a body that transfer codings other than chunked
// left undelimited.
inline bool ends_connection(const Request& request) {
    const auto [first, last] = request.headers.equal_range("Connection");
    return std::any_of(first, last, [](const auto& field) { return lists_close(field.second); }) ||
           (request.headers.count("Transfer-Encoding") > 0 && !chunked(request)) ||
           request.version < "1.1";
}

inline void answer(ReplyLog& log, Response& response, const Request& request,
                   const std::string& reply) {
    log.reply(request.remote_port, reply, ends_connection(request));
    response << reply;
}

// Echoes the body, decoded when it was chunked. A body that other transfer codings left
// undelimited is whatever came in with the head, which depends on how the bytes were cut, so
// it is not echoed.
inline std::string echo_reply(Request& request) {
    const auto length = request.headers.find("Content-Length");
    if (request.headers.count("Transfer-Encoding") > 0 && !chunked(request)) {
        return ok_reply(request.method + ' ' + request.path + " (coded)");
    }
    const std::string body = request.body.read_all();
    // A handler runs only once the declared body is in (after any head lines left unparsed).
    if (length != request.headers.end() &&
        body.size() < reference_content_length(length->second).value_or(UINT64_MAX)) {
        std::fprintf(stderr, "connection: handler called before its body was complete\n");
        std::abort();
    }
    return ok_reply(request.method + ' ' + request.path + ' ' + std::to_string(body.size()) + '\n' +
                    body);
}

// Writes the reply in three sends: the next piece only once the previous one has gone.
inline void send_piece(Vantor::Server& server, ReplyLog& log,
                       const std::shared_ptr<Response>& response, std::uint16_t port,
                       std::size_t index) {
    static const char* const pieces[] = {"HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n\r\n",
                                         "pieces"};
    *response << pieces[index];
    if (index + 1 == std::size(pieces)) {
        return;  // the last piece leaves when the response is released
    }
    server.send(response,
                [&server, &log, response, port, index](const boost::system::error_code& error) {
                    if (error) {
                        log.error(port, error);
                        return;
                    }
                    send_piece(server, log, response, port, index + 1);
                });
}

using Scratch = std::array<char, 4096>;

inline void drain_then_close(const std::shared_ptr<Vantor::Server::socket_type>& socket,
                             const std::shared_ptr<Scratch>& scratch) {
    socket->async_read_some(boost::asio::buffer(*scratch),
                            [socket, scratch](const boost::system::error_code& error, std::size_t) {
                                if (!error) {
                                    drain_then_close(socket, scratch);
                                    return;
                                }
                                boost::system::error_code ignored;
                                socket->close(ignored);
                            });
}

// Ends a connection without losing what was sent on it: closing with client bytes unread
// would reset it, and a reset discards whatever the kernel had not yet sent. So the client's
// bytes are read and dropped until it ends its side (the fuzzer's client always does).
inline void close_after_client(const std::shared_ptr<Vantor::Server::socket_type>& socket) {
    boost::system::error_code ignored;
    socket->shutdown(Vantor::Server::socket_type::shutdown_send, ignored);
    drain_then_close(socket, std::make_shared<Scratch>());
}

inline void add_routes(Vantor::Server& server, ReplyLog& log) {
    const auto echo = [&log](std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
        answer(log, *response, *request, echo_reply(*request));
    };
    server.resources["^/echo$"]["POST"] = echo;
    server.resources["^/echo$"]["GET"] = echo;

    server.resources["^/items/([0-9]+)$"]["GET"] = [&log](std::shared_ptr<Response> response,
                                                          std::shared_ptr<Request> request) {
        answer(log, *response, *request, ok_reply("item " + request->route_match[1].str()));
    };

    server.resources["^/pieces$"]["GET"] = [&server, &log](std::shared_ptr<Response> response,
                                                           std::shared_ptr<Request> request) {
        log.reply(request->remote_port, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npieces",
                  ends_connection(*request));
        send_piece(server, log, response, request->remote_port, 0);
    };

    server.resources["^/close$"]["GET"] = [&log](std::shared_ptr<Response> response,
                                                 std::shared_ptr<Request> request) {
        const auto reply = ok_reply("closing");
        log.reply(request->remote_port, reply, true);
        *response << reply;
        response->close_after_reply = true;
    };

    // What a handler wrote before a standard exception is still sent.
    server.resources["^/throw$"]["GET"] = [&log](std::shared_ptr<Response> response,
                                                 std::shared_ptr<Request> request) {
        answer(log, *response, *request, "HTTP/1.1 500 Partial\r\n");
        throw std::runtime_error("handler failed");
    };

    // Any other exception drops the connection and what the handler wrote.
    server.resources["^/drop$"]["GET"] = [&log](std::shared_ptr<Response> response,
                                                std::shared_ptr<Request> request) {
        log.reply(request->remote_port, "", true);
        *response << "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ndropped";
        throw 42;
    };

    const auto fallback = [&log](std::shared_ptr<Response> response,
                                 std::shared_ptr<Request> request) {
        answer(log, *response, *request, ok_reply("fallback " + request->path));
    };
    server.fallback_resources["GET"] = fallback;
    server.fallback_resources["POST"] = fallback;

    // The connection becomes the hook's: it answers once and closes.
    server.upgrade_hook = [&log](std::shared_ptr<Vantor::Server::socket_type> socket,
                                 std::shared_ptr<Request> request) {
        static const std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
        log.reply(request->remote_port, reply, true);
        boost::asio::async_write(*socket, boost::asio::buffer(reply),
                                 [&log, socket, port = request->remote_port](
                                     const boost::system::error_code& error, std::size_t) {
                                     if (error) {
                                         log.error(port, error);
                                     }
                                     close_after_client(socket);
                                 });
    };

    server.error_hook = [&log](std::shared_ptr<Request> request,
                               const boost::system::error_code& error) {
        if (request) {
            log.error(request->remote_port, error);
        }
    };
}

/// Starts the one server of this process on 127.0.0.1 and returns its port. It is never
/// stopped: it serves every input until the process ends. With `http2`, a client that opens
/// with HTTP/2's preface gets HTTP/2.
inline unsigned short start_fuzzed_server(ReplyLog& log, bool http2 = false) {
    auto* test = new vantor_test::TestServer;
    auto& config = test->server.config;
    config.worker_threads = 2;
    config.request_timeout = 1;
    config.content_timeout = 1;
    config.max_head_size = 4 * 1024;
    config.max_content_length = 64 * 1024;
    // Whether a client is told to continue depends on how its bytes were cut, and the interim
    // reply is no handler's: left out, so that each run's bytes are the handlers' replies.
    config.send_continue = false;
    // The model is HTTP/1.1's: a stream that opens with HTTP/2's preface gets HTTP/2 frames,
    // which no handler wrote. HTTP/2 connections have a fuzz target of their own.
    config.http2.enabled = http2;
    add_routes(test->server, log);
    test->start();
    return test->port();
}

}  // namespace vantor_fuzz
