#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Vantor::detail {

/// The memory of the HTTP/2 sessions' library state. The library allocates and frees the same
/// few small blocks for every stream (the stream, its queued frames, the copy of a reply's
/// fields, the buffers of received ones): freed blocks up to `largest_kept_block` are kept by
/// the thread that frees them, a few of each size, for the next stream of any connection,
/// rather than going back through the system's allocator each time. An idle connection holds
/// none of them, and a burst leaves no more than `most_kept` of each size behind.
class H2Memory {
  public:
    /// Blocks beyond this size come and go through the system's allocator.
    static constexpr std::size_t largest_kept_block = 2048;
    /// Blocks kept of each size by one thread, at most.
    static constexpr std::size_t most_kept = 32;

    /// What the library is given, for any session.
    static nghttp2_mem* library_memory() {
        static nghttp2_mem memory{nullptr, &allocate_for, &free_for, &zeroed_for, &reallocate_for};
        return &memory;
    }

  private:
    // Each block starts with a header that says its size class (or none, for a large block),
    // as wide as the alignment that malloc gives, so that what follows stays aligned.
    struct alignas(alignof(std::max_align_t)) Header {
        std::size_t size_class;
    };
    static constexpr std::size_t smallest_block = 32;
    static constexpr std::size_t classes = 7;  // 32, 64, ..., 2048
    static constexpr std::size_t large = classes;

    struct Shelf {
        std::array<void*, most_kept> blocks{};
        std::size_t count = 0;
    };
    struct Shelves {
        ~Shelves() {
            gone_ = true;
            for (auto& shelf : shelves) {
                while (shelf.count > 0) {
                    std::free(shelf.blocks[--shelf.count]);
                }
            }
        }
        std::array<Shelf, classes> shelves{};
    };

    static Shelf& shelf_for(std::size_t size_class) {
        thread_local Shelves shelves;
        return shelves.shelves[size_class];
    }

    static constexpr std::size_t class_of(std::size_t size) {
        std::size_t size_class = 0;
        for (std::size_t capacity = smallest_block; capacity < size; capacity *= 2) {
            ++size_class;
        }
        return size_class;
    }
    static constexpr std::size_t capacity_of(std::size_t size_class) {
        return smallest_block << size_class;
    }

    static void* allocate(std::size_t size) {
        if (size > largest_kept_block) {
            return place(std::malloc(sizeof(Header) + size), large);
        }
        const std::size_t size_class = class_of(size);
        if (!gone_) {
            Shelf& shelf = shelf_for(size_class);
            if (shelf.count > 0) {
                return place(shelf.blocks[--shelf.count], size_class);
            }
        }
        return place(std::malloc(sizeof(Header) + capacity_of(size_class)), size_class);
    }

    static void deallocate(void* pointer) noexcept {
        if (pointer == nullptr) {
            return;
        }
        Header* header = header_of(pointer);
        if (header->size_class != large && !gone_) {
            Shelf& shelf = shelf_for(header->size_class);
            if (shelf.count < most_kept) {
                shelf.blocks[shelf.count++] = header;
                return;
            }
        }
        std::free(header);
    }

    static void* reallocate(void* pointer, std::size_t size) {
        if (pointer == nullptr) {
            return allocate(size);
        }
        const std::size_t size_class = header_of(pointer)->size_class;
        if (size_class != large && size <= capacity_of(size_class)) {
            return pointer;  // it fits where it is
        }
        if (size_class == large && size > largest_kept_block) {
            return place(std::realloc(header_of(pointer), sizeof(Header) + size), large);
        }
        void* moved = allocate(size);
        if (moved != nullptr) {
            // A large block is larger than any kept one, and a kept one's capacity is known.
            std::memcpy(moved, pointer, size_class == large ? size : capacity_of(size_class));
            deallocate(pointer);
        }
        return moved;
    }

    static Header* header_of(void* pointer) { return static_cast<Header*>(pointer) - 1; }

    static void* place(void* block, std::size_t size_class) {
        if (block == nullptr) {
            return nullptr;
        }
        Header* header = static_cast<Header*>(block);
        header->size_class = size_class;
        return header + 1;
    }

    static void* allocate_for(std::size_t size, void*) { return allocate(size); }
    static void free_for(void* pointer, void*) { deallocate(pointer); }
    static void* zeroed_for(std::size_t count, std::size_t size, void*) {
        if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
            return nullptr;
        }
        void* block = allocate(count * size);
        if (block != nullptr) {
            std::memset(block, 0, count * size);
        }
        return block;
    }
    static void* reallocate_for(void* pointer, std::size_t size, void*) {
        return reallocate(pointer, size);
    }

    // Set as the thread ends and its shelves go: what is freed after that is freed at once.
    static inline thread_local bool gone_ = false;
};

}  // namespace Vantor::detail
