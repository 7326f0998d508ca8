#pragma once

// What every example does last: serve until the server stops, and turn a failed start (the
// port in use, say) into one line on standard error and exit status 1.

#include <iostream>
#include <string>

#include <boost/system/system_error.hpp>

namespace example {

// The failed step's name and the code's own message ("bind: Address already in use"), without
// what Boost 1.79 and later append to what() (the code's category and value, and the source
// location of the throw, a header path).
inline std::string describe(const boost::system::system_error& failure) {
    const std::string what = failure.what();
    const std::string message = failure.code().message();
    const auto at = what.find(message);
    return at == std::string::npos ? message : what.substr(0, at + message.size());
}

template <class Server>
int serve(Server& server) {
    try {
        server.start();
    } catch (const boost::system::system_error& failure) {
        std::cerr << "cannot listen on port " << server.config.port << ": " << describe(failure)
                  << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace example
