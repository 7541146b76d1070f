// The live channel through a real WebSocket client: registration, messages in
// order, the size and backlog bounds, malformed frames, and the cross-site
// refusals.
#include "web/live_session.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qv::web::testing {
namespace {

// Runs a real server with one live channel at /ws and drives it with real clients, while hooks on
// the server side record what happens to each connection. The open and close hooks keep a list of
// clients and two counters under one mutex and signal every change, and the tests wait on that
// signal instead of sleeping for a fixed time. Text from a client comes back through on_text as an
// echo; traffic started by the server goes through broadcast, which sends on the loop. Derived
// fixtures change only the server's options, to shorten its time limits.
class LiveTest : public ::testing::Test {
 protected:
  explicit LiveTest(Server::Options options = {}) : server_(router_, std::move(options)) {}

  void SetUp() override {
    // The routes are registered before start, so no connection can arrive ahead of its hooks. Each
    // hook changes the list and its counter under one lock, so a waiting test never sees one
    // without the other.
    router_.websocket("/ws", LiveHandlers{
                                 [this](const std::shared_ptr<LiveClient>& client) {
                                   std::lock_guard lock(mutex_);
                                   clients_.push_back(client);
                                   ++opens_;
                                   changed_.notify_all();
                                 },
                                 [this](std::shared_ptr<LiveClient> client, std::string text) -> Task<> {
                                   // Client and text are taken by value: they then live in the
                                   // coroutine's frame and outlast the suspension while a worker
                                   // runs.
                                   co_await on_text(std::move(client), std::move(text));
                                 },
                                 [this](const std::shared_ptr<LiveClient>& client) {
                                   std::lock_guard lock(mutex_);
                                   std::erase(clients_, client);
                                   ++closes_;
                                   changed_.notify_all();
                                 },
                             });
    router_.get("/ping", {}, [](Request) -> Task<Response> { co_return Response::json("pong"); });
    server_.start();
  }

  // Echoes each text, some after a hop to a worker, and counts how many
  // messages of one connection are being handled at once.
  Task<> on_text(std::shared_ptr<LiveClient> client, std::string text) {
    // Counted before any suspension, so a second message started while a slow one is with the
    // worker would raise the maximum to 2.
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_.load(), in_flight_.load());
    if (text == "boom") {
      // The throw skips the decrement further down, so the count is lowered here first.
      --in_flight_;
      throw std::runtime_error("message handler failed on purpose");
    }
    if (text.starts_with("slow:")) {
      co_await on_worker(server_.server().workers(), [] { std::this_thread::sleep_for(2ms); });
    }
    --in_flight_;
    client->send(std::make_shared<const std::string>("echo:" + text));
  }

  bool wait_until(const std::function<bool()>& done) {
    // The predicate runs with mutex_ held, so it may read the lists and counters directly but must
    // not lock mutex_ itself. It is tested before the first wait, so a change that came earlier is
    // not missed.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, done);
  }

  // Sends the same message to every registered client, on the loop.
  void broadcast(const std::vector<std::shared_ptr<const std::string>>& messages) {
    // The closure refers to the caller's messages, often a temporary, so on_loop must not return
    // before it has run. All sends happen in this one call, which makes them a single burst for
    // the loop.
    server_.on_loop([&] {
      std::vector<std::shared_ptr<LiveClient>> targets;
      {
        // The list is copied so that no send happens under mutex_, which the close hook also
        // takes.
        std::lock_guard lock(mutex_);
        targets = clients_;
      }
      for (const auto& message : messages) {
        for (const auto& client : targets) client->send(message);
      }
    });
  }

  // Declared before the server: its destruction ends the open connections,
  // whose on_close hooks use them.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<LiveClient>> clients_;
  int opens_ = 0;
  int closes_ = 0;
  // Atomic because a test reads the maximum without taking mutex_.
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  // Stands before the server, which is constructed with it and is destroyed first.
  Router router_;
  TestServer server_;
};

TEST_F(LiveTest, text_messages_are_handled_one_at_a_time_in_order) {
  WsClient client(server_.port());
  ASSERT_TRUE(client.open());
  // All 30 are sent before any reply is read. Message 1 sleeps on a worker while message 2 needs
  // no hop, so 2 would overtake 1 if it were started before 1 had finished.
  for (int i = 0; i < 30; ++i) client.send_text((i % 2 ? "slow:" : "fast:") + std::to_string(i));
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(client.read(), "echo:" + std::string(i % 2 ? "slow:" : "fast:") + std::to_string(i)) << client.last_error().message();
  }
  EXPECT_EQ(max_in_flight_.load(), 1);
}

TEST_F(LiveTest, binary_messages_are_ignored) {
  WsClient client(server_.port());
  ASSERT_TRUE(client.open());
  client.send_binary("\x01\x02 not text");
  client.send_text("after");
  // The first reply belongs to the text, so the binary message neither got an answer nor ended the
  // connection.
  EXPECT_EQ(client.read(), "echo:after");
}

TEST_F(LiveTest, a_message_over_64_kib_closes_that_connection_only) {
  WsClient other(server_.port());
  WsClient client(server_.port());
  ASSERT_TRUE(client.open());
  // Exactly the bound must still be echoed; one byte more must end the connection without a reply.
  const std::string largest(MAX_INCOMING_MESSAGE_BYTES, 'x');
  client.send_text(largest);
  EXPECT_EQ(client.read(), "echo:" + largest);
  client.send_text(largest + "y");
  EXPECT_EQ(client.read(), std::nullopt);
  EXPECT_TRUE(wait_until([this] { return closes_ == 1; }));
  other.send_text("still here");
  EXPECT_EQ(other.read(), "echo:still here");
}

// Frames no browser sends, each after an upgrade made by hand: the connection
// that sent one is closed and unregistered, the others go on.
TEST_F(LiveTest, a_malformed_frame_closes_that_connection_only) {
  using namespace std::string_literals;
  const std::string zero_mask = "\x00\x00\x00\x00"s;  // a masked payload that reads as it is
  // The frames are std::string literals because many hold zero bytes, at which a plain C string
  // would end. The first byte holds the final bit and the opcode, the second the mask bit and the
  // length: \x81\x82 is a masked text of 2 bytes. A length of 126 or 127 there means that 2 or 8
  // further bytes hold the real one, so \xFE\x00\x7E announces 126. The 1 GiB case sends a header
  // only, so the refusal has to come from the announced length.
  const struct {
    const char* what;
    std::string frame;
  } cases[] = {
      {"unmasked text", "\x81\x02hi"s},
      {"reserved bit set", "\xC1\x82"s + zero_mask + "hi"},
      {"unknown opcode", "\x83\x80"s + zero_mask},
      {"ping longer than 125 bytes", "\x89\xFE\x00\x7E"s + zero_mask + std::string(126, 'p')},
      {"fragmented ping", "\x09\x80"s + zero_mask},
      {"continuation with nothing to continue", "\x80\x82"s + zero_mask + "hi"},
      {"text that is not UTF-8", "\x81\x82"s + zero_mask + "\xC3\x28"},
      {"close with a one-byte body", "\x88\x81"s + zero_mask + "x"},
      {"length with its top bit set", "\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x00"s + zero_mask},
      {"a frame announcing 1 GiB", "\x81\xFF\x00\x00\x00\x00\x40\x00\x00\x00"s + zero_mask},
  };
  WsClient other(server_.port());
  ASSERT_TRUE(other.open());
  int closed = 0;
  for (const auto& c : cases) {
    {
      // The raw client lets the test choose every byte after the upgrade, which a proper WebSocket
      // client would not send.
      HttpClient raw(server_.port());
      raw.write_raw("GET /ws HTTP/1.1\r\nHost: " + raw.default_host() +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
      ASSERT_EQ(raw.read_response().result_int(), 101) << c.what;
      raw.write_raw(c.frame);
      EXPECT_TRUE(raw.closed_by_server()) << c.what;
    }
    ++closed;
    // The running total demands one close per case, and the connection in `other` must not add to
    // it.
    EXPECT_TRUE(wait_until([&] { return closes_ == closed; })) << c.what;
  }
  other.send_text("still here");
  EXPECT_EQ(other.read(), "echo:still here");
}

TEST_F(LiveTest, every_way_out_unregisters_the_client_once) {
  {
    WsClient closing(server_.port());
    // Waiting for the registration first makes sure that the close to come is that of a client
    // already in the list.
    ASSERT_TRUE(wait_until([this] { return opens_ == 1 && clients_.size() == 1; }));
    closing.close();
    EXPECT_TRUE(wait_until([this] { return closes_ == 1 && clients_.empty(); }));
  }
  {
    WsClient dropping(server_.port());
    ASSERT_TRUE(wait_until([this] { return opens_ == 2; }));
    dropping.drop();
    EXPECT_TRUE(wait_until([this] { return closes_ == 2 && clients_.empty(); }));
  }
  {
    WsClient failing(server_.port());
    // The handler throws on this text; the connection has to end without an echo, and through the
    // same close hook as the other two.
    failing.send_text("boom");
    EXPECT_EQ(failing.read(), std::nullopt);
    EXPECT_TRUE(wait_until([this] { return closes_ == 3 && clients_.empty(); }));
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(opens_, 3);
  EXPECT_EQ(closes_, 3);
}

TEST_F(LiveTest, sending_to_a_client_that_has_gone_does_nothing) {
  std::shared_ptr<LiveClient> kept;
  {
    WsClient client(server_.port());
    ASSERT_TRUE(wait_until([this] { return opens_ == 1; }));
    {
      std::lock_guard lock(mutex_);
      // The shared pointer keeps the client object alive after the close hook has erased it from
      // the list, so the late send reaches an object whose connection is gone.
      kept = clients_.front();
    }
    client.close();
    ASSERT_TRUE(wait_until([this] { return closes_ == 1; }));
  }
  server_.on_loop([&] { kept->send(std::make_shared<const std::string>("late")); });
  WsClient next(server_.port());
  next.send_text("fine");
  EXPECT_EQ(next.read(), "echo:fine");
}

TEST_F(LiveTest, a_client_that_never_reads_is_closed_past_the_byte_bound_while_another_keeps_receiving) {
  WsClient reader(server_.port());
  WsClient stalled(server_.port(), "/ws", {}, 4096);
  ASSERT_TRUE(stalled.open());
  ASSERT_TRUE(wait_until([this] { return opens_ == 2; }));

  std::mutex count_mutex;
  std::condition_variable count_changed;
  int received = 0;
  bool in_order = true;
  // No count equals -1, so the reader goes on until a real last count is set.
  std::atomic<int> last = -1;  // the count after which the reader stops
  std::thread reading([&] {
    for (;;) {
      auto message = reader.read();
      if (!message) return;
      std::lock_guard lock(count_mutex);
      // Compared before the increment: the first message must start with seq:0:, the next with
      // seq:1:, so a gap, a repeat or a swap clears the flag for good.
      in_order = in_order && message->starts_with("seq:" + std::to_string(received) + ":");
      ++received;
      count_changed.notify_all();
      if (received == last) return;
    }
  });
  // On an early return the reader ends by itself at its read deadline.
  struct Joiner {
    std::thread& thread;
    // Destroying a thread that was not joined ends the program, and a failed ASSERT returns early.
    // Being declared after the mutex and the counters, this joins before they are destroyed.
    ~Joiner() { thread.join(); }
  } joiner{reading};
  // The counter lives in the closure, so numbering runs on from batch to batch: 0 to 31, then 32
  // to 63.
  auto batch = [next = 0]() mutable {
    std::vector<std::shared_ptr<const std::string>> out;
    for (int i = 0; i < 32; ++i) {
      std::string text = "seq:" + std::to_string(next++) + ":";
      text.resize(16 * 1024, '.');
      out.push_back(std::make_shared<const std::string>(std::move(text)));
    }
    return out;
  };
  // Batches of 512 KiB, each sent once the reader has the one before: the
  // reader never falls behind, the stalled client does. 64 MiB at most.
  int sent = 0;
  bool stalled_closed = false;
  for (int round = 0; round < 128 && !stalled_closed; ++round) {
    broadcast(batch());
    sent += 32;
    std::unique_lock lock(count_mutex);
    ASSERT_TRUE(count_changed.wait_for(lock, kDeadline, [&] { return received == sent; }));
    // Released before mutex_ is taken, so the two locks are never held together.
    lock.unlock();
    std::lock_guard state(mutex_);
    stalled_closed = closes_ == 1;
  }
  ASSERT_TRUE(stalled_closed);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(clients_.size(), 1u);
  }
  HttpClient http_client(server_.port());
  EXPECT_EQ(http_client.get("/ping").body(), "\"pong\"");
  sent += 32;
  // Set before the last batch is sent; set later, the reader could pass that count unnoticed and
  // wait for a message that never comes.
  last = sent;
  broadcast(batch());
  {
    std::unique_lock lock(count_mutex);
    EXPECT_TRUE(count_changed.wait_for(lock, kDeadline, [&] { return received == sent; }));
    EXPECT_TRUE(in_order);
  }
}

// Reads every message on a thread of its own until `count` have come, the
// connection ends or a read passes its deadline: a minute, as tens of
// megabytes through Wine's sockets on a loaded machine can take many seconds.
class Reader {
 public:
  // The thread starts during construction and holds a reference to the client, which must
  // therefore outlive this object.
  Reader(WsClient& client, std::size_t count) : thread_([this, &client, count] {
    while (received_.size() < count) {
      auto message = client.read(60s);
      if (!message) return;
      received_.push_back(std::move(*message));
    }
  }) {}
  // Waits for the reading to end.
  const std::vector<std::string>& received() {
    // Joining first is what makes the vector readable without a lock. A second call finds nothing
    // to join and returns the same messages.
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared before the thread, so it exists by the time the thread first appends to it.
  std::vector<std::string> received_;
  std::thread thread_;
};

TEST_F(LiveTest, a_burst_in_one_loop_turn_reaches_every_reading_client_in_order) {
  constexpr std::size_t kBurst = 5000;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<WsClient>(server_.port()));
  ASSERT_TRUE(wait_until([this] { return opens_ == 3; }));
  std::vector<std::unique_ptr<Reader>> readers;
  for (auto& client : clients) readers.push_back(std::make_unique<Reader>(*client, kBurst));
  std::vector<std::shared_ptr<const std::string>> burst;
  // The texts are at most 9 bytes long, about 44 KB in all, so this burst is large in number and
  // not in bytes.
  for (std::size_t i = 0; i < kBurst; ++i) burst.push_back(std::make_shared<const std::string>("line " + std::to_string(i)));
  broadcast(burst);
  for (auto& reader : readers) {
    const auto& received = reader->received();
    // Checked first, so that the loop below cannot index past a short result.
    ASSERT_EQ(received.size(), kBurst);
    for (std::size_t i = 0; i < kBurst; ++i) ASSERT_EQ(received[i], *burst[i]);
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(closes_, 0);
}

TEST_F(LiveTest, one_message_larger_than_the_byte_bound_reaches_every_client_that_has_caught_up) {
  WsClient first(server_.port());
  WsClient second(server_.port());
  ASSERT_TRUE(wait_until([this] { return opens_ == 2; }));
  // A single message 1 MiB over the bound must not count as falling behind, and neither must the
  // short one queued right after it.
  auto huge = std::make_shared<const std::string>(MAX_QUEUED_BYTES + 1024 * 1024, 'h');
  auto after = std::make_shared<const std::string>("after");
  Reader first_reader(first, 2);
  Reader second_reader(second, 2);
  broadcast({huge, after});
  for (Reader* reader : {&first_reader, &second_reader}) {
    const auto& received = reader->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].size(), huge->size());
    EXPECT_EQ(received[1], "after");
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(closes_, 0);
}

// A server whose pages may fall behind by 1 s.
class LiveLagTest : public LiveTest {
 protected:
  // Only the lag is set; the other options keep their defaults.
  LiveLagTest() : LiveTest({.live_max_lag = 1s}) {}
};

// A server whose pages must answer pings within 1 s.
class LivePingTest : public LiveTest {
 protected:
  LivePingTest() : LiveTest({.live_ping_timeout = 1s}) {}
};

TEST_F(LiveLagTest, a_client_whose_oldest_message_waits_too_long_is_closed_though_few_bytes_wait) {
  WsClient stalled(server_.port(), "/ws", {}, 4096);
  ASSERT_TRUE(stalled.open());
  ASSERT_TRUE(wait_until([this] { return opens_ == 1; }));
  // More than the connection's buffers take, well within the byte bound: its
  // write stays in flight while the client does not read.
  broadcast({std::make_shared<const std::string>(3 * 1024 * 1024, 's')});
  auto tick = std::make_shared<const std::string>("tick");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < kDeadline) {
    // Each tick adds 4 bytes behind the unfinished write, so about ten of them wait when the
    // second is over. That leaves time, and not size, as the reason for the close.
    broadcast({tick});
    std::unique_lock lock(mutex_);
    closed = changed_.wait_for(lock, 100ms, [this] { return closes_ == 1; });
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(LivePingTest, a_client_that_answers_no_ping_is_closed_and_one_that_does_stays) {
  WsClient answering(server_.port());
  ASSERT_TRUE(answering.open());
  std::optional<std::string> got;
  // Reading, the client answers the server's pings.
  std::thread reading([&] { got = answering.read(); });
  HttpClient silent(server_.port());
  silent.write_raw(
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(silent.read_response().result_int(), 101);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_server());
  // The clock starts only after the upgrade response was read, when the server's own timer may
  // already be running, so half the timeout is asked for and not all of it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  // Several ping timeouts on, the answering client is still there.
  std::this_thread::sleep_for(3s);
  broadcast({std::make_shared<const std::string>("still there")});
  reading.join();
  EXPECT_EQ(got, "still there");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(closes_, 1);
}

TEST_F(LiveTest, upgrades_from_other_sites_or_unknown_hosts_are_refused) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    Fields fields;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"Origin", "http://127.0.0.1:" + port}}, true},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://127.0.0.1:1"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Host", "evil.example:" + port}}, false},
  };
  for (const auto& c : cases) {
    WsClient client(server_.port(), "/ws", c.fields);
    EXPECT_EQ(client.open(), c.accepted) << ::testing::PrintToString(c.fields);
    if (!c.accepted) {
      EXPECT_EQ(client.response().result_int(), 403);
    }
  }
  // Only the three accepted upgrades may reach the close hook; each of those clients ends with its
  // turn of the loop.
  EXPECT_TRUE(wait_until([this] { return closes_ == 3; }));
}

TEST_F(LiveTest, only_the_registered_path_upgrades) {
  WsClient elsewhere(server_.port(), "/other");
  EXPECT_FALSE(elsewhere.open());
  EXPECT_EQ(elsewhere.response().result_int(), 404);
  // The path serves upgrades only, so an ordinary GET for it finds no route.
  HttpClient plain(server_.port());
  EXPECT_EQ(plain.get("/ws").result_int(), 404);
}

}  // namespace
}  // namespace qv::web::testing
