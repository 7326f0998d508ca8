#pragma once

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <vantor/multipart_boundary.hpp>
#include <vantor/multipart_part.hpp>

namespace Vantor {

/// What a multipart/form-data body has come to after the bytes fed so far.
enum class MultipartStatus {
    need_more,       ///< every byte fed was taken; the body goes on
    done,            ///< the closing boundary has been read; whatever follows is ignored
    malformed,       ///< a boundary line followed by other than blanks and CRLF, or "--"
    bad_head,        ///< a part's header line unreadable, or no single form-data disposition
    no_name,         ///< a part's Content-Disposition without a name
    too_many_parts,  ///< over MultipartLimits::max_parts
    head_too_large,  ///< a part's header section over its limit of bytes or of fields
    truncated,       ///< the input ended before the closing boundary (told by finish)
};

/// Bounds on one body. A part's data has none: it is handed on as it arrives, never kept.
struct MultipartLimits {
    std::size_t max_parts = 128;            ///< parts in one body
    std::size_t max_head_bytes = 8 * 1024;  ///< one part's header section, its CRLFs included
    std::size_t max_head_fields = 16;       ///< one part's header fields
};

/// Reads a multipart/form-data body as it arrives, apart from any I/O: feed it bytes in pieces
/// of any size, and it tells a handler of each part as it comes. The handler is any object
/// with these members, called in this order for each part:
///
///     void part_begin(const Vantor::MultipartPart& part);  // its head has been read
///     void part_data(std::string_view bytes);              // some of its data, in order
///     void part_end();                                     // its data is complete
///
/// The part given to part_begin is the parser's own, valid until the next part begins. A
/// handler may throw to give up on the body; the parser is then fed no more.
///
/// The preamble before the first boundary and the epilogue after the closing one are ignored.
/// A part's data is never held whole: only the bytes that might begin a boundary are kept back,
/// until the next byte tells.
class MultipartParser {
  public:
    /// For the boundary as `form_data_boundary` gives it; throws `std::invalid_argument` for
    /// one that MIME does not allow, since the search for it relies on its shape.
    explicit MultipartParser(std::string_view boundary, const MultipartLimits& limits = {})
        : delimiter_("\r\n--"), limits_(limits) {
        if (!detail::valid_boundary(boundary)) {
            throw std::invalid_argument("not a multipart boundary");
        }
        delimiter_.append(boundary.data(), boundary.size());
    }

    /// What a call to feed did.
    struct Result {
        std::size_t consumed;    ///< bytes taken, up to and with the first wrong one
        MultipartStatus status;  ///< what the body has come to
    };

    /// Takes bytes from the front of `data`, telling `handler` what they hold. Once failed,
    /// takes nothing more; once done, takes everything as epilogue.
    template <class Handler>
    Result feed(const char* data, std::size_t size, Handler& handler) {
        std::size_t at = 0;
        while (at < size && status_ == MultipartStatus::need_more) {
            if (state_ == State::preamble || state_ == State::data) {
                at = scan(data, at, size, handler);
            } else {
                step(data[at++], handler);
            }
        }
        if (status_ == MultipartStatus::done) {
            at = size;
        }
        return {at, status_};
    }

    /// As feed above, for bytes in a view.
    template <class Handler>
    Result feed(std::string_view data, Handler& handler) {
        return feed(data.data(), data.size(), handler);
    }

    /// Says that the input has ended: done if the closing boundary was read, truncated if the
    /// body went on, or the error it had already met.
    MultipartStatus finish() {
        if (status_ == MultipartStatus::need_more) {
            status_ = MultipartStatus::truncated;
        }
        return status_;
    }

  private:
    enum class State {
        preamble,  // before the first boundary; the body counts as starting on a line of its own
        data,      // a part's data, up to the CRLF "--" boundary that ends it
        boundary,  // right after a boundary: "--", blanks, or the CR
        padding,   // blanks after a boundary, up to the CR
        close,     // the second "-" of the closing boundary
        boundary_lf,
        head_line,  // a line of a part's header section, up to its CR
        head_lf,
    };

    // A part's data, or the preamble, up to the boundary; returns where it stopped. The bytes
    // matched so far are the boundary's first ones, so keeping them back needs no copy.
    template <class Handler>
    std::size_t scan(const char* data, std::size_t at, std::size_t size, Handler& handler) {
        const bool keep = state_ == State::data;
        while (at < size) {
            if (matched_ == 0) {
                const void* found = std::memchr(data + at, '\r', size - at);
                const std::size_t end =
                    found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
                if (keep && end > at) {
                    handler.part_data(std::string_view(data + at, end - at));
                }
                if (!found) {
                    return size;
                }
                at = end + 1;
                matched_ = 1;
            } else if (data[at] == delimiter_[matched_]) {
                ++at;
                if (++matched_ == delimiter_.size()) {
                    boundary_found(handler);
                    return at;
                }
            } else {
                // The boundary holds no CR but its first byte, so no later start can be under
                // way: what was kept back is data, and this byte is looked at afresh.
                if (keep) {
                    handler.part_data(std::string_view(delimiter_.data(), matched_));
                }
                matched_ = 0;
            }
        }
        return at;
    }

    template <class Handler>
    void boundary_found(Handler& handler) {
        if (state_ == State::data) {
            handler.part_end();
        }
        matched_ = 0;
        state_ = State::boundary;
    }

    template <class Handler>
    void step(char c, Handler& handler) {
        switch (state_) {
            case State::boundary:
                if (c == '-') {
                    state_ = State::close;
                    return;
                }
                [[fallthrough]];
            case State::padding:
                if (c == '\r') {
                    state_ = State::boundary_lf;
                } else {
                    expect(c == ' ' || c == '\t', State::padding, MultipartStatus::malformed);
                }
                return;
            case State::close:
                if (c == '-') {
                    status_ = MultipartStatus::done;
                } else {
                    status_ = MultipartStatus::malformed;
                }
                return;
            case State::boundary_lf:
                expect(c == '\n', State::head_line, MultipartStatus::malformed);
                begin_part();
                return;
            default:
                head_byte(c, handler);
                return;
        }
    }

    void expect(bool holds, State next, MultipartStatus otherwise) {
        if (holds) {
            state_ = next;
        } else {
            status_ = otherwise;
        }
    }

    void begin_part() {
        if (status_ != MultipartStatus::need_more) {
            return;
        }
        if (parts_ == limits_.max_parts) {
            status_ = MultipartStatus::too_many_parts;
            return;
        }
        ++parts_;
        part_ = MultipartPart{};
        line_.clear();
        head_bytes_ = 0;
    }

    // A byte of a part's header section, which ends at its first empty line.
    template <class Handler>
    void head_byte(char c, Handler& handler) {
        if (++head_bytes_ > limits_.max_head_bytes) {
            status_ = MultipartStatus::head_too_large;
            return;
        }
        if (state_ == State::head_line) {
            if (c == '\r') {
                state_ = State::head_lf;
            } else {
                line_ += c;
            }
            return;
        }
        if (c != '\n') {
            status_ = MultipartStatus::bad_head;
        } else if (!line_.empty()) {
            head_line_ended();
        } else {
            head_ended(handler);
        }
    }

    void head_line_ended() {
        if (part_.headers.size() == limits_.max_head_fields) {
            status_ = MultipartStatus::head_too_large;
        } else if (!detail::add_part_field(line_, part_.headers)) {
            status_ = MultipartStatus::bad_head;
        }
        line_.clear();
        state_ = State::head_line;
    }

    template <class Handler>
    void head_ended(Handler& handler) {
        switch (detail::complete_part(part_)) {
            case detail::PartHeadOutcome::ok:
                state_ = State::data;
                handler.part_begin(part_);
                return;
            case detail::PartHeadOutcome::no_name:
                status_ = MultipartStatus::no_name;
                return;
            default:
                status_ = MultipartStatus::bad_head;
                return;
        }
    }

    std::string delimiter_;  // CRLF "--" boundary: what ends each part's data
    MultipartLimits limits_;
    State state_ = State::preamble;
    MultipartStatus status_ = MultipartStatus::need_more;
    std::size_t matched_ = 2;  // of the delimiter; its CRLF counts as read before the body
    std::size_t parts_ = 0;
    MultipartPart part_;  // the head of the part being read
    std::string line_;    // the header line being read, never above max_head_bytes
    std::size_t head_bytes_ = 0;
};

}  // namespace Vantor
