// Server-sent events: one reply that stays open and carries an event every 200 ms, paced by a
// timer on the connection's own executor, so it needs no thread of its own.
//
//   server_sent_events [PORT]    then: curl -N http://localhost:8080/events
//
// The stream ends after five events here. An endless one must also lift the reply deadline
// (`content_timeout`, which counts from the handler's call until the reply is sent).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

using Response = Vantor::Server::Response;

namespace {

constexpr int event_count = 5;
constexpr auto event_interval = std::chrono::milliseconds(200);

class EventStream : public std::enable_shared_from_this<EventStream> {
  public:
    EventStream(Vantor::Server& server, std::shared_ptr<Response> response)
        : server_(server),
          response_(std::move(response)),
          timer_(response_->socket->get_executor()) {}

    void send_event() {
        // Each event is one chunk: its lines, then a blank line.
        Vantor::write_chunk(*response_, "id: " + std::to_string(sent_) + "\ndata: tick " +
                                            std::to_string(sent_) + "\n\n");
        ++sent_;
        server_.send(response_,
                     [self = shared_from_this()](const boost::system::error_code& error) {
                         if (!error) {
                             self->wait_for_next();
                         }
                     });
    }

  private:
    void wait_for_next() {
        if (sent_ == event_count) {
            Vantor::write_last_chunk(*response_);
            return;  // the stream, and with it the response, is released
        }
        timer_.expires_after(event_interval);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->send_event();
            }
        });
    }

    Vantor::Server& server_;
    std::shared_ptr<Response> response_;
    boost::asio::steady_timer timer_;
    int sent_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);

    server.resources["^/events$"]["GET"] = [&server](std::shared_ptr<Response> response, auto) {
        Vantor::write_head(*response, 200,
                           {{"Content-Type", "text/event-stream"},
                            {"Cache-Control", "no-cache"},
                            {"Transfer-Encoding", "chunked"}});
        std::make_shared<EventStream>(server, std::move(response))->send_event();
    };

    return example::serve(server);
}
