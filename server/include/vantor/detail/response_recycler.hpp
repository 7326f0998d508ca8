#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include <vantor/detail/thread_cache.hpp>

namespace Vantor::detail {

/// What one connection keeps between its replies so that the next needs no allocation: a
/// response whose reply has gone out, reset for the next, and the reference-count blocks of the
/// handles to responses. A response or block is taken from here on the connection's executor
/// and may be given back from any thread (a handler releases its response where it likes), so
/// each place holds one object and is swapped atomically; what finds its place taken is freed.
template <class Response>
class ResponseRecycler {
  public:
    ResponseRecycler() = default;
    ResponseRecycler(const ResponseRecycler&) = delete;
    ResponseRecycler& operator=(const ResponseRecycler&) = delete;
    ~ResponseRecycler() {
        for (auto& spare : spares_) {
            delete spare.load();
        }
        for (auto& block : blocks_) {
            delete block.load();
        }
    }

    /// A response ready to be written, on `socket`: the spare one, one its thread keeps, or a
    /// new one.
    template <class Socket>
    std::unique_ptr<Response> take(const std::shared_ptr<Socket>& socket) {
        std::unique_ptr<Response> response(take_kept(spares_));
        if (!response) {
            response = ThreadSpares::take();
        }
        if (!response) {
            return std::make_unique<Response>(socket);
        }
        if (response->socket != socket) {
            // A handler may have pointed it elsewhere.
            response->socket = socket;
        }
        return response;
    }

    /// Takes back a response nobody holds any more; it becomes the spare if it can be reset.
    void give_back(Response* response) noexcept {
        if (!response->reset_for_next_reply()) {
            delete response;
            return;
        }
        if (!keep(spares_, response)) {
            // Kept by the thread for any connection's next reply, but without this
            // connection's socket, which must close when the connection ends.
            response->socket.reset();
            ThreadSpares::give(std::unique_ptr<Response>(response));
        }
    }

    /// Allocates the reference-count blocks of `std::shared_ptr`s from those kept here. Each
    /// copy keeps the recycler's owner alive, so a block can go back however long a
    /// `std::weak_ptr` keeps it.
    template <class T>
    class BlockAllocator {
      public:
        using value_type = T;

        explicit BlockAllocator(std::shared_ptr<ResponseRecycler> owner) noexcept
            : owner_(std::move(owner)) {}
        template <class U>
        BlockAllocator(const BlockAllocator<U>& other) noexcept : owner_(other.owner_) {}

        T* allocate(std::size_t count) {
            if (!fits(count)) {
                return std::allocator<T>().allocate(count);
            }
            return static_cast<T*>(owner_->take_block());
        }
        void deallocate(T* block, std::size_t count) noexcept {
            if (!fits(count)) {
                std::allocator<T>().deallocate(block, count);
                return;
            }
            owner_->give_back_block(block);
        }

        template <class U>
        bool operator==(const BlockAllocator<U>& other) const noexcept {
            return owner_ == other.owner_;
        }
        template <class U>
        bool operator!=(const BlockAllocator<U>& other) const noexcept {
            return owner_ != other.owner_;
        }

      private:
        template <class U>
        friend class BlockAllocator;

        static constexpr bool fits(std::size_t count) noexcept {
            return count == 1 && sizeof(T) <= block_size &&
                   alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
        }

        std::shared_ptr<ResponseRecycler> owner_;
    };

    /// A handle to `response` that calls `release` when its last copy goes, its block one of
    /// those kept by the recycler `owner` (an alias of its connection's own handle).
    template <class Release>
    static std::shared_ptr<Response> share(Response* response, Release release,
                                           std::shared_ptr<ResponseRecycler> owner) {
        return std::shared_ptr<Response>(response, std::move(release),
                                         BlockAllocator<Response>(std::move(owner)));
    }

    /// A handle to a released response that gives it back to `owner` when its last copy goes.
    static std::shared_ptr<Response> keep_until_written(Response* released,
                                                        std::shared_ptr<ResponseRecycler> owner) {
        auto* recycler = owner.get();
        return share(
            released, [recycler](Response* written) { recycler->give_back(written); },
            std::move(owner));
    }

  private:
    // Room for the block of a handle with a deleter of a few pointers and this allocator.
    static constexpr std::size_t block_size = 128;
    struct Block {
        alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) unsigned char bytes[block_size];
    };

    // What the connections of one thread keep beyond their own, for the replies a pipelining
    // client has under way at once.
    using ThreadSpares = ThreadCache<std::unique_ptr<Response>, 16>;
    using ThreadBlocks = ThreadCache<std::unique_ptr<Block>, 32>;

    void* take_block() {
        if (Block* kept = take_kept(blocks_)) {
            return kept;
        }
        if (auto kept = ThreadBlocks::take()) {
            return kept.release();
        }
        return new Block;
    }

    void give_back_block(void* block) noexcept {
        auto* given = static_cast<Block*>(block);
        if (!keep(blocks_, given)) {
            ThreadBlocks::give(std::unique_ptr<Block>(given));
        }
    }

    template <class T, std::size_t count>
    static T* take_kept(std::array<std::atomic<T*>, count>& places) noexcept {
        for (auto& place : places) {
            if (T* kept = place.exchange(nullptr)) {
                return kept;
            }
        }
        return nullptr;
    }

    template <class T, std::size_t count>
    static bool keep(std::array<std::atomic<T*>, count>& places, T* object) noexcept {
        for (auto& place : places) {
            T* empty = nullptr;
            if (place.compare_exchange_strong(empty, object)) {
                return true;
            }
        }
        return false;
    }

    // One: a connection has one reply in a handler's hands at a time. Pipelined replies held
    // beyond it take those of the thread, so that a connection left idle after a burst keeps
    // little.
    std::array<std::atomic<Response*>, 1> spares_{};
    // Two: the handler's handle to a reply, and the framework's while the reply is written.
    std::array<std::atomic<Block*>, 2> blocks_{};
};

}  // namespace Vantor::detail
