#pragma once
// A sink for the HTTP/2 reply stream that writes down what it is told, as text:
// "1xx:100 head:200:body end", with the body's bytes apart.

#include <cstddef>
#include <string>

#include <vantor/detail/reply_head_reader.hpp>

namespace vantor_test {

struct RecordingReplySink {
    void informational(int status) { events += "1xx:" + std::to_string(status) + " "; }
    void head(const Vantor::detail::ReplyHead& head, bool has_body) {
        events += "head:" + std::to_string(head.status) + (has_body ? ":body " : ":none ");
    }
    void data(const char* bytes, std::size_t size) { body.append(bytes, size); }
    void data(std::string&& bytes) { body += bytes; }
    void end() { events += "end "; }

    std::string events;
    std::string body;
};

}  // namespace vantor_test
