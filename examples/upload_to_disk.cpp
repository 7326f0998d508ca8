// An upload written to a file as it arrives: the route is streamed, so the handler reads the
// body a piece at a time and asks for the next piece only once the last is written. The server
// holds no more than a piece of it, however large the upload.
//
//   upload_to_disk [PORT] [DIRECTORY]
//       then: curl -T big.iso http://localhost:8080/upload/big.iso
//             (stored as DIRECTORY/big.iso, by default in the current directory)
//       and, to compare, the same gathered whole before its handler runs:
//             curl -T big.iso http://localhost:8080/gathered/big.iso

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

using Response = Vantor::Server::Response;
using Request = Vantor::Server::Request;

// One upload: its file, written while it is not whole under a name of its own, then renamed.
class Upload : public std::enable_shared_from_this<Upload> {
  public:
    Upload(std::shared_ptr<Response> response, std::shared_ptr<Vantor::BodyReader> body,
           std::string path)
        : response_(std::move(response)),
          body_(std::move(body)),
          path_(std::move(path)),
          partial_(path_ + ".part"),
          file_(partial_, std::ios::binary | std::ios::trunc) {}

    void start() {
        if (!file_) {
            Vantor::write_reply(*response_, 500, "cannot create the file\n");
            return;
        }
        read_next();
    }

  private:
    void read_next() {
        body_->read(
            [self = shared_from_this()](const boost::system::error_code& error,
                                        std::string_view piece) { self->on_piece(error, piece); });
    }

    void on_piece(const boost::system::error_code& error, std::string_view piece) {
        if (error) {
            // The client is gone or its body was refused; the error hook has been told.
            std::remove(partial_.c_str());
            return;
        }
        if (piece.empty()) {
            finish();
            return;
        }
        file_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!file_) {
            std::remove(partial_.c_str());
            Vantor::write_reply(*response_, 500, "cannot write the file\n");
            return;
        }
        size_ += piece.size();
        read_next();
    }

    void finish() {
        file_.close();
        if (!file_ || std::rename(partial_.c_str(), path_.c_str()) != 0) {
            std::remove(partial_.c_str());
            Vantor::write_reply(*response_, 500, "cannot store the file\n");
            return;
        }
        Vantor::write_reply(*response_, 201, "stored " + std::to_string(size_) + " bytes\n");
    }

    std::shared_ptr<Response> response_;
    std::shared_ptr<Vantor::BodyReader> body_;
    const std::string path_;
    const std::string partial_;
    std::ofstream file_;
    std::uint64_t size_ = 0;
};

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    const std::string directory = argc > 2 ? argv[2] : ".";

    // A name of letters, digits, '.', '_' and '-', not starting with a dot: no way out of the
    // directory.
    const auto store = [&directory](std::shared_ptr<Response> response,
                                    std::shared_ptr<Request> request,
                                    std::shared_ptr<Vantor::BodyReader> body) {
        const std::string name = request->route_match[1].str();
        std::make_shared<Upload>(std::move(response), std::move(body), directory + "/" + name)
            ->start();
    };
    const std::string name = "([A-Za-z0-9_-][A-Za-z0-9._-]{0,63})$";
    server.streamed_resources["^/upload/" + name]["PUT"] = store;
    server.streamed_resources["^/upload/" + name]["POST"] = store;

    // The buffered way, for comparison: the whole body is in memory when the handler runs.
    server.resources["^/gathered/" + name]["PUT"] = [&directory](std::shared_ptr<Response> response,
                                                                 std::shared_ptr<Request> request) {
        std::ofstream file(directory + "/" + request->route_match[1].str(),
                           std::ios::binary | std::ios::trunc);
        const auto body = request->input_buffer.data();
        file.write(static_cast<const char*>(body.data()),
                   static_cast<std::streamsize>(body.size()));
        file.close();
        Vantor::write_reply(*response, file ? 201 : 500,
                            file ? "stored " + std::to_string(body.size()) + " bytes\n"
                                 : "cannot store the file\n");
    };

    return example::serve(server);
}
