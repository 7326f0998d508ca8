#pragma once

// What every example does last: serve until the server stops, and turn a failed start (the
// port in use, say) into one line on standard error and exit status 1.

#include <iostream>

#include <boost/system/system_error.hpp>

namespace example {

template <class Server>
int serve(Server& server) {
    try {
        server.start();
    } catch (const boost::system::system_error& failure) {
        std::cerr << "cannot listen on port " << server.config.port << ": " << failure.what()
                  << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace example
