// The TCP server's machinery, instantiated once for every program that links
// Vantor::vantor_compiled; server.hpp declares it extern there.
#include <vantor/server.hpp>

template class Vantor::ServerBase<boost::asio::ip::tcp::socket>;
