// The static file resource on a server with several service threads: transfers running side by
// side must each get exactly their own file's bytes.

#include <chrono>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "raw_client.hpp"
#include "resources.hpp"
#include "test_server.hpp"

namespace {

namespace fs = boost::filesystem;

// Several chunks long, and not a whole number of them.
constexpr std::size_t file_size = 5 * 131072 + 4321;

// The pattern repeats every 241 bytes, which does not divide the chunk size: offset 131072 holds
// seed + 209, not seed, so a chunk sent twice or out of place shows. Sums past the range of char
// wrap, and the 241 values stay distinct.
std::string file_contents(char seed) {
    std::string contents(file_size, '\0');
    for (std::size_t i = 0; i < file_size; ++i) {
        contents[i] = static_cast<char>(seed + i % 241);
    }
    return contents;
}

class StaticFilesOnServiceThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / fs::unique_path("vantor-static-%%%%-%%%%");
        fs::create_directories(root_ / "web");
        for (const auto& [name, seed] : {std::pair{"a.bin", 'a'}, std::pair{"b.bin", 'z'}}) {
            std::ofstream(root_ / "web" / name, std::ios::binary) << file_contents(seed);
        }
        // The resource serves "web" below the working directory.
        previous_directory_ = fs::current_path();
        // The working directory belongs to the whole process, so it is saved first and put back in
        // TearDown.
        fs::current_path(root_);

        server_.server.config.worker_threads = 4;
        server_.server.fallback_resources["GET"] = demo::static_file_resource(server_.server);
        server_.start();
    }

    void TearDown() override {
        // The server stops first, while the directory it serves from is still current and its
        // files still exist.
        server_.stop();
        fs::current_path(previous_directory_);
        fs::remove_all(root_);
    }

    vantor_test::TestServer server_;

  private:
    fs::path root_;
    fs::path previous_directory_;
};

TEST_F(StaticFilesOnServiceThreads, ConcurrentTransfersKeepTheirOwnBytes) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file_size) + "\r\n\r\n";
    // Both replies have the same length, and the seeds differ, so the two bodies differ at every
    // offset and bytes from the other file cannot pass.
    const std::string expected[] = {head + file_contents('a'), head + file_contents('z')};

    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int client = 0; client < 8; ++client) {
        // `client` is captured by value because the loop goes on changing it; the rest is shared
        // by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, client] {
            vantor_test::RawClient connection(server_.port());
            for (int round = 0; round < 3; ++round) {
                // Neighbouring clients ask for different files in the same round: client 0 takes
                // a, b, a and client 1 takes b, a, b, each over one connection.
                const int file = (client + round) % 2;
                connection.send(std::string("GET /") + (file ? "b" : "a") +
                                ".bin HTTP/1.1\r\nHost: x\r\n\r\n");
                const std::string reply =
                    connection.read_exactly(expected[file].size(), std::chrono::seconds(60));
                if (reply != expected[file]) {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Only the length is reported, as a reply holds over 650,000 bytes.
                    failures.push_back("client " + std::to_string(client) + " round " +
                                       std::to_string(round) + ": " + std::to_string(reply.size()) +
                                       " bytes, not as sent");
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
