// WebSocket sessions over TCP and Unix sockets, and over TLS where the library has it,
// compiled once for the framework's programs that link vantor_websocket_compiled;
// websocket.hpp declares them extern there. One file: the transports share most of Beast's
// code, which separate files would each compile again.
#include <vantor/server.hpp>
#include <vantor/unix_server.hpp>
#include <vantor/websocket.hpp>
#if defined(VANTOR_HTTPS_COMPILED)
#include <vantor/https_server.hpp>
#endif

template struct Vantor::detail::WebSocketService<boost::asio::ip::tcp::socket, void>;
template struct Vantor::detail::WebSocketService<boost::asio::local::stream_protocol::socket, void>;
#if defined(VANTOR_HTTPS_COMPILED)
template struct Vantor::detail::WebSocketService<
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>, void>;
#endif
