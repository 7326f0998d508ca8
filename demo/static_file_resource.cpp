#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "resources.hpp"

namespace demo {

namespace {

namespace fs = boost::filesystem;

// Where `candidate` goes on below `root`, when it is `root` or lies below it; compared element
// by element so that a sibling such as "web2" is not taken for "web".
std::optional<fs::path::iterator> below(const fs::path& root, const fs::path& candidate) {
    auto element = candidate.begin();
    for (const auto& root_element : root) {
        if (element == candidate.end() || element->native() != root_element.native()) {
            return std::nullopt;
        }
        ++element;
    }
    return element;
}

// Whether `candidate` is `root` or lies below it.
bool lies_within(const fs::path& root, const fs::path& candidate) {
    return below(root, candidate).has_value();
}

// The error the file system gives for `path`, as the library's own calls would throw it.
fs::filesystem_error refusal(const fs::path& path, boost::system::errc::errc_t reason) {
    return fs::filesystem_error("resolve", path, boost::system::errc::make_error_code(reason));
}

// The canonical form of `web`, a name in the working directory, for paths the walk below
// cannot resolve. The system keeps the working directory as the directory itself, not as the
// name it was entered by, and reports it with no "." or ".." and no symbolic link on the way: so
// when `web` is a directory and not a link, the working directory followed by it is canonical
// already. Anything else (a link, missing, unreadable) goes through canonical, which resolves it
// or fails as it always did.
fs::path canonical_web_root(const fs::path& web, bool plain_directory) {
    const fs::path working_directory = fs::current_path();
    if (plain_directory) {
        return working_directory / web;
    }
    return fs::canonical(working_directory / web, working_directory);
}

// The file that `source` names below `web_root`, a directory and not a link, with the status of
// what it names; found with one look at each element below the root. While no element is a
// symbolic link, the canonical form is the root followed by the names, "." dropped and ".."
// taking back the name before; the system, though, refuses both after anything but a
// directory. Empty where canonical's own walk is needed: a link, or ".." above the root.
std::optional<std::pair<fs::path, fs::file_status>> resolve_without_links(const fs::path& web_root,
                                                                          const fs::path& source) {
    const auto first_below = below(web_root, source);
    if (!first_below) {
        return std::nullopt;
    }
    fs::path file = web_root;
    fs::file_status status(fs::directory_file);
    std::size_t depth = 0;
    for (auto element = *first_below; element != source.end(); ++element) {
        const bool dot = element->native() == ".";
        const bool dot_dot = element->native() == "..";
        if (dot || dot_dot) {
            if (!fs::is_directory(status)) {
                throw refusal(file, boost::system::errc::not_a_directory);
            }
            if (dot_dot) {
                if (depth == 0) {
                    return std::nullopt;
                }
                file.remove_filename();
                --depth;
            }
            continue;
        }
        file /= *element;
        ++depth;
        status = fs::symlink_status(file);
        if (fs::is_symlink(status)) {
            return std::nullopt;
        }
        if (!fs::exists(status)) {
            throw refusal(file, boost::system::errc::no_such_file_or_directory);
        }
    }
    return std::make_pair(std::move(file), status);
}

// The file that `request_path` names below "web", confined to that directory. The reasons it
// gives name no path on this machine: the file-system library's own texts would.
fs::path resolve(const std::string& request_path) {
    // The query (from the first "?") says nothing about which file is meant.
    const std::string file_part = request_path.substr(0, request_path.find('?'));
    // The system would end the name at a NUL and open a different file.
    if (file_part.find('\0') != std::string::npos) {
        throw std::invalid_argument("file does not exist");
    }
    try {
        // Looked at afresh for every request, so that a replaced directory takes effect at once.
        // While "web" is a directory and not a link, the walk resolves names below it from the
        // working directory, without asking for that directory's own path.
        const fs::path web("web");
        boost::system::error_code failure;
        const bool plain_directory = fs::symlink_status(web, failure).type() == fs::directory_file;
        std::optional<std::pair<fs::path, fs::file_status>> found;
        if (plain_directory) {
            found = resolve_without_links(web, web / fs::path(file_part));
        }
        const fs::path web_root = found ? web : canonical_web_root(web, plain_directory);
        fs::path file;
        fs::file_status status;
        if (found) {
            std::tie(file, status) = std::move(*found);
        } else {
            // With a base given, canonical does not ask for the working directory again.
            file = fs::canonical(web_root / fs::path(file_part), web_root);
            status = fs::status(file);
        }
        if (!lies_within(web_root, file)) {
            throw std::invalid_argument("path must be within root path");
        }
        if (fs::is_directory(status)) {
            file /= "index.html";
            status = fs::status(file);
        }
        if (!fs::is_regular_file(status)) {
            throw std::invalid_argument("file does not exist");
        }
        return file;
    } catch (const fs::filesystem_error& failure) {
        const auto reason = failure.code();
        if (reason == boost::system::errc::no_such_file_or_directory ||
            reason == boost::system::errc::not_a_directory) {
            throw std::invalid_argument("file does not exist");
        }
        throw std::invalid_argument("could not read file");
    }
}

// The file opened for reading. Held by the transfer until its last byte has left; the
// descriptor closes with the last reference.
std::shared_ptr<std::FILE> open_for_reading(const fs::path& path) {
    std::FILE* opened = std::fopen(path.c_str(), "rb");
    if (opened == nullptr) {
        throw std::invalid_argument("could not read file");
    }
    return std::shared_ptr<std::FILE>(opened, &std::fclose);
}

// The open file's length in bytes.
std::uint64_t length_of(std::FILE& file) {
    struct stat status {};
    if (::fstat(::fileno(&file), &status) != 0) {
        throw std::invalid_argument("could not read file");
    }
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

Vantor::Server::ResourceHandler static_file_resource(Vantor::Server& server) {
    return [&server](std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
        std::shared_ptr<std::FILE> file;
        std::uint64_t length = 0;
        try {
            file = open_for_reading(resolve(request->path));
            length = length_of(*file);
        } catch (const std::exception& failure) {
            // The text repeats the request's path, so no browser may take it for markup.
            const std::string message =
                "Could not open path " + request->path + ": " + failure.what();
            *response << "HTTP/1.1 400 Bad Request\r\n"
                      << "Content-Type: text/plain; charset=utf-8\r\n"
                      << "X-Content-Type-Options: nosniff\r\n"
                      << "Content-Length: " << message.size() << "\r\n\r\n"
                      << message;
            return;
        }

        // Exactly this many bytes follow, however the file changes meanwhile.
        *response << "HTTP/1.1 200 OK\r\nContent-Length: " << length << "\r\n\r\n";
        const int descriptor = ::fileno(file.get());
        server.send_file(response, descriptor, 0, length,
                         [response, file](const boost::system::error_code& error) {
                             if (error) {
                                 // Cut short (a file shrunk while sent, say): the client must
                                 // see a short body, not take the next reply for its end.
                                 response->close_after_reply = true;
                                 std::cerr << "Connection interrupted" << std::endl;
                             }
                         });
    };
}

}  // namespace demo
