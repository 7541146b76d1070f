#include "web/file_answer.hpp"

#include "web/file_open.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

namespace qv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Task<bool> write_file_answer(beast::tcp_stream& stream, Response response, unsigned version, bool keep_alive,
                             std::chrono::steady_clock::duration piece_timeout) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  http::file_body::value_type body;
  beast::error_code ec;
  beast::file file = open_to_send(*response.file, ec);
  if (!ec) body.reset(std::move(file), ec);
  if (ec) {
    // Gone between the listing and now: the same answer as a name never listed.
    http::response<http::string_body> missing{http::status::not_found, version};
    Response detail = Response::detail(404, "Not Found");
    missing.set(http::field::content_type, detail.content_type);
    missing.body() = std::move(detail.body);
    missing.keep_alive(keep_alive);
    missing.prepare_payload();
    stream.expires_after(piece_timeout);
    auto [write_ec, n] = co_await http::async_write(stream, missing, use_tuple);
    co_return !write_ec;
  }
  http::response<http::file_body> message{static_cast<http::status>(response.status), version};
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  for (auto& [name, value] : response.headers) message.set(name, value);
  // The size at opening: a file that the logger is still writing is sent as
  // far as it was then, ending on a complete line.
  message.body() = std::move(body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  http::response_serializer<http::file_body> serializer(message);
  while (!serializer.is_done()) {
    stream.expires_after(piece_timeout);
    auto [write_ec, n] = co_await http::async_write_some(stream, serializer, use_tuple);
    if (write_ec) co_return false;
  }
  co_return true;
}

}  // namespace qv::web
