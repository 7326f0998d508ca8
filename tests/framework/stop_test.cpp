// Stopping a server: what each connection sees, when start returns, and from where stop works.

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using namespace std::chrono_literals;
using vantor_test::answer;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;
using Response = Vantor::Server::Response;

const std::string get_root = "GET / HTTP/1.1\r\n\r\n";
const std::string get_held = "GET /held HTTP/1.1\r\n\r\n";

/// A handler that keeps its responses until the test answers them, as deferred work does.
class HeldReplies {
  public:
    Vantor::Server::ResourceHandler handler() {
        return [this](const std::shared_ptr<Response>& response, const auto&) {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(response);
            changed_.notify_all();
        };
    }

    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return held_.size() >= count; });
    }

    /// Writes `body` into every held response and lets go of them, which sends the replies.
    void answer_all(const std::string& body) {
        std::vector<std::shared_ptr<Response>> answering;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answering.swap(held_);
        }
        for (const auto& response : answering) {
            *response << ok(body);
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Response>> held_;
};

bool connection_refused(unsigned short port) {
    try {
        RawClient client(port);
    } catch (const std::runtime_error&) {
        return true;
    }
    return false;
}

TEST(Stop, ClosesIdleConnectionsAndLetsRequestsUnderWayFinish) {
    HeldReplies held;
    TestServer test;
    test.record_errors();
    test.server.config.worker_threads = 2;
    // No deadline in reach: had it wrapped around, the stop would close everything at once.
    test.server.config.stop_timeout = std::numeric_limits<std::int64_t>::max();
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.server.resources["^/held$"]["GET"] = held.handler();
    test.start();

    RawClient kept(test.port());
    ASSERT_TRUE(kept.send(get_root));
    ASSERT_EQ(kept.read_exactly(ok("ok").size()), ok("ok"));
    RawClient silent(test.port());
    RawClient being_served(test.port());
    ASSERT_TRUE(being_served.send(get_held + get_root));
    ASSERT_TRUE(held.wait_for(1));
    // Served once first, so that it is surely accepted before the stop.
    RawClient being_read(test.port());
    ASSERT_TRUE(being_read.send(get_root));
    ASSERT_EQ(being_read.read_exactly(ok("ok").size()), ok("ok"));
    ASSERT_TRUE(being_read.send("GET / HTTP/1.1\r\nHost: x"));
    // Time for the server to take those bytes in: bytes still on their way when it stops make
    // a connection that looks idle, as with any close of an idle connection.
    std::this_thread::sleep_for(200ms);

    test.server.stop();
    // Connections with no request under way are closed, and no new ones are taken.
    EXPECT_EQ(kept.read_until_closed(2s), "");
    EXPECT_TRUE(kept.closed());
    EXPECT_EQ(silent.read_until_closed(2s), "");
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(connection_refused(test.port()));
    EXPECT_FALSE(test.start_returned(200ms)) << "start returned with requests under way";

    // The head being read is completed and answered; then its connection closes.
    ASSERT_TRUE(being_read.send("\r\n\r\n"));
    EXPECT_EQ(being_read.read_until_closed(2s), ok("ok"));
    EXPECT_TRUE(being_read.closed());
    EXPECT_FALSE(test.start_returned(200ms)) << "start returned with a reply still held";

    // The held reply is sent whole, then the reply to the request pipelined behind it, which
    // had come before the stop; then the connection closes.
    held.answer_all("late");
    EXPECT_EQ(being_served.read_until_closed(2s), ok("late") + ok("ok"));
    EXPECT_TRUE(being_served.closed());
    EXPECT_TRUE(test.start_returned(5s));
    EXPECT_TRUE(test.errors.snapshot().empty()) << test.errors.snapshot()[0].message();
}

// The line a stop draws on a connection busy with a request: what had arrived when the stop
// reached it is served, a request only partly there included; nothing that begins later is.
TEST(Stop, ServesWhatHadBegunToArriveAndNothingSentAfter) {
    HeldReplies held;
    TestServer test;
    test.record_errors();
    // One thread, on which the stop reaches the connections one after another.
    test.server.config.worker_threads = 1;
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.server.resources["^/held$"]["GET"] = held.handler();
    test.server.resources["^/second$"]["GET"] = answer("second");
    test.server.resources["^/third$"]["GET"] = answer("third");
    test.server.resources["^/fourth$"]["GET"] = answer("fourth");
    test.start();

    // Kept connections, each served once so that it is surely accepted, on either side of the
    // busy one: once both are closed, the stop has reached the busy one too.
    const auto kept_connection = [&] {
        auto client = std::make_unique<RawClient>(test.port());
        EXPECT_TRUE(client->send(get_root));
        EXPECT_EQ(client->read_exactly(ok("ok").size()), ok("ok"));
        return client;
    };
    const auto kept_before = kept_connection();
    RawClient busy(test.port());
    // One write: the held request, a whole one behind it and the start of a third, all read
    // together before the first handler runs.
    ASSERT_TRUE(busy.send(get_held + "GET /second HTTP/1.1\r\n\r\nGET /third HTTP/1.1\r\nHo"));
    ASSERT_TRUE(held.wait_for(1));
    const auto kept_after = kept_connection();

    test.server.stop();
    EXPECT_EQ(kept_before->read_until_closed(2s), "");
    EXPECT_EQ(kept_after->read_until_closed(2s), "");
    ASSERT_TRUE(kept_before->closed() && kept_after->closed());

    // The rest of the third request, and a fourth that begins after the stop.
    ASSERT_TRUE(busy.send("st: x\r\n\r\nGET /fourth HTTP/1.1\r\n\r\n"));
    held.answer_all("late");
    EXPECT_EQ(busy.read_until_closed(2s), ok("late") + ok("second") + ok("third"));
    EXPECT_TRUE(busy.closed());
    EXPECT_TRUE(test.start_returned(5s));
    EXPECT_TRUE(test.errors.snapshot().empty()) << test.errors.snapshot()[0].message();
}

TEST(Stop, ClosesWhatIsStillOpenWhenTheGraceRunsOut) {
    HeldReplies held;
    TestServer test;
    test.server.config.stop_timeout = 1;
    test.server.resources["^/held$"]["GET"] = held.handler();
    test.start();

    RawClient never_answered(test.port());
    ASSERT_TRUE(never_answered.send(get_held));
    ASSERT_TRUE(held.wait_for(1));
    RawClient never_finished(test.port());
    ASSERT_TRUE(never_finished.send("GET / HTTP/1.1\r\n"));

    const auto stopped = std::chrono::steady_clock::now();
    test.server.stop();
    EXPECT_TRUE(test.start_returned(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 900ms);
    EXPECT_EQ(never_answered.read_until_closed(2s), "");
    EXPECT_TRUE(never_answered.closed());
    EXPECT_EQ(never_finished.read_until_closed(2s), "");
    EXPECT_TRUE(never_finished.closed());
    // A reply given after the run ended goes nowhere, and harms nothing.
    held.answer_all("too late");
}

TEST(Stop, FromAHandlerItsOwnReplyIsStillSent) {
    TestServer test;
    test.server.resources["^/stop$"]["POST"] = [&](const auto& response, const auto&) {
        test.server.stop();
        *response << ok("stopping");
    };
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(client.read_until_closed(2s), ok("stopping"));
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(test.start_returned(5s));
}

TEST(Stop, FromASignalHandlerStartReturnsThoughTheSignalSetStaysOnTheService) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.server.io_service = std::make_shared<boost::asio::io_context>();
    boost::asio::signal_set signals(*test.server.io_service, SIGUSR2);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (!error) {
            test.server.stop();
        }
    });
    // More work of the user's that would keep the service running for a minute.
    boost::asio::steady_timer unrelated(*test.server.io_service, 60s);
    unrelated.async_wait([](const boost::system::error_code&) {});
    test.start();
    RawClient kept(test.port());
    ASSERT_TRUE(kept.send(get_root));
    ASSERT_EQ(kept.read_exactly(ok("ok").size()), ok("ok"));

    ASSERT_EQ(std::raise(SIGUSR2), 0);
    EXPECT_TRUE(test.start_returned(5s));
    EXPECT_EQ(kept.read_until_closed(2s), "");
    EXPECT_TRUE(kept.closed());
}

TEST(Stop, BeforeStartOrTwiceIsHarmlessAndTheServerStartsAgain) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.server.stop();
    for (int run = 0; run < 3; ++run) {
        test.start();
        RawClient client(test.port());
        ASSERT_TRUE(client.send(get_root));
        EXPECT_EQ(client.read_exactly(ok("ok").size()), ok("ok")) << "run " << run;
        test.server.stop();
        test.server.stop();
        EXPECT_TRUE(test.start_returned(5s)) << "run " << run;
        test.stop();
        test.server.stop();
    }
}

TEST(Stop, UnderLoadEveryReplyArrivesWholeOrNotAtAll) {
    TestServer test;
    test.server.config.worker_threads = 4;
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.start();

    constexpr int client_count = 16;
    std::atomic<int> clients_answered{0};
    std::atomic<bool> stop_sent{false};
    std::vector<std::string> received(client_count);
    std::vector<std::thread> clients;
    for (int at = 0; at < client_count; ++at) {
        clients.emplace_back([&, at] {
            RawClient client(test.port());
            // Requests one after another on a kept connection until the server closes it.
            for (int sent = 0; sent < 5000 && !client.closed(); ++sent) {
                if (!client.send(get_root)) {
                    break;
                }
                received[at] += client.read_exactly(ok("ok").size(), 2s);
                if (sent == 0) {
                    ++clients_answered;
                }
            }
            received[at] += client.read_until_closed(2s);
            EXPECT_TRUE(client.closed() || !stop_sent) << "client " << at;
        });
    }
    // Stop only once every client is under way: on a busy machine a thread may start late.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (clients_answered < client_count && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    stop_sent = true;
    test.server.stop();
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_TRUE(test.start_returned(5s));
    for (int at = 0; at < client_count; ++at) {
        const std::string& bytes = received[at];
        EXPECT_EQ(bytes.size() % ok("ok").size(), 0U) << "client " << at << " got a cut reply";
        EXPECT_FALSE(bytes.empty()) << "client " << at;
    }
}

}  // namespace
