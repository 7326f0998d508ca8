// A small JSON REST API over a collection of items, with Boost.PropertyTree for the JSON:
//
//   GET    /items        200, every item            POST /items   201 with Location, or 400
//   GET    /items/ID     200, or 404                DELETE /items/ID   204, or 404
//
// Other methods on those paths get 405 with the methods allowed; other paths get 404.
//
//   rest_api [PORT]     then: curl -i --data '{"name": "tea"}' http://localhost:8080/items
//                             curl http://localhost:8080/items

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include <vantor/target.hpp>
#include "serve.hpp"

using Response = Vantor::Server::Response;
using Request = Vantor::Server::Request;
using boost::property_tree::ptree;

namespace {

std::string to_json(const ptree& tree) {
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

ptree error_json(const std::string& message) {
    ptree error;
    error.put("error", message);
    return error;
}

void reply_json(Response& response, unsigned status, const ptree& tree) {
    Vantor::write_reply(response, status, to_json(tree), {{"Content-Type", "application/json"}});
}

void reply_not_allowed(Response& response, std::string_view allowed) {
    Vantor::write_reply(response, 405, to_json(error_json("method not allowed")),
                        {{"Content-Type", "application/json"}, {"Allow", allowed}});
}

}  // namespace

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    server.config.max_content_length = 64 * 1024;
    // Routes match the path; a query ("/items?sort=name") does not keep them from matching.
    server.config.match_path_only = true;

    // The store. One service thread runs every handler, so it needs no lock.
    std::map<std::uint64_t, ptree> items;
    std::uint64_t next_id = 1;

    // The id from the route's capture; none that overflows names an item.
    const auto find_item = [&items](const Request& request) {
        const std::string digits = request.route_match[1];
        std::uint64_t id = 0;
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        return parsed.ec == std::errc() ? items.find(id) : items.end();
    };

    server.resources["^/items$"]["GET"] = [&items](std::shared_ptr<Response> response,
                                                   std::shared_ptr<Request>) {
        ptree list;
        for (const auto& [id, item] : items) {
            list.push_back({"", item});
        }
        ptree all;
        all.add_child("items", list);
        reply_json(*response, 200, all);
    };

    server.resources["^/items$"]["POST"] = [&items, &next_id](std::shared_ptr<Response> response,
                                                              std::shared_ptr<Request> request) {
        ptree item;
        try {
            std::istringstream body(request->body.read_all());
            boost::property_tree::read_json(body, item);
        } catch (const boost::property_tree::json_parser_error& error) {
            reply_json(*response, 400, error_json("not JSON: " + error.message()));
            return;
        }
        const auto name = item.get_optional<std::string>("name");
        if (!name || name->empty()) {
            reply_json(*response, 400, error_json("an item needs a name"));
            return;
        }
        const std::uint64_t id = next_id++;
        ptree stored;
        stored.put("id", id);
        stored.put("name", *name);
        items[id] = stored;
        const std::string location = "/items/" + std::to_string(id);
        Vantor::write_reply(*response, 201, to_json(stored),
                            {{"Content-Type", "application/json"}, {"Location", location}});
    };

    server.resources["^/items/([0-9]+)$"]["GET"] =
        [find_item, &items](std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
            const auto item = find_item(*request);
            if (item == items.end()) {
                reply_json(*response, 404, error_json("no such item"));
                return;
            }
            reply_json(*response, 200, item->second);
        };

    server.resources["^/items/([0-9]+)$"]["DELETE"] =
        [find_item, &items](std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
            const auto item = find_item(*request);
            if (item == items.end()) {
                reply_json(*response, 404, error_json("no such item"));
                return;
            }
            items.erase(item);
            Vantor::write_head(*response, 204);  // no body, and so no Content-Length
        };

    // What no route claims: 405 on the API's own paths, 404 elsewhere.
    const auto unrouted = [item_path = std::regex("/items/[0-9]+")](
                              std::shared_ptr<Response> response,
                              std::shared_ptr<Request> request) {
        const std::string path(Vantor::split_target(request->path).path);
        if (path == "/items") {
            reply_not_allowed(*response, "GET, POST");
        } else if (std::regex_match(path, item_path)) {
            reply_not_allowed(*response, "GET, DELETE");
        } else {
            reply_json(*response, 404, error_json("no such resource"));
        }
    };
    // Whatever the method, an unknown one included.
    server.default_resource = unrouted;

    return example::serve(server);
}
