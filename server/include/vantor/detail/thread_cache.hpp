#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace Vantor::detail {

/// A few objects of one kind that the threads have finished with, each thread keeping its own
/// for its next use of one, so that a busy connection neither frees nor makes them request by
/// request. `Kept` owns what it holds and is empty when default-made (a unique pointer, a node
/// handle). At most `most_kept` per thread: whatever comes back beyond that is freed, so a
/// burst leaves no more behind.
template <class Kept, std::size_t most_kept>
class ThreadCache {
  public:
    /// One kept object, or an empty one when this thread keeps none.
    static Kept take() noexcept {
        if (shelf_gone_) {
            return Kept();
        }
        auto& shelf = this_threads_shelf();
        if (shelf.count == 0) {
            return Kept();
        }
        return std::move(shelf.objects[--shelf.count]);
    }

    /// Keeps `object` for a later `take` on this thread, or frees it when enough are kept.
    static void give(Kept object) noexcept {
        if (shelf_gone_) {
            return;
        }
        auto& shelf = this_threads_shelf();
        if (shelf.count < most_kept) {
            shelf.objects[shelf.count++] = std::move(object);
        }
    }

  private:
    struct Shelf {
        ~Shelf() { shelf_gone_ = true; }
        std::array<Kept, most_kept> objects;
        std::size_t count = 0;
    };

    static Shelf& this_threads_shelf() noexcept {
        thread_local Shelf shelf;
        return shelf;
    }

    // Set as the thread ends and its shelf goes: what is given back after that (by the
    // destructors of other objects of the thread) is freed at once. Trivially destructible,
    // so it can still be read then.
    static inline thread_local bool shelf_gone_ = false;
};

}  // namespace Vantor::detail
