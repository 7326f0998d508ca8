#pragma once

// File replies: a byte range of an open file sent as part of a reply, straight from the system
// on plain sockets, read piece by piece through the reply's buffer over TLS.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/file_transfer.hpp>

namespace Vantor {

namespace detail {

/// What one read of a copied file transfer takes into the reply's buffer.
inline constexpr std::uint64_t file_copy_piece = 128 * 1024;

}  // namespace detail

template <class Socket>
void ServerBase<Socket>::send_file(const std::shared_ptr<Response>& response, int file_descriptor,
                                   std::uint64_t offset, std::uint64_t length,
                                   const SendCallback& callback) {
    const auto* release = std::get_deleter<ReleaseAction>(response);
    auto* connection = release ? release->connection() : nullptr;
    write_buffered(
        connection, *response,
        [this, connection, response, file_descriptor, offset, length,
         callback](const boost::system::error_code& error) {
            auto done = [this, response, callback](const boost::system::error_code& outcome) {
                finish_send(response, callback, outcome);
            };
            if (error || length == 0) {
                done(error);
                return;
            }
            if (!detail::file_range_fits(offset, length)) {
                done(boost::asio::error::invalid_argument);
                return;
            }
            if constexpr (detail::sends_files_directly<Socket>) {
                detail::send_file(response->socket, file_descriptor, offset, length,
                                  [this, response, done](const boost::system::error_code& outcome) {
                                      if (outcome && outcome != boost::asio::error::eof) {
                                          fail_writes(*response, outcome);
                                      }
                                      done(outcome);
                                  });
            } else {
                copy_file(connection, response, file_descriptor, offset, length, std::move(done));
            }
        });
}

template <class Socket>
template <class Completion>
void ServerBase<Socket>::copy_file(Connection* connection,
                                   const std::shared_ptr<Response>& response, int file_descriptor,
                                   std::uint64_t offset, std::uint64_t remaining,
                                   Completion&& completion) {
    // One piece in the reply's buffer at a time: the next is read once this one is out.
    const auto wanted = static_cast<std::size_t>(std::min(remaining, detail::file_copy_piece));
    auto space = response->buffer.prepare(wanted);
    ssize_t count = 0;
    do {
        count = ::pread(file_descriptor, space.data(), wanted, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
        const boost::system::error_code failure =
            count == 0 ? boost::asio::error::eof
                       : boost::system::error_code(errno, boost::system::system_category());
        if (failure != boost::asio::error::eof) {
            fail_writes(*response, failure);
        }
        completion(failure);
        return;
    }
    response->buffer.commit(static_cast<std::size_t>(count));
    const auto sent = static_cast<std::uint64_t>(count);
    write_buffered(
        connection, *response,
        [this, connection, response, file_descriptor, offset = offset + sent,
         remaining = remaining - sent, completion = std::forward<Completion>(completion)](
            const boost::system::error_code& error) {
            if (error || remaining == 0) {
                completion(error);
                return;
            }
            copy_file(connection, response, file_descriptor, offset, remaining, completion);
        });
}

template <class Socket>
void ServerBase<Socket>::fail_writes(Response& response, const boost::system::error_code& error) {
    // As for a broken write in write_buffered: the rest of the reply cannot follow these bytes,
    // so the connection ends at once and later writes fail with this error.
    if (detail::is_open(*response.socket)) {
        response.write_error_ = error;
        detail::close_at_once(*response.socket);
    }
}

}  // namespace Vantor
