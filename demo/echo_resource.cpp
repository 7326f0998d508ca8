#include <istream>
#include <memory>
#include <string>

#include "body_log.hpp"
#include "chunked_transfer.hpp"
#include "resources.hpp"

namespace demo {

Vantor::Server::ResourceHandler echo_resource(Vantor::Server& server) {
    return [&server](std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
        log_body(*request);
        const auto length = request->input_buffer.size();
        Vantor::write_head(*response, 200, {{"Content-Length", std::to_string(length)}});
        // Straight from the request's buffer into the reply, a chunk at a time, so that a large
        // body is not held twice over. The body stream keeps the request alive meanwhile.
        std::shared_ptr<std::istream> body(request, &request->body);
        send_in_chunks(server, response, std::move(body), length, Interruptions::silent);
    };
}

}  // namespace demo
