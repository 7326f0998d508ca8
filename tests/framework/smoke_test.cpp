#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "test_server.hpp"

// Two requests in one write, both answered, in order, on one connection.
TEST(Smoke, ServesPipelinedRequests) {
    vantor_test::TestServer test;
    test.server.resources["^/info$"]["GET"] = [](auto response, auto request) {
        Vantor::write_reply(*response, 200, request->path);
    };
    test.start();

    vantor_test::RawClient client(test.port());
    client.send("GET /info HTTP/1.1\r\nHost: x\r\n\r\nGET /info HTTP/1.1\r\n\r\n");
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/info";
    EXPECT_EQ(client.read_exactly(2 * reply.size()), reply + reply);
}
