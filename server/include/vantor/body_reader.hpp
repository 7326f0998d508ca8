#pragma once

#include <functional>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace Vantor {

/// The body of a request that a streamed route serves, read a piece at a time as it arrives.
/// Nothing of the body is read from the client until the handler asks for it, and no more than
/// `config.streamed_read_ahead` bytes at a time: the handler's pace is the client's.
class BodyReader {
  public:
    /// Told of each piece: an empty piece without error is the body's end, which every later
    /// read is told again. A piece is valid until the callback returns.
    using ReadCallback = std::function<void(const boost::system::error_code&, std::string_view)>;

    BodyReader() = default;
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;
    virtual ~BodyReader() = default;

    /// Reads the next piece of the body and calls `callback` with it, never before `read` has
    /// returned, on the connection's executor. One read at a time: a read asked for while one
    /// is under way fails with `boost::asio::error::in_progress`. The first read of a request
    /// that carries "Expect: 100-continue" is what tells the client to send its body. A failure
    /// of the body (the client gone, its deadline passed, a body too large or badly chunked)
    /// comes to the callback, and to the error hook as for any request; so does a read after
    /// the handler's reply was released (`boost::asio::error::operation_aborted`), as the body
    /// is no longer read then. May be called from any thread.
    virtual void read(ReadCallback callback) = 0;
};

}  // namespace Vantor
