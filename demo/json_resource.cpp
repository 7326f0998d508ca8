#include <algorithm>
#include <cstddef>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "body_limits.hpp"
#include "body_log.hpp"
#include "json_nesting.hpp"
#include "resources.hpp"

namespace demo {

namespace {

namespace json = boost::property_tree::json_parser;

// What would cost the reader more than one request may is refused in the reader's own form: a
// document too large, or one nested so deep that the reader's recursion would overflow the stack.
void refuse_if_too_large(std::size_t size) {
    if (size > max_json_body_size) {
        throw json::json_parser_error(
            "document larger than " + std::to_string(max_json_body_size) + " bytes", "", 0);
    }
}

void refuse_if_nested_too_deep(const std::string& document) {
    const std::size_t excess = find_excess_nesting(document);
    if (excess != std::string::npos) {
        const auto line = 1 + std::count(document.begin(), document.begin() + excess, '\n');
        throw json::json_parser_error(
            "nested deeper than " + std::to_string(max_json_nesting) + " levels", "",
            static_cast<unsigned long>(line));
    }
}

}  // namespace

void json_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
    try {
        log_body(*request);
        // Before the body is copied out of the request.
        refuse_if_too_large(request->input_buffer.size());
        const std::string body = request->body.read_all();
        refuse_if_nested_too_deep(body);

        boost::property_tree::ptree document;
        std::istringstream text(body);
        boost::property_tree::read_json(text, document);
        // The body was read whole above, so this logs the bare label.
        std::cout << "Received: " << request->body.read_all();

        // "lastName" first: when both are missing, the error names it.
        const auto last_name = document.get<std::string>("lastName");
        const auto first_name = document.get<std::string>("firstName");
        Vantor::write_reply(*response, 200, first_name + " " + last_name,
                            {{"Content-Type", "application/json"}});
    } catch (const std::exception& failure) {
        Vantor::write_reply(*response, 400, failure.what());
    }
}

}  // namespace demo
