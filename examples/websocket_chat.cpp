// A chat room on WebSocket: the server serves the page at "/" and the room at "/chat"; every
// message one member sends reaches every member, its sender included. Ctrl-C (or SIGTERM)
// stops the server: each member is sent close 1001 ("going away") first.
//
//   websocket_chat [PORT]    then open http://localhost:8080/ in two browser tabs

#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/signal_set.hpp>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>
#include <vantor/websocket.hpp>

#include "serve.hpp"

namespace {

// The page: joins the room under a name from the address ("/?name=ann") and shows each message
// as a line of the list with the id "messages".
constexpr const char* page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Chat</title></head>
<body>
<ul id="messages"></ul>
<form id="form"><input id="text" autocomplete="off"><button>Send</button></form>
<script>
const name = new URLSearchParams(location.search).get("name") || "guest";
const room = new WebSocket(`ws://${location.host}/chat`);
const show = (line) => {
  const item = document.createElement("li");
  item.textContent = line;
  document.getElementById("messages").append(item);
};
room.onopen = () => room.send(`${name} joined`);
room.onmessage = (event) => show(event.data);
room.onclose = (event) => show(`closed ${event.code}`);
document.getElementById("form").onsubmit = (event) => {
  event.preventDefault();
  const text = document.getElementById("text");
  room.send(`${name}: ${text.value}`);
  text.value = "";
};
</script>
</body></html>
)";

// The members, reached from whichever connection's handler is running.
class Room {
  public:
    using Member = std::shared_ptr<Vantor::WebSocketConnection>;

    void join(const Member& member) {
        std::lock_guard<std::mutex> lock(mutex_);
        members_.insert(member);
    }

    void leave(const Member& member) {
        std::lock_guard<std::mutex> lock(mutex_);
        members_.erase(member);
    }

    void broadcast(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& member : members_) {
            // A member too far behind to take more is one the room cannot keep.
            if (!member->send(message)) {
                member->close(1008, "too slow");
            }
        }
    }

  private:
    std::mutex mutex_;
    std::set<Member> members_;
};

}  // namespace

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    server.config.worker_threads = 2;
    // A chat line is short: a larger message is refused with 1009.
    server.config.websocket.max_message_size = 4096;

    server.resources["^/(\\?.*)?$"]["GET"] = [](auto response, auto) {
        Vantor::write_reply(*response, 200, page, {{"Content-Type", "text/html; charset=utf-8"}});
    };

    Room room;
    auto& chat = server.websockets["^/chat$"];
    chat.on_open = [&room](const auto& member, const auto&) { room.join(member); };
    chat.on_message = [&room](const auto&, Vantor::WebSocketMessage kind, std::string text) {
        if (kind == Vantor::WebSocketMessage::text) {
            room.broadcast(text);
        }
    };
    chat.on_close = [&room](const auto& member, std::uint16_t, const std::string&) {
        room.leave(member);
    };

    server.io_service = std::make_shared<boost::asio::io_context>();
    boost::asio::signal_set signals(*server.io_service, SIGINT, SIGTERM);
    signals.async_wait([&server](const boost::system::error_code& error, int) {
        if (!error) {
            server.stop();
        }
    });
    return example::serve(server);
}
