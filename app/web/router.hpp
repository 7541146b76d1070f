// The web application: routes with typed parameters, the static mount, the
// live-channel endpoints and the start-up hooks. The server asks it what to do
// with each request; route files add to it without touching the server.
#pragma once

#include "common/json.hpp"
#include "common/live_channel.hpp"
#include "web/async.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::web {

enum class ParamType { text, integer, decimal };
using ParamValue = std::variant<std::string, std::int64_t, double>;

// One query parameter a route takes.
struct ParamSpec {
  std::string name;
  ParamType type = ParamType::text;
  std::optional<ParamValue> fallback;  // none: the parameter is required
};

// Declarations of query parameters: param::text("port"), param::integer("interval", 1).
namespace param {
ParamSpec text(std::string name);
ParamSpec text(std::string name, std::string fallback);
ParamSpec integer(std::string name);
ParamSpec integer(std::string name, std::int64_t fallback);
ParamSpec decimal(std::string name);
ParamSpec decimal(std::string name, double fallback);
}  // namespace param

// The typed values of a request's path and query parameters. Asking for a
// name the route did not declare, or with another type, is a programming
// fault and throws std::logic_error (answered 500).
class Params {
 public:
  const std::string& text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  double decimal(std::string_view name) const;

  void set(std::string name, ParamValue value);

 private:
  const ParamValue& find(std::string_view name) const;
  std::vector<std::pair<std::string, ParamValue>> values_;
};

struct Request {
  std::string method;
  std::string target;  // as received
  Params params;
};

struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further fields
  // When set, the body is this file, streamed by the server instead of held
  // in memory (body is then unused); 404 when it cannot be opened.
  std::optional<std::filesystem::path> file = std::nullopt;

  // Compact JSON, which no value can make fail.
  static Response json(const Json& value, unsigned status = 200);
  static Response html(std::string text);
  // {"detail": text}, the body of the layer's own refusals.
  static Response detail(unsigned status, std::string_view text);
};

// Handlers start on the event loop thread. They are kept by the router for
// the life of the server, so a lambda's captures stay valid while it runs.
using Handler = std::function<Task<Response>(Request)>;

struct RouteOptions {
  bool changes_state = false;  // every POST route changes state
};

// The hooks of a live-channel endpoint, all called on the event loop thread.
struct LiveHandlers {
  // A client's connection has been accepted.
  std::function<void(const std::shared_ptr<LiveClient>&)> on_open;
  // One text message; the connection reads its next message only once the
  // returned task has finished. An exception ends the connection.
  std::function<Task<>(std::shared_ptr<LiveClient>, std::string)> on_text;
  // The connection has ended, whichever way: called once after each on_open.
  std::function<void(const std::shared_ptr<LiveClient>&)> on_close;
};

class Router {
 public:
  struct Route {
    std::string method;
    std::string path;
    std::vector<std::string> segments;  // "{name}" for an integer parameter
    std::vector<ParamSpec> query;
    Handler handler;
    bool changes_state = false;
  };

  // What the router makes of one request: the route it names (also when its
  // parameters are refused), and the answer when the layer gives it itself
  // (400, 404, 405, 422, a static file).
  struct Resolution {
    const Route* route = nullptr;
    std::optional<Response> answer;
    Request request;
  };

  // Path segments in braces are integer parameters: "/api/hart/cmd/{cmd_num}";
  // with ":text" they are text: "/api/log/files/{name:text}".
  void add(std::string method, std::string path, std::vector<ParamSpec> query, Handler handler,
           RouteOptions options = {});
  void get(std::string path, std::vector<ParamSpec> query, Handler handler, RouteOptions options = {});
  void post(std::string path, std::vector<ParamSpec> query, Handler handler);

  // Serves the files of dir under prefix ("/static") if dir exists now;
  // otherwise nothing is served there for the life of the router.
  void mount_static(std::string prefix, const std::filesystem::path& dir);

  void websocket(std::string path, LiveHandlers handlers);

  // Runs on the event loop thread before the first request is served, with
  // the means to schedule work on that loop from any thread.
  void on_startup(std::function<void(LoopPost)> hook);

  // if_none_match: the request's If-None-Match field, for the static files.
  Resolution resolve(std::string_view method, std::string_view target, std::string_view if_none_match = {}) const;
  const LiveHandlers* find_websocket(std::string_view target) const;
  const std::vector<std::function<void(LoopPost)>>& startup_hooks() const { return startup_hooks_; }

 private:
  struct Mount {
    std::vector<std::string> prefix;
    std::filesystem::path root;  // canonical
  };
  struct Endpoint {
    std::string path;
    LiveHandlers handlers;
  };

  std::vector<Route> routes_;
  std::optional<Mount> mount_;
  std::vector<Endpoint> endpoints_;
  std::vector<std::function<void(LoopPost)>> startup_hooks_;
};

}  // namespace qv::web
