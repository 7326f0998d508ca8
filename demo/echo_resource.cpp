#include <string>

#include "body_log.hpp"
#include "resources.hpp"

namespace demo {

void echo_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
    const std::string body = request->body.read_all();
    log_body(body);
    *response << "HTTP/1.1 200 OK\r\nContent-Length: " << body.size() << "\r\n\r\n" << body;
}

}  // namespace demo
