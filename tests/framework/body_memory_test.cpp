// Limits across connections: the memory request bodies may hold at once (a body beyond it
// waits, its socket unread, until memory is given back), and the connections served at once
// (one beyond it waits in the listen queue until another goes).

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "handlers.hpp"
#include "process_probe.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using namespace std::chrono_literals;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

constexpr std::size_t budget = 1024 * 1024;

// What the error hook was told, one message a line.
std::string reported(TestServer& test) {
    std::string messages;
    for (const auto& error : test.errors.snapshot()) {
        messages += error.message() + "\n";
    }
    return messages;
}

// Body bytes that show any byte lost, doubled or moved.
std::string pattern(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t at = 0; at < size; ++at) {
        body[at] = static_cast<char>('a' + at * 7 % 26);
    }
    return body;
}

// What the "/keep" route answers: the body's length, and whether it came as sent.
std::string verdict(std::size_t size) {
    return ok(std::to_string(size) + " intact");
}

enum class Framing { length, chunked };

std::string upload_request(std::size_t size, Framing framing) {
    const std::string body = pattern(size);
    if (framing == Framing::length) {
        return "POST /keep HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    }
    std::ostringstream coded;
    coded << "POST /keep HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t chunk = 64 * 1024;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t length = std::min(chunk, size - at);
        coded << std::hex << length << "\r\n" << body.substr(at, length) << "\r\n";
    }
    coded << "0\r\n\r\n";
    return coded.str();
}

// One upload on a connection of its own, sent from a thread of its own: a paused body holds
// its client back. The future gives what the server answered within `patience`.
struct Upload {
    Upload(unsigned short port, std::size_t size, Framing framing,
           std::chrono::milliseconds patience = 20s)
        : client(std::make_shared<RawClient>(port)) {
        // A server that never reads on must fail the test, not hang it in the send.
        timeval bound{static_cast<time_t>(patience.count() / 1000), 0};
        ::setsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        reply = std::async(std::launch::async, [client = client, size, framing, patience] {
            if (!client->send(upload_request(size, framing))) {
                return std::string("(send failed)");
            }
            return client->read_exactly(verdict(size).size(), patience);
        });
    }

    std::shared_ptr<RawClient> client;
    std::future<std::string> reply;
};

// The requests the "/keep" handler was given, kept alive (and their bodies' memory held) until
// the test lets them go; or, with `hold_for` set, let go by a thread of its own that long
// after they came. Tracks the most their buffers held at once.
class KeptRequests {
  public:
    explicit KeptRequests(std::chrono::milliseconds hold_for = 0ms) : hold_for_(hold_for) {
        if (hold_for_ > 0ms) {
            releaser_ = std::thread([this] { release_when_due(); });
        }
    }
    ~KeptRequests() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (releaser_.joinable()) {
            releaser_.join();
        }
    }

    void keep(std::shared_ptr<Vantor::Request> request) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_bytes_ += request->input_buffer.capacity();
        most_held_bytes_ = std::max(most_held_bytes_, held_bytes_);
        kept_.push_back({std::move(request), std::chrono::steady_clock::now()});
        ++calls_;
        changed_.notify_all();
    }

    // Whether the handler has been called `count` times within `timeout`.
    bool called(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_ >= count; });
    }

    void release_all() {
        std::deque<Kept> released;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released.swap(kept_);
            held_bytes_ = 0;
        }
        // Freed here, outside the lock: freeing one gives its memory to a waiting body.
    }

    std::size_t most_held_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_held_bytes_;
    }

  private:
    struct Kept {
        std::shared_ptr<Vantor::Request> request;
        std::chrono::steady_clock::time_point since;
    };

    void release_when_due() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            if (kept_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto due = kept_.front().since + hold_for_;
            if (changed_.wait_until(lock, due, [&] { return ending_; })) {
                return;
            }
            if (std::chrono::steady_clock::now() >= due) {
                auto request = std::move(kept_.front().request);
                held_bytes_ -= request->input_buffer.capacity();
                kept_.pop_front();
                lock.unlock();
                request.reset();
                lock.lock();
            }
        }
    }

    const std::chrono::milliseconds hold_for_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Kept> kept_;
    std::size_t calls_ = 0;
    std::size_t held_bytes_ = 0;
    std::size_t most_held_bytes_ = 0;
    bool ending_ = false;
    std::thread releaser_;
};

class BodyMemory : public testing::Test {
  protected:
    // Connections answered first wait idle while other bodies go through, and must report
    // nothing, however slow the machine.
    BodyMemory() { test.server.config.request_timeout = 60; }

    // Serves "/keep", its requests kept as `kept_for` says (see KeptRequests).
    KeptRequests& serve(std::chrono::milliseconds kept_for = 0ms) {
        kept = std::make_unique<KeptRequests>(kept_for);
        test.server.resources["^/keep$"]["POST"] = [&kept = *kept](const auto& response,
                                                                   const auto& request) {
            const auto size = request->input_buffer.size();
            const bool intact = request->body.read_all() == pattern(size);
            *response << ok(std::to_string(size) + (intact ? " intact" : " damaged"));
            kept.keep(request);
        };
        test.server.config.max_body_memory = budget;
        test.server.config.worker_threads = 4;
        test.record_errors();
        test.start();
        return *kept;
    }

    // Before the server, so that it outlives every handler call.
    std::unique_ptr<KeptRequests> kept;
    TestServer test;
};

struct TwoUploads {
    const char* name;
    Framing first;
    Framing second;

    friend std::ostream& operator<<(std::ostream& out, const TwoUploads& uploads) {
        return out << uploads.name;
    }
};

class SecondUpload : public BodyMemory, public testing::WithParamInterface<TwoUploads> {};

// Three quarters of the budget each: the second body's buffer cannot grow to its size while
// the first request is kept.
constexpr std::size_t large_body = budget / 4 * 3;

TEST_P(SecondUpload, WaitsUnreadWhileTheFirstIsKeptAndGoesOnOnceItIsFreed) {
    auto& kept = serve();
    Upload first(test.port(), large_body, GetParam().first);
    EXPECT_EQ(first.reply.get(), verdict(large_body));
    ASSERT_TRUE(kept.called(1, 5s));

    Upload second(test.port(), large_body, GetParam().second);
    // Its handler is not called while the first request holds the memory.
    EXPECT_FALSE(kept.called(2, 300ms));
    kept.release_all();
    EXPECT_TRUE(kept.called(2, 10s));
    EXPECT_EQ(second.reply.get(), verdict(large_body));
    EXPECT_EQ(reported(test), "");
}

INSTANTIATE_TEST_SUITE_P(
    Framings, SecondUpload,
    testing::Values(TwoUploads{"LengthThenLength", Framing::length, Framing::length},
                    TwoUploads{"ChunkedThenChunked", Framing::chunked, Framing::chunked},
                    TwoUploads{"LengthThenChunked", Framing::length, Framing::chunked},
                    TwoUploads{"ChunkedThenLength", Framing::chunked, Framing::length}),
    [](const testing::TestParamInfo<TwoUploads>& info) { return info.param.name; });

// A waiting body is under its deadline as a body being read is, and under a stop's grace.
struct WaitEnd {
    const char* name;
    bool by_stop;

    friend std::ostream& operator<<(std::ostream& out, const WaitEnd& end) {
        return out << end.name;
    }
};

class WaitingBody : public BodyMemory, public testing::WithParamInterface<WaitEnd> {};

TEST_P(WaitingBody, IsCutOffAndNeverServed) {
    test.server.config.content_timeout = 1;
    test.server.config.stop_timeout = 1;
    // The first connection waits idle meanwhile, and must report nothing.
    test.server.config.request_timeout = 60;
    auto& kept = serve();
    Upload first(test.port(), large_body, Framing::length);
    EXPECT_EQ(first.reply.get(), verdict(large_body));

    const auto began = std::chrono::steady_clock::now();
    Upload second(test.port(), large_body, Framing::length, 10s);
    if (GetParam().by_stop) {
        // Let the body reach its wait: cut off earlier, it would be cut off as a read is.
        EXPECT_FALSE(kept.called(2, 300ms));
        test.stop();
    }
    EXPECT_EQ(second.reply.get(), "");
    EXPECT_TRUE(second.client->closed());
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GT(waited, 0.8);
    EXPECT_LT(waited, 5.0);
    EXPECT_FALSE(kept.called(2, 0ms));
    if (!GetParam().by_stop) {
        const auto errors = test.errors.wait_for(1);
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0], boost::asio::error::operation_aborted) << errors[0].message();
    }
    kept.release_all();
    EXPECT_FALSE(kept.called(2, 100ms));
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitingBody,
                         testing::Values(WaitEnd{"AtTheContentTimeout", false},
                                         WaitEnd{"AtTheStopsGrace", true}),
                         [](const testing::TestParamInfo<WaitEnd>& info) {
                             return info.param.name;
                         });

TEST_F(BodyMemory, ManyBodiesLargerThanTheirShareAllGoThroughWithinTheBudget) {
    // Each request is kept a moment after its reply; together the bodies need five times the
    // budget, and each alone more than its share of it. Some must wait for others, and none
    // may wait for good.
    auto& kept = serve(20ms);
    constexpr std::size_t count = 12;
    constexpr std::size_t size = budget * 5 / count;
    std::vector<std::unique_ptr<Upload>> uploads;
    for (std::size_t index = 0; index < count; ++index) {
        uploads.push_back(std::make_unique<Upload>(
            test.port(), size, index % 2 == 0 ? Framing::length : Framing::chunked, 15s));
    }
    for (auto& upload : uploads) {
        EXPECT_EQ(upload->reply.get(), verdict(size));
    }
    // Within the budget, but for one body that may go beyond it when only waiting bodies hold
    // memory (its buffer and the copy it grows from).
    EXPECT_LE(kept.most_held_bytes(), budget + 2 * size);
    EXPECT_EQ(reported(test), "");
}

TEST_F(BodyMemory, BodyLargerThanTheBudgetGoesThroughAlone) {
    auto& kept = serve();
    // Each on a connection kept open, so that nothing reports the client's close.
    std::vector<std::unique_ptr<Upload>> uploads;
    for (const auto framing : {Framing::length, Framing::chunked}) {
        uploads.push_back(std::make_unique<Upload>(test.port(), 3 * budget, framing));
        EXPECT_EQ(uploads.back()->reply.get(), verdict(3 * budget));
        kept.release_all();
    }
    EXPECT_EQ(reported(test), "");
}

// A body gathered whole, in one process with its client: the peak of resident memory while it
// comes is about the body, not the sizes its buffer passes through on the way. The client makes
// the body a piece at a time as it sends, so that it holds none of it.
class GatheredBodyPeak : public testing::Test {
  protected:
    static constexpr std::size_t MiB = 1024 * 1024;

    void SetUp() override {
        test.server.config.max_content_length = 256 * MiB;
        // Read in place: a copy would count as much as the buffer.
        test.server.resources["^/sum$"]["POST"] = [](const auto& response, const auto& request) {
            const auto data = request->input_buffer.data();
            *response << ok(sum(static_cast<const char*>(data.data()), data.size()));
        };
        test.record_errors();
        test.start();
    }

    // The body's size and an FNV-1a hash of its bytes.
    static std::string sum(const char* data, std::size_t size, std::uint64_t hash = basis) {
        return std::to_string(size) + " " + std::to_string(fold(data, size, hash));
    }
    static std::uint64_t fold(const char* data, std::size_t size, std::uint64_t hash) {
        for (std::size_t at = 0; at < size; ++at) {
            hash = (hash ^ static_cast<unsigned char>(data[at])) * 1099511628211ULL;
        }
        return hash;
    }
    static constexpr std::uint64_t basis = 14695981039346656037ULL;

    // Sends `pieces` MiB, each piece numbered, Content-Length or chunked; returns the reply
    // expected for them.
    std::string upload(RawClient& client, std::size_t pieces, Framing framing) {
        std::string piece = pattern(MiB);
        const std::string size = framing == Framing::length
                                     ? "Content-Length: " + std::to_string(pieces * MiB)
                                     : "Transfer-Encoding: chunked";
        EXPECT_TRUE(client.send("POST /sum HTTP/1.1\r\n" + size + "\r\n\r\n"));
        std::uint64_t hash = basis;
        for (std::size_t index = 0; index < pieces; ++index) {
            piece.replace(0, 8, std::to_string(10000000 + index));
            hash = fold(piece.data(), piece.size(), hash);
            EXPECT_TRUE(
                client.send(framing == Framing::length ? piece : "100000\r\n" + piece + "\r\n"));
        }
        EXPECT_TRUE(framing == Framing::length || client.send("0\r\n\r\n"));
        return ok(std::to_string(pieces * MiB) + " " + std::to_string(hash));
    }

    TestServer test;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Their allocators keep freed blocks in quarantine: resident memory says nothing there.
constexpr bool peaks_measured = false;
#else
constexpr bool peaks_measured = true;
#endif

TEST_F(GatheredBodyPeak, ArrivesExactlyWithinAQuarterMoreThanItself) {
    const pid_t self = ::getpid();
    std::size_t closed = 0;
    for (const auto framing : {Framing::length, Framing::chunked}) {
        SCOPED_TRACE(framing == Framing::length ? "Content-Length" : "chunked");
        // What an earlier body freed goes back to the system, or its reuse would not show.
        ::malloc_trim(0);
        ASSERT_TRUE(vantor_test::reset_peak_resident(self));
        const auto before = vantor_test::resident_kib(self);
        {
            RawClient client(test.port());
            const std::string expected = upload(client, 64, framing);
            EXPECT_EQ(client.read_exactly(expected.size()), expected);
        }
        const auto grown_kib = vantor_test::peak_resident_kib(self) - before;
        std::printf("[figures] 64 MiB %s: resident peak %llu KiB above the start\n",
                    framing == Framing::length ? "Content-Length" : "chunked",
                    static_cast<unsigned long long>(grown_kib));
        if (peaks_measured) {
            // Doubling up to it held the last two sizes at once: 96 MiB and more.
            EXPECT_LT(grown_kib, 80 * 1024);
        }
        // The server is done with the request once it has seen the client go.
        const auto errors = test.errors.wait_for(++closed);
        ASSERT_EQ(errors.size(), closed);
        EXPECT_EQ(errors.back(), Vantor::Error::client_closed) << errors.back().message();
    }
}

TEST_F(GatheredBodyPeak, AHeadClaimingMuchIsNotGivenIt) {
    const pid_t self = ::getpid();
    ASSERT_TRUE(vantor_test::reset_peak_resident(self));
    const auto before = vantor_test::resident_kib(self);
    RawClient client(test.port());
    const std::string piece = pattern(4 * MiB);
    ASSERT_TRUE(client.send("POST /sum HTTP/1.1\r\nContent-Length: " + std::to_string(200 * MiB) +
                            "\r\n\r\n" + piece));
    // The server reads all that came before it learns of the close.
    client.shutdown_send();
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), Vantor::Error::client_closed) << errors.front().message();
    if (peaks_measured) {
        EXPECT_LT(vantor_test::peak_resident_kib(self) - before, 32 * 1024);
    }
}

class ConnectionLimit : public testing::Test {
  protected:
    void SetUp() override {
        test.server.resources["^/$"]["GET"] = vantor_test::answer("ok");
        test.server.config.max_connections = 2;
        test.server.config.worker_threads = 4;
        test.server.config.stop_timeout = 1;
        test.start();
    }

    // A connection that has been served once and stays open.
    std::unique_ptr<RawClient> served() {
        auto client = std::make_unique<RawClient>(test.port());
        EXPECT_TRUE(client->send(request));
        EXPECT_EQ(client->read_exactly(ok("ok").size()), ok("ok"));
        return client;
    }

    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    TestServer test;
};

TEST_F(ConnectionLimit, NextConnectionWaitsUnansweredUntilOneCloses) {
    auto first = served();
    auto second = served();
    // The system completes its handshake in the listen queue; the server does not take it yet.
    RawClient third(test.port());
    ASSERT_TRUE(third.send(request));
    EXPECT_EQ(third.read_exactly(ok("ok").size(), 300ms), "");
    EXPECT_FALSE(third.closed());

    first.reset();
    EXPECT_EQ(third.read_exactly(ok("ok").size(), 5s), ok("ok"));
    // The second still counts: a fourth waits in turn.
    RawClient fourth(test.port());
    ASSERT_TRUE(fourth.send(request));
    EXPECT_EQ(fourth.read_exactly(ok("ok").size(), 300ms), "");
    second.reset();
    EXPECT_EQ(fourth.read_exactly(ok("ok").size(), 5s), ok("ok"));
}

TEST_F(ConnectionLimit, StopEndsTheWait) {
    auto first = served();
    auto second = served();
    RawClient third(test.port());
    ASSERT_TRUE(third.send(request));
    EXPECT_EQ(third.read_exactly(ok("ok").size(), 300ms), "");

    const auto began = std::chrono::steady_clock::now();
    test.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // Never accepted, never answered: the closed listener refuses it.
    EXPECT_EQ(third.read_until_closed(5s), "");
    EXPECT_TRUE(third.closed());
}

}  // namespace
