// What a page sends on the live channel after the upgrade: WebSocket frames of
// any kind, masked or not, fragmented, oversized, broken off, each text
// message handed to the channel's own handlers on the tool's device manager
// while messages to the page are being written.
#include "app_fixture.hpp"
#include "fuzz_support.hpp"
#include "web/live_session.hpp"
#include "web/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace qv;

http::request<http::string_body> upgrade_request() {
  http::request<http::string_body> request{http::verb::get, "/ws", 11};
  request.set(http::field::host, "localhost:8200");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  return request;
}

// The channel's own handlers, with a message sent to the page when it opens
// and each text it sends also sent back, as broadcasts would be: the
// session's writes then run while further frames, pings and closes arrive.
const web::LiveHandlers& echoing(const web::LiveHandlers& live) {
  static const web::LiveHandlers handlers{
      .on_open =
          [&live](const std::shared_ptr<LiveClient>& client) {
            live.on_open(client);
            client->send(std::make_shared<const std::string>(R"({"type": "status"})"));
          },
      .on_text =
          [&live](std::shared_ptr<LiveClient> client, std::string text) {
            client->send(std::make_shared<const std::string>(text));
            return live.on_text(std::move(client), std::move(text));
          },
      .on_close = live.on_close,
  };
  return handlers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::App& app = fuzz::App::instance();
  // A connected pair stands for the page's TCP connection: the session sees
  // the frames, then the end of the stream.
  int fds[2];
  fuzz::require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a socket pair");
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::write(fds[1], data + at, size - at);
    fuzz::require(n > 0, "the frames fit the socket buffer");
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  // The page reads what it is sent, as a page does: the writes of many small
  // messages would otherwise fill the pair's buffer and leave the session
  // waiting on a page that stopped reading, until its ping timeout.
  std::thread page([fd = fds[1]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  });

  const web::LiveHandlers* endpoint = app.router.find_websocket("/ws");
  fuzz::require(endpoint != nullptr, "the live channel is routed");
  asio::ip::tcp::socket socket(app.loop);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  const web::Server::Options options;
  app.run(web::run_live_session(beast::tcp_stream(std::move(socket)), upgrade_request(), echoing(*endpoint),
                                {options.live_max_lag, options.live_ping_timeout}));
  page.join();  // the session's end closed its side
  ::close(fds[1]);
  return 0;
}
