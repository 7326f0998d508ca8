// Several service threads, many connections, and replies sent from threads of the handlers'
// own: every reply must still arrive whole, in order, on its own connection.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::echoed;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;
using Clock = std::chrono::steady_clock;

// Request `index` of client `client`, and the reply it must get. Bodies and paths differ from
// request to request, so that a reply given to the wrong request or connection shows.
struct Exchange {
    std::string request;
    std::string reply;
};

Exchange exchange(int client, int index) {
    const std::string path = "/echo/" + std::to_string(client) + "/" + std::to_string(index);
    if (index % 4 == 0) {
        return {"GET " + path + " HTTP/1.1\r\nHost: load\r\n\r\n", echoed("GET", path, "")};
    }
    const std::string body(static_cast<std::size_t>(index % 50) + 1,
                           static_cast<char>('a' + (client + index) % 26));
    return {"POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body,
            echoed("POST", path, body)};
}

// Runs `requests` exchanges for one client: even clients one request at a time, odd clients
// in pipelined batches of ten; a new connection every fifty requests. Returns the first fault.
std::string run_client(unsigned short port, int client, int requests, Clock::time_point deadline) {
    const int batch = client % 2 == 0 ? 1 : 10;
    std::unique_ptr<RawClient> connection;
    for (int index = 0; index < requests; index += batch) {
        if (Clock::now() > deadline) {
            return "out of time at request " + std::to_string(index);
        }
        if (index % 50 == 0) {
            connection = std::make_unique<RawClient>(port);
        }
        std::string sent;
        std::string expected;
        for (int k = index; k < index + batch; ++k) {
            const auto next = exchange(client, k);
            sent += next.request;
            expected += next.reply;
        }
        if (!connection->send(sent)) {
            return "send failed at request " + std::to_string(index);
        }
        const std::string received =
            connection->read_exactly(expected.size(), std::chrono::seconds(20));
        if (received != expected) {
            return "request " + std::to_string(index) + ": expected " + expected + " got " +
                   received;
        }
    }
    return "";
}

TEST(Concurrency, FourThreadsServeKeepAliveAndPipelinedLoadExactly) {
    TestServer test;
    test.server.config.worker_threads = 4;
    auto& echo = test.server.resources["^/echo/[0-9]+/[0-9]+$"];
    echo["GET"] = vantor_test::echo();
    echo["POST"] = vantor_test::echo();
    test.start();

    constexpr int clients = 8;
    constexpr int requests = 200;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<std::future<std::string>> results;
    for (int client = 0; client < clients; ++client) {
        results.push_back(
            std::async(std::launch::async, run_client, test.port(), client, requests, deadline));
    }
    for (int client = 0; client < clients; ++client) {
        SCOPED_TRACE(client);
        EXPECT_EQ(results[static_cast<std::size_t>(client)].get(), "");
    }
}

// Requests back to back on one connection for `duration`, checking every reply.
std::string run_for(unsigned short port, int client, Clock::duration duration) {
    RawClient connection(port);
    const auto end = Clock::now() + duration;
    for (int index = 0; Clock::now() < end && index < 100000; ++index) {
        const auto next = exchange(client, index);
        if (!connection.send(next.request)) {
            return "send failed at request " + std::to_string(index);
        }
        const std::string received = connection.read_exactly(next.reply.size());
        if (received != next.reply) {
            return "request " + std::to_string(index) + ": expected " + next.reply + " got " +
                   received;
        }
    }
    return "";
}

TEST(Concurrency, DeadlinesPassingDuringTrafficDisturbNothing) {
    TestServer test;
    test.server.config.worker_threads = 4;
    // Shorter than the run: each connection's timer wakes while its requests go on, on any of
    // the four threads, and must find every phase still in time.
    test.server.config.request_timeout = 1;
    test.server.config.content_timeout = 1;
    auto& echo = test.server.resources["^/echo/[0-9]+/[0-9]+$"];
    echo["GET"] = vantor_test::echo();
    echo["POST"] = vantor_test::echo();
    test.record_errors();
    test.start();

    std::vector<std::future<std::string>> results;
    for (int client = 0; client < 6; ++client) {
        results.push_back(std::async(std::launch::async, run_for, test.port(), client,
                                     std::chrono::milliseconds(2500)));
    }
    for (auto& result : results) {
        EXPECT_EQ(result.get(), "");
    }
    // Only the clients closing their connections at the end are heard of.
    for (const auto& error : test.errors.snapshot()) {
        EXPECT_EQ(error, boost::asio::error::eof);
    }
}

// Threads that handlers start, each held until the gate opens. Declared after the server, so
// that its threads are let go and joined while the server still runs.
class GatedThreads {
  public:
    GatedThreads() : gate_(opened_.get_future().share()) {}
    GatedThreads(const GatedThreads&) = delete;
    GatedThreads& operator=(const GatedThreads&) = delete;
    ~GatedThreads() {
        open();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    template <class Work>
    void start(Work work) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([work = std::move(work), gate = gate_]() mutable {
            gate.wait();
            work();
        });
    }

    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!is_open_) {
            is_open_ = true;
            opened_.set_value();
        }
    }

    std::size_t started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

    // Whether `count` works have started within `limit`: on a busy machine a connection's
    // thread may get its turn only after another connection has been served many times.
    bool await_started(std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (started() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::promise<void> opened_;
    std::shared_future<void> gate_;
    bool is_open_ = false;
    std::vector<std::thread> threads_;
};

TEST(Concurrency, ReplyFromAHandlerThreadWhileOtherRequestsGoOn) {
    TestServer test;
    test.server.config.worker_threads = 4;
    test.server.resources["^/fast$"]["GET"] = vantor_test::answer("fast");
    GatedThreads deferred;
    // Like a deferred resource: the reply is written and let go on a thread of its own, 100 ms
    // after the other connection has been served.
    test.server.resources["^/work$"]["GET"] = [&deferred](auto response, const auto&) {
        deferred.start([response = std::move(response)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            *response << ok("worked");
            response.reset();
        });
    };
    test.start();

    RawClient waiting(test.port());
    // A request behind the deferred one must wait for it: replies keep their order.
    ASSERT_TRUE(waiting.send("GET /work HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n"));
    RawClient other(test.port());
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(other.send("GET /fast HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(other.read_exactly(ok("fast").size()), ok("fast")) << i;
    }
    ASSERT_TRUE(deferred.await_started(1, std::chrono::seconds(5)));
    EXPECT_EQ(waiting.read_until_closed(std::chrono::milliseconds(10)), "");
    deferred.open();
    const std::string expected = ok("worked") + ok("fast");
    EXPECT_EQ(waiting.read_exactly(expected.size()), expected);
}

}  // namespace
