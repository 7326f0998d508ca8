#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <vantor/detail/h2_session.hpp>
#include <vantor/detail/reply_head_reader.hpp>

namespace Vantor::detail {

/// Where a reply stream (h2_reply_stream.hpp) puts what it reads of a handler's bytes: on one
/// stream of a session, as a 1xx head, the reply's head, then its body and its end.
struct H2ReplySink {
    /// Pieces this small fit in a string of their own without an allocation.
    static constexpr std::size_t small_piece = 15;

    H2Session& session;
    std::int32_t stream_id;

    void informational(int status) { session.submit_informational(stream_id, status); }
    void head(const ReplyHead& head, bool has_body) {
        session.submit_reply(stream_id, head.status, head.fields, has_body);
    }
    void data(const char* bytes, std::size_t size) {
        if (size <= small_piece) {
            session.send_body(stream_id, std::string(bytes, size), false);
            return;
        }
        // Into a buffer that has been sent, when the session has one: no allocation per piece.
        std::string piece = session.take_spare();
        piece.assign(bytes, size);
        session.send_body(stream_id, std::move(piece), false);
    }
    void data(std::string&& bytes) { session.send_body(stream_id, std::move(bytes), false); }
    void end() { session.send_body(stream_id, {}, true); }
};

}  // namespace Vantor::detail
