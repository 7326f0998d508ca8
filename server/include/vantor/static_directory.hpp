#pragma once

// Serving a directory's files under a route: media types, validators and conditional requests,
// single byte ranges, index files, precompressed siblings, and names that cannot leave the
// directory. The body goes from the file to the socket through the server's send_file.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/system/error_code.hpp>

#include <vantor/detail/accept_encoding.hpp>
#include <vantor/detail/byte_range.hpp>
#include <vantor/detail/conditional_request.hpp>
#include <vantor/detail/http_date.hpp>
#include <vantor/detail/mime_types.hpp>
#include <vantor/detail/open_beneath.hpp>
#include <vantor/detail/static_path.hpp>
#include <vantor/header_map.hpp>
#include <vantor/reply.hpp>
#include <vantor/request.hpp>

namespace Vantor {

/// How a StaticDirectory serves its files.
struct StaticDirectoryOptions {
    /// The file served for a directory named with a trailing "/"; empty for none (404).
    std::string index_file = "index.html";
    /// Whether a file's ".br" or ".gz" sibling is sent, encoded, to a client that accepts it.
    /// Every file reply then carries "Vary: Accept-Encoding".
    bool precompressed = true;
    /// A Cache-Control value for every file reply and 304; empty for none.
    std::string cache_control;
    /// The system's list of media types, read once by the constructor if it exists; the
    /// built-in table of the web's common types takes precedence over it.
    std::string mime_types_file = "/etc/mime.types";
};

namespace detail {

/// One regular file opened to be served, with what its reply says of it.
struct OpenedFile {
    FileHandle handle;
    struct stat status {};
    std::string_view coding;  // "br", "gzip", or empty for the file itself
};

/// The outcome of opening a name below the served directory: a file and the name it was
/// found by, or the status of the reply that refuses it (301 for a directory).
struct FileLookup {
    OpenedFile file;
    std::string name;
    unsigned refusal = 0;
};

/// The reply status for an open that failed with `error`.
inline unsigned refusal_for(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
            return 404;
        case EXDEV:  // beneath-only resolution met a name leading out
        case ELOOP:  // a link, where links are not followed
        case EACCES:
        case EPERM:
            return 403;
        default:
            return 500;
    }
}

/// Opens `relative` below `root` as a regular file; the refusal otherwise.
inline FileLookup open_regular(int root, const std::string& relative) {
    FileLookup lookup;
    lookup.name = relative;
    lookup.file.handle.reset(open_beneath(root, relative));
    if (!lookup.file.handle) {
        lookup.refusal = refusal_for(errno);
    } else if (::fstat(lookup.file.handle.get(), &lookup.file.status) != 0) {
        lookup.refusal = 500;
    } else if (S_ISDIR(lookup.file.status.st_mode)) {
        lookup.refusal = 301;
    } else if (!S_ISREG(lookup.file.status.st_mode)) {
        lookup.refusal = 404;
    }
    return lookup;
}

/// `value` in lowercase hexadecimal at `at`, in at least `width` digits; where it ends.
inline char* put_hex(char* at, std::uint64_t value, std::size_t width = 1) {
    char digits[16];
    const auto count = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, value, 16).ptr - digits);
    at = std::fill_n(at, width > count ? width - count : 0, '0');
    return std::copy_n(digits, count, at);
}

/// The strong entity tag of a file's current content, as far as its metadata tells: length,
/// modification time to the nanosecond (in eight digits), and inode (a file replaced by rename
/// has a new one). Written by hand: formatted printing cost more than the rest of the head.
inline std::string entity_tag_of(const struct stat& status) {
    char tag[64];  // two quotes, two dashes and 56 digits at most
    char* at = tag;
    *at++ = '"';
    at = put_hex(at, static_cast<std::uint64_t>(status.st_size));
    *at++ = '-';
    at = put_hex(at, static_cast<std::uint64_t>(status.st_mtim.tv_sec));
    at = put_hex(at, static_cast<std::uint64_t>(status.st_mtim.tv_nsec), 8);
    *at++ = '-';
    at = put_hex(at, static_cast<std::uint64_t>(status.st_ino));
    *at++ = '"';
    return std::string(tag, at);
}

/// Every value of the field `name`, lines joined by commas as the protocol allows.
inline std::string joined_field(const HeaderMap& headers, std::string_view name) {
    std::string value;
    const auto [first, last] = headers.equal_range(name);
    for (auto field = first; field != last; ++field) {
        value += value.empty() ? "" : ", ";
        value += field->second;
    }
    return value;
}

/// The precondition fields of a request, each one's lines joined.
struct PreconditionFields {
    explicit PreconditionFields(const HeaderMap& headers)
        : if_match(joined_field(headers, "If-Match")),
          if_none_match(joined_field(headers, "If-None-Match")),
          if_modified_since(joined_field(headers, "If-Modified-Since")),
          if_unmodified_since(joined_field(headers, "If-Unmodified-Since")) {}

    Preconditions view() const {
        return {if_match, if_none_match, if_modified_since, if_unmodified_since};
    }

    std::string if_match, if_none_match, if_modified_since, if_unmodified_since;
};

/// The part of a file a GET asks for, as its Range and If-Range fields say; the whole file for
/// any other request.
inline ByteRangeRequest range_asked(const Request& request, const Validators& validators,
                                    std::uint64_t size) {
    if (request.method != "GET") {
        return {ByteRangeRequest::Kind::whole, 0, size};
    }
    const auto range = joined_field(request.headers, "Range");
    if (range.empty() || !if_range_allows(joined_field(request.headers, "If-Range"), validators)) {
        return {ByteRangeRequest::Kind::whole, 0, size};
    }
    auto asked = parse_byte_range(range, size);
    if (asked.kind == ByteRangeRequest::Kind::whole) {
        asked.length = size;
    }
    return asked;
}

}  // namespace detail

/// A handler serving the files of one directory: assign it to a route's "GET" and "HEAD" (or
/// let serve_directory do that). The file is named by the route's first capture group when it
/// has one, else by the whole path; either is decoded once and must stay below the directory.
/// Cheap to copy: copies share the open directory and the media types.
template <class Server>
class StaticDirectory {
  public:
    /// The reply stream of `Server`'s handlers.
    using Response = typename Server::Response;

    /// Opens `root`, which must be a directory; throws std::system_error when it cannot be.
    /// `server` must outlive every copy of the handler.
    StaticDirectory(Server& server, const std::string& root, StaticDirectoryOptions options = {})
        : server_(&server), shared_(std::make_shared<Shared>()) {
        shared_->root.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!shared_->root) {
            throw std::system_error(errno, std::generic_category(), "open " + root);
        }
        shared_->types = detail::load_mime_types(options.mime_types_file);
        shared_->options = std::move(options);
    }

    /// Answers `request`, GET or HEAD, with the file it names or a short refusal.
    void operator()(const std::shared_ptr<Response>& response,
                    const std::shared_ptr<Request>& request) const {
        const bool head_only = request->method == "HEAD";
        const auto& match = request->route_match;
        const auto tail = match.size() > 1 && match[1].matched ? match[1].str() : request->path;
        const auto path = detail::resolve_static_path(tail);
        if (!path) {
            refuse(*response, 400, head_only);
            return;
        }
        auto found = find(*path);
        if (found.refusal == 301) {
            redirect_to_directory(*response, request->path, head_only);
        } else if (found.refusal != 0) {
            refuse(*response, found.refusal, head_only);
        } else {
            serve(response, *request, std::move(found));
        }
    }

  private:
    struct Shared {
        detail::FileHandle root;
        detail::MimeTable types;
        StaticDirectoryOptions options;
    };

    // The file `path` names: itself, or its directory's index file.
    detail::FileLookup find(const detail::StaticPath& path) const {
        auto found = detail::open_regular(shared_->root.get(), path.relative);
        if (found.refusal == 0 && path.trailing_slash) {
            found.refusal = 404;  // "file/" names a directory that is not there
        }
        if (found.refusal != 301 || !path.trailing_slash) {
            return found;
        }
        if (shared_->options.index_file.empty()) {
            return {{}, {}, 404};
        }
        auto index = detail::open_regular(shared_->root.get(),
                                          path.relative + "/" + shared_->options.index_file);
        index.refusal = index.refusal == 301 ? 404 : index.refusal;
        return index;
    }

    // Takes the file's precompressed sibling instead, when there is one the client accepts:
    // Brotli before gzip, as it is the smaller.
    void choose_coding(detail::FileLookup& found, const HeaderMap& headers) const {
        const auto accepted =
            detail::parse_accept_encoding(detail::joined_field(headers, "Accept-Encoding"));
        const std::pair<bool, std::string_view> codings[] = {{accepted.brotli, "br"},
                                                             {accepted.gzip, "gzip"}};
        for (const auto& [accepts, coding] : codings) {
            if (!accepts) {
                continue;
            }
            const auto suffix = coding == "br" ? ".br" : ".gz";
            auto sibling = detail::open_regular(shared_->root.get(), found.name + suffix);
            if (sibling.refusal == 0) {
                found.file = std::move(sibling.file);
                found.file.coding = coding;
                return;
            }
        }
    }

    void serve(const std::shared_ptr<Response>& response, const Request& request,
               detail::FileLookup found) const {
        const auto& options = shared_->options;
        if (options.precompressed) {
            choose_coding(found, request.headers);
        }
        const auto& status = found.file.status;
        const auto tag = detail::entity_tag_of(status);
        const detail::Validators validators{tag, status.st_mtim.tv_sec};
        const detail::PreconditionFields fields(request.headers);
        const auto condition = detail::evaluate_preconditions(fields.view(), validators);
        const bool head_only = request.method == "HEAD";
        if (condition == detail::ConditionOutcome::precondition_failed) {
            refuse(*response, 412, head_only);
            return;
        }
        const auto size = static_cast<std::uint64_t>(status.st_size);
        const auto range = condition == detail::ConditionOutcome::not_modified
                               ? detail::ByteRangeRequest{}
                               : detail::range_asked(request, validators, size);
        if (range.kind == detail::ByteRangeRequest::Kind::unsatisfiable) {
            refuse_range(*response, size, head_only);
            return;
        }
        const auto type = detail::mime_type_of(shared_->types, found.name);
        write_file_head(*response, condition, range, size, found.file.coding, type, validators);
        if (condition == detail::ConditionOutcome::proceed && !head_only && range.length != 0) {
            send_body(response, std::move(found.file.handle), range);
        }
    }

    // The head of a 200, 206 or 304 reply for the file.
    void write_file_head(Response& out, detail::ConditionOutcome condition,
                         const detail::ByteRangeRequest& range, std::uint64_t size,
                         std::string_view coding, std::string_view type,
                         const detail::Validators& validators) const {
        const auto& options = shared_->options;
        if (condition == detail::ConditionOutcome::not_modified) {
            out << "HTTP/1.1 304 Not Modified\r\n";
        } else {
            const bool partial = range.kind == detail::ByteRangeRequest::Kind::partial;
            out << (partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n")
                << "Content-Type: " << type << "\r\nContent-Length: " << range.length
                << "\r\nAccept-Ranges: bytes\r\n";
            if (partial) {
                out << "Content-Range: bytes " << range.offset << '-'
                    << range.offset + range.length - 1 << '/' << size << "\r\n";
            }
            if (!coding.empty()) {
                out << "Content-Encoding: " << coding << "\r\n";
            }
        }
        // Years no HTTP date can name (outside 0-9999) come out as the nearest it can.
        const auto modified = Vantor::format_http_date(validators.last_modified);
        out << "ETag: " << validators.entity_tag
            << "\r\nLast-Modified: " << std::string_view(modified.data(), modified.size())
            << "\r\n";
        if (options.precompressed) {
            out << "Vary: Accept-Encoding\r\n";
        }
        if (!options.cache_control.empty()) {
            out << "Cache-Control: " << options.cache_control << "\r\n";
        }
        out << "\r\n";
    }

    // The range's bytes, straight from the file; the handle lives until they are out.
    void send_body(const std::shared_ptr<Response>& response, detail::FileHandle handle,
                   const detail::ByteRangeRequest& range) const {
        auto file = std::make_shared<detail::FileHandle>(std::move(handle));
        const int descriptor = file->get();
        server_->send_file(response, descriptor, range.offset, range.length,
                           [response, file](const boost::system::error_code& error) {
                               if (error) {
                                   // Short of what the head promised (the file shrank): the
                                   // client must see the body end with the connection.
                                   response->close_after_reply = true;
                               }
                           });
    }

    // A short plain-text reply that names the status; no body for HEAD, the same length.
    static void write_short_reply(Response& out, unsigned status, bool head_only,
                                  std::string_view extra_fields = {}) {
        const auto text = std::string(reason_phrase(status)) + "\n";
        detail::put_status_line(out, status);
        out << "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " << text.size()
            << "\r\n"
            << extra_fields << "\r\n";
        if (!head_only) {
            out << text;
        }
    }

    static void refuse(Response& out, unsigned status, bool head_only) {
        write_short_reply(out, status, head_only);
    }

    static void refuse_range(Response& out, std::uint64_t size, bool head_only) {
        write_short_reply(out, 416, head_only,
                          "Content-Range: bytes */" + std::to_string(size) + "\r\n");
    }

    // To the directory's name with its "/", query kept; leading slashes taken as one, so that
    // the Location cannot name another host.
    static void redirect_to_directory(Response& out, std::string_view target, bool head_only) {
        const auto parts = split_target(target);
        auto path = parts.path;
        while (path.size() > 1 && path[1] == '/') {
            path.remove_prefix(1);
        }
        std::string location = "Location: " + std::string(path) + "/";
        if (target.find('?') != std::string_view::npos) {
            location += "?" + std::string(parts.query);
        }
        write_short_reply(out, 301, head_only, location + "\r\n");
    }

    Server* server_;
    std::shared_ptr<Shared> shared_;
};

namespace detail {

/// `text` with every character that means something in a regular expression escaped.
inline std::string regex_literal(std::string_view text) {
    std::string literal;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            literal += '\\';
        }
        literal += c;
    }
    return literal;
}

}  // namespace detail

/// Serves the files below `root` for GET and HEAD requests whose path starts with `prefix`
/// ("/static/" serves root/a.css as /static/a.css), by a StaticDirectory on the route
/// "^" + the prefix, escaped, + "(.*)$". Throws std::system_error when `root` is no directory.
template <class Server>
void serve_directory(Server& server, std::string_view prefix, const std::string& root,
                     StaticDirectoryOptions options = {}) {
    StaticDirectory<Server> directory(server, root, std::move(options));
    auto& methods = server.resources["^" + detail::regex_literal(prefix) + "(.*)$"];
    methods["GET"] = directory;
    methods["HEAD"] = directory;
}

}  // namespace Vantor
