// The HTTP frame through a real client on loopback: the page, static files,
// the router's answers, keep-alive, refused requests and failing handlers.
#include "logging/log_file.hpp"
#include "web/frame_routes.hpp"
#include "web/server.hpp"
#include "web/static_files.hpp"
#include "web_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace qv::web::testing {
namespace {

using ::testing::HasSubstr;

// Drives a running server over loopback and checks the status, header fields and body that come
// back. The fixture fills two temporary directories, one served and one that must stay out of
// reach, registers routes that echo their parameters, change state or fail, and starts the server
// last. Tests send well-formed requests through the client's methods and raw bytes where a request
// has to be malformed, cut in two or sent together with another. After a refusal, many send a
// further request to show that the server still answers. The last tests build their own router and
// server, since their set-up differs from the fixture's.
Json body_json(const HttpResponse& res) { return Json::parse(res.body()); }

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() : server_(router_) {}

  void SetUp() override {
    site_.write("index.html", "<h1>first</h1>");
    site_.write("app.js", "console.log(1);");
    site_.write("sub/inner.txt", "inner");
    // The content is a word that the traversal test searches for in the answers, so a leak shows
    // up whatever the status is.
    outside_.write("secret.txt", "secret");
    // Wine has no symbolic links: the tests of links are left out there.
    std::error_code no_links;
    // The error_code overload reports failure without throwing, so a system without links still
    // runs the rest of the set-up.
    std::filesystem::create_symlink(outside_.path() / "secret.txt", site_.path() / "link_out.txt", no_links);
    links_ = !no_links;
    if (links_) {
      // These use the throwing overloads: once the first link has worked, a failure here is a real
      // error of the set-up.
      std::filesystem::create_symlink(site_.path() / "sub", site_.path() / "link_dir");
      std::filesystem::create_symlink(site_.path() / "index.html", site_.path() / "link_in.html");
    }
    // The directory has to exist by now. One that appears after the server has started is not
    // mounted under /static, as a test further down shows.
    add_frame_routes(router_, site_.path());
    // "name" has no default and is therefore required; "count" and "ratio" fall back to 1 and 0.5.
    // The handler echoes the converted values, so a test sees their JSON type as well as their
    // value.
    router_.get("/typed", {param::text("name"), param::integer("count", 1), param::decimal("ratio", 0.5)},
                [](Request req) -> Task<Response> {
                  Json out = Json::object();
                  out["name"] = req.params.text("name");
                  out["count"] = req.params.integer("count");
                  out["ratio"] = req.params.decimal("ratio");
                  co_return Response::json(out);
                });
    // A segment without a type is an integer: /items/three/parts/4 is refused with 422 before this
    // handler could use the value. Text has to be asked for, as in {name:text} below.
    router_.get("/items/{id}/parts/{part}", {}, [](Request req) -> Task<Response> {
      co_return Response::json(Json::array({req.params.integer("id"), req.params.integer("part")}));
    });
    router_.get("/names/{name:text}", {}, [](Request req) -> Task<Response> {
      co_return Response::json(req.params.text("name"));
    });
    router_.post("/change", {}, [](Request) -> Task<Response> { co_return Response::json(Json{{"changed", true}}); });
    // The flag puts this GET under the same cross-site check as a POST; /typed, a GET without it,
    // is answered whatever the origin.
    router_.get(
        "/ask-device", {}, [](Request) -> Task<Response> { co_return Response::json(Json{{"asked", true}}); },
        {.changes_state = true});
    router_.get("/boom", {}, [](Request) -> Task<Response> {
      throw std::runtime_error("handler failed on purpose");
      // Never reached, but the co_return makes the lambda a coroutine. Without it the exception
      // would leave the plain call that should create the task, not the running task.
      co_return Response::json(nullptr);
    });
    router_.get("/boom-on-worker", {}, [this](Request) -> Task<Response> {
      // The exception is thrown on the worker's thread and has to travel back through the co_await
      // to end this handler like one thrown on the loop.
      co_await on_worker(server_.server().workers(), [] { throw std::runtime_error("worker failed on purpose"); });
      co_return Response::json(nullptr);
    });
    router_.websocket("/live", {});
    // Asks for a parameter the route never declared. That is a mistake of the handler, not of the
    // client, so the answer is 500 and not 422.
    router_.get("/undeclared", {}, [](Request req) -> Task<Response> {
      co_return Response::json(req.params.integer("nothing"));
    });
    server_.start();
  }

  // Opens a connection of its own for each call, so the result does not depend on what an earlier
  // request did to another connection.
  HttpResponse get(const std::string& target, const Fields& fields = {}) {
    HttpClient client(server_.port());
    return client.get(target, fields);
  }

  // Both directories are declared ahead of server_ and so are destroyed after it; no request can
  // be running when they go.
  TempDir site_;
  TempDir outside_;
  bool links_ = false;
  Router router_;
  TestServer server_;
};

TEST_F(HttpTest, page_is_read_afresh_on_every_request) {
  HttpResponse first = get("/");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(first.body(), "<h1>first</h1>");

  site_.write("index.html", "<h1>second, caf\xC3\xA9</h1>");
  // The bytes C3 A9 are é in UTF-8 and must arrive unchanged; the content type checked above names
  // that charset.
  EXPECT_EQ(get("/").body(), "<h1>second, caf\xC3\xA9</h1>");
}

TEST_F(HttpTest, missing_page_fails_with_500_and_the_server_goes_on) {
  std::filesystem::remove(site_.path() / "index.html");
  // One client for all three requests: the 500 must leave the connection usable, and the page
  // works again once its file is back, with no restart.
  HttpClient client(server_.port());
  EXPECT_EQ(client.get("/").result_int(), 500);
  EXPECT_EQ(client.get("/static/app.js").result_int(), 200);
  site_.write("index.html", "back");
  EXPECT_EQ(client.get("/").body(), "back");
}

TEST_F(HttpTest, static_files_carry_the_content_type_of_their_extension) {
  // Just the last extension counts, so app.js.map is JSON and not a script, and case does not
  // matter, as shot.PNG shows. An unknown or absent extension falls back to
  // application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"page.html", "text/html; charset=utf-8"},     {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"}, {"look.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},             {"app.js.map", "application/json"},
      {"icon.svg", "image/svg+xml"},                 {"shot.PNG", "image/png"},
      {"favicon.ico", "image/x-icon"},               {"notes.txt", "text/plain; charset=utf-8"},
      {"font.woff2", "font/woff2"},                  {"blob.bin", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
  };
  HttpClient client(server_.port());
  for (const auto& [name, type] : cases) {
    // Written while the server runs: files added after the start are served, as long as the static
    // directory itself was there before.
    site_.write("assets/" + name, "contents of " + name);
    HttpResponse res = client.get("/static/assets/" + name);
    EXPECT_EQ(res.result_int(), 200) << name;
    EXPECT_EQ(res[http::field::content_type], type) << name;
    EXPECT_EQ(res.body(), "contents of " + name) << name;
  }
  EXPECT_EQ(client.get("/static/sub/inner.txt").body(), "inner");
  // Links are followed while their target lies inside the static directory; link_out.txt, which
  // points outside, is expected to give 404 in the traversal test.
  if (links_) {
    EXPECT_EQ(client.get("/static/link_in.html").body(), "<h1>first</h1>");
    EXPECT_EQ(client.get("/static/link_dir/inner.txt").body(), "inner");
  }
}

TEST_F(HttpTest, static_files_carry_a_validator_so_that_a_reload_costs_304) {
  HttpClient client(server_.port());
  HttpResponse first = client.get("/static/app.js");
  const std::string etag(first[http::field::etag]);
  ASSERT_FALSE(etag.empty());
  // With "no-cache" a browser may store the file but has to ask again before each use, which is
  // what makes the 304 below come into play.
  EXPECT_EQ(first[http::field::cache_control], "no-cache");

  HttpResponse again = client.get("/static/app.js", {{"If-None-Match", etag}});
  EXPECT_EQ(again.result_int(), 304);
  EXPECT_EQ(again.body(), "");
  EXPECT_EQ(again[http::field::etag], etag);
  // A list matches if one of its entries does, and the weak prefix W/ is ignored in the
  // comparison.
  EXPECT_EQ(client.get("/static/app.js", {{"If-None-Match", "\"other\", W/" + etag}}).result_int(), 304);
  EXPECT_EQ(client.get("/static/app.js", {{"If-None-Match", "*"}}).result_int(), 304);
  EXPECT_EQ(client.get("/static/app.js", {{"If-None-Match", "\"other\""}}).result_int(), 200);
  // The validator of one file does not stand for another.
  EXPECT_EQ(client.get("/static/sub/inner.txt", {{"If-None-Match", etag}}).result_int(), 200);

  // An edited file has a new validator and is sent again.
  site_.write("app.js", "console.log(2); // longer");
  // The new text is 25 bytes long against 15 before, so the two versions differ in size even if
  // both writes fall within one tick of the file clock.
  HttpResponse edited = client.get("/static/app.js", {{"If-None-Match", etag}});
  EXPECT_EQ(edited.result_int(), 200);
  EXPECT_EQ(edited.body(), "console.log(2); // longer");
  EXPECT_NE(edited[http::field::etag], etag);
}

TEST_F(HttpTest, the_page_has_no_validator_and_is_sent_whole_every_time) {
  HttpClient client(server_.port());
  HttpResponse first = client.get("/");
  // The client's response gives an empty string for a field that is absent, so these two lines
  // check absence.
  EXPECT_EQ(first[http::field::etag], "");
  EXPECT_EQ(first[http::field::last_modified], "");
  // "*" matches whatever validator a resource has, so a page that took part in conditional
  // requests would answer 304 here.
  HttpResponse again = client.get("/", {{"If-None-Match", "*"}});
  EXPECT_EQ(again.result_int(), 200);
  EXPECT_EQ(again.body(), "<h1>first</h1>");
}

TEST(StaticFilesTest, if_none_match_names_the_validator_in_any_of_its_forms) {
  struct Case {
    const char* field;
    bool matches;
  };
  // The quotes belong to the validator, so a bare a-1 does not match, and the whole of it is
  // compared: neither "a-1x" nor "a-" will do. Spaces and tabs around the entries are skipped, and
  // empty entries, as in ",,", match nothing.
  const Case cases[] = {
      {"\"a-1\"", true},          {"W/\"a-1\"", true},          {"\"x\", \"a-1\"", true},
      {" \"x\" ,\t\"a-1\" ", true}, {"*", true},                  {" * ", true},
      {"\"a-1x\"", false},        {"a-1", false},               {"\"a-\"", false},
      {"", false},                {",,", false},                {"\"x\", \"y\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(etag_matches(c.field, "\"a-1\""), c.matches) << c.field;
}

TEST_F(HttpTest, paths_that_leave_the_static_directory_are_not_found) {
  // Each would reach a file outside the directory if it were followed.
  const std::vector<std::string> targets = {
      "/static/../" + site_.path().filename().string() + "/index.html",
      "/static/%2e%2e/" + outside_.path().filename().string() + "/secret.txt",
      "/static/%2E%2E/%2E%2E/etc/passwd",
      "/static/sub/..%2F..%2F" + outside_.path().filename().string() + "%2Fsecret.txt",
      "/static/sub/../index.html",
      "/static/./index.html",
      "/static/..\\" + outside_.path().filename().string() + "\\secret.txt",
      "/static/%5c..%5cindex.html",
      "/static//etc/passwd",
      "/static/%2Fetc%2Fpasswd",
      "/static/link_out.txt",
      "/static/index.html%00.js",
      "/static/sub",
      "/static/",
      "/static",
      "/static/missing.js",
  };
  HttpClient client(server_.port());
  for (const auto& target : targets) {
    HttpResponse res = client.get(target);
    EXPECT_EQ(res.result_int(), 404) << target;
    // Several targets contain this word themselves, so the check also fails if the 404 body
    // repeats the requested path.
    EXPECT_THAT(res.body(), ::testing::Not(HasSubstr("secret"))) << target;
  }
}

TEST_F(HttpTest, unknown_paths_are_404_and_wrong_methods_405) {
  HttpClient client(server_.port());
  HttpResponse missing = client.get("/nowhere");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(body_json(missing), Json({{"detail", "Not Found"}}));
  EXPECT_EQ(client.get("/api/state/").result_int(), 404);

  HttpResponse wrong = client.request(http::verb::post, "/");
  EXPECT_EQ(wrong.result_int(), 405);
  // A 405 has to name the methods the path does accept, in the Allow field.
  EXPECT_EQ(wrong[http::field::allow], "GET");
  // The same rule the other way round: /change exists but takes POST, so a GET is 405 and not 404.
  EXPECT_EQ(client.get("/change").result_int(), 405);
  EXPECT_EQ(client.request(http::verb::delete_, "/static/app.js").result_int(), 405);
  EXPECT_EQ(client.request(http::verb::post, "/change").result_int(), 200);
}

TEST_F(HttpTest, typed_query_parameters_are_converted_or_refused_with_422) {
  struct Case {
    std::string query;
    Json expected;  // the answer, or the detail list of the refusal
    unsigned status;
  };
  // The three refusals a query can meet. "loc" says where the value was looked for and under which
  // name, and "type" is the part a program can test.
  auto missing = Json{{"loc", {"query", "name"}}, {"msg", "Field required"}, {"type", "missing"}};
  auto bad_count = Json{{"loc", {"query", "count"}},
                        {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                        {"type", "int_parsing"}};
  auto bad_ratio = Json{{"loc", {"query", "ratio"}},
                        {"msg", "Input should be a valid number, unable to parse string as a number"},
                        {"type", "float_parsing"}};
  // A plus sign and %20 both decode to a space, so a+b%20c is "a b c". %2B1_000 decodes to +1_000
  // and gives 1000, a single underscore between digits being allowed, while 1__0 is refused. Bytes
  // that are not UTF-8 become U+FFFD, a broken escape such as %zz stays as written, the last of
  // two equal names wins, and ?name without a value counts as present and empty.
  // 9223372036854775807 still fits 64 bits; one more is refused, not wrapped.
  const std::vector<Case> cases = {
      {"?name=x", {{"name", "x"}, {"count", 1}, {"ratio", 0.5}}, 200},
      {"?name=a+b%20c&count=-7&ratio=1e-3", {{"name", "a b c"}, {"count", -7}, {"ratio", 0.001}}, 200},
      {"?name=caf%C3%A9&count=%2B1_000&ratio=.5", {{"name", "caf\xC3\xA9"}, {"count", 1000}, {"ratio", 0.5}}, 200},
      {"?name=%FFok%C3", {{"name", "\xEF\xBF\xBDok\xEF\xBF\xBD"}, {"count", 1}, {"ratio", 0.5}}, 200},
      {"?name=a|b{c}%zz", {{"name", "a|b{c}%zz"}, {"count", 1}, {"ratio", 0.5}}, 200},
      {"?name", {{"name", ""}, {"count", 1}, {"ratio", 0.5}}, 200},
      {"?name=1&name=2", {{"name", "2"}, {"count", 1}, {"ratio", 0.5}}, 200},
      {"?name=x&count=%209%20&ratio=-2", {{"name", "x"}, {"count", 9}, {"ratio", -2.0}}, 200},
      {"?name=x&count=9223372036854775807", {{"name", "x"}, {"count", INT64_MAX}, {"ratio", 0.5}}, 200},
      {"", Json::array({missing}), 422},
      {"?count=2", Json::array({missing}), 422},
      {"?name=x&count=abc", Json::array({bad_count}), 422},
      {"?name=x&count=1.5", Json::array({bad_count}), 422},
      {"?name=x&count=", Json::array({bad_count}), 422},
      {"?name=x&count=9223372036854775808", Json::array({bad_count}), 422},
      {"?name=x&count=1__0", Json::array({bad_count}), 422},
      {"?name=x&ratio=nan", Json::array({bad_ratio}), 422},
      {"?name=x&ratio=inf", Json::array({bad_ratio}), 422},
      {"?name=x&ratio=1e999", Json::array({bad_ratio}), 422},
      {"?name=x&ratio=0x10", Json::array({bad_ratio}), 422},
      {"?count=x&ratio=y", Json::array({missing, bad_count, bad_ratio}), 422},
  };
  HttpClient client(server_.port());
  // Refusals are collected, not stopped at the first: ?count=x&ratio=y yields three entries, in
  // the order the route declares its parameters.
  for (const auto& c : cases) {
    HttpResponse res = client.get("/typed" + c.query);
    EXPECT_EQ(res.result_int(), c.status) << c.query;
    EXPECT_EQ(res[http::field::content_type], "application/json") << c.query;
    Json body = body_json(res);
    // For a refusal, expected holds just the list, which the server wraps in "detail"; for an
    // answer it is the whole body.
    if (c.status == 422) {
      EXPECT_EQ(body, Json({{"detail", c.expected}})) << c.query;
    } else {
      EXPECT_EQ(body, c.expected) << c.query;
    }
  }
}

TEST_F(HttpTest, integer_path_segments_are_typed_too) {
  HttpClient client(server_.port());
  EXPECT_EQ(body_json(client.get("/items/3/parts/-4")), Json::array({3, -4}));
  HttpResponse bad = client.get("/items/three/parts/4");
  EXPECT_EQ(bad.result_int(), 422);
  // The first element of "loc" is "path" here where a query parameter has "query", and the second
  // is the name between the braces.
  EXPECT_EQ(body_json(bad)["detail"][0]["loc"], Json::array({"path", "id"}));
  EXPECT_EQ(client.get("/items/3/parts").result_int(), 404);
  // A text segment arrives decoded, whatever it holds.
  EXPECT_EQ(body_json(client.get("/names/a%20b%2F..")), Json("a b/.."));
  // The path is split before it is decoded. An encoded slash therefore stays within its segment,
  // as in "a b/.." above, while a plain one starts a new segment that no route matches.
  EXPECT_EQ(client.get("/names/a/b").result_int(), 404);
}

TEST_F(HttpTest, several_requests_share_one_kept_alive_connection) {
  HttpClient client(server_.port());
  for (int i = 0; i < 5; ++i) {
    // Alternates between two routes, even numbers taking the file and odd ones the page, so that
    // keep-alive is checked for both on one connection.
    HttpResponse res = client.get(i % 2 ? "/" : "/static/app.js");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.keep_alive());
  }
  // Two requests written at once are answered in order.
  client.write_raw("GET /static/sub/inner.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                   "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The two answers differ in status and body, so a swapped order would show.
  EXPECT_EQ(client.read_response().body(), "inner");
  EXPECT_EQ(client.read_response().result_int(), 404);
}

TEST_F(HttpTest, connection_close_and_http_1_0_end_after_the_answer) {
  HttpClient closing(server_.port());
  closing.write_raw("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(closing.read_response().result_int(), 200);
  // The status alone does not show the end of the connection, so the client also checks that the
  // server closed its side.
  EXPECT_TRUE(closing.closed_by_server());

  HttpClient old(server_.port());
  // HTTP/1.0 closes by default, so this request needs no Connection field to get the same
  // treatment as the one above.
  old.write_raw("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(old.read_response().result_int(), 200);
  EXPECT_TRUE(old.closed_by_server());
}

// A target too long is 414, so that a page sending a long value learns that
// the address is what is too long, not its header fields.
TEST_F(HttpTest, oversized_request_line_or_header_block_is_refused_and_the_server_goes_on) {
  const std::string long_header = "X-Filler: " + std::string(9000, 'b') + "\r\n";
  std::string many_headers;
  // Each field is short, but together they are not: 200 lines of 53 to 55 bytes make 10890. The
  // limit is on the block as a whole, not just on a single field.
  for (int i = 0; i < 200; ++i) many_headers += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'c') + "\r\n";
  struct Case {
    std::string request;
    unsigned status;
  };
  // What decides between the two answers is which part is too long. A target of 9000 characters is
  // 414. One of 7000 passes, and the field name of 2000 after it then makes the header block too
  // large, which is 431.
  const std::vector<Case> cases = {
      {"GET /static/" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
      {"GET /typed?name=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
      // Longer than the read buffer: the line's end never arrives.
      {"GET /typed?name=" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
      {"GET /typed?name=" + std::string(7000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(2000, 'b') +
           ": c\r\n\r\n",
       431},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n" + long_header + "\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n" + many_headers + "\r\n", 431},
  };
  // A client for each case, since the server closes the connection after such a refusal.
  for (const auto& c : cases) {
    HttpClient client(server_.port());
    client.write_raw(c.request);
    HttpResponse res = client.read_response();
    // Cut to 40 characters, as the requests run to thousands.
    EXPECT_EQ(res.result_int(), c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(get("/").result_int(), 200);
}

// The peak resident size of this process from the construction on, as the
// system counts it.
class PeakMemory {
 public:
  // The peak is reset first and the current size read after it, so that growth is counted from
  // here. Server and test share one process, so the figure covers both; construct this right
  // before the work to be measured.
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    base_kib_ = status_kib("VmRSS:");
  }
  // Peak minus starting size, in KiB. Where /proc is not available both readings are -1 and the
  // result is 0.
  long growth_kib() const { return status_kib("VmHWM:") - base_kib_; }

 private:
  static long status_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // A line reads like "VmRSS:   1234 kB". stol skips the blanks after the key and stops at the
      // unit, giving 1234.
      if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return -1;
  }
  long base_kib_ = 0;
};

// Writes the head, then the filler again and again up to `total` bytes or
// until the server has ended the connection; the bytes written.
std::size_t write_flood(HttpClient& client, std::string_view head, std::string_view filler, std::size_t total) {
  // Counts filler that was written without an error; the head is left out. These are bytes handed
  // to the system, and the server may have read fewer.
  std::size_t written = 0;
  // A write that fails because the server closed the connection is the expected end of a flood, so
  // the exception is swallowed and the count so far returned.
  try {
    client.write_raw(head);
    while (written < total) {
      client.write_raw(filler);
      written += filler.size();
    }
  } catch (const boost::system::system_error&) {
  }
  return written;
}

TEST_F(HttpTest, a_trailer_field_too_large_for_the_parser_ends_that_request_only) {
  // Opened and used before the bad requests, so the later checks cover a connection that was
  // already there as well as new ones.
  HttpClient other(server_.port());
  ASSERT_EQ(other.get("/").result_int(), 200);
  // Ends with the last chunk, 0 and its line end, so whatever is appended is read as a trailer
  // field.
  const std::string chunked = "GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  // First a field with a huge value, then one with a huge name, as either part can be what is too
  // long.
  for (const std::string& trailer : {"X: " + std::string(65534, 'a') + "\r\n\r\n",
                                     std::string(65534, 'X') + ": a\r\n\r\n"}) {
    HttpClient client(server_.port());
    client.write_raw(chunked + trailer);
    EXPECT_EQ(client.read_response().result_int(), 431);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(other.get("/").result_int(), 200);
    EXPECT_EQ(get("/").result_int(), 200);
  }
}

TEST_F(HttpTest, chunk_extensions_and_trailers_are_refused_and_cannot_grow_memory) {
  const std::string chunked = "GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    // The control case: a plain chunked body is accepted and the page served as usual. The
    // refusals below are therefore due to the extension or the trailer, not to chunking.
    HttpClient plain(server_.port());
    plain.write_raw(chunked + "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(plain.read_response().body(), "<h1>first</h1>");
  }
  // An extension on a data chunk, one on the last chunk, a trailer field, and a trailer that
  // repeats Host. The third is refused although it is well formed: trailers are not accepted at
  // all.
  for (const std::string body : {"5;name=value\r\nhello\r\n0\r\n\r\n", "0;name\r\n\r\n", "0\r\nX-Sum: 1\r\n\r\n",
                                 "5\r\nhello\r\n0\r\nHost: localhost\r\n\r\n"}) {
    HttpClient client(server_.port());
    client.write_raw(chunked + body);
    EXPECT_EQ(client.read_response().result_int(), 400) << body;
    EXPECT_TRUE(client.closed_by_server()) << body;
  }
  // Endless input that would otherwise all be kept: 64 MiB each.
  struct Flood {
    std::string head;
    std::string filler;
  };
  // Three ways to go on without end: one extension, one trailer value, and a great number of short
  // trailer fields, none of which is long by itself.
  const std::vector<Flood> floods = {
      {chunked + "1;ext=", std::string(64 * 1024, 'e')},
      {chunked + "0\r\nX-Trailer: ", std::string(64 * 1024, 't')},
      {chunked + "0\r\n", [] {
         // Naming each field after the current length keeps the names distinct within the block:
         // X-T0 with its value and line end takes 9 bytes, so the next is X-T9.
         std::string many;
         while (many.size() < 64 * 1024) many += "X-T" + std::to_string(many.size()) + ": v\r\n";
         return many;
       }()},
  };
  constexpr std::size_t kFlood = 64u << 20;
  for (const auto& flood : floods) {
    PeakMemory peak;
    HttpClient client(server_.port());
    // If the server never gave up, written would reach 64 MiB after 1024 blocks of 64 KiB, and the
    // first check below would fail.
    const std::size_t written = write_flood(client, flood.head, flood.filler, kFlood);
    EXPECT_LT(written, kFlood) << flood.head;  // the server gave up on it
    // A server that kept what it was sent could grow by up to 64 MiB; the bound of 16 MiB leaves
    // room for ordinary buffers.
    EXPECT_LT(peak.growth_kib(), 16 * 1024) << flood.head;
    EXPECT_EQ(get("/").result_int(), 200);
  }
}

TEST_F(HttpTest, requests_that_change_state_are_refused_when_another_site_made_them) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    Fields fields;
    bool from_elsewhere;
  };
  const std::vector<Case> cases = {
      {{}, false},  // a program, not a browser
      {{{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},  // the page's own GET carries no Origin
      {{{"Sec-Fetch-Site", "none"}}, false},         // typed by the user
      {{{"Origin", "http://evil.example"}}, true},
      {{{"Origin", "http://127.0.0.1:1"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},  // an image or a link on another site
      {{{"Sec-Fetch-Site", "same-site"}}, true},   // another port of this machine
      {{{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  HttpClient client(server_.port());
  for (const auto& c : cases) {
    const std::string fields = ::testing::PrintToString(c.fields);
    // One expectation for two routes: the POST is covered by its method, the GET /ask-device by
    // its changes_state flag.
    const unsigned changing = c.from_elsewhere ? 403 : 200;
    EXPECT_EQ(client.request(http::verb::post, "/change", c.fields).result_int(), changing) << fields;
    EXPECT_EQ(client.get("/ask-device", c.fields).result_int(), changing) << fields;
    // Reading is left to the browser's own rule: another site cannot read the answer.
    EXPECT_EQ(client.get("/typed?name=x", c.fields).result_int(), 200) << fields;
  }
  HttpResponse refused = client.request(http::verb::post, "/change", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(body_json(refused), (Json{{"detail", "Cross-origin request refused"}}));
}

TEST_F(HttpTest, a_request_with_more_than_one_host_field_is_refused) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string fields;
    unsigned status;
  };
  // Two Host fields are refused even when they are equal, and in either order, so the server never
  // has to choose between them. Field names ignore case, so "host" counts as a second one.
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 400},
      {"Host: evil.example\r\nHost: 127.0.0.1:" + port + "\r\n", 400},
      {"Host: localhost\r\nHost: localhost\r\n", 400},
      {"Host: localhost\r\nhost: evil.example\r\n", 400},
  };
  // The fields that turn a GET into a WebSocket handshake, so that the same Host rules can be
  // tried on an upgrade.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& c : cases) {
    HttpClient page(server_.port());
    page.write_raw("GET / HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(page.read_response().result_int(), c.status) << c.fields;
    HttpClient live(server_.port());
    live.write_raw("GET /live HTTP/1.1\r\n" + c.fields + upgrade + "\r\n");
    // An accepted handshake is answered 101 where the page gives 200; a refusal has to come before
    // the upgrade and so carries the same 400 on both.
    EXPECT_EQ(live.read_response().result_int(), c.status == 200 ? 101 : c.status) << c.fields;
  }
}

TEST_F(HttpTest, malformed_requests_are_answered_400) {
  // In turn: no request line at all, an unknown version, a field without a colon, a length that is
  // not a number, and two lengths that contradict each other.
  for (const char* request : {"GARBAGE\r\n\r\n", "GET / HTTP/9\r\n\r\n", "GET / HTTP/1.1\r\nHost localhost\r\n\r\n",
                              "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n",
                              "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}) {
    HttpClient client(server_.port());
    client.write_raw(request);
    EXPECT_EQ(client.read_response().result_int(), 400) << request;
  }
  EXPECT_EQ(get("/").result_int(), 200);
}

TEST_F(HttpTest, a_stalled_half_request_does_not_keep_others_waiting) {
  HttpClient stalled(server_.port());
  // Cut in the middle of the name Host, so the server holds half a header line while it serves the
  // three requests that follow. The rest is sent afterwards and must be joined to it.
  stalled.write_raw("GET /static/sub/inner.txt HTTP/1.1\r\nHo");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/").result_int(), 200);
  stalled.write_raw("st: localhost\r\n\r\n");
  EXPECT_EQ(stalled.read_response().body(), "inner");
}

TEST_F(HttpTest, a_failing_handler_is_answered_500_and_the_connection_goes_on) {
  HttpClient client(server_.port());
  // Three origins of failure: the handler itself, the work it gave to a worker, and the reading of
  // an undeclared parameter.
  for (const char* target : {"/boom", "/boom-on-worker", "/undeclared"}) {
    HttpResponse res = client.get(target);
    EXPECT_EQ(res.result_int(), 500) << target;
    // The body is the same for all three, so the text of the exception does not reach the client.
    EXPECT_EQ(body_json(res), Json({{"detail", "Internal Server Error"}}));
    EXPECT_EQ(client.get("/").result_int(), 200);
  }
}

TEST_F(HttpTest, port_listing_is_a_json_array) {
  HttpResponse res = get("/api/ports");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  Json ports = body_json(res);
  ASSERT_TRUE(ports.is_array());
  // The ports depend on the machine, and the list may be empty; then the loop checks nothing and
  // the test still passes. Hence only the shape is tested.
  for (const auto& port : ports) EXPECT_TRUE(port.contains("device"));
}

TEST(HttpStartTest, static_directory_created_after_start_is_not_mounted_but_its_page_is_served) {
  TempDir parent;
  const auto site = parent.path() / "static";
  Router router;
  // Called while the directory does not exist yet. That settles the question of /static for the
  // life of the server, whereas the page is looked up at each request.
  add_frame_routes(router, site);
  TestServer server(router);
  server.start();
  HttpClient client(server.port());
  // The page's route is there, but its file is not: a 500, not a 404.
  EXPECT_EQ(client.get("/").result_int(), 500);
  parent.write("static/index.html", "late page");
  EXPECT_EQ(client.get("/").body(), "late page");
  // The same file that was just served as the page cannot be reached under /static, which was not
  // mounted.
  EXPECT_EQ(client.get("/static/index.html").result_int(), 404);
}

TEST(HttpStartTest, a_second_server_on_a_taken_port_fails_cleanly) {
  Router router;
  TestServer first(router);
  first.start();
  // Given the port the first server is actually using, so that the two must collide.
  Server second(router, {"127.0.0.1", first.port(), 1});
  // A taken port comes back as an error value to be inspected, not as an exception.
  auto listening = second.listen();
  ASSERT_FALSE(listening);
  EXPECT_THAT(listening.error().text, HasSubstr(std::to_string(first.port())));
  // The same words on every system, Wine too, which has no text of its own for it.
  EXPECT_THAT(listening.error().text, HasSubstr("the port is in use by another program"));
  HttpClient client(first.port());
  // The first server must be untouched by the failed attempt. Its router is empty, so 404 is the
  // answer that shows it still works.
  EXPECT_EQ(client.get("/").result_int(), 404);
}

// The logger keeps its current file open for writing while a page downloads
// it, and the log folder lies in the user's home, whose name may be outside
// ASCII.
TEST(HttpFileTest, a_file_held_open_for_writing_downloads_as_far_as_it_is_written) {
  TempDir dir;
  // The u8 prefix makes the path from UTF-8 on every system, whatever the narrow encoding is; é
  // and Ж together also do not fit one common single-byte code page.
  const auto folder = dir.path() / std::filesystem::path(u8"Jos\u00e9 \u0416");
  std::filesystem::create_directories(folder);
  std::optional<LogFile> held = LogFile::create_new(folder / "held.csv");
  ASSERT_TRUE(held);
  held->append_line("a,b\r\n");
  Router router;
  // The response carries a path in place of a body, so the content is read from the file when the
  // request is answered. The path is captured by value because the handler is kept by the router.
  router.get("/held", {}, [file = folder / "held.csv"](Request) -> Task<Response> {
    co_return Response{200, "text/csv", "", {}, file};
  });
  TestServer server(router);
  server.start();
  HttpClient client(server.port());
  EXPECT_EQ(client.get("/held").body(), "a,b\r\n");
  held->append_line("c,d\r\n");
  // The second line shows up although the file was never closed in between, so an appended line
  // has left the logger's own buffer by the time append_line returns.
  EXPECT_EQ(client.get("/held").body(), "a,b\r\nc,d\r\n");
  // Closes the file before it is removed, since Windows can refuse to delete one that is open.
  held.reset();
  std::filesystem::remove(folder / "held.csv");
  // The handler still returns 200 with the path; the server turns it into 404 when the file is not
  // there.
  EXPECT_EQ(client.get("/held").result_int(), 404);
}

}  // namespace
}  // namespace qv::web::testing
