// The TLS server's machinery, instantiated once for every program that links
// Vantor::vantor_https_compiled; https_server.hpp declares it extern there.
#include <vantor/https_server.hpp>

template class Vantor::ServerBase<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
