// Fuzzes the HTTP/2 session with arbitrary frames after a valid connection preface: the input
// is a byte giving the size of the pieces the stream arrives in, then the frames a client
// sends. Whatever the frames, the session must not fail, and
// every request that reaches the owner must be one an HTTP/1.1 handler could have got: a
// method and a path, version "2", field names that are tokens in lower case, none of them a
// pseudo-header or specific to one connection, and values without the bytes that end a line.
// The owner answers each request as it ends, and takes its body bytes at once, as a handler
// would; replies go out until the session has nothing more to say.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <vantor/detail/h2_preface.hpp>
#include <vantor/detail/h2_session.hpp>
#include <vantor/detail/token.hpp>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "h2_session: %s\n", what);
    std::abort();
}

void require(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

bool lower_case_token(std::string_view name) {
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            return false;
        }
    }
    return Vantor::detail::is_token(name);
}

class Owner : public Vantor::detail::H2SessionEvents {
  public:
    void on_request_head(std::int32_t stream_id,
                         const std::shared_ptr<Vantor::Request>& request) override {
        require(!request->method.empty() && !request->path.empty(), "method and path");
        require(request->version == "2", "version");
        for (const auto& [name, value] : request->headers) {
            require(lower_case_token(name), "a field name that is no lower case token");
            require(name != "connection" && name != "keep-alive" && name != "upgrade" &&
                        name != "transfer-encoding" && name != "proxy-connection",
                    "a connection-specific field");
            require(name != "te" || value == "trailers", "te other than trailers");
            require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                    "a value that could end a line");
        }
        open_[stream_id] = true;
    }
    void on_request_body(std::int32_t stream_id, const char*, std::size_t size) override {
        require(open_.count(stream_id) == 1, "body for a stream not announced");
        session->consume(stream_id, size);
    }
    void on_request_end(std::int32_t stream_id) override {
        require(open_.count(stream_id) == 1, "end of a stream not announced");
        if (session->submit_reply(stream_id, 200, {{"content-type", "text/plain"}}, true)) {
            session->send_body(stream_id, std::string(stream_id % 5000, 'r'), true);
        }
    }
    void on_stream_close(std::int32_t stream_id, std::uint32_t) override {
        require(open_.erase(stream_id) == 1, "closed a stream not announced");
    }

    Vantor::detail::H2Session* session = nullptr;

  private:
    std::map<std::int32_t, bool> open_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Owner owner;
    Vantor::detail::H2Limits limits;
    limits.max_header_list_size = 4096;
    limits.initial_window_size = 16384;
    limits.connection_window_size = 65535;
    Vantor::detail::H2Session session(owner, {"192.0.2.1", 1}, limits);
    owner.session = &session;

    // The first byte gives the size of the pieces, so that frames split across reads.
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = data[0] % 64 + 1;
    std::string stream(Vantor::detail::h2_connection_preface);
    stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string output;
    bool open = true;
    for (std::size_t at = 0; at < stream.size() && open; at += piece) {
        const std::string_view bytes = std::string_view(stream).substr(at, piece);
        open = session.receive(bytes.data(), bytes.size());
        output.clear();
        require(session.collect_output(output), "collecting output failed");
    }
    for (int round = 0; round < 1000 && session.wants_output(); ++round) {
        output.clear();
        require(session.collect_output(output), "collecting output failed");
        if (output.empty()) {
            break;  // waiting for the client's window
        }
    }
    return 0;
}
