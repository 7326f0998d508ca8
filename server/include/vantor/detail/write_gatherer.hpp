#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/system/error_code.hpp>

namespace Vantor::detail {

/// Gathers the small writes made on a stream while the reader is still taking apart what it
/// has read, or while a write is under way, into one write: an echo of several messages read
/// at once costs one send, not one each. Bytes leave in the order written. A write the
/// gathering takes completes at once, as a write into the kernel's buffer does; one that
/// would take it beyond `limit` waits for room, so that a peer that reads nothing still holds
/// the writer back. What it holds lives apart from the stream, so that a write under way
/// outlives the stream's owner.
template <class Socket>
class WriteGatherer {
  public:
    /// The most gathered bytes: more waits, and a larger write goes straight to the socket.
    static constexpr std::size_t limit = 64 * 1024;
    /// The largest write gathered. A send costs the same for a few bytes as for a few
    /// kilobytes, so gathering pays for small frames; a large one is better sent at once,
    /// without a copy, and without waiting for the reader.
    static constexpr std::size_t most_gathered = 2 * 1024;

    explicit WriteGatherer(std::shared_ptr<Socket> socket)
        : state_(std::make_shared<State>(std::move(socket))) {}

    /// The bytes just read are being taken apart: what is written until the next read waits
    /// for it, or for `limit`.
    void reading_done() noexcept { state_->taking_apart = true; }

    /// The reader waits for the socket again: what it gathered goes now.
    void reading_again() {
        state_->taking_apart = false;
        state_->flush();
    }

    template <class ConstBuffers, class Completion>
    void write(const ConstBuffers& buffers, Completion&& completion) {
        state_->write(buffers, std::forward<Completion>(completion));
    }

    /// Calls `completion(error)` once everything written has gone to the socket.
    template <class Completion>
    void flush(Completion&& completion) {
        state_->taking_apart = false;
        state_->await_sent(std::forward<Completion>(completion));
    }

  private:
    /// A write, or a wait, that must wait for the socket's write under way.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void retry() = 0;
    };
    template <class Retry>
    struct WaiterOf final : Waiter {
        explicit WaiterOf(Retry retry) : retry_(std::move(retry)) {}
        void retry() override { retry_(); }
        Retry retry_;
    };

    struct State : std::enable_shared_from_this<State> {
        explicit State(std::shared_ptr<Socket> socket_) : socket(std::move(socket_)) {}

        template <class ConstBuffers, class Completion>
        void write(const ConstBuffers& buffers, Completion&& completion) {
            const auto size = boost::asio::buffer_size(buffers);
            if (failed || ((writing || taking_apart) && size <= most_gathered &&
                           gathered.size() + size <= limit)) {
                if (!failed) {
                    const auto before = gathered.size();
                    // Room for a few more at once: gathering comes in runs.
                    gathered.reserve(std::max(before + size, first_room));
                    gathered.resize(before + size);
                    boost::asio::buffer_copy(boost::asio::buffer(&gathered[before], size), buffers);
                }
                complete_later(std::forward<Completion>(completion), failed, failed ? 0 : size);
                return;
            }
            if (!writing) {
                // What was gathered goes first, with these bytes behind it in the same send.
                send(buffers, [size, completion = std::forward<Completion>(completion)](
                                  const boost::system::error_code& error) mutable {
                    boost::asio::dispatch(boost::beast::bind_front_handler(
                        std::move(completion), error, error ? 0 : size));
                });
                return;
            }
            wait([this, buffers, completion = std::forward<Completion>(completion)]() mutable {
                write(buffers, std::move(completion));
            });
        }

        template <class Completion>
        void await_sent(Completion&& completion) {
            flush();
            if (!writing) {
                complete_later(std::forward<Completion>(completion), failed);
                return;
            }
            wait([this, completion = std::forward<Completion>(completion)]() mutable {
                await_sent(std::move(completion));
            });
        }

        void flush() {
            if (!writing && !gathered.empty() && !failed) {
                send(boost::asio::const_buffer(), [](const boost::system::error_code&) {});
            }
        }

        template <class ConstBuffers, class Sent>
        void send(const ConstBuffers& buffers, Sent&& sent) {
            writing = true;
            in_flight.swap(gathered);
            boost::asio::async_write(
                *socket, boost::beast::buffers_cat(boost::asio::buffer(in_flight), buffers),
                [self = this->shared_from_this(), sent = std::forward<Sent>(sent)](
                    const boost::system::error_code& error, std::size_t) mutable {
                    self->on_sent(error);
                    sent(error);
                });
        }

        void on_sent(const boost::system::error_code& error) {
            writing = false;
            if (error) {
                // The connection is lost: what waits to be sent never will be.
                failed = error;
                std::string().swap(gathered);
            }
            // An idle connection keeps nothing here.
            std::string().swap(in_flight);
            if (auto waiting = std::move(waiter)) {
                waiting->retry();
            }
            flush();
        }

        template <class Retry>
        void wait(Retry&& retry) {
            // The stream above writes one thing at a time: at most one waits.
            waiter = std::make_unique<WaiterOf<std::decay_t<Retry>>>(std::forward<Retry>(retry));
        }

        /// Never from within the call that started the write, as the socket's would not be;
        /// straight to the executor the completion names.
        template <class Completion, class... Results>
        static void complete_later(Completion&& completion, Results... results) {
            boost::asio::post(
                boost::beast::bind_front_handler(std::forward<Completion>(completion), results...));
        }

        static constexpr std::size_t first_room = 1024;

        std::shared_ptr<Socket> socket;
        /// Written and taken, not yet sent; and the bytes of the send under way.
        std::string gathered;
        std::string in_flight;
        bool writing = false;
        bool taking_apart = false;
        boost::system::error_code failed;
        std::unique_ptr<Waiter> waiter;
    };

    std::shared_ptr<State> state_;
};

}  // namespace Vantor::detail
