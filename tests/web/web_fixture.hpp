// A server on an ephemeral loopback port and real HTTP and WebSocket clients
// for it, every wait bounded by a generous deadline.
#pragma once

#include "web/router.hpp"
#include "web/server.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::web::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 10s;

using HttpResponse = http::response<http::string_body>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs the io_context until the operation behind the future is done (not
// until all its work is done: a WebSocket keeps a timer running). The
// operation must complete on this io_context: see on().
template <class T>
T finish(asio::io_context& ioc, std::future<T> future) {
  ioc.restart();
  while (future.wait_for(0s) != std::future_status::ready) {
    if (ioc.run_one() == 0) ioc.restart();
  }
  return future.get();
}

// A completion token for a future that is set by a handler of ioc, rather
// than on a thread of the system executor.
inline auto on(asio::io_context& ioc) { return asio::bind_executor(ioc, asio::use_future); }

struct TempDir : qv::test::TempDir {
  TempDir() : qv::test::TempDir("qv_web") {}
};

// The server runs on its own thread, which is its event loop thread.
class TestServer {
 public:
  explicit TestServer(Router& router, std::size_t workers = 16) : server_(router, {"127.0.0.1", 0, workers}) {}
  // On a free loopback port whatever the options say.
  TestServer(Router& router, Server::Options options) : server_(router, on_free_port(std::move(options))) {}
  ~TestServer() { stop(); }

  void start() {
    auto listening = server_.listen();
    ASSERT_TRUE(listening) << listening.error().text;
    runner_ = std::thread([this] { server_.run(); });
    loop_id_ = runner_.get_id();
  }
  void stop() {
    if (!runner_.joinable()) return;
    server_.stop();
    runner_.join();
  }

  unsigned short port() const { return server_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::thread::id loop_thread() const { return loop_id_; }
  Server& server() { return server_; }

  // Runs fn on the loop and waits for it.
  void on_loop(std::function<void()> fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    ASSERT_TRUE(server_.loop_post()([&] {
      fn();
      done.set_value();
    }));
    ASSERT_EQ(finished.wait_for(kDeadline), std::future_status::ready);
  }

 private:
  static Server::Options on_free_port(Server::Options options) {
    options.address = "127.0.0.1";
    options.port = 0;
    return options;
  }

  Server server_;
  std::thread runner_;
  std::thread::id loop_id_;
};

// One client connection; every operation runs its own io_context until done.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port, std::optional<int> receive_buffer = std::nullopt) : stream_(ioc_) {
    auto& socket = stream_.socket();
    socket.open(tcp::v4());
    if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    stream_.expires_after(kDeadline);
    finish(ioc_, stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), on(ioc_)));
    port_ = port;
  }

  std::string default_host() const { return "127.0.0.1:" + std::to_string(port_); }

  HttpResponse request(http::verb method, std::string target, const Fields& fields = {}, bool set_host = true) {
    http::request<http::string_body> req{method, target, 11};
    if (set_host) req.set(http::field::host, default_host());
    for (const auto& [name, value] : fields) req.set(name, value);
    req.prepare_payload();
    stream_.expires_after(kDeadline);
    finish(ioc_, http::async_write(stream_, req, on(ioc_)));
    return read_response();
  }
  HttpResponse get(std::string target, const Fields& fields = {}) {
    return request(http::verb::get, std::move(target), fields);
  }

  void write_raw(std::string_view bytes) {
    stream_.expires_after(kDeadline);
    finish(ioc_, asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), on(ioc_)));
  }

  HttpResponse read_response() {
    HttpResponse res;
    stream_.expires_after(kDeadline);
    finish(ioc_, http::async_read(stream_, buffer_, res, on(ioc_)));
    return res;
  }

  // True when the server closes the connection (rather than the deadline passing).
  bool closed_by_server() {
    std::array<char, 4096> sink;
    for (;;) {
      stream_.expires_after(kDeadline);
      try {
        finish(ioc_, stream_.async_read_some(asio::buffer(sink), on(ioc_)));
      } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::eof || e.code() == asio::error::connection_reset;
      }
    }
  }

  beast::tcp_stream& stream() { return stream_; }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  unsigned short port_ = 0;
};

class WsClient {
 public:
  // Connects and upgrades; the handshake's HTTP answer is kept in response().
  WsClient(unsigned short port, std::string target = "/ws", const Fields& fields = {},
           std::optional<int> receive_buffer = std::nullopt)
      : ws_(ioc_) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    beast::get_lowest_layer(ws_).expires_after(kDeadline);
    finish(ioc_, beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                   on(ioc_)));
    beast::get_lowest_layer(ws_).expires_never();
    // No idle timeout: Beast's runs from the opening, not from the last
    // message; read() has a deadline of its own.
    websocket::stream_base::timeout timeouts{kDeadline, websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([fields](websocket::request_type& req) {
      for (const auto& [name, value] : fields) req.set(name, value);
    }));
    ws_.read_message_max(0);
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (const auto& [name, value] : fields) {
      if (beast::iequals(name, "Host")) host = value;
    }
    try {
      finish(ioc_, ws_.async_handshake(response_, host, target, on(ioc_)));
      open_ = true;
    } catch (const boost::system::system_error&) {
      open_ = false;
    }
  }

  bool open() const { return open_; }
  const websocket::response_type& response() const { return response_; }

  void send_text(std::string_view text) {
    ws_.text(true);
    finish(ioc_, ws_.async_write(asio::buffer(text.data(), text.size()), on(ioc_)));
  }
  void send_binary(std::string_view bytes) {
    ws_.binary(true);
    finish(ioc_, ws_.async_write(asio::buffer(bytes.data(), bytes.size()), on(ioc_)));
  }
  // The next text message; nothing once the connection has ended, or when
  // nothing came before the deadline (the connection is then dropped).
  std::optional<std::string> read(std::chrono::steady_clock::duration within = kDeadline) {
    beast::flat_buffer buffer;
    asio::steady_timer deadline(ioc_, within);
    deadline.async_wait([this](beast::error_code ec) {
      if (!ec) drop();
    });
    try {
      auto done = ws_.async_read(buffer, on(ioc_));
      finish(ioc_, std::move(done));
      deadline.cancel();
    } catch (const boost::system::system_error& e) {
      last_error_ = e.code();
      deadline.cancel();
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  beast::error_code last_error() const { return last_error_; }

  void close() { finish(ioc_, ws_.async_close(websocket::close_code::normal, on(ioc_))); }
  // Ends the TCP connection without a closing handshake.
  void drop() { beast::get_lowest_layer(ws_).socket().close(); }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  beast::error_code last_error_;
  bool open_ = false;
};

}  // namespace qv::web::testing
