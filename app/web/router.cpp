/*
 * Turns a request's method and raw target into a finished answer or into a route with its typed
 * parameters. The target is escaped, parsed and decoded first; its segments then go to the static
 * mount and, if that does not claim them, to the routes in the order they were added. Only after a
 * route is chosen are its parameters converted, so a bad value gives 422 and not 404. Resolving
 * changes nothing in the router, but it hands out pointers into its vectors, so registration has
 * to be finished before requests are resolved.
 */
#include "web/router.hpp"

#include "common/utf8.hpp"
#include "web/params.hpp"
#include "web/static_files.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <stdexcept>

namespace qv::web {
namespace {

// A trailing slash leaves an empty last segment: "/a/" gives "a" and "", so it does not match a
// route added as "/a".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path == "/") return segments;
  std::size_t start = path.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // Without a further slash the count is npos minus start, which substr cuts to the rest of the
    // text.
    segments.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// More than two characters are needed, so "{}" is a literal segment and not a parameter without a
// name.
bool is_param_segment(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The name and type of a parameter segment: "{id}" or "{name:text}".
std::pair<std::string, ParamType> param_of_segment(const std::string& segment) {
  std::string inner = segment.substr(1, segment.size() - 2);
  constexpr std::string_view text_suffix = ":text";
  if (inner.ends_with(text_suffix)) return {inner.substr(0, inner.size() - text_suffix.size()), ParamType::text};
  return {inner, ParamType::integer};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Browsers and tools send characters that a strict URL parser refuses ("|",
// "{", a backslash, a lone "%"): they are escaped first, so that they reach
// the routes decoded as sent instead of failing the request.
std::string escape_loosely(std::string_view target) {
  // "#" is not in the list: it becomes "%23" and stays part of the path or query instead of
  // starting a fragment.
  static constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    // An escape is kept only when both hex digits are there, so "%41" is not escaped twice, while
    // "100%" becomes "100%25".
    if (c == '%' && i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2])) {
      out.push_back(c);
    } else if (c != '%' && kAllowed.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // char may be signed; without the cast a byte such as 0xE9 could shift to a negative index.
      // As it is, it gives "%E9".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xF]);
    }
  }
  return out;
}

struct Target {
  std::vector<std::string> segments;                   // decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
};

// The parsed view points into the escaped string, so everything kept is copied into Target before
// that string goes. A target whose path does not start with a slash, such as "*", gives nothing,
// and resolve answers 400.
std::optional<Target> parse_target(std::string_view raw) {
  const std::string escaped = escape_loosely(raw);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed || !parsed->is_path_absolute()) return std::nullopt;
  Target target;
  // The path is split before it is decoded: "/a%2Fb" is the one segment "a/b", not two. Sanitizing
  // has to follow decoding, because an escape like "%FF" becomes a raw byte only there.
  for (auto segment : parsed->segments()) target.segments.push_back(sanitize_utf8(segment));
  // "/" has one empty segment to Boost.URL; to the routes it has none.
  if (target.segments.size() == 1 && target.segments.front().empty()) target.segments.clear();
  // The first option reads "+" as a space, as HTML forms send it; this holds for the query only,
  // and a "+" in the path stays a plus.
  for (auto p : parsed->params(boost::urls::encoding_opts(true, false, false))) {
    target.query.emplace_back(sanitize_utf8(p.key), sanitize_utf8(p.value));
  }
  return target;
}

// One entry of the 422 body's "detail" list; loc says where the value came from and its name, for
// example ["query", "interval"].
Json problem(std::string_view where, const std::string& name, std::string_view msg, std::string_view type) {
  Json item = Json::object();
  item["loc"] = Json::array({where, name});
  item["msg"] = msg;
  item["type"] = type;
  return item;
}

// The typed value of one parameter's text, or the problem it has.
std::variant<ParamValue, Json> convert(ParamType type, const std::string& text, std::string_view where,
                                       const std::string& name) {
  switch (type) {
    case ParamType::text:
      return ParamValue(text);
    case ParamType::integer:
      // A whole number outside 64 bits gets the same problem as text that is no number, since
      // parse_integer returns nothing for both.
      if (auto v = parse_integer(text)) return ParamValue(*v);
      return problem(where, name, "Input should be a valid integer, unable to parse string as an integer",
                     "int_parsing");
    case ParamType::decimal:
      if (auto v = parse_decimal(text)) return ParamValue(*v);
      return problem(where, name, "Input should be a valid number, unable to parse string as a number",
                     "float_parsing");
  }
  throw std::logic_error("unknown parameter type");
}

// A static file with its validator: 304 without a body when the browser
// holds this version already. no-cache has the browser ask every time, so an
// edited file shows on the next load.
Response static_answer(const std::filesystem::path& root, const std::vector<std::string>& segments,
                       std::string_view if_none_match) {
  // The segments must not be empty, because the content type is taken from the last one; resolve
  // calls this only with at least one segment behind the prefix.
  auto file = find_static_file(root, segments);
  if (!file) return Response::detail(404, "Not Found");
  std::vector<std::pair<std::string, std::string>> headers{{"ETag", file->etag}, {"Cache-Control", "no-cache"}};
  // Compared before the contents are read, so an unchanged file costs no read of its body.
  if (!if_none_match.empty() && etag_matches(if_none_match, file->etag)) {
    return Response{304, "", "", std::move(headers)};
  }
  auto contents = read_file_contents(file->path);
  if (!contents) return Response::detail(404, "Not Found");
  return Response{200, std::string(content_type_for(segments.back())), std::move(*contents), std::move(headers)};
}

// A parameter segment matches whatever text stands there, even none; its type is checked later by
// convert. As the first match wins, "/a/{id}" added before "/a/list" hides the latter for the same
// method.
bool path_matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments) {
  if (pattern.size() != segments.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!is_param_segment(pattern[i]) && pattern[i] != segments[i]) return false;
  }
  return true;
}

}  // namespace

namespace param {
ParamSpec text(std::string name) { return {std::move(name), ParamType::text, std::nullopt}; }
ParamSpec text(std::string name, std::string fallback) {
  // A fallback is stored already typed and never goes through convert, so its alternative must
  // agree with the declared type, which the getters of Params rely on.
  return {std::move(name), ParamType::text, ParamValue(std::move(fallback))};
}
ParamSpec integer(std::string name) { return {std::move(name), ParamType::integer, std::nullopt}; }
ParamSpec integer(std::string name, std::int64_t fallback) {
  return {std::move(name), ParamType::integer, ParamValue(fallback)};
}
ParamSpec decimal(std::string name) { return {std::move(name), ParamType::decimal, std::nullopt}; }
ParamSpec decimal(std::string name, double fallback) {
  return {std::move(name), ParamType::decimal, ParamValue(fallback)};
}
}  // namespace param

const ParamValue& Params::find(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  throw std::logic_error("no parameter named " + std::string(name));
}

// The reference points into values_: it lasts only as long as this Params does and no later set
// changes it.
const std::string& Params::text(std::string_view name) const { return std::get<std::string>(find(name)); }
std::int64_t Params::integer(std::string_view name) const { return std::get<std::int64_t>(find(name)); }
double Params::decimal(std::string_view name) const { return std::get<double>(find(name)); }

// Each name is held once. resolve sets path parameters before query parameters, so a declared
// query parameter with the same name replaces the path's value.
void Params::set(std::string name, ParamValue value) {
  for (auto& [key, existing] : values_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(name), std::move(value));
}

Response Response::json(const Json& value, unsigned status) {
  return Response{status, "application/json", to_compact_json(value), {}};
}

Response Response::html(std::string text) { return Response{200, "text/html; charset=utf-8", std::move(text), {}}; }

Response Response::detail(unsigned status, std::string_view text) {
  Json body = Json::object();
  body["detail"] = text;
  return json(body, status);
}

void Router::add(std::string method, std::string path, std::vector<ParamSpec> query, Handler handler,
                 RouteOptions options) {
  // Split before the path is moved into the route below.
  std::vector<std::string> segments = split_path(path);
  // The option can only add the mark: a POST route keeps it even when the option is false. The
  // server checks the origin of requests to marked routes before it runs the handler.
  const bool changes_state = options.changes_state || method == "POST";
  routes_.push_back(
      Route{std::move(method), std::move(path), std::move(segments), std::move(query), std::move(handler), changes_state});
}

void Router::get(std::string path, std::vector<ParamSpec> query, Handler handler, RouteOptions options) {
  add("GET", std::move(path), std::move(query), std::move(handler), options);
}

void Router::post(std::string path, std::vector<ParamSpec> query, Handler handler) {
  add("POST", std::move(path), std::move(query), std::move(handler));
}

void Router::mount_static(std::string prefix, const std::filesystem::path& dir) {
  std::error_code ec;
  // The canonical path is absolute, so a later change of the working directory does not move the
  // root. A missing directory sets ec and leaves mount_ as it was; a later successful call
  // replaces the earlier mount.
  std::filesystem::path root = std::filesystem::canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) return;
  mount_ = Mount{split_path(prefix), std::move(root)};
}

void Router::websocket(std::string path, LiveHandlers handlers) {
  endpoints_.push_back(Endpoint{std::move(path), std::move(handlers)});
}

void Router::on_startup(std::function<void(LoopPost)> hook) { startup_hooks_.push_back(std::move(hook)); }

Router::Resolution Router::resolve(std::string_view method, std::string_view raw_target,
                                   std::string_view if_none_match) const {
  Resolution out;
  out.request.method = method;
  out.request.target = raw_target;
  auto target = parse_target(raw_target);
  if (!target) {
    out.answer = Response::detail(400, "Invalid request target");
    return out;
  }
  const auto& segments = target->segments;

  // The strict size test keeps std::equal within the segments and leaves at least one for
  // static_answer. With the prefix "/static", "/static/js/a.js" leaves "js" and "a.js", while
  // "/static" alone goes on to the routes. A path under the mount never reaches a route.
  if (mount_ && segments.size() > mount_->prefix.size() &&
      std::equal(mount_->prefix.begin(), mount_->prefix.end(), segments.begin())) {
    if (method != "GET") {
      out.answer = Response::detail(405, "Method Not Allowed");
      out.answer->headers.emplace_back("Allow", "GET");
      return out;
    }
    std::vector<std::string> rest(segments.begin() + static_cast<std::ptrdiff_t>(mount_->prefix.size()), segments.end());
    out.answer = static_answer(mount_->root, rest, if_none_match);
    return out;
  }

  // Collects the methods of routes that match the path but not the method. If it is still empty
  // when no route was chosen, the path is unknown (404); otherwise the answer is 405, with for
  // example "GET, POST" in Allow.
  std::string allowed;
  for (const auto& route : routes_) {
    if (!path_matches(route.segments, segments)) continue;
    if (route.method != method) {
      allowed += (allowed.empty() ? "" : ", ") + route.method;
      continue;
    }
    out.route = &route;
    break;
  }
  if (!out.route) {
    out.answer = allowed.empty() ? Response::detail(404, "Not Found") : Response::detail(405, "Method Not Allowed");
    if (!allowed.empty()) out.answer->headers.emplace_back("Allow", allowed);
    return out;
  }

  // Problems are gathered rather than returned at the first one, so a single 422 names every bad
  // or missing parameter, path ones first.
  Json problems = Json::array();
  auto take = [&](const std::variant<ParamValue, Json>& converted, const std::string& name) {
    if (const auto* value = std::get_if<ParamValue>(&converted)) {
      out.request.params.set(name, *value);
    } else {
      problems.push_back(std::get<Json>(converted));
    }
  };
  // path_matches made sure that the pattern and the request have equally many segments, so one
  // index serves both.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& pattern = out.route->segments[i];
    if (!is_param_segment(pattern)) continue;
    auto [name, type] = param_of_segment(pattern);
    take(convert(type, segments[i], "path", name), name);
  }
  // Only declared parameters are looked up; others in the query are ignored.
  for (const auto& declared : out.route->query) {
    // The last of repeated parameters counts.
    const std::string* text = nullptr;
    for (const auto& [key, value] : target->query) {
      if (key == declared.name) text = &value;
    }
    // A parameter that is present but empty counts as given: "?interval=" for an integer is a
    // parsing problem and does not take the fallback.
    if (text) {
      take(convert(declared.type, *text, "query", declared.name), declared.name);
    } else if (declared.fallback) {
      out.request.params.set(declared.name, *declared.fallback);
    } else {
      problems.push_back(problem("query", declared.name, "Field required", "missing"));
    }
  }
  // The route stays set beside the 422, so the server can still refuse a foreign origin on a
  // state-changing route before it sends this answer.
  if (!problems.empty()) {
    Json body = Json::object();
    body["detail"] = std::move(problems);
    out.answer = Response::json(body, 422);
  }
  return out;
}

// Endpoint paths are compared literally, braces included, and the query plays no part. On null the
// server treats the upgrade as an ordinary request. The pointer leads into endpoints_ and is used
// for as long as the live session runs, so no endpoint may be added meanwhile.
const LiveHandlers* Router::find_websocket(std::string_view raw_target) const {
  auto target = parse_target(raw_target);
  if (!target) return nullptr;
  for (const auto& endpoint : endpoints_) {
    if (split_path(endpoint.path) == target->segments) return &endpoint.handlers;
  }
  return nullptr;
}

}  // namespace qv::web
