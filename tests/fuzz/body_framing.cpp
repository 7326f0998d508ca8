// Fuzzes body framing against a reading that walks the received bytes one at a time and sorts
// each into head, body or next request.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vantor/detail/body_framing.hpp>

namespace {

// Small enough that the byte walk stays fast; the arithmetic is the same at any size.
constexpr std::size_t most_received = 1 << 16;

std::uint64_t take(const std::uint8_t*& data, std::size_t& size) {
    std::uint64_t value = 0;
    const std::size_t count = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, count);
    data += count;
    size -= count;
    return value;
}

Vantor::detail::BodyFraming walk_bytes(std::size_t head_length, std::uint64_t declared,
                                       std::size_t received) {
    Vantor::detail::BodyFraming framing{0, 0, received};
    std::uint64_t body_seen = 0;
    bool next_found = false;
    for (std::size_t offset = head_length; offset < received; ++offset) {
        if (body_seen < declared) {
            ++body_seen;
            ++framing.body_end;
        } else if (!next_found) {
            framing.next_request = offset;
            next_found = true;
        }
    }
    if (!next_found && body_seen == declared) {
        framing.next_request = received;
    }
    framing.missing = declared - body_seen;
    return framing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto received = static_cast<std::size_t>(take(data, size) % (most_received + 1));
    const auto head_length = static_cast<std::size_t>(take(data, size) % (received + 1));
    // The third field once gave the head lines left unparsed, which no head has now; it is
    // still taken, so that the saved inputs keep their meaning.
    take(data, size);
    // Lengths near the top of the range too: a declared length is whatever the client sent.
    const std::uint64_t raw = take(data, size);
    const std::uint64_t declared = (raw & 1) ? raw >> 1 : (raw >> 1) % (most_received + 1);

    const auto framed = Vantor::detail::frame_body(head_length, declared, received);
    const auto expected = walk_bytes(head_length, declared, received);
    if (framed.body_end != expected.body_end || framed.missing != expected.missing ||
        framed.next_request != expected.next_request) {
        std::fprintf(stderr,
                     "frame_body(%zu, %llu, %zu): got {%zu, %llu, %zu}, expected "
                     "{%zu, %llu, %zu}\n",
                     head_length, static_cast<unsigned long long>(declared), received,
                     framed.body_end, static_cast<unsigned long long>(framed.missing),
                     framed.next_request, expected.body_end,
                     static_cast<unsigned long long>(expected.missing), expected.next_request);
        std::abort();
    }
    return 0;
}
