#pragma once

#include <memory>
#include <new>
#include <utility>

#include <boost/asio/streambuf.hpp>

namespace Vantor::detail {

/// Makes elements without a value: the bytes of a receive buffer are written by the reads into
/// it before anything reads them, so setting them to zero first is wasted work (and, for reads
/// of many KiB, most of a small request's cost).
template <class Element>
struct UninitialisedAllocator : std::allocator<Element> {
    template <class Other>
    struct rebind {
        using other = UninitialisedAllocator<Other>;
    };

    UninitialisedAllocator() = default;
    template <class Other>
    UninitialisedAllocator(const UninitialisedAllocator<Other>&) noexcept {}  // NOLINT

    template <class Made>
    void construct(Made* place) noexcept(noexcept(Made())) {
        ::new (static_cast<void*>(place)) Made;
    }
    template <class Made, class... Arguments>
    void construct(Made* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) Made(std::forward<Arguments>(arguments)...);
    }
};

/// The bytes a connection has received and not yet given to a request.
using InputBuffer = boost::asio::basic_streambuf<UninitialisedAllocator<char>>;

}  // namespace Vantor::detail
