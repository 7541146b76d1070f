/*
 * Claims the port through a boolean option built from Asio's detail template, as Asio's public
 * options include none for exclusive use.
 */
#include "web/listen_socket.hpp"

#include <boost/asio/detail/socket_option.hpp>

#include <winsock2.h>

namespace qv::web {

void claim_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  using exclusive_address_use = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true), ec);
}

}  // namespace qv::web
