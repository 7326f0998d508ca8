// The framework's own conditions: each recognises exactly the codes reported for its reason,
// through the error hook of a real server too, so that a handler that threw can be told from
// a cancel and from a deadline.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/error.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using Vantor::Error;
using vantor_test::RawClient;
using vantor_test::TestServer;
namespace errc = boost::system::errc;

const std::vector<Error> every_reason = {Error::handler_failed, Error::unknown_exception,
                                         Error::bad_request,    Error::too_large,
                                         Error::timeout,        Error::client_closed};

// The conditions `code` compares equal to.
std::vector<Error> matches(const boost::system::error_code& code) {
    std::vector<Error> found;
    for (const Error reason : every_reason) {
        if (code == reason) {
            found.push_back(reason);
        }
    }
    return found;
}

// The cancel of a real timer: what Asio gives for any operation cancelled.
boost::system::error_code real_cancel() {
    boost::asio::io_context context;
    boost::asio::steady_timer timer(context, std::chrono::hours(1));
    boost::system::error_code outcome;
    timer.async_wait([&outcome](const boost::system::error_code& error) { outcome = error; });
    timer.cancel();
    context.run();
    return outcome;
}

TEST(ErrorCondition, EachReportedCodeMatchesItsReasonAndNoOther) {
    struct Row {
        Error reason;
        std::vector<boost::system::error_code> reported;  // the first is `reported_code`'s
    };
    const Row rows[] = {
        {Error::handler_failed, {errc::make_error_code(errc::operation_canceled)}},
        {Error::unknown_exception, {errc::make_error_code(errc::state_not_recoverable)}},
        {Error::bad_request, {errc::make_error_code(errc::protocol_error)}},
        {Error::too_large, {boost::asio::error::message_size}},
        {Error::timeout,
         {boost::asio::error::operation_aborted, boost::asio::error::bad_descriptor}},
        {Error::client_closed, {boost::asio::error::eof}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(Vantor::make_error_condition(row.reason).message());
        EXPECT_EQ(Vantor::detail::reported_code(row.reason), row.reported.front());
        for (const auto& code : row.reported) {
            EXPECT_EQ(matches(code), std::vector<Error>{row.reason}) << code.message();
        }
    }
}

TEST(ErrorCondition, CodesFromElsewhereMatchNoReasonOfTheFramework) {
    const boost::system::error_code foreign[] = {
        boost::asio::error::connection_reset,
        boost::asio::error::broken_pipe,
        boost::asio::error::timed_out,
        boost::asio::error::not_found,
        errc::make_error_code(errc::timed_out),
        // The numbers of the reasons' codes in the other category, generic or system.
        errc::make_error_code(errc::message_size),
        errc::make_error_code(errc::bad_file_descriptor),
        boost::system::error_code(EPROTO, boost::system::system_category()),
        boost::system::error_code(ENOTRECOVERABLE, boost::system::system_category()),
        {},
    };
    for (const auto& code : foreign) {
        EXPECT_TRUE(matches(code).empty()) << code.message();
    }
}

TEST(ErrorCondition, ARealCancelIsNoHandlerFailureThoughBothAreCancelsToTheGenericCondition) {
    const auto cancel = real_cancel();
    const auto handler_failure = Vantor::detail::reported_code(Error::handler_failed);
    // The generic condition cannot tell them apart.
    EXPECT_EQ(cancel, errc::operation_canceled);
    EXPECT_EQ(handler_failure, errc::operation_canceled);
    // In the framework only the server's clock cancels: a cancel reads as a timeout, never as a
    // handler's failure.
    EXPECT_NE(cancel, Error::handler_failed);
    EXPECT_EQ(cancel, Error::timeout);
    EXPECT_NE(handler_failure, Error::timeout);
}

TEST(ErrorCondition, TheCategoryNamesItselfAndEveryReason) {
    const auto condition = Vantor::make_error_condition(Error::too_large);
    EXPECT_STREQ(condition.category().name(), "vantor");
    EXPECT_EQ(condition.message(), "request too large");
    EXPECT_TRUE(condition);
    EXPECT_EQ(Vantor::make_error_condition(Error::timeout).message(), "timeout");
}

// Through a real server: a handler that throws, then a body whose deadline passes.
TEST(ErrorCondition, AHandlerThatThrowsIsTheHandlersFailureAndABodyDeadlineIsATimeout) {
    TestServer test;
    test.record_errors();
    test.server.config.content_timeout = 1;
    test.server.resources["^/fails$"]["GET"] = [](const auto&, const auto&) {
        throw std::runtime_error("handler failed");
    };
    test.server.resources["^/upload$"]["POST"] = vantor_test::echo();
    test.start();

    RawClient failing(test.port());
    ASSERT_TRUE(failing.send("GET /fails HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(failing.read_until_closed(), "");
    auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], Error::handler_failed) << errors[0].message();
    EXPECT_NE(errors[0], Error::timeout);

    RawClient stalling(test.port());
    ASSERT_TRUE(stalling.send("POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n012"));
    EXPECT_EQ(stalling.read_until_closed(), "");
    errors = test.errors.wait_for(2);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[1], Error::timeout) << errors[1].message();
    EXPECT_NE(errors[1], Error::handler_failed);
}

}  // namespace
