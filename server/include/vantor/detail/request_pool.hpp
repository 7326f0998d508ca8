#pragma once

#include <cstddef>
#include <ios>
#include <locale>
#include <memory>
#include <new>
#include <regex>
#include <utility>

#include <vantor/detail/peer.hpp>
#include <vantor/detail/thread_cache.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// Header fields that requests are done with, kept for the fields of the next ones: a field's
/// name and value keep their storage from one request to the next.
using FieldCache = ThreadCache<HeaderMap::node_type, 128>;

/// Requests that nothing holds any more, their buffers and tables kept for the next requests.
/// A request goes back only once its last holder (the server, a handler, a hook) has let go.
using RequestCache = ThreadCache<std::unique_ptr<Request>, 32>;

/// The storage a request keeps for its next use besides its public fields.
struct RequestStorage {
    /// Where routing matches a request's path: after a match it is swapped with `route_match`.
    static std::smatch& spare_match(Request& request) noexcept { return request.spare_match_; }
    /// What its body holds of the server's memory for bodies.
    static BodyAllowance& body_allowance(Request& request) noexcept {
        return request.body_allowance_;
    }
    static HeadFacts& facts(Request& request) noexcept { return request.facts_; }
    static const HeadFacts& facts(const Request& request) noexcept { return request.facts_; }
};

/// Beyond these a request's storage is freed rather than kept: one large request must not
/// leave its memory behind on every thread it passed.
constexpr std::size_t largest_kept_request = 8 * 1024;
constexpr std::size_t largest_kept_field = 256;

/// Makes `request` what a newly made one is, but for the storage it has grown. False when it
/// holds too much to be kept.
inline bool restore_fresh(Request& request) {
    auto& buffer = request.input_buffer;
    if (buffer.capacity() + request.path.capacity() > largest_kept_request) {
        return false;
    }
    request.method.clear();
    request.path.clear();
    request.version.clear();
    while (!request.headers.empty()) {
        auto field = request.headers.extract(request.headers.begin());
        if (field.key().capacity() + field.mapped().capacity() <= largest_kept_field) {
            FieldCache::give(std::move(field));
        }
    }
    if (request.route_match.ready()) {
        RequestStorage::spare_match(request).swap(request.route_match);
    }
    std::smatch().swap(request.route_match);
    RequestStorage::facts(request) = {};
    buffer.consume(buffer.size());

    // The body stream as constructed: a handler may have changed any of its settings.
    auto& body = request.body;
    body.rdbuf(&buffer);  // also clears the state
    body.exceptions(std::ios_base::goodbit);
    body.flags(std::ios_base::skipws | std::ios_base::dec);
    body.width(0);
    body.precision(6);
    body.fill(body.widen(' '));
    body.tie(nullptr);
    if (body.getloc() != std::locale()) {
        body.imbue(std::locale());
    }
    // An unformatted read of nothing sets gcount() back to 0.
    body.read(nullptr, 0);
    return true;
}

/// Returns a request to its thread's cache when its last holder lets go of it.
struct RecycleRequest {
    void operator()(Request* released) const noexcept {
        std::unique_ptr<Request> request(released);
        // Its body's memory goes back to the budget as the request goes, kept or freed.
        RequestStorage::body_allowance(*request).release();
        try {
            if (restore_fresh(*request)) {
                RequestCache::give(std::move(request));
            }
        } catch (...) {
            // Not fit to be kept: it is freed.
        }
    }
};

/// Gives the reference counts of a request's shared pointer storage kept per thread, as the
/// request itself is kept.
template <class Counted>
struct CountAllocator {
    using value_type = Counted;

    CountAllocator() = default;
    template <class Other>
    CountAllocator(const CountAllocator<Other>&) noexcept {}  // NOLINT: as allocators convert

    Counted* allocate(std::size_t count) {
        if (count != 1) {
            return std::allocator<Counted>().allocate(count);
        }
        auto block = BlockCache::take();
        return reinterpret_cast<Counted*>(block ? block.release() : new Block);
    }
    void deallocate(Counted* counted, std::size_t count) noexcept {
        if (count != 1) {
            std::allocator<Counted>().deallocate(counted, count);
            return;
        }
        BlockCache::give(std::unique_ptr<Block>(reinterpret_cast<Block*>(counted)));
    }

    template <class Other>
    bool operator==(const CountAllocator<Other>&) const noexcept {
        return true;
    }
    template <class Other>
    bool operator!=(const CountAllocator<Other>&) const noexcept {
        return false;
    }

  private:
    struct Block {
        alignas(Counted) unsigned char bytes[sizeof(Counted)];
    };
    using BlockCache = ThreadCache<std::unique_ptr<Block>, 32>;
};

/// A request from `peer`, fresh as a newly made one, in a shared pointer that gives it back to
/// the cache once the last holder lets go.
inline std::shared_ptr<Request> make_request(const Peer& peer) {
    auto request = RequestCache::take();
    if (request) {
        request->remote_address.assign(peer.address);
        request->remote_port = peer.port;
    } else {
        request = std::make_unique<Request>(peer);
    }
    return std::shared_ptr<Request>(request.release(), RecycleRequest(), CountAllocator<Request>());
}

}  // namespace Vantor::detail
