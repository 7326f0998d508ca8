// A graceful stop on SIGTERM (or Ctrl-C): the server stops accepting, and a reply under way is
// still sent whole before the program exits with status 0.
//
//   graceful_stop [PORT]    then: curl http://localhost:8080/slow &   (two seconds, in pieces)
//                                 kill -TERM <pid>                    (while curl still reads)

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

using Response = Vantor::Server::Response;

namespace {

constexpr int piece_count = 10;
constexpr auto pause_between_pieces = std::chrono::milliseconds(200);

// Sends piece `index`, then waits on a timer of the connection's own executor before the next.
void send_slowly(Vantor::Server& server, const std::shared_ptr<Response>& response, int index) {
    if (index == piece_count) {
        Vantor::write_last_chunk(*response);  // leaves when the last handle is released
        return;
    }
    Vantor::write_chunk(*response, "piece " + std::to_string(index) + "\n");
    server.send(response, [&server, response, index](const boost::system::error_code& error) {
        if (error) {
            return;  // the client has gone
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(response->socket->get_executor(),
                                                                 pause_between_pieces);
        timer->async_wait([&server, response, index, timer](const boost::system::error_code&) {
            send_slowly(server, response, index + 1);
        });
    });
}

}  // namespace

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    server.config.stop_timeout = 30;  // long enough for the slow reply

    server.resources["^/slow$"]["GET"] = [&server](std::shared_ptr<Response> response, auto) {
        Vantor::write_head(*response, 200,
                           {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}});
        send_slowly(server, response, 0);
    };

    // The signals are waited for on the server's own I/O service, so it is made here.
    server.io_service = std::make_shared<boost::asio::io_context>();
    boost::asio::signal_set signals(*server.io_service, SIGINT, SIGTERM);
    signals.async_wait([&server](const boost::system::error_code&, int) { server.stop(); });

    return example::serve(server);  // returns once the stop has finished every reply
}
