// Uploads as real clients send them: curl with a large file (which asks for 100-continue first)
// and with a body from standard input (sent chunked), and Python with a generator body (sent
// chunked). Each must reach the handler whole and decoded.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "handlers.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::TestServer;

struct Run {
    int status = -1;
    std::string output;
};

// Runs `command` in the shell and collects its standard output.
Run run(const std::string& command) {
    Run result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        result.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the "/digest" route answers: the body's length and a hash of its bytes.
std::string digest(const std::string& body) {
    return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string>{}(body));
}

class UploadClients : public testing::Test {
  protected:
    void SetUp() override {
        // The echo answers with the bare body, so that a client's output is the body itself.
        test.server.resources["^/echo$"]["POST"] = [](const auto& response, const auto& request) {
            *response << vantor_test::ok(request->body.read_all());
        };
        test.server.resources["^/digest$"]["POST"] = [](const auto& response, const auto& request) {
            *response << vantor_test::ok(digest(request->body.read_all()));
        };
        test.record_errors();
        test.start();
        directory = std::filesystem::temp_directory_path() /
                    ("vantor-upload-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
    }

    void TearDown() override { std::filesystem::remove_all(directory); }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(test.port()) + path;
    }

    TestServer test;
    std::filesystem::path directory;
};

// curl sends "Expect: 100-continue" for a body over 1 MiB and holds the body back until told to
// send it. Were it not told, it would wait out its expect timeout, which is set here beyond its
// whole time limit, so the upload would fail rather than merely stall.
TEST_F(UploadClients, CurlSendsALargeFileOnceToldToContinue) {
    std::string body(50 * 1024 * 1024, '\0');
    for (std::size_t at = 0; at < body.size(); ++at) {
        body[at] = static_cast<char>((at * 7919) % 251);
    }
    const auto file = directory / "upload.bin";
    std::ofstream(file, std::ios::binary) << body;
    const auto trace = directory / "trace.txt";

    const auto result =
        run("curl -sS -v --noproxy '*' --max-time 60 --expect100-timeout 600 --data-binary @" +
            file.string() + " " + url("/digest") + " 2>" + trace.string());
    const std::string verbose = read_file(trace);
    ASSERT_EQ(result.status, 0) << verbose;
    EXPECT_EQ(result.output, digest(body));
    EXPECT_NE(verbose.find("> Expect: 100-continue"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("< HTTP/1.1 100 Continue"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Done waiting for 100-continue"), std::string::npos) << verbose;
}

TEST_F(UploadClients, CurlUploadFromStandardInputArrivesDecoded) {
    const auto result =
        run("printf hello | curl -sS --noproxy '*' --max-time 30 -T - -X POST " + url("/echo"));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "hello");

    // Larger than one read, in curl's own chunk sizes.
    const auto file = directory / "input.txt";
    std::string body;
    for (int line = 0; line < 20000; ++line) {
        body += "line " + std::to_string(line) + "\r\n";
    }
    std::ofstream(file, std::ios::binary) << body;
    const auto large = run("curl -sS --noproxy '*' --max-time 30 -T - -X POST " + url("/digest") +
                           " < " + file.string());
    ASSERT_EQ(large.status, 0);
    EXPECT_EQ(large.output, digest(body));
}

TEST_F(UploadClients, PythonGeneratorBodyArrivesDecoded) {
    const std::string script = R"(
import http.client, sys
def body():
    yield b"hel"
    yield b"lo"
    yield b"x" * 1000
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
connection.request("POST", "/echo", body=body(), encode_chunked=True)
reply = connection.getresponse()
sys.stdout.write(reply.read().decode())
)";
    const auto file = directory / "generator.py";
    std::ofstream(file) << script;
    const auto result = run("python3 " + file.string() + " " + std::to_string(test.port()));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "hello" + std::string(1000, 'x'));
}

}  // namespace
