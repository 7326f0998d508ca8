#pragma once

// The demonstration program's resources, one file each.

#include <memory>

#include <vantor/server.hpp>

namespace demo {

using Response = Vantor::Server::Response;
using Request = Vantor::Server::Request;

/// POST: answers with the request body unchanged and logs it on standard output; needs
/// `server` to stream the body back.
Vantor::Server::ResourceHandler echo_resource(Vantor::Server& server);

/// POST: reads the body as JSON and answers with its "firstName" and "lastName", or with 400
/// and the reader's message.
void json_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request);

/// GET: a small HTML page showing the peer, the request line and every header field.
void info_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request);

/// GET: answers with the first capture group of the route's pattern.
void match_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request);

/// GET: answers five seconds later, from a thread of its own.
void work_resource(std::shared_ptr<Response> response, std::shared_ptr<Request> request);

/// GET: serves files below "web" in the working directory; needs `server` to stream them.
Vantor::Server::ResourceHandler static_file_resource(Vantor::Server& server);

}  // namespace demo
