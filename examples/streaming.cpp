// A long reply sent in pieces: each piece goes out with `send`, and the next is written only
// once the previous one has left, so the server holds one piece at a time however long the
// reply and however slow the client.
//
//   streaming [PORT]    then: curl http://localhost:8080/numbers

#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

using Response = Vantor::Server::Response;

namespace {

constexpr int piece_count = 10000;

// Writes piece `index`, sends it, and continues from the send's callback.
void send_from(Vantor::Server& server, const std::shared_ptr<Response>& response, int index) {
    if (index == piece_count) {
        // The last chunk leaves with the rest of the reply, when the last handle is released.
        Vantor::write_last_chunk(*response);
        return;
    }
    Vantor::write_chunk(*response, "line " + std::to_string(index) + "\n");
    server.send(response, [&server, response, index](const boost::system::error_code& error) {
        // An error means the client has gone; dropping the response ends the reply.
        if (!error) {
            send_from(server, response, index + 1);
        }
    });
}

}  // namespace

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);

    // The length is not known in advance, so the body is chunked.
    server.resources["^/numbers$"]["GET"] = [&server](std::shared_ptr<Response> response, auto) {
        Vantor::write_head(*response, 200,
                           {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}});
        send_from(server, response, 0);
    };

    return example::serve(server);
}
