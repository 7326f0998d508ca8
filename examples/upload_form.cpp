// A form with text fields and a file input, and the route that reads what a browser posts from
// it: each part's name, filename, type, size and SHA-256, as plain text.
//
//   upload_form [PORT]  then open http://localhost:8080/ or:
//                       curl -F title=notes -F file=@notes.txt http://localhost:8080/upload
//
// The body is fed to the parser a piece at a time, and each part's bytes go straight into its
// digest: however large a file, the handler keeps none of it.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include <vantor/multipart.hpp>
#include <vantor/reply.hpp>
#include <vantor/server.hpp>

#include "serve.hpp"

namespace {

const char* const form_page = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Upload</title></head>
<body>
<form method="post" action="/upload" enctype="multipart/form-data">
<p><label>Title <input name="title"></label></p>
<p><label>Note <textarea name="note"></textarea></label></p>
<p><label>File <input type="file" name="file"></label></p>
<p><button>Upload</button></p>
</form>
</body>
</html>
)";

// One line per part: what a parser handler is told, summed up as it comes.
class PartSummary {
  public:
    PartSummary() : digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}

    void part_begin(const Vantor::MultipartPart& part) {
        text += "name=\"" + part.name + "\" filename=";
        text += part.filename ? "\"" + *part.filename + "\"" : std::string("none");
        text += " type=" + part.content_type;
        size_ = 0;
        EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
    }

    void part_data(std::string_view bytes) {
        size_ += bytes.size();
        EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size());
    }

    void part_end() {
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest_.get(), sum, &length);
        text += " size=" + std::to_string(size_) + " sha256=";
        for (unsigned int i = 0; i < length; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", sum[i]);
            text += hex;
        }
        text += "\n";
    }

    std::string text;

  private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest_;
    std::uint64_t size_ = 0;
};

const char* describe(Vantor::MultipartStatus status) {
    switch (status) {
        case Vantor::MultipartStatus::truncated:
            return "the body ends before its closing boundary";
        case Vantor::MultipartStatus::too_many_parts:
            return "too many parts";
        case Vantor::MultipartStatus::head_too_large:
            return "a part's head is too large";
        case Vantor::MultipartStatus::no_name:
            return "a part without a name";
        default:
            return "malformed multipart body";
    }
}

void reply_text(Vantor::Server::Response& response, unsigned status, const std::string& text) {
    Vantor::write_reply(response, status, text, {{"Content-Type", "text/plain; charset=utf-8"}});
}

}  // namespace

int main(int argc, char* argv[]) {
    Vantor::Server server;
    server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8080);
    server.config.max_content_length = 16 * 1024 * 1024;

    server.resources["^/$"]["GET"] = [](auto response, auto /*request*/) {
        Vantor::write_reply(*response, 200, form_page,
                            {{"Content-Type", "text/html; charset=utf-8"}});
    };

    server.resources["^/upload$"]["POST"] = [](auto response, auto request) {
        const auto boundary = Vantor::form_data_boundary(*request);
        if (!boundary) {
            const bool other_type = boundary.error == Vantor::BoundaryError::not_form_data;
            reply_text(*response, other_type ? 415 : 400,
                       other_type ? "expected multipart/form-data\n" : "no usable boundary\n");
            return;
        }
        Vantor::MultipartParser parser(boundary.value);
        PartSummary summary;
        char piece[16 * 1024];
        while (request->body.read(piece, sizeof piece) || request->body.gcount() > 0) {
            parser.feed(piece, static_cast<std::size_t>(request->body.gcount()), summary);
        }
        const auto status = parser.finish();
        if (status != Vantor::MultipartStatus::done) {
            reply_text(*response, 400, std::string(describe(status)) + "\n");
            return;
        }
        reply_text(*response, 200, summary.text);
    };

    return example::serve(server);  // serves until the process is ended
}
