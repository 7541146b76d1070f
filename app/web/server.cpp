#include "web/server.hpp"

#include "web/connection_limits.hpp"
#include "web/descriptor_limit.hpp"
#include "web/file_answer.hpp"
#include "web/host_check.hpp"
#include "web/launcher.hpp"
#include "web/listen_socket.hpp"
#include "web/live_session.hpp"
#include "web/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <exception>

namespace qv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A request line and header fields beyond this are refused; no route reads a
// body, so a small one is enough.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Every unparsed byte of a request waits in the read buffer, so its bound also
// bounds what the header limit does not count: a chunk's size line and the
// trailer block. It keeps a trailer field far below the size at which the
// parser throws instead of failing the read.
constexpr std::size_t kMaxBufferedBytes = 2 * kMaxHeaderBytes;
// An idle keep-alive connection, or a request that stalls, is closed after this.
constexpr auto kReadTimeout = 60s;
constexpr auto kWriteTimeout = 30s;
// Unread input that is left when a refused request is closed, read and dropped
// so that the client still gets the answer rather than a reset.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
constexpr auto kDrainTimeout = 2s;

// The answer for a request the parser gave up on; none when the client only
// went away or stalled. Past the header limit within the request line, it is
// the target that is too long (414), not the header fields (431).
std::optional<unsigned> refusal_for(const beast::error_code& ec, bool in_request_line) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return in_request_line ? 414 : 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::short_read) {
    return std::nullopt;
  }
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return std::nullopt;
}

http::response<http::string_body> to_message(Response&& res, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  for (auto& [name, value] : res.headers) out.set(name, value);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// Whether a request that passed the header limit did so within its request
// line. The parser takes the line once it is whole, target and all; when it
// had to wait for more bytes it looks for the end of the whole header block
// first, so a whole line may still be among the unparsed bytes.
bool past_limit_in_request_line(const http::request_parser<http::string_body>& parser,
                                const beast::flat_buffer& unparsed) {
  if (!parser.get().target().empty()) return false;
  const auto bytes = unparsed.data();
  const std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
  return text.substr(0, kMaxHeaderBytes).find('\n') == std::string_view::npos;
}

std::size_t field_count(const http::request<http::string_body>& request) {
  return static_cast<std::size_t>(std::distance(request.begin(), request.end()));
}

// A request that names its host, or its origin, more than once is ambiguous:
// the checks and the client could each take another one.
bool has_repeated_fields(const http::request<http::string_body>& request) {
  return request.count(http::field::host) > 1 || request.count(http::field::origin) > 1;
}

void log_failure(std::exception_ptr failure, std::string_view where) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_error(std::string(where) + ": " + e.what());
  } catch (...) {
    log_error(std::string(where) + ": unknown failure");
  }
}

}  // namespace

struct Server::Impl {
  Impl(const Router& r, Options o)
      : router(r), options(std::move(o)), acceptor(loop), workers(options.workers), hosts(HostPolicy::for_this_machine()) {}

  Task<> accept_loop();
  Task<> serve_http(tcp::socket socket, ConnectionLimits::Place place);
  // The refusal of a request that could not be read, none when the client
  // went away or stalled; the request when it was read.
  struct ReadFailure {
    std::optional<unsigned> refusal;
  };
  Task<std::optional<ReadFailure>> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                http::request<http::string_body>& request);
  std::optional<Response> refuse_host(const http::request<http::string_body>& request) const;
  Task<Response> answer(http::request<http::string_body>& request);
  std::optional<Response> refuse_origin(const http::request<http::string_body>& request) const;
  Task<> refuse_and_close(beast::tcp_stream& stream, unsigned status, unsigned version);

  const Router& router;
  Options options;
  // Raises the descriptor limit on the way. Declared before the loop, whose
  // end destroys the connections that still hold their places.
  ConnectionLimits limits{raise_descriptor_limit()};
  // One thread runs the loop, but it is not told so (no concurrency hint of
  // 1): with that hint, work the loop posts to itself waits in a private queue
  // until the running handler ends, and so falls behind work other threads
  // post meanwhile. Pages must see event messages in the order they were made.
  asio::io_context loop;
  tcp::acceptor acceptor;
  // Declared after the loop: destroyed first, so that no worker posts to a
  // loop that is gone.
  asio::thread_pool workers;
  HostPolicy hosts;
};

Task<> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, for instance: wait a little instead of spinning.
      log_warning("accept failed: " + ec.message());
      co_await sleep_for(100ms);
      continue;
    }
    keep_from_children(socket.native_handle());
    beast::error_code ignored;
    auto peer = socket.remote_endpoint(ignored);
    auto place = ignored ? std::nullopt : limits.admit(peer.address());
    if (!place) {
      // Refused at once: nothing is read or kept for it.
      socket.close(ignored);
      continue;
    }
    // Small answers and live-channel messages go out at once, not after the
    // peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(loop, serve_http(std::move(socket), std::move(*place)),
                   [](std::exception_ptr e) { log_failure(e, "connection"); });
  }
}

// A browser names the site that made a request in Sec-Fetch-Site, also where
// it sends no Origin (a plain GET, an image or a form another site embeds):
// only the page itself ("same-origin") and the user ("none": an address typed
// or a bookmark) may change anything. Other programs send neither field.
std::optional<Response> Server::Impl::refuse_origin(const http::request<http::string_body>& request) const {
  auto origin = request.find(http::field::origin);
  const bool origin_ok = origin == request.end() || HostPolicy::same_origin(origin->value(), request[http::field::host]);
  auto site = request.find("Sec-Fetch-Site");
  const bool site_ok = site == request.end() || site->value() == "same-origin" || site->value() == "none";
  if (origin_ok && site_ok) return std::nullopt;
  return Response::detail(403, "Cross-origin request refused");
}

std::optional<Response> Server::Impl::refuse_host(const http::request<http::string_body>& request) const {
  if (has_repeated_fields(request)) return Response::detail(400, "Bad Request");
  if (!hosts.host_allowed(request[http::field::host])) return Response::detail(403, "Host not allowed");
  return std::nullopt;
}

Task<Response> Server::Impl::answer(http::request<http::string_body>& request) {
  if (auto refusal = refuse_host(request)) co_return std::move(*refusal);
  auto resolved = router.resolve(request.method_string(), request.target(), request[http::field::if_none_match]);
  if (resolved.route && resolved.route->changes_state) {
    if (auto refusal = refuse_origin(request)) co_return std::move(*refusal);
  }
  if (resolved.answer) co_return std::move(*resolved.answer);
  std::exception_ptr failure;
  try {
    Response response = co_await resolved.route->handler(std::move(resolved.request));
    co_return response;
  } catch (...) {
    failure = std::current_exception();
  }
  log_failure(failure, std::string(request.method_string()) + " " + std::string(request.target()));
  co_return Response::detail(500, "Internal Server Error");
}

Task<> Server::Impl::refuse_and_close(beast::tcp_stream& stream, unsigned status, unsigned version) {
  auto message = to_message(Response::detail(status, obsolete_reason(static_cast<http::status>(status))), version, false);
  stream.expires_after(kWriteTimeout);
  auto [ec, written] = co_await http::async_write(stream, message, kUseTuple);
  if (ec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  stream.expires_after(kDrainTimeout);
  while (drained < kMaxDrainBytes) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
    if (read_ec) break;
    drained += n;
  }
}

// No route reads a body, so chunk extensions and trailers, which only a body
// carries, are refused rather than kept.
Task<std::optional<Server::Impl::ReadFailure>> Server::Impl::read_request(beast::tcp_stream& stream,
                                                                          beast::flat_buffer& buffer,
                                                                          http::request<http::string_body>& request) {
  auto refuse_extensions = [](std::uint64_t, std::string_view extensions, beast::error_code& ec) {
    if (!extensions.empty()) ec = http::error::bad_chunk_extension;
  };
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  parser.on_chunk_header(refuse_extensions);
  stream.expires_after(kReadTimeout);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (ec) co_return ReadFailure{refusal_for(ec, past_limit_in_request_line(parser, buffer))};
  const std::size_t header_fields = field_count(parser.get());
  std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kUseTuple);
  if (ec) co_return ReadFailure{refusal_for(ec, false)};
  if (field_count(parser.get()) != header_fields) co_return ReadFailure{400};
  request = parser.release();
  co_return std::nullopt;
}

// The place is held for as long as the connection runs.
Task<> Server::Impl::serve_http(tcp::socket socket, [[maybe_unused]] ConnectionLimits::Place place) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kMaxBufferedBytes);
  for (;;) {
    http::request<http::string_body> request;
    if (auto failure = co_await read_request(stream, buffer, request)) {
      if (failure->refusal) co_await refuse_and_close(stream, *failure->refusal, 11);
      co_return;
    }
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();

    std::optional<Response> refusal;
    if (beast::websocket::is_upgrade(request)) {
      if (const LiveHandlers* endpoint = router.find_websocket(request.target())) {
        refusal = refuse_host(request);
        if (!refusal) refusal = refuse_origin(request);
        if (!refusal) {
          stream.expires_never();
          co_await run_live_session(std::move(stream), std::move(request), *endpoint,
                                    {options.live_max_lag, options.live_ping_timeout});
          co_return;
        }
      }
    }
    // (Kept apart from a conditional expression: GCC 12 mishandles a co_await
    // inside one.)
    Response response;
    if (refusal) {
      response = std::move(*refusal);
    } else {
      response = co_await answer(request);
    }
    if (response.file) {
      if (!co_await write_file_answer(stream, std::move(response), version, keep_alive, kWriteTimeout)) co_return;
      if (!keep_alive) break;
      continue;
    }
    auto message = to_message(std::move(response), version, keep_alive);
    stream.expires_after(kWriteTimeout);
    auto [write_ec, written] = co_await http::async_write(stream, message, kUseTuple);
    if (write_ec) co_return;
    if (!message.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Server::Server(const Router& router, Options options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  impl_->loop.stop();
  impl_->workers.join();
}

Status Server::listen() {
  const std::string where = impl_->options.address + ":" + std::to_string(impl_->options.port);
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) return Error{"cannot listen on " + where + ": " + ec.message()};
  tcp::endpoint endpoint(address, impl_->options.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) keep_from_children(acceptor.native_handle());
  if (!ec) claim_port(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return ok_status();
  beast::error_code ignored;
  acceptor.close(ignored);
  // The common case in words of its own: not every system has a text for it
  // (Wine gives "Unknown error (10048)").
  if (ec == asio::error::address_in_use) {
    return Error{"cannot listen on " + where + ": the port is in use by another program (is the tool running already?)"};
  }
  return Error{"cannot listen on " + where + ": " + ec.message()};
}

unsigned short Server::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::run() {
  asio::post(impl_->loop, [this] {
    for (const auto& hook : impl_->router.startup_hooks()) hook(loop_post());
    asio::co_spawn(impl_->loop, impl_->accept_loop(), [](std::exception_ptr e) { log_failure(e, "listener"); });
  });
  // A handler that throws unwinds out of run(): the operation it belonged to
  // is destroyed, and with it that one connection; the loop goes on serving
  // the others.
  for (;;) {
    try {
      impl_->loop.run();
      return;
    } catch (...) {
      log_failure(std::current_exception(), "connection ended by a failure");
    }
  }
}

void Server::stop() { impl_->loop.stop(); }

WorkerPool& Server::workers() { return impl_->workers; }

LoopPost Server::loop_post() {
  return [loop = &impl_->loop](std::function<void()> fn) {
    if (loop->stopped()) return false;
    asio::post(*loop, std::move(fn));
    return true;
  };
}

}  // namespace qv::web
