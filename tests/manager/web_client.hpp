// Real clients of the service on loopback: one HTTP request per connection,
// and a live-channel client that records every event message it receives.
#pragma once

#include "manager/recording.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  http::fields fields;
  Json json() const { return Json::parse(body); }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs one blocking exchange on a socket of its own. The calls without an error argument throw, so
// a refused connection or a broken answer surfaces as an exception, not as a status of 0.
inline HttpAnswer http_request(unsigned short port, http::verb method, const std::string& target,
                               const Fields& fields = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  http::request<http::empty_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set() replaces a field of the same name, so a caller can override Host, and of a repeated name
  // the last value goes out.
  for (const auto& [name, value] : fields) request.set(name, value);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  // base() is the header part of the message. Copying it and the body lets the answer outlive the
  // socket.
  return {response.result_int(), response.body(), response.base()};
}
inline HttpAnswer http_get(unsigned short port, const std::string& target, const Fields& fields = {}) {
  return http_request(port, http::verb::get, target, fields);
}
inline HttpAnswer http_post(unsigned short port, const std::string& target) {
  return http_request(port, http::verb::post, target);
}

// A page on the live channel. Reads on a thread of its own from the start,
// or only once start_reading() is called (a page that has stopped reading).
class LiveChannelClient : public EventLog {
 public:
  struct Options {
    bool reading = true;
    int receive_buffer = 0;  // bytes; 0 keeps the system's size
  };

  explicit LiveChannelClient(unsigned short port) : LiveChannelClient(port, Options{}) {}
  // Connects and shakes hands on the caller's thread before the io thread exists, so a refusal
  // throws here. Once the thread runs, the stream is touched only by handlers on it.
  LiveChannelClient(unsigned short port, Options options) : work_(asio::make_work_guard(io_)) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    // Set before connecting, because TCP settles its window scaling during the connection's
    // handshake.
    if (options.receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
    socket.connect({asio::ip::address_v4::loopback(), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    thread_ = std::thread([this] { io_.run(); });
    if (options.reading) start_reading();
  }

  ~LiveChannelClient() {
    // Closing the socket makes a pending read or write end with an error, and dropping the work
    // guard lets run() return. Without both, the join below would wait forever.
    asio::post(io_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
      work_.reset();
    });
    thread_.join();
  }
  LiveChannelClient(const LiveChannelClient&) = delete;
  LiveChannelClient& operator=(const LiveChannelClient&) = delete;

  // Call it once, and only for a client built with reading off: a websocket stream allows a single
  // read at a time.
  void start_reading() {
    asio::post(io_, [this] { do_read(); });
  }

  // Messages go out one after another, in the order given.
  void send(std::string text) {
    asio::post(io_, [this, text = std::move(text)]() mutable {
      outgoing_.push_back(std::move(text));
      // A size of 1 means the queue was empty and no write is running. Otherwise the running
      // write's handler picks this message up.
      if (outgoing_.size() == 1) do_write();
    });
  }

  // Waits until the server has ended the connection.
  bool wait_closed(std::chrono::milliseconds timeout = 10s) {
    // Learns of the end from a failed read, so a client that is not reading runs into the timeout
    // and gets false.
    std::unique_lock lock(closed_mutex_);
    return closed_cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  void do_read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        {
          std::lock_guard lock(closed_mutex_);
          closed_ = true;
        }
        closed_cv_.notify_all();
        return;
      }
      add(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      do_read();
    });
  }

  void do_write() {
    ws_.text(true);
    // The message stays at the front until the handler runs, since the write uses its memory. A
    // push_back on a deque leaves that reference valid.
    ws_.async_write(asio::buffer(outgoing_.front()), [this](beast::error_code ec, std::size_t) {
      outgoing_.pop_front();
      if (!ec && !outgoing_.empty()) do_write();
    });
  }

  // Declared first, so it is built before the work guard and the stream that use it and destroyed
  // after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;
  std::thread thread_;
  std::mutex closed_mutex_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

}  // namespace qv::test
