#pragma once

// Opening a file by a relative name strictly below a directory, so that no "..", absolute
// path or symbolic link, however it was planted, reaches outside. The kernel checks this
// itself with openat2's RESOLVE_BENEATH (Linux 5.6 on), which also follows links that stay
// below; where that call does not exist, the name is walked one segment at a time and every
// symbolic link is refused.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vantor::detail {

/// A descriptor closed with its owner.
class FileHandle {
  public:
    FileHandle() noexcept = default;
    explicit FileHandle(int descriptor) noexcept : descriptor_(descriptor) {}
    FileHandle(FileHandle&& other) noexcept : descriptor_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int get() const noexcept { return descriptor_; }
    explicit operator bool() const noexcept { return descriptor_ >= 0; }
    int release() noexcept {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }
    void reset(int descriptor = -1) noexcept {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = descriptor;
    }

  private:
    int descriptor_ = -1;
};

/// How a file is opened for serving: read only, and without blocking on a FIFO planted there.
inline constexpr int serve_open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

/// The file `relative` names below the directory `root`, walked a segment at a time: each
/// directory on the way opened without following a link, the last segment too. The name must
/// hold no ".." segment (resolve_static_path sees to that). -1 with errno set on failure: ELOOP
/// for a symbolic link.
inline int open_by_segments(int root, std::string_view relative) {
    FileHandle directory(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    while (directory) {
        const auto slash = relative.find('/');
        const std::string segment(relative.substr(0, slash));
        if (slash == std::string_view::npos) {
            return ::openat(directory.get(), segment.c_str(), serve_open_flags | O_NOFOLLOW);
        }
        relative.remove_prefix(slash + 1);
        directory.reset(::openat(directory.get(), segment.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return -1;
}

/// Opens `relative` below `root` for reading: by openat2 where the kernel has it, by
/// open_by_segments where it does not. -1 with errno set on failure; EXDEV or ELOOP mean the
/// name tried to leave the directory.
inline int open_beneath(int root, const std::string& relative) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(serve_open_flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long opened = -1;
    // EAGAIN: a rename elsewhere raced the walk, and the kernel could not vouch for it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        opened = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (opened >= 0 || errno != EAGAIN) {
            break;
        }
    }
    if (opened < 0 && errno == ENOSYS) {
        return open_by_segments(root, relative);
    }
    return static_cast<int>(opened);
}

}  // namespace Vantor::detail
