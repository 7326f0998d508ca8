// Sets a WebSocket route where <vantor/websocket.hpp> is not included: this must not compile,
// for the route would otherwise be left unserved without a word.

#include <vantor/server.hpp>

int main() {
    Vantor::Server server;
    server.websockets["^/chat$"].subprotocols = {"chat"};
}
