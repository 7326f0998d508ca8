/*
 * Answers with the text the route's pattern captured: "/match/123" gets "123".
 */
#include <string>

#include "resources.hpp"

namespace demo {

void match_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
    // Element 0 is the whole match, so a pattern without a group gives an empty body.
    const std::string digits =
        request->route_match.size() >= 2 ? request->route_match[1].str() : "";
    Vantor::write_reply(*response, 200, digits);
}

}  // namespace demo
