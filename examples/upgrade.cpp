// The upgrade hook: a request with an "Upgrade" field hands its connection over, and from then
// on the connection speaks a protocol of the program's own. Here, after "101 Switching
// Protocols", every line the client sends comes back in capitals, until the line "bye".
//
//   upgrade [PORT]    then, for example with netcat:
//                       printf 'GET /shout HTTP/1.1\r\nUpgrade: shout\r\nConnection:
//                       Upgrade\r\n\r\nhello\nbye\n' | nc localhost 8080

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

using Socket = Vantor::Server::socket_type;
using Request = Vantor::Server::Request;

namespace {

// One upgraded connection. Its completions run on the socket's executor, the connection's
// strand, one at a time.
class ShoutSession : public std::enable_shared_from_this<ShoutSession> {
  public:
    ShoutSession(std::shared_ptr<Socket> socket, Request& request) : socket_(std::move(socket)) {
        // What the client sent after the head is already in the request's buffer: the start of
        // the new protocol.
        const auto received = request.input_buffer.data();
        input_.commit(boost::asio::buffer_copy(input_.prepare(received.size()), received));
    }

    /// Sends the reply to the upgrade request, then serves lines unless `then_close`.
    void start(std::string reply_head, bool then_close) { send(std::move(reply_head), then_close); }

  private:
    void read_line() {
        boost::asio::async_read_until(
            *socket_, input_, '\n',
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                if (!error) {
                    self->answer_line();
                }
            });
    }

    void answer_line() {
        std::istream in(&input_);
        std::string line;
        std::getline(in, line);
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        send(line + "\n", line == "BYE");
    }

    void send(std::string text, bool then_close) {
        auto bytes = std::make_shared<std::string>(std::move(text));
        boost::asio::async_write(*socket_, boost::asio::buffer(*bytes),
                                 [self = shared_from_this(), bytes, then_close](
                                     const boost::system::error_code& error, std::size_t) {
                                     if (error || then_close) {
                                         boost::system::error_code ignored;
                                         self->socket_->shutdown(Socket::shutdown_both, ignored);
                                         return;  // the last handle goes, and the socket closes
                                     }
                                     self->read_line();
                                 });
    }

    std::shared_ptr<Socket> socket_;
    boost::asio::streambuf input_;
};

}  // namespace

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);

    server.upgrade_hook = [](std::shared_ptr<Socket> socket, std::shared_ptr<Request> request) {
        // The reply helpers write to any stream, so the hook can use them too.
        std::ostringstream head;
        const bool ours = request->headers.find("Upgrade")->second == "shout";
        if (ours) {
            Vantor::write_head(head, 101, {{"Upgrade", "shout"}, {"Connection", "Upgrade"}});
        } else {
            // Not a protocol of ours: refuse, and close once the refusal has gone.
            Vantor::write_reply(head, 400, "", {{"Connection", "close"}});
        }
        std::make_shared<ShoutSession>(std::move(socket), *request)->start(head.str(), !ours);
    };

    return example::serve(server);
}
