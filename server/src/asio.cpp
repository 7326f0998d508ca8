// Asio's own compiled parts, built once here for every program that links
// Vantor::vantor_compiled (which defines BOOST_ASIO_SEPARATE_COMPILATION for them).

// Programs that use what Asio deprecates link these parts too, so all of it is built.
#undef BOOST_ASIO_NO_DEPRECATED

#include <boost/asio/impl/src.hpp>
