// One HTTP request as it arrives: the parse under the server's limits, the
// Host and Origin checks, the router (path, method, typed query parameters,
// static files) and the handler of every route that only reads.
#include "app_fixture.hpp"
#include "fuzz_support.hpp"
#include "web/host_check.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace {

namespace http = boost::beast::http;
using namespace qv;

// The server's limits on a request's header and body.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// Reading routes whose handlers are safe to run with any parameters; the port
// listing asks the machine and is left out.
bool runs_handler(const web::Router::Route& route) { return route.method == "GET" && route.path != "/api/ports"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::App& app = fuzz::App::instance();
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  auto& request = parser.get();

  static const web::HostPolicy hosts({"analyzer-laptop"});
  (void)hosts.host_allowed(request[http::field::host]);
  if (auto origin = request.find(http::field::origin); origin != request.end()) {
    (void)web::HostPolicy::same_origin(origin->value(), request[http::field::host]);
  }
  if (boost::beast::websocket::is_upgrade(request)) (void)app.router.find_websocket(request.target());

  auto resolved = app.router.resolve(request.method_string(), request.target(), request[http::field::if_none_match]);
  if (resolved.answer) {
    fuzz::require(resolved.answer->status >= 200 && resolved.answer->status < 600, "an HTTP status");
    return 0;
  }
  fuzz::require(resolved.route != nullptr, "an answer or a route");
  if (!runs_handler(*resolved.route)) return 0;
  unsigned status = 0;
  app.run([&]() -> web::Task<> {
    web::Response response = co_await resolved.route->handler(std::move(resolved.request));
    status = response.status;
  });
  fuzz::require(status == 200, "a reading route answers");
  return 0;
}
