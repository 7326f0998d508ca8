// Fuzzes the chunked-body decoder against the reference reading of the same framing. The input
// is the coded body, then the limits and the size of the pieces it is fed in (FuzzedDataProvider
// takes those from the input's end, one byte each: the body limit in units of 16, 0 for none;
// the chunk-line limit; the trailer limit; the piece size). Fed piece by piece, the decoder must
// come to the reference's verdict, with the same decoded bytes and the same end of the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include <vantor/detail/chunked_decoder.hpp>

#include "reference_chunked.hpp"

namespace {

using Vantor::detail::ChunkedDecoder;
using Vantor::detail::ChunkedLimits;
using Vantor::detail::ChunkedStatus;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "chunked_decoder: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ChunkedLimits limits;
    limits.max_body = std::uint64_t{input.ConsumeIntegral<std::uint8_t>()} * 16;
    limits.max_line = input.ConsumeIntegral<std::uint8_t>();
    limits.max_trailers = input.ConsumeIntegral<std::uint8_t>();
    const std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string coded = input.ConsumeRemainingBytesAsString();

    ChunkedDecoder decoder(limits);
    std::string body;
    std::size_t consumed = 0;
    auto status = ChunkedStatus::need_more;
    for (std::size_t at = 0; at < coded.size() && status == ChunkedStatus::need_more; at += piece) {
        const std::size_t length = std::min(piece, coded.size() - at);
        const auto result = decoder.feed(
            coded.data() + at, length,
            [&body](const char* bytes, std::size_t count) { body.append(bytes, count); });
        require(result.consumed <= length, "took more than it was fed");
        require(result.status != ChunkedStatus::need_more || result.consumed == length,
                "needs more without taking every byte");
        status = result.status;
        consumed += result.consumed;
    }
    if (status != ChunkedStatus::need_more) {
        const auto after = decoder.feed("0\r\n\r\n", 5, [](const char*, std::size_t) {
            require(false, "decoded bytes after it had finished");
        });
        require(after.consumed == 0 && after.status == status, "went on after it had finished");
    }

    const auto expected = vantor_fuzz::reference_chunked(coded, limits);
    require(status == expected.status, "verdict differs from the reference");
    if (status == ChunkedStatus::done || status == ChunkedStatus::need_more) {
        require(body == expected.body, "decoded bytes differ from the reference");
    }
    if (status == ChunkedStatus::done) {
        require(consumed == expected.consumed, "body ends elsewhere than the reference says");
    }
    return 0;
}
