#pragma once

// Routes that answer with byte ranges of one file through `send_file`, for the tests of every
// kind of connection, and a file whose bytes show where each came from.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>

namespace vantor_test {

/// `size` bytes that never repeat within 251, so a lost, repeated or misplaced piece shows.
inline std::string file_pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; ++at) {
        bytes[at] = static_cast<char>(at % 251);
    }
    return bytes;
}

/// What the file routes append once `send_file` has succeeded, to show that the reply goes on.
inline const std::string after_file = "|after";

/// The head line of `size` bytes GET /padded/<size>/... puts before Content-Length.
inline std::string padding_line(std::size_t size) {
    return size == 0 ? std::string() : "X-Pad: " + std::string(size - 9, 'p') + "\r\n";
}

/// The reply GET /range/<offset>/<length> gets when the file holds the whole range, and
/// GET /padded/<pad>/<offset>/<length> with a head line of `pad` bytes.
inline std::string range_reply(const std::string& contents, std::size_t offset, std::size_t length,
                               std::size_t pad = 0) {
    return "HTTP/1.1 200 OK\r\n" + padding_line(pad) +
           "Content-Length: " + std::to_string(length + after_file.size()) + "\r\n\r\n" +
           contents.substr(offset, length) + after_file;
}

/// Every outcome a file route's callback was told, in order.
class FileOutcomes {
  public:
    void record(const boost::system::error_code& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(error);
    }
    std::vector<boost::system::error_code> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_;
    }

  private:
    std::mutex mutex_;
    std::vector<boost::system::error_code> outcomes_;
};

/// GET /range/<offset>/<length> answers with that range of the file at `path`, then
/// `after_file`; GET /later/<offset>/<length> does the same from a thread of its own, and
/// GET /padded/<pad>/<offset>/<length> with a head line of `pad` (at least 9) bytes. The
/// file is opened for each request and closed once its callback has run. A range the file
/// does not hold ends the connection after what the file had.
template <class ServerType>
void serve_file_ranges(ServerType& server, const std::string& path,
                       const std::shared_ptr<FileOutcomes>& outcomes) {
    using Response = typename ServerType::Response;
    auto send_range = [&server, path, outcomes](std::shared_ptr<Response> response,
                                                std::uint64_t offset, std::uint64_t length,
                                                std::size_t pad = 0) {
        auto descriptor = std::make_shared<int>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        *response << "HTTP/1.1 200 OK\r\n"
                  << padding_line(pad) << "Content-Length: " << length + after_file.size()
                  << "\r\n\r\n";
        server.send_file(response, *descriptor, offset, length,
                         [response, descriptor, outcomes](const boost::system::error_code& error) {
                             ::close(*descriptor);
                             outcomes->record(error);
                             if (error) {
                                 response->close_after_reply = true;
                                 return;
                             }
                             *response << after_file;
                         });
    };
    server.resources["^/range/([0-9]+)/([0-9]+)$"]["GET"] = [send_range](auto response,
                                                                         auto request) {
        send_range(std::move(response), std::stoull(request->route_match[1].str()),
                   std::stoull(request->route_match[2].str()));
    };
    server.resources["^/padded/([0-9]+)/([0-9]+)/([0-9]+)$"]["GET"] = [send_range](auto response,
                                                                                   auto request) {
        send_range(std::move(response), std::stoull(request->route_match[2].str()),
                   std::stoull(request->route_match[3].str()),
                   std::max<std::size_t>(9, std::stoull(request->route_match[1].str())));
    };
    server.resources["^/later/([0-9]+)/([0-9]+)$"]["GET"] = [send_range](auto response,
                                                                         auto request) {
        std::thread([send_range, response = std::move(response),
                     offset = std::stoull(request->route_match[1].str()),
                     length = std::stoull(request->route_match[2].str())]() mutable {
            send_range(std::move(response), offset, length);
        }).detach();
    };
}

/// Writes `contents` to a new file at `path`.
inline void write_file(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace vantor_test
