// What a server listens on besides its own TCP port: a Unix domain socket, a listener handed
// to it already open, and a port shared with other servers through SO_REUSEPORT.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <vantor/server.hpp>
#include <vantor/unix_server.hpp>

#include "command.hpp"
#include "handlers.hpp"
#include "raw_client.hpp"
#include "scratch_directory.hpp"
#include "start_failure.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::echoed;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::run_command;
using vantor_test::ScratchDirectory;
using vantor_test::start_failure;
using vantor_test::TestServer;
using vantor_test::UnixPath;
using UnixTestServer = vantor_test::BasicTestServer<Vantor::UnixServer>;
using tcp = boost::asio::ip::tcp;

/// Answers with the peer the request names, so that a test can see what a Unix peer gets.
template <class ServerType>
void answer_with_peer(ServerType& server) {
    server.resources["^/peer$"]["GET"] = [](const auto& response, const auto& request) {
        *response << ok("[" + request->remote_address +
                        "]:" + std::to_string(request->remote_port));
    };
    server.resources["^/echo$"]["POST"] = vantor_test::echo<ServerType>();
}

/// Runs `server.start()` expecting it to fail before it serves; one that serves is stopped
/// at once, and fails the test.
boost::system::system_error failure_without_serving(Vantor::UnixServer& server) {
    server.io_service = std::make_shared<boost::asio::io_context>();
    boost::asio::post(*server.io_service, [&server] { server.stop(); });
    return start_failure(server);
}

/// The answer of the server at `path` to one request.
std::string peer_over(const std::string& path) {
    RawClient client(UnixPath{path});
    client.send("GET /peer HTTP/1.1\r\nConnection: close\r\n\r\n");
    return client.read_until_closed();
}

class UnixSocket : public ::testing::Test {
  protected:
    void start() {
        test_.server.path = socket_path_;
        answer_with_peer(test_.server);
        test_.start();
    }

    /// A socket of this process bound at the path and not listening, as another server is
    /// between its bind and its listen.
    int bind_without_listening() const {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path_.c_str());
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return descriptor;
    }

    ScratchDirectory directory_;
    const std::string socket_path_ = directory_.file("server.sock");
    UnixTestServer test_;
};

TEST_F(UnixSocket, ServesKeptAndPipelinedRequestsToARawClient) {
    start();
    RawClient client(UnixPath{socket_path_});
    ASSERT_TRUE(client.send("GET /peer HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(ok("[]:0").size()), ok("[]:0"));
    // Two more on the kept connection, sent back to back.
    ASSERT_TRUE(
        client.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                    "GET /peer HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.read_until_closed(), echoed("POST", "/echo", "abc") + ok("[]:0"));
    EXPECT_TRUE(client.closed());
}

TEST_F(UnixSocket, ServesCurl) {
    start();
    const auto curl = "curl --silent --show-error --max-time 10 --unix-socket " + socket_path_;
    EXPECT_EQ(run_command(curl + " http://localhost/peer").output, "[]:0");
    EXPECT_EQ(run_command(curl + " --data-binary hello http://localhost/echo").output,
              "POST /echo hello");
}

TEST_F(UnixSocket, ReplacesTheSocketFileOfAServerThatIsGone) {
    {
        boost::asio::io_context context;
        boost::asio::local::stream_protocol::acceptor gone(
            context, boost::asio::local::stream_protocol::endpoint(socket_path_));
    }
    ASSERT_TRUE(std::filesystem::is_socket(socket_path_));
    start();
    RawClient client(UnixPath{socket_path_});
    ASSERT_TRUE(client.send("GET /peer HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(ok("[]:0").size()), ok("[]:0"));
}

TEST_F(UnixSocket, LeavesAnyOtherFileAndALiveServerAlone) {
    const std::string regular = directory_.file("data");
    std::ofstream(regular) << "keep me";
    Vantor::UnixServer over_file;
    over_file.path = regular;
    EXPECT_EQ(std::string(start_failure(over_file).what()).rfind("bind", 0), 0U);
    EXPECT_EQ(std::filesystem::file_size(regular), 7U);

    start();
    Vantor::UnixServer second;
    second.path = socket_path_;
    const auto failure = start_failure(second);
    EXPECT_EQ(failure.code(), boost::system::errc::address_in_use) << failure.what();
    RawClient client(UnixPath{socket_path_});
    ASSERT_TRUE(client.send("GET /peer HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(ok("[]:0").size()), ok("[]:0"));
}

TEST_F(UnixSocket, LeavesASocketThatAProcessHasBoundAndNotYetListensOn) {
    const int other = bind_without_listening();
    struct stat bound {};
    ASSERT_EQ(::lstat(socket_path_.c_str(), &bound), 0);

    test_.server.path = socket_path_;
    const auto failure = failure_without_serving(test_.server);
    EXPECT_EQ(failure.code(), boost::system::errc::address_in_use) << failure.what();
    EXPECT_EQ(std::string(failure.what()).rfind("bind", 0), 0U) << failure.what();

    // Still the other's file: once it listens, its clients reach it.
    struct stat after {};
    ASSERT_EQ(::lstat(socket_path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, bound.st_ino);
    ASSERT_EQ(::listen(other, 4), 0);
    EXPECT_NO_THROW(RawClient(UnixPath{socket_path_}));
    ::close(other);
}

TEST_F(UnixSocket, RefusesAnEmptyPath) {
    test_.server.path.clear();
    const auto failure = failure_without_serving(test_.server);
    EXPECT_EQ(failure.code(), boost::system::errc::invalid_argument) << failure.what();
    EXPECT_EQ(std::string(failure.what()).rfind("bind", 0), 0U) << failure.what();
}

TEST_F(UnixSocket, RemovesItsSocketFileWhenItStopsAndCanStartAgain) {
    start();
    ASSERT_TRUE(std::filesystem::is_socket(socket_path_));
    test_.stop();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path_)));

    // Started again on the same path, then its file replaced by another's before the stop:
    // that file stays.
    test_.start();
    EXPECT_EQ(peer_over(socket_path_), ok("[]:0"));
    std::filesystem::remove(socket_path_);
    std::ofstream(socket_path_) << "another's";
    test_.stop();
    EXPECT_EQ(std::filesystem::file_size(socket_path_), 9U);
}

TEST_F(UnixSocket, SetsTheModeOfItsSocketFileBeforeItListens) {
    using std::filesystem::perms;
    for (const auto mode : {perms::owner_read | perms::owner_write,
                            perms::owner_all | perms::group_read | perms::group_write |
                                perms::others_read | perms::others_write}) {
        test_.server.socket_mode = mode;
        start();
        EXPECT_EQ(std::filesystem::status(socket_path_).permissions(), mode);
        EXPECT_EQ(peer_over(socket_path_), ok("[]:0"));
        test_.stop();
    }
}

// A name that begins with a NUL byte lives in the abstract namespace: no file, so no mode.
TEST_F(UnixSocket, ServesAnAbstractNameAndRefusesAModeForIt) {
    const std::string name = std::string(1, '\0') + "vantor-test-" + std::to_string(::getpid());
    test_.server.path = name;
    answer_with_peer(test_.server);
    test_.start();
    boost::asio::io_context context;
    boost::asio::local::stream_protocol::socket client(context);
    client.connect(boost::asio::local::stream_protocol::endpoint(name));
    boost::asio::write(client, boost::asio::buffer(
                                   std::string("GET /peer HTTP/1.1\r\nConnection: close\r\n\r\n")));
    std::string reply;
    boost::system::error_code end;
    boost::asio::read(client, boost::asio::dynamic_buffer(reply), end);
    EXPECT_EQ(reply, ok("[]:0"));
    client.close();
    test_.stop();

    Vantor::UnixServer with_mode;
    with_mode.path = name;
    with_mode.socket_mode = std::filesystem::perms::owner_all;
    const auto failure = failure_without_serving(with_mode);
    EXPECT_EQ(std::string(failure.what()).rfind("chmod", 0), 0U) << failure.what();
}

// As under socket activation: the listening descriptor is made before the server, which
// would fail to bind the port in its configuration.
TEST(AdoptedListener, IsServedInsteadOfTheConfiguredPort) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(descriptor, 16), 0);

    TestServer test;
    test.server.config.bind_address = "192.0.2.1";  // not an address of this machine
    test.server.resources["^/$"]["GET"] = vantor_test::answer("adopted");
    test.server.io_service = std::make_shared<boost::asio::io_context>();
    test.server.acceptor =
        std::make_unique<tcp::acceptor>(*test.server.io_service, tcp::v4(), descriptor);
    const unsigned short port = test.server.acceptor->local_endpoint().port();
    test.start();
    for (int request = 0; request < 2; ++request) {
        RawClient client(port);
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_exactly(ok("adopted").size()), ok("adopted"));
    }
}

TEST(ReusePort, ServersOnOnePortShareItsConnections) {
    TestServer first;
    TestServer second;
    first.server.config.reuse_port = true;
    second.server.config.reuse_port = true;
    first.server.resources["^/$"]["GET"] = vantor_test::answer("first");
    second.server.resources["^/$"]["GET"] = vantor_test::answer("second");
    first.start();
    second.server.config.port = first.port();
    second.start();
    ASSERT_EQ(second.port(), first.port());

    // The system spreads connections by their source port: in 64, both servers get some.
    std::set<std::string> served_by;
    for (int connection = 0; connection < 64 && served_by.size() < 2; ++connection) {
        RawClient client(first.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
        served_by.insert(client.read_until_closed());
    }
    EXPECT_EQ(served_by, (std::set<std::string>{ok("first"), ok("second")}));
}

}  // namespace
