#pragma once

#include <functional>
#include <memory>

#include <vantor/body_reader.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// What a connection knows of a body that a streamed route's handler reads: which handler the
/// head's route chose, and, while the body has not all been received, whether a read of it is
/// on the socket and whether the handler has replied before its end.
template <class Response>
struct StreamedBodyState {
    using Handler = std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>,
                                       std::shared_ptr<BodyReader>)>;

    /// The handler of the request being read, if a streamed route serves it.
    const Handler* handler = nullptr;
    /// The body is still coming: the connection cannot carry a next request before its end.
    bool active = false;
    /// A read of the body is pending on the socket: nothing else may read it meanwhile.
    bool read_pending = false;
    /// The reply was released before the body's end: the body is read no more, and the
    /// connection ends after the reply.
    bool replied = false;
    /// The connection is to close gracefully once the pending read is over.
    bool close_after_read = false;

    /// A new request: nothing streamed yet.
    void reset() { *this = StreamedBodyState(); }
};

}  // namespace Vantor::detail
