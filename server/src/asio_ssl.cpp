// Asio's TLS parts, built once here for every program that links Vantor::vantor_https_compiled.

// Programs that use what Asio deprecates link these parts too, so all of it is built.
#undef BOOST_ASIO_NO_DEPRECATED

#include <boost/asio/ssl/impl/src.hpp>
