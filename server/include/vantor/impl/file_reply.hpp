#pragma once

// File replies: a byte range of an open file sent as part of a reply, straight from the system
// on plain sockets, read piece by piece through the reply's buffer over TLS. The writer starts
// a file item once everything queued before it is out.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/file_transfer.hpp>
#include <vantor/detail/reply_queue.hpp>

namespace Vantor {

namespace detail {

/// What one read of a copied file transfer takes into the reply's buffer.
inline constexpr std::uint64_t file_copy_piece = 128 * 1024;

}  // namespace detail

template <class Socket>
void ServerBase<Socket>::send_file(const std::shared_ptr<Response>& response, int file_descriptor,
                                   std::uint64_t offset, std::uint64_t length,
                                   const SendCallback& callback) {
    typename Queue::Item send;
    send.step = detail::ReplyStep::file;
    send.response = response;
    send.done = callback;
    send.file = {file_descriptor, offset, length};
    queue_send(std::move(send));
}

template <class Socket>
void ServerBase<Socket>::write_file(const std::shared_ptr<Connection>& connection) {
    auto& queue = connection->replies;
    const auto& item = queue.waiting_at(0);
    const auto response = item.response;
    const auto range = item.file;
    queue.begin_write(1);
    note_status(*response);
    const bool fits = range.length != 0 && detail::file_range_fits(range.offset, range.length);
    if constexpr (detail::sends_files_directly<Socket>) {
        if (fits) {
            // Head and file leave in one operation, the file's first bytes right behind the
            // head.
            send_head_and_file(connection, response, range);
            return;
        }
    }
    write_buffer(
        connection, response,
        [this, connection, response, range, fits](const boost::system::error_code& error) {
            if (error || fits) {
                error ? settle_alone(connection, error) : copy_file(connection, response, range);
                return;
            }
            settle_alone(connection, range.length == 0 ? boost::system::error_code()
                                                       : boost::asio::error::invalid_argument);
        });
}

template <class Socket>
void ServerBase<Socket>::send_head_and_file(const std::shared_ptr<Connection>& connection,
                                            const std::shared_ptr<Response>& response,
                                            const detail::FileRange& range) {
    // Compiled for the sockets that can, called for no other.
    if constexpr (detail::sends_files_directly<Socket>) {
        detail::send_file(response->socket, response->buffer.data(), range.descriptor, range.offset,
                          range.length,
                          [this, connection, response, length = range.length](
                              const boost::system::error_code& outcome, std::size_t head_sent) {
                              // The head's bytes leave the buffer as a write's do; a broken
                              // connection ends at once.
                              response->buffer.consume(head_sent);
                              response->bytes_sent_ += head_sent + (outcome ? 0 : length);
                              if (outcome && outcome != boost::asio::error::eof) {
                                  fail_connection(*connection, response.get(), outcome);
                              }
                              settle_alone(connection, outcome);
                          });
    }
}

template <class Socket>
void ServerBase<Socket>::copy_file(const std::shared_ptr<Connection>& connection,
                                   const std::shared_ptr<Response>& response,
                                   const detail::FileRange& range) {
    // One piece in the reply's buffer at a time: the next is read once this one is out.
    const auto wanted = static_cast<std::size_t>(std::min(range.length, detail::file_copy_piece));
    const auto piece = detail::read_file_piece(range.descriptor, range.offset,
                                               response->buffer.prepare(wanted).data(), wanted);
    if (piece.error) {
        if (piece.error != boost::asio::error::eof) {
            fail_connection(*connection, response.get(), piece.error);
        }
        settle_alone(connection, piece.error);
        return;
    }
    response->buffer.commit(piece.count);
    const auto sent = static_cast<std::uint64_t>(piece.count);
    const detail::FileRange rest{range.descriptor, range.offset + sent, range.length - sent};
    write_buffer(connection, response,
                 [this, connection, response, rest](const boost::system::error_code& error) {
                     if (error || rest.length == 0) {
                         settle_alone(connection, error);
                         return;
                     }
                     copy_file(connection, response, rest);
                 });
}

template <class Socket>
template <class Completion>
void ServerBase<Socket>::write_buffer(const std::shared_ptr<Connection>& connection,
                                      const std::shared_ptr<Response>& response,
                                      Completion&& completion) {
    boost::asio::async_write(
        *connection->socket, response->buffer.data(),
        [this, connection, response, completion = std::forward<Completion>(completion)](
            const boost::system::error_code& error, std::size_t written) mutable {
            response->buffer.consume(written);
            response->bytes_sent_ += written;
            if (error) {
                fail_connection(*connection, response.get(), error);
            }
            guarded(*connection->socket, nullptr, [&] { completion(error); });
        });
}

}  // namespace Vantor
