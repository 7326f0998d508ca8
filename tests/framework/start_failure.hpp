#pragma once

// Starting a server that is expected to fail.

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

namespace vantor_test {

/// Runs `server.start()` on this thread, expecting it to throw; returns what it threw.
template <class ServerType>
boost::system::system_error start_failure(ServerType& server) {
    try {
        server.start();
    } catch (const boost::system::system_error& failure) {
        return failure;
    }
    ADD_FAILURE() << "start did not throw";
    return boost::system::system_error(boost::system::error_code());
}

}  // namespace vantor_test
