#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "body_log.hpp"
#include "resources.hpp"

namespace demo {

void json_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
    try {
        const std::string body = request->body.read_all();
        log_body(body);

        boost::property_tree::ptree document;
        std::istringstream json(body);
        boost::property_tree::read_json(json, document);
        // The body was read whole above, so this logs the bare label.
        std::cout << "Received: " << request->body.read_all();

        // "lastName" first: when both are missing, the error names it.
        const auto last_name = document.get<std::string>("lastName");
        const auto first_name = document.get<std::string>("firstName");
        const std::string name = first_name + " " + last_name;

        *response << "HTTP/1.1 200 OK\r\n"
                  << "Content-Type: application/json\r\n"
                  << "Content-Length: " << name.size() << "\r\n\r\n"
                  << name;
    } catch (const std::exception& failure) {
        const std::string reason = failure.what();
        *response << "HTTP/1.1 400 Bad Request\r\nContent-Length: " << reason.size() << "\r\n\r\n"
                  << reason;
    }
}

}  // namespace demo
