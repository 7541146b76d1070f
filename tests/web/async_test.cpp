// Route handlers that hop to a worker and back, wait on the loop's timer, and
// the start-up hook and loop scheduling the device manager relies on.
#include "support/gate.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::web::testing {
namespace {

// Runs handlers on a live server and checks which thread ran each part, in what order posted work
// came, and that the loop stays free while a handler waits. The fixture registers its routes and
// start-up hook before it starts the server; the hook stores the loop's post function, which tests
// later fetch through posting(). Handlers answer in JSON, so thread ids are compared as text. What
// the test threads share with the loop is guarded by mutex_; the request count and the nap state
// are touched on the loop alone.
std::string id_text(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

class AsyncTest : public ::testing::Test {
 protected:
  AsyncTest() : server_(router_) {}

  void SetUp() override {
    router_.on_startup([this](LoopPost post) {
      std::lock_guard lock(mutex_);
      startup_thread_ = std::this_thread::get_id();
      startup_post_ = std::move(post);
      // True if no counting handler has begun yet; /nap-state does not add to the count.
      startup_ran_before_requests_ = requests_seen_ == 0;
    });
    router_.get("/hop", {}, [this](Request) -> Task<Response> {
      ++requests_seen_;
      // Read on both sides of the co_await, so the two ids show which thread left the handler and
      // which one resumed it.
      const auto before = std::this_thread::get_id();
      const auto worker = co_await on_worker(server_.server().workers(), [] { return std::this_thread::get_id(); });
      const auto after = std::this_thread::get_id();
      co_return Response::json(Json{{"before", id_text(before)}, {"worker", id_text(worker)}, {"after", id_text(after)}});
    });
    router_.get("/wait-at-gate", {}, [this](Request) -> Task<Response> {
      ++requests_seen_;
      // The worker's return value becomes the result of the co_await, so "opened" tells what
      // hold() returned, not merely that it came back.
      bool opened = co_await on_worker(server_.server().workers(), [this] { return gate_.hold(); });
      co_return Response::json(Json{{"opened", opened}});
    });
    router_.get("/open-gate", {}, [this](Request) -> Task<Response> {
      ++requests_seen_;
      // Needs no worker, so the gate can be opened even while all of them are parked at it.
      gate_.release();
      co_return Response::json(Json{{"opened", true}});
    });
    router_.get("/nap", {param::integer("ms")}, [this](Request req) -> Task<Response> {
      ++requests_seen_;
      // Set before the handler suspends and changed after it resumes, so another request can read
      // "napping" just while the loop serves others during the sleep.
      nap_ = "napping";
      co_await sleep_for(std::chrono::milliseconds(req.params.integer("ms")));
      nap_ = "over";
      co_return Response::json(id_text(std::this_thread::get_id()));
    });
    router_.get("/nap-state", {}, [this](Request) -> Task<Response> { co_return Response::json(nap_); });
    // Posts "loop" from the loop itself, then has another thread post "other"
    // while this handler still runs.
    router_.get("/post-twice", {}, [this](Request) -> Task<Response> {
      ++requests_seen_;
      LoopPost post = posting();
      post([this] { record_order("loop"); });
      // join() keeps the handler here until the second post has been made, which fixes the order
      // of the two calls: "loop" first, "other" second.
      std::thread([this, post] { post([this] { record_order("other"); }); }).join();
      co_return Response::json(true);
    });
    router_.get("/hook", {}, [this](Request) -> Task<Response> {
      ++requests_seen_;
      // No co_await follows, so the mutex is unlocked on the thread that locked it.
      std::lock_guard lock(mutex_);
      co_return Response::json(Json{{"ran_first", startup_ran_before_requests_},
                                    {"on_loop", startup_thread_ == std::this_thread::get_id()}});
    });
    server_.start();
  }

  void record_order(const char* who) {
    std::lock_guard lock(mutex_);
    order_.push_back(who);
    order_changed_.notify_all();
  }
  // Returns whatever has been recorded once n entries are there or kDeadline has passed. After a
  // timeout the list is short, so the caller's comparison fails instead of the test hanging.
  std::vector<std::string> wait_order(std::size_t n) {
    std::unique_lock lock(mutex_);
    order_changed_.wait_for(lock, kDeadline, [&] { return order_.size() >= n; });
    return order_;
  }

  // Declared before the server, which is stopped first.
  test::Gate gate_;  // a worker waits at it until a second request opens it
  std::condition_variable order_changed_;
  std::vector<std::string> order_;
  int requests_seen_ = 0;  // loop thread only
  std::string nap_ = "not begun";  // loop thread only
  std::mutex mutex_;
  // Hands out a copy, so mutex_ is free again before the caller posts; record_order takes the same
  // mutex.
  LoopPost posting() {
    std::lock_guard lock(mutex_);
    return startup_post_;
  }
  std::thread::id startup_thread_;
  LoopPost startup_post_;
  bool startup_ran_before_requests_ = false;
  Router router_;
  TestServer server_;
};

TEST_F(AsyncTest, on_worker_runs_off_the_loop_and_resumes_on_it) {
  HttpClient client(server_.port());
  Json ids = Json::parse(client.get("/hop").body());
  EXPECT_EQ(ids["before"], id_text(server_.loop_thread()));
  EXPECT_EQ(ids["after"], id_text(server_.loop_thread()));
  EXPECT_NE(ids["worker"], id_text(server_.loop_thread()));
}

TEST_F(AsyncTest, a_request_parked_on_a_worker_does_not_hold_the_loop) {
  HttpClient waiting(server_.port());
  http::request<http::string_body> req{http::verb::get, "/wait-at-gate", 11};
  req.set(http::field::host, server_.host());
  // Written raw because get() would wait for the answer, and this one cannot come until the gate
  // is opened further down.
  waiting.write_raw([&] {
    std::ostringstream out;
    out << req;
    return out.str();
  }());
  // Served by the loop while the first request's worker waits at the gate.
  HttpClient opener(server_.port());
  EXPECT_EQ(opener.get("/open-gate").result_int(), 200);
  EXPECT_EQ(Json::parse(waiting.read_response().body()), Json({{"opened", true}}));
}

TEST_F(AsyncTest, more_parked_workers_than_threads_wait_their_turn) {
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(server_.port()));
    waiting.back()->write_raw("GET /wait-at-gate HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  HttpClient opener(server_.port());
  // One release has to let all twenty through, including requests whose worker reaches the gate
  // after it was opened.
  EXPECT_EQ(opener.get("/open-gate").result_int(), 200);
  for (auto& client : waiting) EXPECT_EQ(Json::parse(client->read_response().body()), Json({{"opened", true}}));
}

TEST_F(AsyncTest, sleep_for_waits_on_the_loop_without_holding_it) {
  HttpClient napping(server_.port());
  const auto start = std::chrono::steady_clock::now();
  napping.write_raw("GET /nap?ms=5000 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Once the nap has begun, the loop still answers: a nap that held it would
  // let this be answered only once the nap is over.
  HttpClient other(server_.port());
  std::string nap_state;
  // Sending the request does not mean its handler has begun, so the state is polled until it
  // leaves "not begun", with kDeadline as the bound.
  do {
    nap_state = Json::parse(other.get("/nap-state").body());
  } while (nap_state == "not begun" && std::chrono::steady_clock::now() - start < kDeadline);
  EXPECT_EQ(nap_state, "napping");
  HttpResponse nap = napping.read_response();
  EXPECT_EQ(Json::parse(nap.body()), id_text(server_.loop_thread()));
  // The clock was read before the request was sent, so the span covers the whole nap and cannot
  // fall short of it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
}

TEST_F(AsyncTest, startup_hook_runs_on_the_loop_before_the_first_request) {
  HttpClient client(server_.port());
  EXPECT_EQ(Json::parse(client.get("/hook").body()), Json({{"ran_first", true}, {"on_loop", true}}));
}

TEST_F(AsyncTest, loop_post_from_another_thread_runs_on_the_loop) {
  HttpClient client(server_.port());
  ASSERT_EQ(client.get("/hook").result_int(), 200);  // the hook has run
  std::promise<std::thread::id> ran_on;
  auto future = ran_on.get_future();
  std::thread([&] { EXPECT_TRUE(posting()([&] { ran_on.set_value(std::this_thread::get_id()); })); }).join();
  // Waiting with a deadline first turns lost work into a failure; future.get() alone would block
  // for good.
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(future.get(), server_.loop_thread());
}

TEST_F(AsyncTest, work_posted_from_the_loop_keeps_its_place_before_work_posted_later_elsewhere) {
  HttpClient client(server_.port());
  ASSERT_EQ(client.get("/hook").result_int(), 200);  // the hook has run
  ASSERT_EQ(client.get("/post-twice").result_int(), 200);
  EXPECT_EQ(wait_order(2), (std::vector<std::string>{"loop", "other"}));
}

TEST_F(AsyncTest, loop_post_refuses_work_once_the_server_has_stopped) {
  HttpClient client(server_.port());
  ASSERT_EQ(client.get("/hook").result_int(), 200);
  server_.stop();
  // The stored post function outlives the running loop; its false return is how a caller learns
  // that the work will not run.
  EXPECT_FALSE(posting()([] {}));
}

}  // namespace
}  // namespace qv::web::testing
