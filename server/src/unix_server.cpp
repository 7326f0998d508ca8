// The Unix socket server's machinery, instantiated once for every program that links
// Vantor::vantor_compiled; unix_server.hpp declares it extern there.
#include <vantor/unix_server.hpp>

template class Vantor::ServerBase<boost::asio::local::stream_protocol::socket>;
