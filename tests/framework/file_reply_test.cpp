// Byte ranges of a file sent with send_file over TCP and Unix sockets: exact bytes in order with
// what the reply writes around them, a file shorter than the range, a peer that resets in the
// middle, the reply's deadline cutting a transfer the client does not read, and the serving
// thread left free by a transfer that waits and given its signal mask back.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/unix_server.hpp>

#include "file_routes.hpp"
#include "handlers.hpp"
#include "raw_client.hpp"
#include "scratch_directory.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::after_file;
using vantor_test::ok;
using vantor_test::range_reply;
using vantor_test::RawClient;
using vantor_test::ScratchDirectory;
using vantor_test::UnixPath;
using Clock = std::chrono::steady_clock;

// Several times what a loopback socket takes at once, so sends wait for room on the way.
constexpr std::size_t file_size = 24 * 1024 * 1024 + 4321;

// Both kinds take the file's bytes straight from the system rather than through the process.
static_assert(Vantor::detail::sends_files_directly<Vantor::Server::socket_type>);
static_assert(Vantor::detail::sends_files_directly<Vantor::UnixServer::socket_type>);

// Waits until the file routes' callbacks have been told `count` outcomes; returns them all.
std::vector<boost::system::error_code> told(vantor_test::FileOutcomes& outcomes,
                                            std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (outcomes.snapshot().size() < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return outcomes.snapshot();
}

// The same tests over TCP and over a Unix socket: each makes its clients for its own server.
struct OverTcp {
    using ServerType = Vantor::Server;
    static void prepare(vantor_test::BasicTestServer<ServerType>&, const ScratchDirectory&) {}
    static RawClient client(vantor_test::BasicTestServer<ServerType>& test,
                            const ScratchDirectory&) {
        return RawClient(test.port());
    }
};

struct OverUnixSocket {
    using ServerType = Vantor::UnixServer;
    static void prepare(vantor_test::BasicTestServer<ServerType>& test,
                        const ScratchDirectory& directory) {
        test.server.path = directory.file("server.sock");
    }
    static RawClient client(vantor_test::BasicTestServer<ServerType>&,
                            const ScratchDirectory& directory) {
        return RawClient(UnixPath{directory.file("server.sock")});
    }
};

template <class Kind>
class FileReply : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { contents_ = vantor_test::file_pattern(file_size); }

    void SetUp() override {
        vantor_test::write_file(directory_.file("data.bin"), contents_);
        Kind::prepare(test_, directory_);
        test_.server.config.worker_threads = 2;
        test_.server.resources["^/small$"]["GET"] = vantor_test::answer<ServerType>("small");
        vantor_test::serve_file_ranges(test_.server, directory_.file("data.bin"), outcomes_);
        test_.record_errors();
    }

    void start(std::int64_t content_timeout = 300) {
        test_.server.config.content_timeout = content_timeout;
        test_.start();
    }

    RawClient client() { return Kind::client(test_, directory_); }

    static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\n\r\n"; }

    std::vector<boost::system::error_code> outcomes(std::size_t count) {
        return told(*outcomes_, count);
    }

    using ServerType = typename Kind::ServerType;
    static inline std::string contents_;
    ScratchDirectory directory_;
    vantor_test::BasicTestServer<ServerType> test_;
    std::shared_ptr<vantor_test::FileOutcomes> outcomes_ =
        std::make_shared<vantor_test::FileOutcomes>();
};

using Kinds = ::testing::Types<OverTcp, OverUnixSocket>;
TYPED_TEST_SUITE(FileReply, Kinds);

TYPED_TEST(FileReply, RangesArriveExactlyWithTheRestOfTheReplyOnAKeptConnection) {
    this->start();
    struct Case {
        const char* name;
        std::string path;
        std::size_t offset;
        std::size_t length;
    };
    const std::size_t whole = file_size;
    const Case cases[] = {
        {"the whole file", "/range/0/" + std::to_string(whole), 0, whole},
        {"nothing", "/range/5/0", 5, 0},
        {"one byte inside", "/range/1000/1", 1000, 1},
        {"the last byte", "/range/" + std::to_string(whole - 1) + "/1", whole - 1, 1},
        {"a middle part", "/range/300000/1234567", 300000, 1234567},
        {"from another thread", "/later/77/3000000", 77, 3000000},
    };
    auto client = this->client();
    for (const auto& row : cases) {
        ASSERT_TRUE(client.send(this->get(row.path))) << row.name;
        const auto expected = range_reply(this->contents_, row.offset, row.length);
        // Compared whole, without printing megabytes on a failure.
        EXPECT_TRUE(client.read_exactly(expected.size()) == expected) << row.name;
    }
    // Pipelined behind a file, a plain reply follows it intact.
    ASSERT_TRUE(client.send(this->get("/range/10/2000000") + this->get("/small")));
    const auto expected = range_reply(this->contents_, 10, 2000000) + ok("small");
    EXPECT_TRUE(client.read_exactly(expected.size()) == expected);
    EXPECT_EQ(this->outcomes(std::size(cases) + 1),
              std::vector<boost::system::error_code>(std::size(cases) + 1));
    EXPECT_TRUE(this->test_.errors.snapshot().empty());
}

TYPED_TEST(FileReply, AFileShorterThanTheRangeSendsWhatItHasThenTellsEndOfFile) {
    this->start();
    struct Case {
        const char* name;
        std::size_t offset;
        std::size_t length;
        std::size_t available;
    };
    const Case cases[] = {
        {"ends inside the range", file_size - 100, 1000, 100},
        {"begins past the end", file_size + 10, 1000, 0},
    };
    for (const auto& row : cases) {
        auto client = this->client();
        ASSERT_TRUE(client.send(
            this->get("/range/" + std::to_string(row.offset) + "/" + std::to_string(row.length))));
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(row.length + after_file.size()) +
            "\r\n\r\n";
        EXPECT_EQ(client.read_until_closed(),
                  head + this->contents_.substr(std::min(row.offset, file_size), row.available))
            << row.name;
        EXPECT_TRUE(client.closed()) << row.name;
    }
    const auto told = this->outcomes(2);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], boost::asio::error::eof);
    EXPECT_EQ(told[1], boost::asio::error::eof);
    // Ended gracefully, as the callback asked: nothing for the error hook.
    EXPECT_TRUE(this->test_.errors.snapshot().empty());
}

TYPED_TEST(FileReply, APeerThatResetsInTheMiddleFailsTheTransferAndTheServerGoesOn) {
    this->start();
    {
        auto client = this->client();
        const int small = 16 * 1024;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(client.send(this->get("/range/0/" + std::to_string(file_size))));
        ASSERT_EQ(client.read_exactly(1024 * 1024).size(), 1024u * 1024u);
        client.reset();
    }
    const auto told = this->outcomes(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0] && told[0] != boost::asio::error::eof) << told[0].message();
    // The reply's final send then fails with the same error, and is reported.
    EXPECT_EQ(this->test_.errors.wait_for(1), told);

    auto next = this->client();
    ASSERT_TRUE(next.send(this->get("/small")));
    EXPECT_EQ(next.read_exactly(ok("small").size()), ok("small"));
}

TYPED_TEST(FileReply, AHeadLargerThanTheSocketTakesGoesWholeBeforeTheFile) {
    // Far more than the socket takes at once, so the head itself must wait for room.
    constexpr std::size_t pad = 8 * 1024 * 1024;
    const std::string path = "/padded/" + std::to_string(pad) + "/100/3000000";
    this->start();
    {
        auto client = this->client();
        ASSERT_TRUE(client.send(this->get(path) + this->get("/small")));
        const auto expected = range_reply(this->contents_, 100, 3000000, pad) + ok("small");
        EXPECT_TRUE(client.read_exactly(expected.size()) == expected);
    }
    {
        // A peer that resets while the head is still on its way.
        auto client = this->client();
        const int small = 16 * 1024;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(client.send(this->get(path)));
        ASSERT_EQ(client.read_exactly(64 * 1024).size(), 64u * 1024u);
        client.reset();
    }
    const auto told = this->outcomes(2);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_FALSE(told[0]) << told[0].message();
    EXPECT_TRUE(told[1] && told[1] != boost::asio::error::eof) << told[1].message();
    // Reported once, beside the end of file of the first client, which left between requests.
    const auto reported = this->test_.errors.wait_for(2);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), told[1]), 1);

    auto next = this->client();
    ASSERT_TRUE(next.send(this->get("/small")));
    EXPECT_EQ(next.read_exactly(ok("small").size()), ok("small"));
}

TYPED_TEST(FileReply, TheRepliesDeadlineCutsATransferTheClientDoesNotRead) {
    this->start(1);
    auto client = this->client();
    const int small = 16 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto began = Clock::now();
    ASSERT_TRUE(client.send(this->get("/range/0/" + std::to_string(file_size))));
    const auto told = this->outcomes(1);
    const auto took = Clock::now() - began;
    ASSERT_EQ(told.size(), 1u);
    // The wait for room aborted, or (over a Unix socket) the write met the shut-down socket.
    EXPECT_TRUE(told[0] && told[0] != boost::asio::error::eof) << told[0].message();
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    // What arrived before the cut is a start of the reply, and then the connection is gone.
    const auto received = client.read_until_closed();
    EXPECT_TRUE(client.closed());
    EXPECT_LT(received.size(), file_size);
    EXPECT_EQ(this->test_.errors.wait_for(1).size(), 1u);
}

// Whether SIGPIPE is blocked on the calling thread, and whether one waits for it there.
struct PipeSignalState {
    bool blocked = false;
    bool pending = false;
};

PipeSignalState pipe_signal_state() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigset_t pending;
    sigpending(&pending);
    return {sigismember(&mask, SIGPIPE) == 1, sigismember(&pending, SIGPIPE) == 1};
}

// One thread, the caller's of start, serves everything. A transfer that waits for room leaves it
// free for another client; the peer's close then makes the transfer's sendfile raise SIGPIPE (on
// a Unix socket every time), whose default action would end the process. Once start returns,
// the thread has its mask as before, with no SIGPIPE left to strike later.
TEST(FileReplyThread, FreeBesideAWaitingTransferAndGivenItsSignalMaskBack) {
    using Vantor::UnixServer;
    const ScratchDirectory directory;
    vantor_test::write_file(directory.file("data.bin"), vantor_test::file_pattern(file_size));
    UnixServer server;
    server.path = directory.file("server.sock");
    server.io_service = std::make_shared<boost::asio::io_context>();
    server.resources["^/small$"]["GET"] = vantor_test::answer<UnixServer>("small");
    const auto outcomes = std::make_shared<vantor_test::FileOutcomes>();
    vantor_test::serve_file_ranges(server, directory.file("data.bin"), outcomes);
    std::promise<void> serving;
    boost::asio::post(*server.io_service, [&] { serving.set_value(); });
    PipeSignalState before, after;
    std::thread runner([&] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        before = pipe_signal_state();
        server.start();
        after = pipe_signal_state();
    });
    if (serving.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        RawClient waiting(UnixPath{directory.file("server.sock")});
        const int small = 16 * 1024;
        ::setsockopt(waiting.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(
            waiting.send("GET /range/0/" + std::to_string(file_size) + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(waiting.read_exactly(64 * 1024).size(), 64u * 1024u);
        RawClient other(UnixPath{directory.file("server.sock")});
        EXPECT_TRUE(other.send("GET /small HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(other.read_exactly(ok("small").size()), ok("small"));
        waiting.reset();
        EXPECT_EQ(told(*outcomes, 1),
                  std::vector<boost::system::error_code>{boost::asio::error::broken_pipe});
    } else {
        ADD_FAILURE() << "the server did not start";
    }
    server.stop();
    runner.join();
    EXPECT_FALSE(before.blocked);
    EXPECT_FALSE(after.blocked);
    EXPECT_FALSE(after.pending);
}

}  // namespace
