/*
 * Sets one option before bind and reports failure through ec, without throwing.
 */
#include "web/listen_socket.hpp"

namespace qv::web {

void claim_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace qv::web
