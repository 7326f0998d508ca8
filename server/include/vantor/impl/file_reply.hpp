#pragma once

// File replies: a byte range of an open file sent as part of a reply, straight from the system
// on plain sockets, read piece by piece through the reply's buffer over TLS.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/file_transfer.hpp>
#include <vantor/detail/in_step.hpp>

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
    auto done = [this, response, callback](const boost::system::error_code& outcome) {
        finish_send(response, callback, outcome);
    };
    auto after_head = [this, connection, response, file_descriptor, offset, length,
                       done](const boost::system::error_code& error) {
        if (error || length == 0) {
            done(error);
            return;
        }
        if (!detail::file_range_fits(offset, length)) {
            done(boost::asio::error::invalid_argument);
            return;
        }
        if constexpr (detail::sends_files_directly<Socket>) {
            send_head_and_file(response, boost::asio::const_buffer(), file_descriptor, offset,
                               length, done);
        } else {
            copy_file(connection, response, file_descriptor, offset, length, done);
        }
    };
    if constexpr (detail::sends_files_directly<Socket>) {
        if (length != 0 && detail::file_range_fits(offset, length)) {
            detail::run_in_step(
                response->socket->get_executor(),
                [this, connection, response, file_descriptor, offset, length,
                 done = std::move(done), after_head = std::move(after_head)]() mutable {
                    if ((connection && (connection->flushing || !connection->held.empty())) ||
                        response->write_error_) {
                        // The head must wait its turn, or fail as the reply's writes do.
                        write_on_executor(connection, *response, std::move(after_head));
                        return;
                    }
                    // Nothing goes before it: head and file leave in one operation, the file's
                    // first bytes right behind the head.
                    send_head_and_file(response, response->buffer.data(), file_descriptor, offset,
                                       length, std::move(done));
                });
            return;
        }
    }
    write_buffered(connection, *response, std::move(after_head));
}

template <class Socket>
template <class Completion>
void ServerBase<Socket>::send_head_and_file(const std::shared_ptr<Response>& response,
                                            boost::asio::const_buffer head, int file_descriptor,
                                            std::uint64_t offset, std::uint64_t length,
                                            Completion&& completion) {
    detail::send_file(response->socket, head, file_descriptor, offset, length,
                      [response, completion = std::forward<Completion>(completion)](
                          const boost::system::error_code& outcome, std::size_t head_sent) mutable {
                          // The head's bytes leave the buffer as a write's do; a broken connection
                          // ends at once.
                          response->buffer.consume(head_sent);
                          if (outcome && outcome != boost::asio::error::eof) {
                              fail_writes(*response, outcome);
                          }
                          completion(outcome);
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
