#include <cstddef>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "resources.hpp"

namespace demo {

namespace {

namespace fs = boost::filesystem;

constexpr std::size_t chunk_size = 131072;

// Whether `candidate` is `root` or lies below it, compared element by element so that a
// sibling such as "web2" is not taken for "web".
bool lies_within(const fs::path& root, const fs::path& candidate) {
    auto element = candidate.begin();
    for (const auto& root_element : root) {
        if (element == candidate.end() || element->native() != root_element.native()) {
            return false;
        }
        ++element;
    }
    return true;
}

// The file that `request_path` names below "web", confined to that directory.
fs::path resolve(const std::string& request_path) {
    // Afresh for every request, so that a replaced directory takes effect at once.
    const fs::path web_root = fs::canonical("web");
    fs::path file = fs::canonical(web_root / fs::path(request_path));
    if (!lies_within(web_root, file)) {
        throw std::invalid_argument("path must be within root path");
    }
    if (fs::is_directory(file)) {
        file /= "index.html";
    }
    if (!fs::is_regular_file(file)) {
        throw std::invalid_argument("file does not exist");
    }
    return file;
}

// The file opened for reading, positioned at its end so that its length can be told.
std::shared_ptr<std::ifstream> open_at_end(const fs::path& path) {
    auto file = std::make_shared<std::ifstream>(path.native(),
                                                std::ios::in | std::ios::binary | std::ios::ate);
    if (!*file) {
        throw std::invalid_argument("could not read file");
    }
    return file;
}

// Sends the file one chunk at a time, reading the next only once the previous one is out.
// Each chunk is read straight into the reply's own buffer: every transfer has its own, so
// transfers on different service threads cannot meet, and nothing is allocated per chunk.
void read_and_send(Vantor::Server& server, const std::shared_ptr<Response>& response,
                   const std::shared_ptr<std::ifstream>& file) {
    auto space = response->buffer.prepare(chunk_size);
    file->read(static_cast<char*>(space.data()), static_cast<std::streamsize>(chunk_size));
    const auto count = static_cast<std::size_t>(file->gcount());
    response->buffer.commit(count);
    if (count < chunk_size) {
        // The last piece leaves with the release of the response.
        return;
    }
    server.send(response, [&server, response, file](const boost::system::error_code& error) {
        if (error) {
            std::cerr << "Connection interrupted" << std::endl;
            return;
        }
        read_and_send(server, response, file);
    });
}

}  // namespace

Vantor::Server::ResourceHandler static_file_resource(Vantor::Server& server) {
    return [&server](std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
        std::shared_ptr<std::ifstream> file;
        try {
            file = open_at_end(resolve(request->path));
        } catch (const std::exception& failure) {
            const std::string message =
                "Could not open path " + request->path + ": " + failure.what();
            *response << "HTTP/1.1 400 Bad Request\r\nContent-Length: " << message.size()
                      << "\r\n\r\n"
                      << message;
            return;
        }
        const std::streamoff length = file->tellg();
        file->seekg(0, std::ios::beg);

        *response << "HTTP/1.1 200 OK\r\nContent-Length: " << length << "\r\n\r\n";
        read_and_send(server, response, file);
    };
}

}  // namespace demo
