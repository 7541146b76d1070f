#include "web/live_session.hpp"

#include "web/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <exception>

namespace qv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// One page on the live channel. Everything here runs on the event loop thread;
// a single write is in flight at a time, the rest wait in a bounded queue.
class LiveSession final : public LiveClient, public std::enable_shared_from_this<LiveSession> {
 public:
  explicit LiveSession(beast::tcp_stream stream) : ws_(std::move(stream)) {}

  void send(std::shared_ptr<const std::string> text) override {
    if (!open_ || !text) return;
    if (queue_.size() + 1 > MAX_QUEUED_MESSAGES || queued_bytes_ + text->size() > MAX_QUEUED_BYTES) {
      log_warning("closing a live-channel client that has fallen too far behind");
      end();
      return;
    }
    queued_bytes_ += text->size();
    queue_.push_back(std::move(text));
    if (!writing_) write_next();
  }

  Task<> run(boost::beast::http::request<boost::beast::http::string_body> request, const LiveHandlers& handlers);

 private:
  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (ec) {
      end();
      return;
    }
    if (open_ && !queue_.empty()) write_next();
  }

  // Ends the connection from this side at once: no closing handshake, which a
  // page that does not read would never complete. The pending read and write
  // then fail, and the read loop ends.
  void end() {
    open_ = false;
    // The message being written stays until its write has failed.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queued_bytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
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
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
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
                        const LiveHandlers& handlers) {
  auto session = std::make_shared<LiveSession>(std::move(stream));
  co_await session->run(std::move(request), handlers);
}

}  // namespace qv::web
