#include "web/live_session.hpp"

#include "web/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <exception>

namespace qv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// One page on the live channel. Everything here runs on the event loop thread;
// a single write is in flight at a time, the rest wait in a bounded queue.
class LiveSession final : public LiveClient, public std::enable_shared_from_this<LiveSession> {
 public:
  LiveSession(beast::tcp_stream stream, LiveLimits limits) : ws_(std::move(stream)), limits_(limits) {}

  void send(std::shared_ptr<const std::string> text) override {
    if (!open_ || !text) return;
    const auto now = Clock::now();
    if (too_far_behind(*text, now)) {
      log_warning("closing a live-channel client that has fallen too far behind");
      end();
      return;
    }
    waiting_bytes_ += cost(*text);
    waiting_.push_back({std::move(text), now});
    if (!in_flight_.text) write_next();
  }

  Task<> run(boost::beast::http::request<boost::beast::http::string_body> request, const LiveHandlers& handlers);

 private:
  struct Queued {
    std::shared_ptr<const std::string> text;
    Clock::time_point queued_at;
  };

  static std::size_t cost(const std::string& text) { return text.size() + QUEUED_MESSAGE_OVERHEAD_BYTES; }

  // Messages wait only behind one being written, so that one is the oldest.
  bool too_far_behind(const std::string& text, Clock::time_point now) const {
    if (waiting_.empty()) return false;
    return waiting_bytes_ + cost(text) > MAX_QUEUED_BYTES || now - in_flight_.queued_at > limits_.max_lag;
  }

  void write_next() {
    in_flight_ = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= cost(*in_flight_.text);
    ws_.text(true);
    ws_.async_write(asio::buffer(*in_flight_.text),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    in_flight_ = {};
    if (ec) {
      end();
      return;
    }
    if (open_ && !waiting_.empty()) write_next();
  }

  // Ends the connection from this side at once: no closing handshake, which a
  // page that does not read would never complete. The pending read and write
  // then fail, and the read loop ends. The message being written stays until
  // its write has failed.
  void end() {
    open_ = false;
    waiting_.clear();
    waiting_bytes_ = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws_;
  LiveLimits limits_;
  Queued in_flight_;
  std::deque<Queued> waiting_;
  std::size_t waiting_bytes_ = 0;
  bool open_ = false;  // accepted and not yet ended
};

// Calls on_close however the connection's coroutine ends: returning, failing,
// or destroyed with the loop.
class CloseNotice {
 public:
  CloseNotice(const LiveHandlers& handlers, std::shared_ptr<LiveClient> client)
      : handlers_(handlers), client_(std::move(client)) {}
  CloseNotice(const CloseNotice&) = delete;
  CloseNotice& operator=(const CloseNotice&) = delete;
  ~CloseNotice() {
    if (!handlers_.on_close) return;
    try {
      handlers_.on_close(client_);
    } catch (const std::exception& e) {
      log_error(std::string("live channel close: ") + e.what());
    } catch (...) {
      log_error("live channel close: unknown failure");
    }
  }

 private:
  const LiveHandlers& handlers_;
  std::shared_ptr<LiveClient> client_;
};

Task<> LiveSession::run(boost::beast::http::request<boost::beast::http::string_body> request,
                        const LiveHandlers& handlers) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = limits_.ping_timeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(MAX_INCOMING_MESSAGE_BYTES);
  auto [accept_ec] = co_await ws_.async_accept(request, kUseTuple);
  if (accept_ec) co_return;
  open_ = true;
  auto self = shared_from_this();
  CloseNotice notice(handlers, self);
  if (handlers.on_open) handlers.on_open(self);

  beast::flat_buffer buffer;
  while (open_) {
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    if (ec) break;
    const bool text = ws_.got_text();
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (!text || !handlers.on_text) continue;  // binary messages are not part of the channel
    std::exception_ptr failure;
    try {
      co_await handlers.on_text(self, std::move(message));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log_error(std::string("live channel message: ") + e.what());
      } catch (...) {
        log_error("live channel message: unknown failure");
      }
      break;
    }
  }
  // After the client's own close Beast has completed the handshake; on any
  // other way out the connection is ended here.
  if (open_) end();
}

}  // namespace

Task<> run_live_session(beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
                        const LiveHandlers& handlers, LiveLimits limits) {
  auto session = std::make_shared<LiveSession>(std::move(stream), limits);
  co_await session->run(std::move(request), handlers);
}

}  // namespace qv::web
