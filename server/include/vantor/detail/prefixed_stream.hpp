#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/write_gatherer.hpp>

namespace Vantor::detail {

/// A connection's stream that first yields the bytes read from it already (those that came
/// after an upgrade request's head), then reads on from the stream itself. It shares the
/// stream, so that the server's handle to it and this one are the same connection. It may
/// also edit the head of the next reply written, which Beast writes where no hook reaches.
/// Its writes are gathered (see WriteGatherer): the frames written while those read are taken
/// apart leave in one send once the reader reads again.
template <class Socket>
class PrefixedStream {
  public:
    using next_layer_type = Socket;
    using executor_type = typename Socket::executor_type;

    PrefixedStream(std::shared_ptr<Socket> socket, std::string prefix)
        : socket_(std::move(socket)), prefix_(std::move(prefix)), writes_(socket_) {}

    /// Rewrites the next head written, the bytes up to its blank line, with `edit`.
    using HeadEdit = std::string (*)(std::string_view head);
    void edit_next_head(HeadEdit edit) { head_edit_ = edit; }

    executor_type get_executor() noexcept { return socket_->get_executor(); }
    Socket& next_layer() noexcept { return *socket_; }
    const Socket& next_layer() const noexcept { return *socket_; }

    template <class MutableBuffers, class ReadHandler>
    auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        // The reader has taken apart all it had: what it wrote meanwhile goes now.
        writes_.reading_again();
        return boost::asio::async_initiate<ReadHandler,
                                           void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto&& completion) {
                if (taken_ == prefix_.size()) {
                    read_socket(buffers, std::forward<decltype(completion)>(completion));
                } else {
                    read_prefix(buffers, std::forward<decltype(completion)>(completion));
                }
            },
            handler);
    }

    template <class ConstBuffers, class WriteHandler>
    auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler,
                                           void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto&& completion) {
                if (head_edit_) {
                    edit_head(buffers, std::forward<decltype(completion)>(completion));
                } else {
                    writes_.write(buffers, std::forward<decltype(completion)>(completion));
                }
            },
            handler);
    }

    /// Calls `handler(error)` once every byte written has gone to the socket.
    template <class Handler>
    void async_flush(Handler&& handler) {
        writes_.flush(std::forward<Handler>(handler));
    }

  private:
    template <class MutableBuffers, class Completion>
    void read_socket(const MutableBuffers& buffers, Completion&& completion) {
        const auto executor = boost::asio::get_associated_executor(completion, get_executor());
        socket_->async_read_some(
            buffers,
            boost::asio::bind_executor(
                executor, [this, completion = std::forward<Completion>(completion)](
                              const boost::system::error_code& error, std::size_t size) mutable {
                    if (!error) {
                        writes_.reading_done();
                    }
                    completion(error, size);
                }));
    }

    template <class MutableBuffers, class Completion>
    void read_prefix(const MutableBuffers& buffers, Completion&& completion) {
        const auto copied =
            boost::asio::buffer_copy(buffers, boost::asio::buffer(prefix_) + taken_);
        taken_ += copied;
        if (taken_ == prefix_.size()) {
            std::string().swap(prefix_);
            taken_ = 0;
        }
        writes_.reading_done();
        // Never from within the call, as a read of the stream itself would not be.
        boost::asio::post(get_executor(),
                          boost::beast::bind_front_handler(std::forward<Completion>(completion),
                                                           boost::system::error_code(), copied));
    }

    /// Takes the head's bytes as written at once, and writes the edited head once it is whole.
    template <class ConstBuffers, class Completion>
    void edit_head(const ConstBuffers& buffers, Completion&& completion) {
        const auto size = boost::asio::buffer_size(buffers);
        const auto before = head_.size();
        head_.resize(before + size);
        boost::asio::buffer_copy(boost::asio::buffer(&head_[before], size), buffers);
        const auto end = head_.find("\r\n\r\n");
        if (end == std::string::npos) {
            boost::asio::post(get_executor(),
                              boost::beast::bind_front_handler(std::move(completion),
                                                               boost::system::error_code(), size));
            return;
        }
        auto edited =
            std::make_shared<std::string>(head_edit_(std::string_view(head_).substr(0, end + 4)));
        edited->append(head_, end + 4);
        head_edit_ = nullptr;
        std::string().swap(head_);
        boost::asio::async_write(*socket_, boost::asio::buffer(*edited),
                                 [edited, size, completion = std::move(completion)](
                                     const boost::system::error_code& error, std::size_t) mutable {
                                     completion(error, error ? 0 : size);
                                 });
    }

    std::shared_ptr<Socket> socket_;
    std::string prefix_;
    std::size_t taken_ = 0;
    HeadEdit head_edit_ = nullptr;
    /// The head's bytes taken so far.
    std::string head_;
    WriteGatherer<Socket> writes_;
};

template <class Socket, class = void>
struct is_tls_stream : std::false_type {};
// Of the streams a server serves, only a TLS stream is a layer over another.
template <class Socket>
struct is_tls_stream<Socket, std::void_t<typename Socket::next_layer_type>> : std::true_type {};

template <class Socket, class TeardownHandler>
void tear_down_after_flush(boost::beast::role_type role, PrefixedStream<Socket>& stream,
                           TeardownHandler&& handler) {
    auto& socket = stream.next_layer();
    if constexpr (is_tls_stream<Socket>::value) {
        socket.async_shutdown([&socket, handler = std::forward<TeardownHandler>(handler)](
                                  const boost::system::error_code&) mutable {
            boost::system::error_code ignored;
            socket.lowest_layer().close(ignored);
            // A peer that closes without close_notify has still ended the connection.
            handler(boost::system::error_code());
        });
    } else {
        boost::beast::websocket::async_teardown(role, socket,
                                                std::forward<TeardownHandler>(handler));
    }
}

/// Ends the connection under a WebSocket stream once its closing handshake is done (Beast finds
/// this by argument-dependent lookup): a TLS stream sends close_notify first, then the socket
/// is shut down and closed.
/// What was gathered, the close frame among it, goes first.
template <class Socket, class TeardownHandler>
void async_teardown(boost::beast::role_type role, PrefixedStream<Socket>& stream,
                    TeardownHandler&& handler) {
    const auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
    stream.async_flush(boost::asio::bind_executor(
        executor, [role, &stream, handler = std::forward<TeardownHandler>(handler)](
                      const boost::system::error_code&) mutable {
            tear_down_after_flush(role, stream, std::move(handler));
        }));
}

}  // namespace Vantor::detail
