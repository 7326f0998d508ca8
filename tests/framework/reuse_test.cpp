// Buffers and requests that one request is done with serve later ones: nothing of what one
// connection received may show in another's requests, nor in a later request of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::echoed;
using vantor_test::RawClient;
using vantor_test::TestServer;

void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A body told apart from every other by its connection and round, of a length that differs
// too: some fit one read, some take several and outgrow the buffers kept for reuse.
std::string body_of(int connection, int round) {
    const std::size_t length = (connection * 7919 + round * 104729) % 40000 + 1;
    std::string body(length, static_cast<char>('a' + (connection + round) % 26));
    body.front() = static_cast<char>('0' + connection);
    body.back() = static_cast<char>('0' + round);
    return body;
}

TEST(Reuse, ConnectionsTakingTurnsKeepTheirOwnBytes) {
    TestServer test;
    test.server.resources["^/echo/[0-9]+$"]["POST"] = vantor_test::echo();
    test.start();

    constexpr int connections = 6;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int index = 0; index < connections; ++index) {
        clients.push_back(std::make_unique<RawClient>(test.port()));
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Each connection holds part of a head while the others finish theirs and go idle.
        for (int index = 0; index < connections; ++index) {
            const std::string path = "/echo/" + std::to_string(index);
            ASSERT_TRUE(clients[index]->send("POST " + path + " HTTP/1.1\r\nContent-Length: " +
                                             std::to_string(body_of(index, round).size()) +
                                             "\r\n"));
        }
        pause();
        for (int index = connections - 1; index >= 0; --index) {
            const std::string path = "/echo/" + std::to_string(index);
            // The rest of the head and the body, then a second request in the same write.
            ASSERT_TRUE(clients[index]->send("\r\n" + body_of(index, round) + "POST " + path +
                                             " HTTP/1.1\r\nContent-Length: 3\r\n\r\nend"));
            const std::string expected =
                echoed("POST", path, body_of(index, round)) + echoed("POST", path, "end");
            ASSERT_EQ(clients[index]->read_exactly(expected.size()), expected) << index;
        }
    }
}

}  // namespace
