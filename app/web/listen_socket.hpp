// How the listening socket claims its port on this platform.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace qv::web {

// Sets the socket options for bind(). POSIX: SO_REUSEADDR, so that a restart
// is not refused while connections of the last run linger in TIME_WAIT.
// Windows: SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let another
// program bind the same port beside the tool and take its connections.
void claim_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace qv::web
