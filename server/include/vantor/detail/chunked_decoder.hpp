#pragma once

#include <cstddef>
#include <cstdint>

#include <vantor/detail/hex_digit.hpp>

namespace Vantor::detail {

/// What a chunked body has come to after the bytes fed so far.
enum class ChunkedStatus {
    need_more,  // every byte fed was taken; the body goes on
    done,       // the last chunk and the trailer section have ended
    malformed,  // framing no strict reading accepts
    too_large,  // over a limit: the decoded size, a chunk line, or the trailer fields
};

/// Bounds on one chunked body. Every limit counts bytes.
struct ChunkedLimits {
    std::uint64_t max_body = 0;    // decoded bytes; 0 means no limit
    std::size_t max_line = 0;      // one chunk line, its CRLF included
    std::size_t max_trailers = 0;  // the trailer fields with their CRLFs; the final one aside
};

/// Decodes a chunked body as it arrives, apart from any I/O: feed it bytes, and it hands the
/// chunks' data to a sink and says how far the body has come. Chunk extensions and trailer
/// fields are checked for shape and dropped.
///
/// The framing is read strictly, since every byte after the body starts the next request and a
/// lenient reading would let one request hide another: a chunk size is hexadecimal digits only,
/// below 2^63; each line ends in CRLF, never a bare CR or LF; and each chunk's data is followed
/// by CRLF. A size too large for the limit is refused before any of its data is taken.
class ChunkedDecoder {
  public:
    explicit ChunkedDecoder(const ChunkedLimits& limits) : limits_(limits) {}

    struct Result {
        std::size_t consumed;  // bytes taken; when done, the body ends there
        ChunkedStatus status;
    };

    /// Takes bytes from the front of `data` and calls `sink(pointer, length)` with the decoded
    /// bytes among them. Once done or failed, takes nothing more.
    template <class Sink>
    Result feed(const char* data, std::size_t size, Sink&& sink) {
        std::size_t at = 0;
        while (at < size && status_ == ChunkedStatus::need_more) {
            if (state_ == State::data) {
                const std::size_t length =
                    remaining_ < size - at ? static_cast<std::size_t>(remaining_) : size - at;
                sink(data + at, length);
                at += length;
                remaining_ -= length;
                if (remaining_ == 0) {
                    state_ = State::data_cr;
                }
                continue;
            }
            step(data[at++]);
        }
        return {at, status_};
    }

  private:
    enum class State {
        size_start,  // a chunk line's first byte: a hexadecimal digit
        size,        // more digits, or what ends the size
        size_blank,  // blanks after the size, which only an extension may follow
        extension,   // ";" and the extension, up to the CR
        size_lf,     // the LF that ends the chunk line
        data,        // the chunk's data
        data_cr,     // the CRLF behind the data
        data_lf,
        trailer_start,  // a trailer line's first byte, or the CR of the final empty line
        trailer_name,
        trailer_value,
        trailer_lf,
        final_lf,  // the LF of the final empty line
    };

    static constexpr std::uint64_t max_chunk_size = (std::uint64_t{1} << 63) - 1;

    static bool blank(char c) { return c == ' ' || c == '\t'; }

    // Control bytes other than the tab end or corrupt a line wherever they appear.
    static bool control(char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    }

    void fail(ChunkedStatus status) { status_ = status; }

    // Counts one byte against the limit of the line or section it belongs to.
    bool within(std::size_t& count, std::size_t limit) {
        if (++count > limit) {
            fail(ChunkedStatus::too_large);
            return false;
        }
        return true;
    }

    void step(char c) {
        switch (state_) {
            case State::size_start:
            case State::size:
            case State::size_blank:
            case State::extension:
            case State::size_lf:
                if (within(line_bytes_, limits_.max_line)) {
                    chunk_line(c);
                }
                return;
            case State::data_cr:
                expect(c == '\r', State::data_lf);
                return;
            case State::data_lf:
                expect(c == '\n', State::size_start);
                line_bytes_ = 0;
                size_ = 0;
                return;
            case State::data:
                return;  // taken in bulk by feed
            default: {
                // The empty line that ends the body is not a trailer, so it costs nothing.
                const bool final_line =
                    state_ == State::final_lf || (state_ == State::trailer_start && c == '\r');
                if (final_line || within(trailer_bytes_, limits_.max_trailers)) {
                    trailer(c);
                }
                return;
            }
        }
    }

    void expect(bool holds, State next) {
        if (holds) {
            state_ = next;
        } else {
            fail(ChunkedStatus::malformed);
        }
    }

    void chunk_line(char c) {
        switch (state_) {
            case State::size_start:
            case State::size: {
                const int digit = hex_value(c);
                if (digit >= 0) {
                    if (size_ > (max_chunk_size - static_cast<std::uint64_t>(digit)) / 16) {
                        fail(ChunkedStatus::malformed);
                        return;
                    }
                    size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
                    state_ = State::size;
                    return;
                }
                if (state_ == State::size_start) {
                    fail(ChunkedStatus::malformed);
                } else if (c == '\r') {
                    state_ = State::size_lf;
                } else if (c == ';') {
                    state_ = State::extension;
                } else {
                    expect(blank(c), State::size_blank);
                }
                return;
            }
            case State::size_blank:
                if (!blank(c)) {
                    expect(c == ';', State::extension);
                }
                return;
            case State::extension:
                line_text(c, State::size_lf);
                return;
            default:  // size_lf
                if (c != '\n') {
                    fail(ChunkedStatus::malformed);
                } else if (size_ == 0) {
                    state_ = State::trailer_start;
                } else if (limits_.max_body != 0 && size_ > limits_.max_body - declared_) {
                    fail(ChunkedStatus::too_large);
                } else {
                    declared_ += size_;
                    remaining_ = size_;
                    state_ = State::data;
                }
                return;
        }
    }

    // A byte of an extension or a trailer's value, which run to the line's CR: any but a
    // control byte.
    void line_text(char c, State at_carriage_return) {
        if (c == '\r') {
            state_ = at_carriage_return;
        } else if (control(c)) {
            fail(ChunkedStatus::malformed);
        }
    }

    // A trailer line is a field: a name without blanks or control bytes, a colon, a value
    // without control bytes but the tab. A line that starts with a blank (an obsolete folded
    // line) has no name and is refused.
    void trailer(char c) {
        switch (state_) {
            case State::trailer_start:
                if (c == '\r') {
                    state_ = State::final_lf;
                } else {
                    expect(c != ':' && !blank(c) && !control(c), State::trailer_name);
                }
                return;
            case State::trailer_name:
                if (c == ':') {
                    state_ = State::trailer_value;
                } else if (blank(c) || control(c)) {
                    fail(ChunkedStatus::malformed);
                }
                return;
            case State::trailer_value:
                line_text(c, State::trailer_lf);
                return;
            case State::trailer_lf:
                expect(c == '\n', State::trailer_start);
                return;
            default:  // final_lf
                if (c == '\n') {
                    status_ = ChunkedStatus::done;
                } else {
                    fail(ChunkedStatus::malformed);
                }
                return;
        }
    }

    ChunkedLimits limits_;
    State state_ = State::size_start;
    ChunkedStatus status_ = ChunkedStatus::need_more;
    std::uint64_t size_ = 0;       // of the chunk whose line is being read
    std::uint64_t remaining_ = 0;  // of the chunk's data still to come
    std::uint64_t declared_ = 0;   // the sizes of the chunks so far, never above max_body
    std::size_t line_bytes_ = 0;
    std::size_t trailer_bytes_ = 0;
};

}  // namespace Vantor::detail
