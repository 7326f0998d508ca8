// The HTTP/2 session against real clients over loopback (curl, nghttp, h2load), each in a
// process of its own, through a plain socket loop standing in for the connection.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "command.hpp"
#include "h2_loopback.hpp"
#include "scratch_directory.hpp"

namespace {

using vantor_test::run_command;

std::string url(const h2_test::LoopbackServer& server, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(H2Clients, CurlWithPriorKnowledge) {
    h2_test::LoopbackServer server;
    const auto get = run_command("curl -sS -i --max-time 20 --http2-prior-knowledge '" +
                                 url(server, "/info?x=1") + "'");
    ASSERT_EQ(get.status, 0) << get.output;
    EXPECT_EQ(get.output.rfind("HTTP/2 200 \r\n", 0), 0u) << get.output;
    EXPECT_NE(get.output.find("content-type: text/plain\r\n"), std::string::npos) << get.output;
    EXPECT_EQ(get.output.find("connection:"), std::string::npos) << get.output;
    EXPECT_EQ(get.output.substr(get.output.find("\r\n\r\n") + 4), "GET /info?x=1 0\n");

    // HEAD: the length of the body the handler wrote anyway, and no body.
    const auto head =
        run_command("curl -sS -I --max-time 20 --http2-prior-knowledge " + url(server, "/"));
    ASSERT_EQ(head.status, 0) << head.output;
    EXPECT_NE(head.output.find("content-length: 9\r\n"), std::string::npos) << head.output;
    EXPECT_EQ(head.output.substr(head.output.find("\r\n\r\n") + 4), "");
}

// A body four times the stream's window, each byte back as sent.
TEST(H2Clients, CurlUploadBeyondTheWindow) {
    h2_test::LoopbackServer server;
    vantor_test::ScratchDirectory scratch;
    std::string body;
    for (int i = 0; body.size() < 1024 * 1024; ++i) {
        body += std::to_string(i) + "\n";
    }
    std::ofstream(scratch.file("body"), std::ios::binary) << body;
    const auto post = run_command("curl -sS --max-time 30 --http2-prior-knowledge --data-binary @" +
                                  scratch.file("body") + " -o " + scratch.file("reply") + " " +
                                  url(server, "/upload"));
    ASSERT_EQ(post.status, 0) << post.output;
    EXPECT_EQ(read_file(scratch.file("reply")),
              "POST /upload " + std::to_string(body.size()) + "\n" + body);
}

TEST(H2Clients, Nghttp) {
    h2_test::LoopbackServer server;
    const auto result = run_command("timeout 20 nghttp -nv " + url(server, "/n") + " 2>&1");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(":status: 200"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("RST_STREAM"), std::string::npos) << result.output;
}

// Ten connections of ten streams each, every request answered.
TEST(H2Clients, H2loadManyStreams) {
    h2_test::LoopbackServer server;
    const auto result =
        run_command("timeout 60 h2load -n 2000 -c 10 -m 10 " + url(server, "/") + " 2>&1");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos)
        << result.output;
}

}  // namespace
