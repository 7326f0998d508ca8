// Fuzzes the whole connection pipeline. The input is a byte stream and the lengths of the pieces
// to cut it into (FuzzedDataProvider takes those from the input's end). The stream goes to a real
// server over loopback, once whole and once in pieces, each time followed by the client's end of
// output. Each time the client must receive exactly the replies that the handlers wrote for its
// connection, in order, cut short only where the server reported a failed send or a timeout,
// and nothing after a reply that ends the connection; and, when neither run was cut short, the
// same bytes both times.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "fuzzed_server.hpp"
#include "loopback_client.hpp"
#include "reply_log.hpp"

namespace {

using vantor_fuzz::ConnectionRecord;

constexpr std::size_t max_pieces = 8;
// The server's own timeouts are 1 s each; a connection still open long after them is stuck.
constexpr auto close_deadline = std::chrono::seconds(10);
// Errors are reported on the server's threads, possibly just after the connection closed.
constexpr auto report_grace = std::chrono::milliseconds(200);

struct Exchange {
    std::string received;
    ConnectionRecord record;
};

// The bytes with control and high bytes escaped; of a long text its start and its end.
std::string printable(std::string_view bytes) {
    constexpr std::size_t shown = 600;
    std::string text = std::to_string(bytes.size()) + " bytes: ";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == shown && bytes.size() > 2 * shown) {
            text += " ... ";
            i = bytes.size() - shown;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\' || c < 0x20 || c > 0x7e) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

[[noreturn]] void fail(const char* what, const Exchange& exchange) {
    std::fprintf(stderr, "connection: %s\n  received: %s\n  replies:  %s\n  errors:", what,
                 printable(exchange.received).c_str(), printable(exchange.record.replies).c_str());
    for (const auto& error : exchange.record.errors) {
        std::fprintf(stderr, " [%s]", error.message().c_str());
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

// A write that failed, or a timeout that closed the socket, can cut the replies short. The
// client never closes first, so in a correct run these come only from an overloaded machine.
bool server_failed(const ConnectionRecord& record) {
    namespace error = boost::asio::error;
    return std::any_of(record.errors.begin(), record.errors.end(), [](const auto& code) {
        return code == error::operation_aborted || code == error::bad_descriptor ||
               code == error::broken_pipe || code == error::connection_reset ||
               code == error::connection_aborted || code == error::timed_out;
    });
}

// The server drops a connection without reading on for an oversize request and for a handler
// that threw an exception of unknown kind.
bool dropped_at_once(const ConnectionRecord& record) {
    return std::any_of(record.errors.begin(), record.errors.end(), [](const auto& code) {
        return code == boost::asio::error::message_size ||
               code == boost::system::errc::state_not_recoverable;
    });
}

bool is_prefix(std::string_view part, std::string_view whole) {
    return part.size() <= whole.size() && whole.substr(0, part.size()) == part;
}

Exchange converse(vantor_fuzz::ReplyLog& log, unsigned short server_port,
                  const std::vector<std::string>& pieces, bool pause) {
    vantor_fuzz::LoopbackClient client(server_port);
    const auto port = client.local_port();
    log.forget(port);
    for (const auto& piece : pieces) {
        if (!client.send_all(piece)) {
            break;  // the server has closed; what it read so far decides what it answered
        }
        if (pause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    client.finish_sending();
    Exchange exchange;
    const auto ending = client.read_until_closed(exchange.received, close_deadline);
    exchange.record = log.read(port);
    if (ending == vantor_fuzz::LoopbackClient::Ending::none) {
        fail("the server did not close the connection after the client's end of output", exchange);
    }
    if (exchange.record.served_after_end) {
        fail("a request was served on a connection that should have ended", exchange);
    }
    if (!is_prefix(exchange.received, exchange.record.replies)) {
        fail("received bytes that are not the replies written, in order", exchange);
    }
    // Replies may be cut short only where the server failed a write or timed out, or dropped
    // the connection at once on purpose (an oversize request, a handler that threw something
    // unknown). Everywhere else it stops sending and reads to the client's end before closing,
    // so that no reset destroys replies already written.
    if (exchange.received.size() < exchange.record.replies.size()) {
        std::this_thread::sleep_for(report_grace);
        exchange.record = log.read(port);
        if (!server_failed(exchange.record) && !dropped_at_once(exchange.record)) {
            fail(
                ending == vantor_fuzz::LoopbackClient::Ending::reset
                    ? "replies were cut short by a reset"
                    : "replies were cut short by an orderly close, with no failed write or timeout",
                exchange);
        }
    }
    log.forget(port);
    return exchange;
}

// The lengths of all pieces but the last, taken from the end of the input; the rest of the
// input is the stream. A length beyond what is left wraps, so small ones stay exact.
std::vector<std::string> cut_into_pieces(FuzzedDataProvider& input) {
    const auto cuts = input.ConsumeIntegralInRange<std::size_t>(0, max_pieces - 1);
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < cuts; ++i) {
        lengths.push_back(input.ConsumeIntegral<std::uint16_t>());
    }
    const std::string stream = input.ConsumeRemainingBytesAsString();
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (const auto length : lengths) {
        pieces.push_back(stream.substr(from, length % (stream.size() - from + 1)));
        from += pieces.back().size();
    }
    pieces.push_back(stream.substr(from));
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vantor_fuzz::ReplyLog log;
    static const unsigned short port = vantor_fuzz::start_fuzzed_server(log);

    FuzzedDataProvider input(data, size);
    const bool pause = input.ConsumeBool();
    const auto pieces = cut_into_pieces(input);
    std::string stream;
    for (const auto& piece : pieces) {
        stream += piece;
    }

    const auto whole = converse(log, port, {stream}, false);
    if (pieces.size() == 1) {
        return 0;
    }
    const auto cut = converse(log, port, pieces, pause);
    // What the handlers wrote depends on the bytes alone, not on how they were cut.
    if (whole.record.replies != cut.record.replies && !server_failed(whole.record) &&
        !server_failed(cut.record)) {
        std::fprintf(stderr, "connection: the stream in one piece was answered with\n  %s\n",
                     printable(whole.record.replies).c_str());
        fail("the stream in pieces was answered differently", cut);
    }
    return 0;
}
