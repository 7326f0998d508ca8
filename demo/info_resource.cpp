/*
 * Shows a client its own request as HTML: the handler gathers the whole page in memory, passing
 * the request's text through the escaper piece by piece, and replies once at the end.
 */
#include <sstream>
#include <string>

#include "resources.hpp"

namespace demo {

namespace {

// Every value on the page comes from the request, so none of it may turn into markup.
std::string escape_html(const std::string& text) {
    // One pass over the input, appending to a separate string, so the "&" of an inserted entity is
    // never escaped again: "a<b" becomes "a&lt;b", 3 bytes growing to 6.
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            // Both quote kinds are replaced, so the result also fits inside a quoted attribute
            // value.
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

void info_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
    std::ostringstream page;
    page << "<h1>Request from " << escape_html(request->remote_address) << " ("
         << request->remote_port << ")</h1>" << escape_html(request->method) << " "
         << escape_html(request->path) << " HTTP/" << escape_html(request->version) << "<br>";
    for (const auto& [name, value] : request->headers) {
        page << escape_html(name) << ": " << escape_html(value) << "<br>";
    }

    Vantor::write_reply(*response, 200, page.str());
}

}  // namespace demo
