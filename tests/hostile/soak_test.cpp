// A soak: well-behaved keep-alive and pipelining clients share a four-thread server with
// hostile ones (slow heads, resets, garbage, oversized heads, malformed lengths) for a while.
// Every reply to a well-behaved client must arrive byte for byte; afterwards the server holds
// what it held before.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "hostile_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The build chooses the length; VANTOR_SOAK_SECONDS overrides it for a run by hand.
std::chrono::seconds soak_length() {
    const char* seconds = std::getenv("VANTOR_SOAK_SECONDS");
    return std::chrono::seconds(seconds ? std::atoi(seconds) : HOSTILE_SOAK_SECONDS);
}

struct Exchange {
    std::string request;
    std::string reply;
};

/// One request of a well-behaved client and the exact reply it must get.
Exchange random_exchange(std::mt19937& random, std::size_t largest) {
    const auto up_to = [&random](std::size_t most) {
        return std::uniform_int_distribution<std::size_t>(0, most)(random);
    };
    switch (up_to(5)) {
        case 0:
            return {hostile::info_request, hostile::info_reply};
        case 1: {
            std::string body(up_to(largest / 8), '\0');
            for (char& byte : body) {
                byte = static_cast<char>(up_to(255));
            }
            return {"POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body,
                    hostile::body_reply_head(body.size()) + body};
        }
        case 2: {
            const std::size_t length = up_to(largest);
            return {"GET /stream/" + std::to_string(length) + " HTTP/1.1\r\n\r\n",
                    hostile::pattern_reply(length)};
        }
        case 3: {
            const std::size_t length = up_to(largest / 2);
            return {"GET /big/" + std::to_string(length) + " HTTP/1.1\r\n\r\n",
                    hostile::pattern_reply(length)};
        }
        case 4:
            return {"GET /work/" + std::to_string(up_to(50)) + " HTTP/1.1\r\n\r\n",
                    hostile::work_reply};
        default: {
            const std::string target = "/inspect?n=" + std::to_string(random());
            const std::string sequence = std::to_string(random());
            const std::string described =
                "method=GET\npath=" + target + "\nversion=1.1\nX-Sequence=" + sequence + "\nbody=";
            return {"GET " + target + " HTTP/1.1\r\nX-Sequence: " + sequence + "\r\n\r\n",
                    hostile::body_reply_head(described.size()) + described};
        }
    }
}

/// What the well-behaved clients saw, shared by their threads.
class Tally {
  public:
    void served(std::size_t replies) { replies_ += replies; }

    void mismatch(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mismatches_.size() < 10) {
            mismatches_.push_back(what);
        }
        ++mismatch_count_;
    }

    std::size_t replies() const { return replies_; }
    std::size_t mismatch_count() const { return mismatch_count_; }
    std::string first_mismatches() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& what : mismatches_) {
            all += what + "\n";
        }
        return all;
    }

  private:
    std::atomic<std::size_t> replies_{0};
    std::atomic<std::size_t> mismatch_count_{0};
    std::mutex mutex_;
    std::vector<std::string> mismatches_;
};

// Requests one at a time on kept connections, each connection carrying up to 20.
void keep_alive_client(unsigned short port, unsigned seed, Clock::time_point end, Tally& tally) {
    std::mt19937 random(seed);
    while (Clock::now() < end) {
        vantor_test::RawClient client(port);
        const int requests = std::uniform_int_distribution<int>(1, 20)(random);
        for (int at = 0; at < requests && Clock::now() < end; ++at) {
            const Exchange exchange = random_exchange(random, 2 * 1024 * 1024);
            client.send(exchange.request);
            const std::string reply =
                client.read_exactly(exchange.reply.size(), std::chrono::seconds(60));
            if (const auto same = hostile::same_bytes(exchange.reply, reply); !same) {
                tally.mismatch("keep-alive, request " + std::to_string(at) + " " +
                               exchange.request.substr(0, 40) + ": " + same.message());
                break;
            }
            tally.served(1);
        }
    }
}

// Batches of requests in one write on kept connections; the replies must come back in order.
void pipelining_client(unsigned short port, unsigned seed, Clock::time_point end, Tally& tally) {
    std::mt19937 random(seed);
    while (Clock::now() < end) {
        vantor_test::RawClient client(port);
        for (int batch = 0; batch < 5 && Clock::now() < end; ++batch) {
            const int size = std::uniform_int_distribution<int>(2, 10)(random);
            std::string requests;
            std::string replies;
            for (int at = 0; at < size; ++at) {
                const Exchange exchange = random_exchange(random, 256 * 1024);
                requests += exchange.request;
                replies += exchange.reply;
            }
            client.send(requests);
            const std::string received =
                client.read_exactly(replies.size(), std::chrono::seconds(60));
            if (const auto same = hostile::same_bytes(replies, received); !same) {
                tally.mismatch("pipeline of " + std::to_string(size) + ": " + same.message());
                break;
            }
            tally.served(static_cast<std::size_t>(size));
        }
    }
}

// Connections that misbehave in turn. Slow heads are left open until the server cuts them.
void hostile_client(unsigned short port, unsigned seed, Clock::time_point end,
                    std::atomic<std::size_t>& attacks) {
    std::mt19937 random(seed);
    std::deque<std::unique_ptr<vantor_test::RawClient>> slow_heads;
    while (Clock::now() < end) {
        auto client = std::make_unique<vantor_test::RawClient>(port);
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
            case 0:
                client->send("GET /info HTTP/1.1\r\nX-Slow: ");
                slow_heads.push_back(std::move(client));
                if (slow_heads.size() > 400) {
                    slow_heads.pop_front();
                }
                break;
            case 1:
                client->send("POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\npartial");
                client->reset();
                break;
            case 2:
                client->send("GET /stream/4194304 HTTP/1.1\r\n\r\n");
                client->read_exactly(64 * 1024);
                client->reset();
                break;
            case 3: {
                std::string garbage(std::uniform_int_distribution<int>(1, 2000)(random), '\0');
                for (char& byte : garbage) {
                    byte = static_cast<char>(random());
                }
                client->send(garbage + "\r\n\r\n");
                client->shutdown_send();
                client->read_until_closed(std::chrono::seconds(10));
                break;
            }
            case 4:
                client->send("GET /info HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'x'));
                client->read_until_closed(std::chrono::seconds(10));
                break;
            default:
                client->send("POST /echo HTTP/1.1\r\nContent-Length: 12, 12\r\n\r\nhello world!");
                client->read_until_closed(std::chrono::seconds(10));
                break;
        }
        ++attacks;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class Soak : public hostile::HostileTest {};

TEST_F(Soak, WellBehavedClientsGetEveryByteWhileHostileOnesAttack) {
    // A reply deadline longer than the wait for descriptors at the end: connections that
    // clients dropped must be released by the server, not by the deadline.
    // Heads get ten seconds: enough that a client slowed by a busy machine between two batches
    // is not cut off as idle, and few enough that slow heads are cut within the soak.
    start_server({"--threads", "4", "--request-timeout", "10", "--content-timeout", "60"});
    const auto end = Clock::now() + soak_length();

    Tally tally;
    std::atomic<std::size_t> attacks{0};
    std::vector<std::thread> clients;
    unsigned seed = 1;
    // A client that fails to connect or send counts as a mismatch instead of ending the test.
    const auto start = [&](auto client, auto&... shared) {
        clients.emplace_back([&, client, seed = seed++] {
            try {
                client(port(), seed, end, shared...);
            } catch (const std::exception& failure) {
                tally.mismatch(std::string("client failed: ") + failure.what());
            }
        });
    };
    for (int at = 0; at < 3; ++at) {
        start(keep_alive_client, tally);
    }
    for (int at = 0; at < 2; ++at) {
        start(pipelining_client, tally);
    }
    for (int at = 0; at < 3; ++at) {
        start(hostile_client, attacks);
    }
    for (auto& client : clients) {
        client.join();
    }

    std::printf(
        "[figures] soak of %lld s: %zu replies checked byte for byte, %zu hostile "
        "connections\n",
        static_cast<long long>(soak_length().count()), tally.replies(), attacks.load());
    EXPECT_EQ(tally.mismatch_count(), 0u) << tally.first_mismatches();
    EXPECT_GT(tally.replies(), 0u);

    // Every kind of attack reached the server.
    auto errors = new_errors();
    std::printf("[figures] soak errors: %s\n", ::testing::PrintToString(errors).c_str());
    const boost::system::error_code expected[] = {
        boost::asio::error::message_size, boost::asio::error::operation_aborted,
        boost::asio::error::connection_reset, make_error_code(boost::system::errc::protocol_error)};
    for (const auto& error : expected) {
        EXPECT_GT(errors[hostile::error_key(error)], 0u) << error.message();
    }
    expect_recovered("soak");
}

}  // namespace
