#pragma once

// What is at a Unix socket's path, and whether a socket holds it. A socket that a process has
// bound and does not listen on yet refuses connections exactly as a file left behind by a
// process that is gone: only the system's list of sockets tells the two apart.

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vantor::detail {

/// A file as the system knows it, whatever its name: its device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool is_socket = false;

    bool same_file(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
};

/// The file at `path` itself (a symbolic link is not followed), or nothing when there is none.
inline std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino, S_ISSOCK(status.st_mode)};
}

/// Removes the file at `path` only while it is still `file`. The check and the removal are two
/// steps; between them only someone allowed to remove the file anyway could swap it.
inline void remove_if_same(const std::string& path, const FileIdentity& file) {
    const auto found = identity_of(path);
    if (found && found->same_file(file)) {
        ::unlink(path.c_str());
    }
}

/// Sets the permissions of the socket at `path` while it is still `file`; 0, or the errno of
/// the failure. By a descriptor of the file itself, so that a symbolic link or another file put
/// in its place (by someone allowed to write the directory) is left alone: chmod by the name
/// would follow a link wherever it points.
inline int set_mode_if_same(const std::string& path, const FileIdentity& file, mode_t mode) {
    const int handle = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return errno;
    }
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{handle};
    struct stat status {};
    if (::fstat(handle, &status) != 0) {
        return errno;
    }
    if (!S_ISSOCK(status.st_mode) || !file.same_file({status.st_dev, status.st_ino, true})) {
        return ENOENT;  // not the socket made here any more
    }
    // A descriptor opened only to name the file cannot change it; its entry under /proc does.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(handle);
    return ::chmod(by_descriptor.c_str(), mode) == 0 ? 0 : errno;
}

enum class SocketFileHolder { none, some, unknown };

/// Whether a socket of this network namespace is bound to `file`, as the kernel's socket
/// diagnostics (sock_diag for AF_UNIX) list every socket with the file it was bound to.
/// `unknown` where the system does not list them: then nothing may take the file for free.
/// Sockets of other network namespaces that reach the same file system are not listed.
inline SocketFileHolder socket_file_holder(const FileIdentity& file) {
    const int diagnostics = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagnostics < 0) {
        return SocketFileHolder::unknown;
    }
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{diagnostics};
    // The kernel answers at once; the limit only keeps a broken system from holding start.
    const timeval patience{5, 0};
    ::setsockopt(diagnostics, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0U;
    query.request.udiag_show = UDIAG_SHOW_VFS;
    if (::send(diagnostics, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
        return SocketFileHolder::unknown;
    }

    // The kernel's device numbers are split at bit 20, user space's by major() and minor().
    const auto device = static_cast<std::uint32_t>((major(file.device) << 20) | minor(file.device));
    // A dump comes in messages of at most 32 KiB each.
    std::vector<char> message(64 * 1024);
    for (;;) {
        const ssize_t received = ::recv(diagnostics, message.data(), message.size(), MSG_TRUNC);
        if (received <= 0 || static_cast<std::size_t>(received) > message.size()) {
            return SocketFileHolder::unknown;
        }
        auto left = static_cast<unsigned int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(message.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return SocketFileHolder::none;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                return SocketFileHolder::unknown;  // an error: the list is not complete
            }
            auto* attribute = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(header)) +
                                                        NLMSG_ALIGN(sizeof(unix_diag_msg)));
            auto attributes =
                static_cast<unsigned int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
            for (; RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
                if (attribute->rta_type != UNIX_DIAG_VFS ||
                    RTA_PAYLOAD(attribute) < sizeof(unix_diag_vfs)) {
                    continue;
                }
                const auto* bound = static_cast<const unix_diag_vfs*>(RTA_DATA(attribute));
                // The list has 32 bits of an inode: a match of those is taken for the file.
                if (bound->udiag_vfs_ino == static_cast<std::uint32_t>(file.inode) &&
                    bound->udiag_vfs_dev == device) {
                    return SocketFileHolder::some;
                }
            }
        }
    }
}

}  // namespace Vantor::detail
