// Starting a server: what it listens on, how many threads serve, and how start fails.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "error_counts.hpp"
#include "handlers.hpp"
#include "raw_client.hpp"
#include "start_failure.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::answer;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::start_failure;
using vantor_test::TestServer;
using tcp = boost::asio::ip::tcp;

TEST(Lifecycle, HostNameAsBindAddressFailsBeforeAnySocketExists) {
    Vantor::Server server;
    server.config.port = 0;
    server.config.bind_address = "localhost";
    const auto failure = start_failure(server);
    EXPECT_EQ(failure.code(), boost::system::errc::invalid_argument);
    // No step name in front of the message (which Boost 1.79 and later follow with the code).
    EXPECT_EQ(std::string(failure.what()).rfind(failure.code().message(), 0), 0U) << failure.what();
    EXPECT_EQ(server.acceptor, nullptr);
}

TEST(Lifecycle, PortInUseFailsAtBind) {
    TestServer holder;
    holder.start();
    Vantor::Server server;
    server.config.port = holder.port();
    server.config.bind_address = "127.0.0.1";
    const auto failure = start_failure(server);
    EXPECT_EQ(failure.code(), boost::system::errc::address_in_use);
    EXPECT_EQ(std::string(failure.what()).rfind("bind", 0), 0U) << failure.what();
}

TEST(Lifecycle, SecondStartAfterTheServiceWasStoppedByHandFailsAtOpen) {
    Vantor::Server server;
    server.config.port = 0;
    server.config.bind_address = "127.0.0.1";
    server.io_service = std::make_shared<boost::asio::io_context>();
    // Not a stop: the acceptor stays open, so the next start cannot open it again.
    boost::asio::post(*server.io_service, [&] { server.io_service->stop(); });
    server.start();
    const auto failure = start_failure(server);
    EXPECT_EQ(std::string(failure.what()).rfind("open", 0), 0U) << failure.what();
}

TEST(Lifecycle, NoWorkerThreadsListensButServesNothing) {
    Vantor::Server server;
    server.config.port = 0;
    server.config.bind_address = "127.0.0.1";
    server.config.worker_threads = 0;
    server.resources["^/$"]["GET"] = answer("ok");
    const auto start = std::chrono::steady_clock::now();
    server.start();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(server.workers.empty());

    // The kernel completes the connection on the listening socket; nothing answers it.
    RawClient client(server.acceptor->local_endpoint().port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_until_closed(std::chrono::milliseconds(1000)), "");
    EXPECT_FALSE(client.closed());
}

TEST(Lifecycle, FourWorkerThreadsServeFourRequestsAtOnce) {
    TestServer test;
    test.server.config.worker_threads = 4;
    std::mutex mutex;
    std::condition_variable all_in;
    int inside = 0;
    // Each handler waits until four are running together, which only four threads allow.
    test.server.resources["^/$"]["GET"] = [&](const auto& response, const auto&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        all_in.notify_all();
        const bool together =
            all_in.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 4; });
        *response << ok(together ? "together" : "alone");
    };
    test.start();

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(test.port()));
        ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\n\r\n"));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->read_exactly(ok("together").size(), std::chrono::seconds(15)),
                  ok("together"));
    }
    test.stop();
    // start returned, so every thread it made has been joined: one for each worker thread,
    // as the calling thread keeps the listener.
    ASSERT_EQ(test.server.workers.size(), 4U);
    for (const auto& worker : test.server.workers) {
        EXPECT_FALSE(worker.joinable());
    }
}

TEST(Lifecycle, RequestKnowsItsPeer) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = [](const auto& response, const auto& request) {
        *response << ok(request->remote_address + " " + std::to_string(request->remote_port));
    };
    test.start();
    RawClient client(test.port());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::string expected = ok("127.0.0.1 " + std::to_string(ntohs(local.sin_port)));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
}

// Reads from a connected descriptor until `size` bytes have come, the peer closes, or 5 s pass.
std::string read_reply(int descriptor, std::size_t size) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char chunk[256];
    while (reply.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{descriptor, POLLIN, 0};
        if (::poll(&waiting, 1, 100) == 1) {
            const ssize_t n = ::recv(descriptor, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            reply.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return reply;
}

bool has_ipv6_loopback() {
    boost::asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(tcp::v6(), error);
    if (!error) {
        probe.bind({boost::asio::ip::address_v6::loopback(), 0}, error);
    }
    return !error;
}

TEST(Lifecycle, ListensOnTheIpv6Loopback) {
    if (!has_ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    TestServer test;
    test.server.config.bind_address = "::1";
    test.server.resources["^/$"]["GET"] = [](const auto& response, const auto& request) {
        *response << ok(request->remote_address);
    };
    test.start();
    EXPECT_TRUE(test.server.acceptor->local_endpoint().address().is_v6());
    EXPECT_TRUE(test.server.acceptor->local_endpoint().address().is_loopback());

    boost::asio::io_context io;
    tcp::socket client(io);
    client.connect({boost::asio::ip::address_v6::loopback(), test.port()});
    boost::asio::write(client, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(read_reply(client.native_handle(), ok("::1").size()), ok("::1"));
}

// While it lives, this process can open no further descriptor: the limit is lowered to just
// above the highest one open, and every free number below it is taken.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int taken; (taken = ::dup(0)) >= 0;) {
            taken_.push_back(taken);
        }
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
    ~DescriptorsExhausted() {
        for (int taken : taken_) {
            ::close(taken);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(Lifecycle, AcceptFailureForWantOfDescriptorsPausesThenAcceptingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks of this build probe memory through a pipe of their own,
    // which cannot be opened while every descriptor is taken, and then report a false fault.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    TestServer test;
    test.record_errors();
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.start();

    // The client's socket is made first: connecting needs no new descriptor, accepting does.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(test.port());
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        DescriptorsExhausted exhausted;
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        EXPECT_GE(vantor_test::wait_for_errors(test.errors, boost::asio::error::no_descriptors, 1),
                  1U);
        // Each failure pauses accepting for a moment and is reported once: a loop retrying at
        // once would report millions of them in this time.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto errors = test.errors.snapshot();
        EXPECT_LE(std::count(errors.begin(), errors.end(), boost::asio::error::no_descriptors), 20);
    }
    // The connection has waited in the backlog; the next accept takes it.
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(read_reply(client, ok("ok").size()), ok("ok"));
    ::close(client);
}

TEST(Lifecycle, StartRaisesTheSoftDescriptorLimitToTheHardOneUnlessToldNot) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 512) {
        GTEST_SKIP() << "the hard descriptor limit leaves no room below it";
    }
    for (const bool raise : {true, false}) {
        rlimit lowered = saved;
        lowered.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        {
            TestServer test;
            test.server.config.raise_file_limit = raise;
            test.start();
        }
        rlimit during{};
        ::getrlimit(RLIMIT_NOFILE, &during);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(during.rlim_cur, raise ? saved.rlim_max : 256) << "raise_file_limit " << raise;
        EXPECT_EQ(during.rlim_max, saved.rlim_max);
    }
}

}  // namespace
