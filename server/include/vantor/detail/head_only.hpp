#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/streambuf.hpp>

namespace Vantor::detail {

/// Finds where a reply's head ends in its bytes as they are sent, piece by piece, so that a
/// reply to HEAD goes out without its body.
class HeadScan {
  public:
    /// How many of `bytes`, the next ones of the reply, belong to its head.
    std::size_t head_part(std::string_view bytes) {
        std::size_t index = 0;
        for (; index < bytes.size() && !done(); ++index) {
            // Counts the bytes of "\r\n\r\n" seen in a row; a line feed alone ends a line too.
            const char c = bytes[index];
            if (c == '\n') {
                line_feeds_ += 1;
                carriage_return_ = false;
            } else if (c == '\r' && !carriage_return_) {
                carriage_return_ = true;
            } else {
                line_feeds_ = 0;
                carriage_return_ = false;
            }
        }
        return index;
    }
    bool done() const { return line_feeds_ >= 2; }

  private:
    int line_feeds_ = 0;
    bool carriage_return_ = false;
};

/// Keeps only the head's part of what `buffer` holds.
inline void keep_head_only(boost::asio::streambuf& buffer, HeadScan& scan) {
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const std::size_t head = scan.head_part(bytes);
    if (head == bytes.size()) {
        return;
    }
    const std::string kept(bytes.substr(0, head));
    buffer.consume(buffer.size());
    buffer.sputn(kept.data(), static_cast<std::streamsize>(kept.size()));
}

}  // namespace Vantor::detail
