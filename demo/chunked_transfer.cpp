#include "chunked_transfer.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

namespace demo {

namespace {

void report(Interruptions interruptions) {
    if (interruptions == Interruptions::logged) {
        std::cerr << "Connection interrupted" << std::endl;
    }
}

}  // namespace

// Each chunk is read straight into the reply's own buffer: every transfer has its own, so
// transfers on different service threads cannot meet, and nothing is allocated per chunk.
void send_in_chunks(Vantor::Server& server, std::shared_ptr<Response> response,
                    std::shared_ptr<std::istream> source, std::uint64_t length,
                    Interruptions interruptions) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, length));
    auto space = response->buffer.prepare(wanted);
    source->read(static_cast<char*>(space.data()), static_cast<std::streamsize>(wanted));
    const auto count = static_cast<std::size_t>(source->gcount());
    response->buffer.commit(count);
    if (count < wanted) {
        // The head promised more than there is (a file cut short while it is sent, say).
        response->close_after_reply = true;
        report(interruptions);
        return;
    }
    const std::uint64_t left = length - count;
    if (left == 0) {
        return;
    }
    server.send(response, [&server, response, source = std::move(source), left,
                           interruptions](const boost::system::error_code& error) {
        if (error) {
            report(interruptions);
            return;
        }
        send_in_chunks(server, response, source, left, interruptions);
    });
}

}  // namespace demo
