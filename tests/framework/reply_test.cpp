// The reply side: sending in pieces, sends of nothing, and handlers that fail.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/system/error_code.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::answer;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;
using Response = Vantor::Server::Response;

constexpr auto patience = std::chrono::seconds(5);

bool serves_another(RawClient& client) {
    client.send("GET / HTTP/1.1\r\n\r\n");
    return client.read_exactly(ok("ok").size()) == ok("ok");
}

class Reply : public testing::Test {
  protected:
    void SetUp() override {
        test.server.resources["^/$"]["GET"] = answer("ok");
        test.record_errors();
    }

    TestServer test;
};

TEST_F(Reply, SentInPiecesFromCallbacks) {
    const std::string whole = ok("part1|part2|part3");
    const std::string first = whole.substr(0, whole.size() - 11);
    std::atomic<int> early_callbacks{0};
    auto& server = test.server;
    test.server.resources["^/pieces$"]["GET"] = [&](const auto& response, const auto&) {
        *response << first;
        auto returned = std::make_shared<std::atomic<bool>>(false);
        server.send(response, [&, response, returned](const boost::system::error_code& error) {
            early_callbacks += returned->load() ? 0 : 1;
            EXPECT_FALSE(error);
            *response << "part2|";
            auto again = std::make_shared<std::atomic<bool>>(false);
            server.send(response, [&, response, again](const boost::system::error_code& error) {
                early_callbacks += again->load() ? 0 : 1;
                EXPECT_FALSE(error);
                // The last piece goes out with the final send, when this handle is let go.
                *response << "part3";
            });
            *again = true;
        });
        *returned = true;
    };
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /pieces HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(whole.size()), whole);
    EXPECT_EQ(early_callbacks.load(), 0);
    EXPECT_TRUE(serves_another(client));
    EXPECT_TRUE(test.errors.snapshot().empty());
}

TEST_F(Reply, PieceArrivesWhileTheResponseIsStillHeld) {
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nfirst";
    std::promise<std::shared_ptr<Response>> held;
    auto& server = test.server;
    test.server.resources["^/held$"]["GET"] = [&](const auto& response, const auto&) {
        *response << first;
        server.send(response, [&held, response](const boost::system::error_code&) {
            held.set_value(response);
        });
    };
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /held HTTP/1.1\r\n\r\n"));
    auto future = held.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    auto response = future.get();
    EXPECT_EQ(client.read_exactly(first.size()), first);
    // Written and let go on this thread, which does not run the service.
    *response << "second";
    response.reset();
    EXPECT_EQ(client.read_exactly(6), "second");
    EXPECT_TRUE(serves_another(client));
}

TEST_F(Reply, SendOfNothingSucceedsAfterSendHasReturned) {
    std::promise<std::pair<boost::system::error_code, bool>> outcome;
    auto& server = test.server;
    test.server.resources["^/empty$"]["GET"] = [&](const auto& response, const auto&) {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        server.send(response, [&outcome, response, returned](const boost::system::error_code& e) {
            outcome.set_value({e, returned->load()});
            *response << ok("after");
        });
        *returned = true;
    };
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /empty HTTP/1.1\r\n\r\n"));
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    const auto [error, after_return] = future.get();
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(after_return);
    EXPECT_EQ(client.read_exactly(ok("after").size()), ok("after"));
}

TEST_F(Reply, StandardExceptionSendsWhatWasWrittenReportsCancelledAndEndsTheConnection) {
    test.server.resources["^/fails$"]["GET"] = [](const auto& response, const auto&) {
        *response << "HTTP/1.1 500 partial";
        throw std::runtime_error("handler failed");
    };
    test.start();

    // A reply cut short by the failure is never followed by another, whatever the request asked.
    const std::vector<std::string> connection_fields = {"", "Connection: keep-alive\r\n",
                                                        "Connection: close\r\n"};
    // Every client stays open to the end, so that the hook hears only of the handler.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < connection_fields.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(connection_fields[i]));
        auto& client = *clients.emplace_back(std::make_unique<RawClient>(test.port()));
        ASSERT_TRUE(client.send("GET /fails HTTP/1.1\r\n" + connection_fields[i] +
                                "\r\nGET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_until_closed(), "HTTP/1.1 500 partial");
        EXPECT_TRUE(client.closed());
        const auto errors = test.errors.wait_for(i + 1);
        ASSERT_EQ(errors.size(), i + 1);
        EXPECT_EQ(errors[i],
                  boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    }
}

TEST_F(Reply, EmptyHandlerCountsAsAStandardExceptionAndEndsTheConnection) {
    test.server.resources["^/none$"]["GET"] = nullptr;
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /none HTTP/1.1\r\n\r\n"));
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0],
              boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    // Nothing was written: the connection ends rather than leave the request unanswered.
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
}

// Digits grouped in threes with '_', so that a stream still imbued with it shows.
struct Grouped : std::numpunct<char> {
    char do_thousands_sep() const override { return '_'; }
    std::string do_grouping() const override { return "\3"; }
};

// Formats what the handler of the next reply writes, on the stream given.
void format_sample(std::ostream& out) {
    out << 255 << ' ' << 1234567 << ' ' << 3.14159265 << ' ' << true << '|';
}

// Counts the erase events a stream's callbacks hear; any other event is counted apart.
std::atomic<int> erase_events{0};
std::atomic<int> other_events{0};
void count_event(std::ios_base::event event, std::ios_base&, int) {
    ++(event == std::ios_base::erase_event ? erase_events : other_events);
}

TEST_F(Reply, NextReplyOnTheConnectionStartsWithANewResponse) {
    // Words of the stream's own storage and words beyond it, which it allocates.
    static const int slot = std::ios_base::xalloc();
    const int far_slot = slot + 40;
    std::atomic<int> firsts{0};
    erase_events = 0;
    other_events = 0;
    std::weak_ptr<Response> first_response;
    test.server.resources["^/first$"]["GET"] = [&](const auto& response, const auto&) {
        first_response = response;
        *response << ok("first");
        // Everything a handler may leave behind on its stream.
        *response << std::hex << std::showbase << std::uppercase << std::boolalpha
                  << std::setprecision(2) << std::setfill('*') << std::setw(9) << std::left;
        response->imbue(std::locale(response->getloc(), new Grouped));
        response->iword(slot) = 42;
        response->pword(slot) = &firsts;
        response->iword(far_slot) = 43;
        response->register_callback(count_event, slot);
        response->setstate(std::ios_base::failbit);
        ++firsts;
    };
    test.server.resources["^/second$"]["GET"] = [&](const auto& response, const auto&) {
        std::ostringstream body;
        format_sample(body);
        format_sample(*response);
        // A handle kept only weakly to the earlier reply stays expired.
        *response << (first_response.expired() ? "expired" : "alive");
        const std::string written{boost::asio::buffers_begin(response->buffer.data()),
                                  boost::asio::buffers_end(response->buffer.data())};
        response->buffer.consume(response->buffer.size());
        // The words read as new ones, and the earlier reply's callback is not this stream's:
        // imbue calls every registered callback, which would count the event.
        response->imbue(response->getloc());
        const bool words_new = response->iword(slot) == 0 && response->pword(slot) == nullptr &&
                               response->iword(far_slot) == 0 && other_events == 0;
        *response << ok(written == body.str() + "expired" && !response->close_after_reply &&
                                words_new
                            ? "clean"
                            : written + (words_new ? "" : " words"));
    };
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(ok("first").size()), ok("first"));
    // After the first reply has gone, on its own and then pipelined behind itself.
    for (const char* requests : {"GET /second HTTP/1.1\r\n\r\n",
                                 "GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n"}) {
        const std::string expected = std::string(requests).find("first") == std::string::npos
                                         ? ok("clean")
                                         : ok("first") + ok("clean");
        ASSERT_TRUE(client.send(requests));
        EXPECT_EQ(client.read_exactly(expected.size()), expected);
    }
    // Each first reply's callback heard its stream end once, when the reply had gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (erase_events != firsts && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(erase_events, 2);
    EXPECT_EQ(firsts, 2);
    EXPECT_TRUE(test.errors.snapshot().empty());
}

TEST_F(Reply, WeakHandleToAResponseMayOutliveItsConnectionAndServer) {
    std::weak_ptr<Response> kept;
    test.server.resources["^/kept$"]["GET"] = [&](const auto& response, const auto&) {
        kept = response;
        *response << ok("kept");
        response->close_after_reply = true;
    };
    // The handle keeps the connection, which a stop then closes at its deadline.
    test.server.config.stop_timeout = 1;
    test.start();
    {
        RawClient client(test.port());
        ASSERT_TRUE(client.send("GET /kept HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_until_closed(), ok("kept"));
    }
    test.stop();
    EXPECT_TRUE(kept.expired());
    kept.reset();
}

}  // namespace
