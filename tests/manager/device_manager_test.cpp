// The device manager against an analyzer played on a pseudo-terminal, with
// an event loop of its own and recording live-channel clients.
#include "manager/device_manager.hpp"

#include "manager/analyzer_peer.hpp"
#include "manager/page_probe.hpp"
#include "manager/events.hpp"
#include "manager/recording.hpp"
#include "support/scripted_port.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/resource.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::AnalyzerPeer;
using test::Event;
using test::RecordingClient;
using test::Reply;
using test::TestLoop;

using Ms = std::chrono::milliseconds;
// Whole milliseconds, cut toward zero. The result is negative when `to` lies before `from`, so a
// caller that does not know which came first has to take the absolute value.
Ms since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<Ms>(to - from);
}

// A file that cannot be opened gives an empty list, so a wrong path shows up as a failed line
// count. The CSV header counts as a line: a log with two rows gives three.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The messages from index `from` on, leaving out those of the types in `skip`.
std::vector<Json> messages_from(const test::EventLog& log, std::size_t from, std::vector<std::string> skip = {}) {
  // Filters a copy of the log taken at the call. Messages that arrive later are not in the result,
  // so callers first wait for the last message they expect. An index at or past the end gives an
  // empty list.
  std::vector<Json> out;
  auto events = log.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    if (std::find(skip.begin(), skip.end(), events[i].type()) == skip.end()) out.push_back(events[i].message);
  }
  return out;
}

using test::CLOSED;
using test::connection_message;

// Fixture with a connected set of parts: the analyzer's terminal, a running loop, a manager that
// logs under a temporary folder, and one page. Member order matters, since members are destroyed
// in reverse and the manager uses the peer, the loop and the folder.
class ManagerTest : public testing::Test {
 protected:
  // The loop is handed over before the page is registered, and nothing is broadcast in between.
  // Index 0 of `client` is therefore the first message that the test body causes.
  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    manager->set_event_loop(loop.post());
    manager->register_ws(client);
  }
  // The manager goes while the loop, the page and the peer still exist, so whatever its shutdown
  // still sends or writes has a live receiver.
  void TearDown() override { manager.reset(); }

  // Connects in mode "usb" and returns the index of the next message.
  std::size_t connect_usb() {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(manager->connect_primary(peer.port(), "usb"));
    // The expected port is copied from the message itself, so this wait checks the open state and
    // the mode but not the port name.
    auto open = client->wait_for([](const Json& m) { return m == connection_message(true, "usb", test::field(m, "primary_port")); });
    EXPECT_TRUE(open.has_value());
    // In a fresh fixture the connect sends closed at index 0 and open at index 1, so the result is
    // 2.
    return open ? *open + 1 : client->size();
  }

  // The messages from index `from` on, once every message sent so far has come.
  std::vector<Json> settled_from(std::size_t from) {
    // Needed by tests that claim something was not sent: looking at the log right after a call
    // would also pass if the message were merely late.
    auto messages = probes.settle(*manager, *client);
    EXPECT_TRUE(messages);
    // A list shorter than `from` would put the start iterator past the end, so it yields an empty
    // result instead.
    if (!messages || messages->size() < from) return {};
    return {messages->begin() + static_cast<std::ptrdiff_t>(from), messages->end()};
  }

  // Declared first and so destroyed last: the folder outlives the manager, whose log files lie in
  // it.
  test::TempDir temp{"qv_manager_test"};
  std::filesystem::path dir = temp.path();
  AnalyzerPeer peer;
  TestLoop loop;
  std::unique_ptr<DeviceManager> manager = std::make_unique<DeviceManager>(dir / "logs");
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  test::PageProbe probes;
};

// ---------------------------------------------------------------------------
// Snapshot, history, terminal log

TEST_F(ManagerTest, snapshot_of_a_new_manager_has_fifteen_keys_at_their_closed_values) {
  Json state = manager->get_state();
  std::vector<std::string> keys;
  for (const auto& item : state.items()) keys.push_back(item.key());
  // Comparing a list rather than a set pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"primary_connected", "primary_mode", "primary_port", "hart_connected",
                                             "hart_port", "streaming", "modbus_polling", "device_info", "latest",
                                             "measurement_count", "logging", "terminal_log", "hart_data",
                                             "modbus_latest", "modbus_settings"}));
  // Comparing the text also pins the order of the nested `logging` keys and the way each value is
  // written, such as 0 rather than 0.0.
  EXPECT_EQ(state.dump(), Json({{"primary_connected", false},
                                {"primary_mode", "none"},
                                {"primary_port", ""},
                                {"hart_connected", false},
                                {"hart_port", ""},
                                {"streaming", false},
                                {"modbus_polling", false},
                                {"device_info", nullptr},
                                {"latest", nullptr},
                                {"measurement_count", 0},
                                {"logging", {{"is_logging", false}, {"record_count", 0}, {"file_path", nullptr}}},
                                {"terminal_log", Json::array()},
                                {"hart_data", nullptr},
                                {"modbus_latest", nullptr},
                                {"modbus_settings", nullptr}})
                              .dump());
}

// Checks the ready-made text against the snapshot it stands for. Quotes in the first line make
// sure that entries are escaped the same way on both paths.
TEST_F(ManagerTest, snapshot_text_is_the_compact_form_of_the_snapshot_as_the_log_changes) {
  EXPECT_EQ(manager->get_state_text(), to_compact_json(manager->get_state()));
  manager->_on_line("first \"quoted\" line");
  // A measurement changes `latest` and the count but adds no terminal entry, which is why the log
  // has two entries at the end and not three.
  manager->_on_line("1000,1,2,3,4,5");
  EXPECT_EQ(manager->get_state_text(), to_compact_json(manager->get_state()));
  EXPECT_EQ(manager->get_state_text(), to_compact_json(manager->get_state()));  // from the kept log text
  // A new entry after the log text has been kept: a stale copy would lack this line and differ
  // from the snapshot below.
  manager->_on_line("second line");
  const Json state = Json::parse(manager->get_state_text());
  EXPECT_EQ(state, manager->get_state());
  EXPECT_EQ(state["terminal_log"].size(), 2u);
}

TEST_F(ManagerTest, history_keeps_the_newest_thousand_and_selects_by_limit) {
  // One more than the history holds, so counter 1 is pushed out and 2 becomes the oldest.
  for (int counter = 1; counter <= 1001; ++counter) manager->_on_line(std::to_string(counter) + ",1,2,3,4,5");
  EXPECT_EQ(manager->get_state()["measurement_count"], 1000);
  EXPECT_EQ(manager->get_state()["latest"]["timestamp_ms"], 1001);

  struct Case {
    std::int64_t limit;
    std::size_t size;
    int first;
  };
  // The first counter follows from 1001 - size + 1: limit 500 gives 502, limit 1 gives 1001. Zero,
  // negative and too large limits all select the whole history, which starts at 2.
  for (Case c : {Case{0, 1000, 2}, Case{500, 500, 502}, Case{-3, 1000, 2}, Case{1, 1, 1001}, Case{5000, 1000, 2}}) {
    Json history = manager->get_history(c.limit);
    ASSERT_EQ(history.size(), c.size) << "limit " << c.limit;
    EXPECT_EQ(history.front()["timestamp_ms"], c.first) << "limit " << c.limit;
    EXPECT_EQ(history.back()["timestamp_ms"], 1001) << "limit " << c.limit;
  }
  EXPECT_EQ(manager->get_history().size(), 500u);  // the default limit
}

// Three stored and five asked for: the result is not padded, and it stays in order from oldest to
// newest.
TEST_F(ManagerTest, history_limit_above_the_stored_count_returns_them_all) {
  for (int counter : {10, 20, 30}) manager->_on_line(std::to_string(counter) + ",1,2,3,4,5");
  Json history = manager->get_history(5);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["timestamp_ms"], 10);
  EXPECT_EQ(history[2]["timestamp_ms"], 30);
}

TEST_F(ManagerTest, terminal_log_keeps_the_newest_five_hundred_and_broadcasts_each) {
  for (int i = 1; i <= 501; ++i) manager->_on_line("line " + std::to_string(i));
  Json log = manager->get_state()["terminal_log"];
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front()["text"], "line 2");
  EXPECT_EQ(log.back()["text"], "line 501");
  std::vector<std::string> keys;
  for (const auto& item : log.back().items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "kind", "text"}));
  EXPECT_EQ(log.back()["kind"], "rx");
  EXPECT_EQ(log.back()["time"].get<std::string>().size(), 8u);  // HH:MM:SS

  // The broadcast is not subject to the log's limit of 500: the page gets 501 messages, the last
  // at index 500.
  ASSERT_TRUE(client->wait_size(501));
  Event last = client->at(500);
  // The time is taken from the stored entry, so the page and the snapshot must show the same stamp
  // for one line.
  EXPECT_EQ(last.message, Json({{"type", "terminal"}, {"time", log.back()["time"]}, {"kind", "rx"}, {"text", "line 501"}}));
}

TEST_F(ManagerTest, measurement_without_clients_is_stored_but_no_message_is_kept_for_later) {
  // With nobody registered the measurement can only be stored. If it were also queued, it would
  // reach the page after the new registration, ahead of the sentinel.
  manager->unregister_ws(client);
  manager->_on_line("4000,1,2,3,4,5");
  EXPECT_EQ(manager->get_state()["latest"]["timestamp_ms"], 4000);
  manager->register_ws(client);
  // An error gives two messages, a terminal entry and then the error itself. Finding just these
  // two shows that nothing was waiting before them.
  manager->_on_error("sentinel");
  ASSERT_TRUE(client->wait_size(2));
  EXPECT_EQ(client->types(), (std::vector<std::string>{"terminal", "error"}));
}

// ---------------------------------------------------------------------------
// Broadcast

TEST_F(ManagerTest, broadcast_is_serialised_once_and_sent_on_the_loop_thread) {
  auto other = std::make_shared<RecordingClient>();
  manager->register_ws(other);
  manager->register_ws(other);  // registering twice keeps one entry
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the C would be read as part of \xb0.
  manager->_on_error("Read error: 30\xc2\xb0"
                     "C");
  ASSERT_TRUE(client->wait_size(2));
  ASSERT_TRUE(other->wait_size(2));
  // With two entries for the same page it would be sent four messages, two copies of each.
  EXPECT_EQ(other->size(), 2u);
  // Compares the pointers, not the characters: both pages must share one string object.
  EXPECT_EQ(client->texts()[1], other->texts()[1]);  // one text for every client
  EXPECT_EQ(*client->texts()[1], "{\"type\": \"error\", \"message\": \"Read error: 30\\u00b0C\"}");
  for (auto id : client->threads()) EXPECT_EQ(id, loop.thread_id());
}

// An error reported while there is no loop is kept in the terminal log but not saved up for the
// pages, so the first message the page sees belongs to "after".
TEST(ManagerBroadcast, messages_before_the_loop_is_handed_over_are_dropped) {
  TestLoop loop;
  test::TempDir dir{"qv_manager_test"};
  DeviceManager manager(dir.path());
  auto client = std::make_shared<RecordingClient>();
  manager.register_ws(client);
  manager._on_error("before");
  manager.set_event_loop(loop.post());
  manager._on_error("after");
  ASSERT_TRUE(client->wait_size(2));
  EXPECT_EQ(client->at(0).message["text"], "after");
  EXPECT_EQ(client->at(1).message["message"], "after");
  EXPECT_EQ(manager.get_state()["terminal_log"].size(), 2u);  // the entry is kept regardless
}

TEST(ManagerBroadcast, messages_after_the_loop_is_handed_back_are_dropped) {
  TestLoop loop;
  test::TempDir dir{"qv_manager_test"};
  DeviceManager manager(dir.path());
  auto client = std::make_shared<RecordingClient>();
  manager.register_ws(client);
  std::atomic<int> calls{0};
  LoopPost post = loop.post();
  // Wraps the real loop to count hand-overs, which shows that nothing is even attempted once the
  // loop has been given back.
  manager.set_event_loop([&calls, post](std::function<void()> fn) {
    ++calls;
    return post(std::move(fn));
  });
  manager._on_error("while serving");
  ASSERT_TRUE(client->wait_size(2));
  manager.set_event_loop({});
  manager._on_error("server gone");
  // One page and two messages, terminal and error, make two hand-overs for the first error. The
  // second error must add none.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(manager.get_state()["terminal_log"].size(), 2u);
}

// A hand-over that returns false removes that page from the list without disturbing the broadcast
// in progress. `dropped` is registered first, so the first call is the one made for it.
TEST(ManagerBroadcast, a_client_whose_hand_over_fails_is_dropped_and_the_others_still_receive) {
  TestLoop loop;
  test::TempDir dir{"qv_manager_test"};
  DeviceManager manager(dir.path());
  auto dropped = std::make_shared<RecordingClient>();
  auto kept = std::make_shared<RecordingClient>();
  manager.register_ws(dropped);
  manager.register_ws(kept);
  std::atomic<int> calls{0};
  LoopPost post = loop.post();
  manager.set_event_loop([&calls, post](std::function<void()> fn) {
    if (calls++ == 0) return false;  // the first hand-over (to `dropped`) fails
    return post(std::move(fn));
  });
  manager._on_error("one");
  manager._on_error("two");
  ASSERT_TRUE(kept->wait_size(4));
  EXPECT_EQ(kept->types(), (std::vector<std::string>{"terminal", "error", "terminal", "error"}));
  manager.unregister_ws(kept);
  manager._on_error("three");  // nobody left: nothing is handed over
  // Worked count: the failed call for `dropped` is 1, the terminal entry of "one" to `kept` is 2
  // and its error is 3. The two messages of "two" make 5, since `dropped` is no longer tried, and
  // "three" adds none.
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(dropped->size(), 0u);
}

// Broadcasts come from several threads (the text link's reader, the Modbus
// poller, HART commands, requests). Each page must be given them in one order:
// the soak saw pages whose messages differed in order from the broadcast's,
// where a second thread's message got in between two pages' copies of the first.
TEST(ManagerBroadcast, messages_broadcast_from_two_threads_reach_every_page_in_one_order) {
  TestLoop loop;
  test::TempDir dir{"qv_manager_test"};
  DeviceManager manager(dir.path());
  auto first = std::make_shared<RecordingClient>();
  auto second = std::make_shared<RecordingClient>();
  manager.register_ws(first);
  manager.register_ws(second);
  std::promise<void> first_copy_handed;
  std::promise<void> other_done;
  std::shared_future<void> other_done_future = other_done.get_future().share();
  std::atomic<int> calls{0};
  const LoopPost post = loop.post();
  // The callback runs on the broadcasting thread, so waiting in it stops that broadcast between
  // its two pages.
  manager.set_event_loop([&](std::function<void()> fn) {
    const bool handed = post(std::move(fn));
    if (calls++ == 0) {
      // The first page's copy of "one" is handed over: the other thread's
      // broadcast has time to finish, if it may, before the second page's copy.
      first_copy_handed.set_value();
      // If the manager holds "two" back until "one" has reached both pages, `other_done` cannot be
      // set here and the wait runs out after its second. The limit is what keeps a correct manager
      // from blocking for good.
      other_done_future.wait_for(1s);
    }
    return handed;
  });
  std::thread one([&] { manager._broadcast(Json{{"type", "one"}}); });
  // The second thread starts only after the first page has its copy of "one". That fixes the
  // expected order and places the second broadcast inside the gap under test.
  first_copy_handed.get_future().wait();
  std::thread two([&] {
    manager._broadcast(Json{{"type", "two"}});
    other_done.set_value();
  });
  one.join();
  two.join();
  ASSERT_TRUE(first->wait_size(2));
  ASSERT_TRUE(second->wait_size(2));
  // The first page must have "one" first, given how the threads were started. The comparison that
  // follows requires the same order of the second page.
  EXPECT_EQ(first->types(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(second->types(), first->types());
}

TEST(ManagerBroadcast, handing_the_loop_back_waits_for_a_hand_over_in_progress) {
  test::TempDir dir{"qv_manager_test"};
  DeviceManager manager(dir.path());
  manager.register_ws(std::make_shared<RecordingClient>());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hand_over_done{false};
  std::atomic<bool> first{true};
  // Stands in for a loop: the task is discarded and reported as accepted, since this test is about
  // the length of the call and not about delivery.
  manager.set_event_loop([&](std::function<void()>) {
    // Only the first hand-over blocks. An error makes two messages, and a later hand-over must not
    // try to set `entered` again, because a promise can be set only once.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    hand_over_done = true;
    return true;
  });
  std::thread reporter([&] { manager._on_error("in flight"); });
  // From here on a hand-over is certainly in progress, so giving the loop back has something to
  // wait for.
  entered.get_future().wait();
  // Once the loop is handed back it may be destroyed: nothing may still be using it.
  auto handed_back = std::async(std::launch::async, [&] {
    manager.set_event_loop({});
    // Read straight after the call returns: the flag is true only if set_event_loop waited for the
    // blocked hand-over to finish.
    return hand_over_done.load();
  });
  // Gives the other thread time to reach set_event_loop while the hand-over is still held. A
  // version that returned early would read false in this window.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  EXPECT_TRUE(handed_back.get());
  reporter.join();
}

// Destroys the manager while its reader thread is inside the observer. The reader has to finish
// handling its line, and the manager's records must still exist for it to do so.
TEST(ManagerTeardown, a_reader_still_in_a_hook_when_the_manager_goes_runs_to_its_end_on_live_records) {
  test::TempDir dir{"qv_manager_test"};
  AnalyzerPeer peer;
  ASSERT_TRUE(peer.ok());
  auto manager = std::make_unique<DeviceManager>(dir.path());
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  std::promise<void> in_hook;
  std::atomic<bool> held{false};
  // Holds the reader in its hook past the link's 2 s wait for it.
  manager->set_event_observer([&](const Json& message, const std::shared_ptr<const std::string>&) {
    {
      // The observer runs on the reader's thread, while the last check reads the list from the
      // test's thread.
      std::lock_guard lock(seen_mutex);
      seen.push_back(message.value("type", ""));
    }
    // Holds only the first log_status. The exchange also keeps `in_hook` from being set twice.
    if (message.value("type", "") == "log_status" && !held.exchange(true)) {
      in_hook.set_value();
      std::this_thread::sleep_for(2500ms);
    }
  });
  // Logging must be on: without it a measurement produces no log_status, and the observer would
  // not stop anywhere.
  manager->logger.start();
  ASSERT_TRUE(manager->connect_primary(peer.port(), "usb"));
  ASSERT_TRUE(peer.write("1000,1,2,3,4,5\r\n"));
  in_hook.get_future().wait();
  // The reader is now asleep in the observer with about 2.5 s to go, longer than the link waits
  // for it, so the destruction overlaps with the running hook.
  manager.reset();
  std::lock_guard lock(seen_mutex);
  // For a logged line the measurement follows log_status. Finding it last shows that the reader
  // went on after the hook and had finished by the time reset() returned.
  EXPECT_EQ(seen.back(), "measurement");
}

// ---------------------------------------------------------------------------
// Connect and disconnect

TEST_F(ManagerTest, connect_reports_closed_then_open_half_a_second_after_log_stop_in_every_text_mode) {
  // All modes share one manager and one peer, so from the second round on the port is still open
  // when the next connect begins. "abc" shows that an unknown mode name is treated as a text mode
  // and kept as given.
  for (std::string mode : {"usb", "rs485_terminal", "abc"}) {
    SCOPED_TRACE(mode);
    // The page's log and the peer's counts grow across the rounds, so each round measures from its
    // own start.
    std::size_t from = client->size();
    std::size_t stops = peer.count("log stop");
    ASSERT_TRUE(manager->connect_primary(peer.port(), mode));
    auto stop = peer.wait_for("log stop", stops + 1);
    ASSERT_TRUE(stop);
    auto open = client->wait_for([](const Json& m) { return test::field(m, "primary_connected") == true; }, from);
    ASSERT_TRUE(open);
    // A connect begins with a disconnect, which stops streaming while the link is open.
    std::vector<Json> expected{CLOSED, connection_message(true, mode, peer.port())};
    // The first round starts with nothing open and expects closed, open. Later rounds expect
    // streaming false, closed, open.
    if (from > 0) expected.insert(expected.begin(), Json{{"type", "streaming"}, {"active", false}});
    EXPECT_EQ(messages_from(*client, from), expected);
    // Stamped as the peer read "log stop", which a loaded machine may make
    // late: some slack under the half second.
    Ms pause = since(stop->at, client->at(*open).at);
    EXPECT_GE(pause.count(), 400);
    EXPECT_LT(pause.count(), 3000);

    Json state = manager->get_state();
    EXPECT_EQ(state["primary_connected"], true);
    EXPECT_EQ(state["primary_mode"], mode);
    EXPECT_EQ(state["primary_port"], peer.port());
  }
  EXPECT_EQ(peer.count("version"), 0u);  // connecting alone never asks for the identity
}

TEST_F(ManagerTest, connect_to_a_port_that_cannot_be_opened_reports_the_failure_in_order) {
  // A path inside the test's own folder that nobody creates, so the open fails on any machine.
  const std::string port = (dir / "no-such-port").string();
  EXPECT_FALSE(manager->connect_primary(port, "usb"));
  ASSERT_TRUE(client->wait_size(3));
  auto messages = messages_from(*client, 0);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], CLOSED);
  EXPECT_EQ(messages[1]["type"], "terminal");
  EXPECT_EQ(messages[1]["kind"], "error");
  const std::string text = messages[1]["text"];
  // Only the start is compared, since the reason after the colon is the system's wording.
  EXPECT_TRUE(text.starts_with("Failed to open " + port + ": ")) << text;
  EXPECT_EQ(messages[2], Json({{"type", "error"}, {"message", text}}));
  EXPECT_EQ(manager->get_state()["primary_mode"], "none");
  EXPECT_EQ(manager->get_state()["primary_connected"], false);
}

TEST_F(ManagerTest, disconnect_while_nothing_is_open_sends_only_connection_false) {
  manager->disconnect_primary();
  ASSERT_TRUE(client->wait_size(1));
  // The sentinel's terminal entry must directly follow the connection message. Any further message
  // from the disconnect, such as a streaming one, would take index 1.
  manager->_on_error("sentinel");
  ASSERT_TRUE(client->wait_size(3));
  EXPECT_EQ(client->at(0).message, CLOSED);
  EXPECT_EQ(client->at(1).type(), "terminal");
}

TEST_F(ManagerTest, disconnect_while_streaming_stops_streaming_then_closes_and_clears_the_identity) {
  std::size_t from = connect_usb();
  // The identity is fetched first so that there is something for the disconnect to clear.
  ASSERT_TRUE(manager->get_device_info());
  manager->start_streaming(1);
  ASSERT_TRUE(client->wait_for_type("measurement", from));
  std::size_t before = client->size();
  manager->disconnect_primary();
  ASSERT_TRUE(client->wait_for([](const Json& m) { return m == CLOSED; }, before));
  // Measurements are left out because an answer already on its way may or may not arrive before
  // the close. The order of the other two is fixed: streaming ends before the link is reported
  // closed.
  EXPECT_EQ(messages_from(*client, before, {"measurement"}),
            (std::vector<Json>{{{"type", "streaming"}, {"active", false}}, CLOSED}));
  Json state = manager->get_state();
  EXPECT_EQ(state["device_info"], nullptr);
  EXPECT_EQ(state["streaming"], false);
  EXPECT_EQ(state["primary_connected"], false);
  EXPECT_EQ(state["latest"]["timestamp_ms"].is_number(), true);  // the history survives
}

// Cuts into a connect after the port is open but before success has been reported. The interrupted
// call must return false and must not announce an open connection afterwards.
TEST_F(ManagerTest, disconnect_during_the_pause_of_a_connect_leaves_that_connect_unreported) {
  auto connecting = std::async(std::launch::async, [&] { return manager->connect_primary(peer.port(), "usb"); });
  // The arrival of "log stop" marks the start of the connect's half-second pause, so the
  // disconnect falls within it.
  ASSERT_TRUE(peer.wait_for("log stop"));
  manager->disconnect_primary();
  EXPECT_FALSE(connecting.get());
  // The first closed message comes from the disconnect that begins the connect. The streaming
  // message and the second closed one come from the explicit disconnect, which finds the link
  // already open. An open message would appear as a fourth.
  EXPECT_EQ(settled_from(0), (std::vector<Json>{CLOSED, {{"type", "streaming"}, {"active", false}}, CLOSED}));
  EXPECT_EQ(manager->get_state()["primary_mode"], "none");
}

// The reader of a port whose first read fails reports the loss at once,
// now and then before the connect has recorded its mode. Many connects run
// side by side, so that some reader wins that race.
TEST(ManagerConnect, a_port_lost_at_its_first_read_leaves_mode_none_whatever_the_order) {
  constexpr int MANAGERS = 48;
  constexpr int CONNECTS = 12;
  const test::TempDir temp{"qv_manager_connect_test"};
  const std::filesystem::path& dir = temp.path();
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int i = 0; i < MANAGERS; ++i) {
    runs.push_back(std::async(std::launch::async, [&dir, i] {
      auto device = test::ScriptedDevice::create();
      // The query for waiting bytes fails on every call, so the reader loses the port as soon as
      // it looks for input.
      device->fail_always(test::PortOp::bytes_waiting, "Input/output error");
      // Each run has its own manager, folder and scripted device, so the runs share no state and
      // only load the machine together.
      DeviceManager manager(dir / std::to_string(i), PortOpeners{.serial = device->opener()});
      std::vector<std::string> wrong;
      for (int n = 0; n < CONNECTS; ++n) {
        const bool connected = manager.connect_primary("/dev/scripted-analyzer", "usb");
        Json state = manager.get_state();
        // Whichever thread comes first, the end state must be the same. A mode recorded after the
        // loss was handled would leave "usb" on a closed port.
        if (connected || state["primary_mode"] != "none" || state["primary_connected"] != false) {
          wrong.push_back(std::string(connected ? "true, " : "false, ") + state["primary_mode"].get<std::string>());
        }
      }
      return wrong;
    }));
  }
  std::vector<std::string> wrong;
  for (auto& run : runs) {
    for (std::string& w : run.get()) wrong.push_back(std::move(w));
  }
  // 48 managers with 12 connects each make 576 tries. Each entry in the list shows what connect
  // returned and the mode it left behind.
  EXPECT_EQ(wrong, std::vector<std::string>{}) << "of " << MANAGERS * CONNECTS << " connects";
}

// ---------------------------------------------------------------------------
// Streaming

TEST_F(ManagerTest, streaming_start_while_closed_does_nothing_and_stop_while_open_still_reports) {
  // A start on a closed link is not remembered: after the later connect no "log csv" may reach the
  // peer.
  manager->start_streaming(1);
  manager->stop_streaming();  // closed and not streaming: no message either
  EXPECT_EQ(manager->get_state()["streaming"], false);
  std::size_t from = connect_usb();
  EXPECT_EQ(from, 2u);  // only the connect's two messages came before
  // Streaming is not active here, yet with the link open the stop is still reported. While closed,
  // the same call above sent nothing.
  manager->stop_streaming();
  ASSERT_TRUE(client->wait_size(from + 1));
  EXPECT_EQ(client->at(from).message, Json({{"type", "streaming"}, {"active", false}}));
  EXPECT_EQ(peer.count("log csv"), 0u);
}

TEST_F(ManagerTest, streaming_measurements_of_each_layout_reach_history_and_pages) {
  std::size_t from = connect_usb();
  manager->start_streaming(1);
  ASSERT_TRUE(client->wait_size(from + 1));
  EXPECT_EQ(client->at(from).message, Json({{"type", "streaming"}, {"active", true}}));
  EXPECT_EQ(manager->get_state()["streaming"], true);
  // The peer's counter starts at 1000 and grows by 1000, and counter / 1000 % 3 picks the layout:
  // 1000 gives SIGNAL, 2000 gives INV and 3000 gives CAP. Waiting for 3000 therefore covers each
  // layout once.
  ASSERT_TRUE(client->wait_for([](const Json& m) { return test::field(m, "timestamp_ms") == 3000; }, from));
  auto measurements = messages_from(*client, from + 1);
  ASSERT_EQ(measurements.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& item : measurements[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "received_at", "timestamp_ms", "capacitance_pf", "water_cut_pct",
                                             "process_temp_c", "board_temp_c", "current_ma", "voltage_out", "status"}));
  // SIGNAL, INV, CAP in the peer's turn.
  EXPECT_EQ(measurements[0]["current_ma"], 4.321);
  // The peer sent 12.34 in this column. The parser shows it as a percentage with one decimal.
  EXPECT_EQ(measurements[0]["status"], "12.3% of range");
  EXPECT_EQ(measurements[1]["voltage_out"], 2.345);
  EXPECT_EQ(measurements[1]["status"], "Saturated");
  // Sent as 12.34567 and rounded to three decimals.
  EXPECT_EQ(measurements[2]["capacitance_pf"], 12.346);
  // A column that the layout lacks is null in the message, while its key stays present.
  EXPECT_EQ(measurements[2]["current_ma"], nullptr);
  EXPECT_EQ(manager->get_history(0).size(), 3u);
}

TEST_F(ManagerTest, a_second_start_replaces_the_poller_and_short_intervals_count_as_one_second) {
  connect_usb();
  // An interval below one second is raised to one second. Taken literally, 0 would send without a
  // pause.
  manager->start_streaming(0);
  ASSERT_TRUE(peer.wait_for("log csv", 1));
  manager->start_streaming(-5);  // the first poller ends at once; the new one sends at once
  ASSERT_TRUE(peer.wait_for("log csv", 2));
  manager->stop_streaming();
  manager->start_streaming(1);  // a stop followed by a start leaves one poller too
  ASSERT_TRUE(peer.wait_for("log csv", 3));
  // Three sends show that each start sends at once. The fourth and fifth show the pace of the last
  // poller alone.
  ASSERT_TRUE(peer.wait_for("log csv", 5));
  std::vector<std::chrono::steady_clock::time_point> sends;
  for (const auto& r : peer.received()) {
    if (r.command == "log csv") sends.push_back(r.at);
  }
  // Index 2 is the send made by the last start, so the gaps checked begin between index 2 and
  // index 3. A leftover poller would put an extra send into them.
  ASSERT_GE(sends.size(), 5u);
  // From the last start on, one "log csv" a second and no more (stamped as
  // the peer read each, which may be late on a loaded machine).
  for (std::size_t i = 3; i < sends.size(); ++i) EXPECT_GE(since(sends[i - 1], sends[i]).count(), 900) << i;
}

// ---------------------------------------------------------------------------
// Terminal exchange

TEST_F(ManagerTest, command_while_closed_returns_empty_at_once_and_makes_no_entry) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->send_command("status"), "");
  // Well under the 3 s that an unanswered exchange takes, so a call that waited for an answer
  // would be caught.
  EXPECT_LT(since(started, std::chrono::steady_clock::now()).count(), 400);
  EXPECT_EQ(manager->get_state()["terminal_log"].size(), 0u);
  // With the link closed and no identity stored there is nothing to return.
  EXPECT_FALSE(manager->get_device_info());
}

TEST_F(ManagerTest, command_on_a_closed_link_returns_at_once_while_an_earlier_exchange_still_waits) {
  connect_usb();
  // The peer has no answer for this command, so the exchange stays open for its full 3 s and holds
  // its place during the steps that follow.
  auto earlier = std::async(std::launch::async, [&] { return manager->send_command("silence"); });
  ASSERT_TRUE(peer.wait_for("silence"));
  manager->disconnect_primary();
  // This must not wait for its turn behind the exchange in progress: a closed link is noticed
  // before queuing.
  EXPECT_EQ(manager->send_command("status"), "");
  // The earlier exchange waits out its 3.0 s; the closed link did not queue behind it.
  EXPECT_EQ(earlier.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(earlier.get(), "");
  EXPECT_EQ(peer.count("status"), 0u);
  const Json log = manager->get_state()["terminal_log"];
  // One entry in all: the rejected command makes none, and neither does the empty response.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["text"], "silence");
}

TEST_F(ManagerTest, command_answered_by_three_lines_gives_one_rx_entry_half_a_second_after_the_last) {
  std::size_t from = connect_usb();
  // Each gap of 200 ms is shorter than the half second of quiet that ends a response, so the three
  // lines belong to one answer.
  peer.answer("multi", {{0ms, "one"}, {200ms, "two"}, {200ms, "three"}});
  EXPECT_EQ(manager->send_command("multi"), "one\ntwo\nthree");
  Ms quiet = since(peer.last_answer_at(), std::chrono::steady_clock::now());
  // The quiet period is 500 ms. The limit leaves 20 ms because the peer takes its stamp only after
  // the write has returned.
  EXPECT_GE(quiet.count(), 480);
  EXPECT_LT(quiet.count(), 2500);
  ASSERT_TRUE(client->wait_size(from + 2));
  auto messages = messages_from(*client, from);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["kind"], "tx");
  EXPECT_EQ(messages[0]["text"], "multi");
  EXPECT_EQ(messages[1]["kind"], "rx");
  EXPECT_EQ(messages[1]["text"], "one\ntwo\nthree");
}

TEST_F(ManagerTest, command_without_answer_waits_three_seconds_and_returns_empty) {
  std::size_t from = connect_usb();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->send_command("silence"), "");
  ASSERT_TRUE(peer.wait_for("silence"));
  Ms waited = since(started, std::chrono::steady_clock::now());
  // The full time without any line is 3 s. That is longer than the half second of quiet, which
  // counts only once a first line has come.
  EXPECT_GE(waited.count(), 3000);
  EXPECT_LT(waited.count(), 6000);
  auto messages = messages_from(*client, from);
  // Only the sent command is logged: an empty response gets no rx entry.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["kind"], "tx");
}

TEST_F(ManagerTest, measurement_line_during_an_exchange_is_a_measurement_not_part_of_the_response) {
  std::size_t from = connect_usb();
  // The middle line has the form of a measurement and comes between two lines of the response, so
  // the reader has to sort lines one by one even during an exchange.
  peer.answer("mix", {{0ms, "alpha"}, {50ms, "777,1.5,20.0,35.2,40.1,30.0"}, {50ms, "beta"}});
  EXPECT_EQ(manager->send_command("mix"), "alpha\nbeta");
  ASSERT_TRUE(client->wait_size(from + 3));
  auto messages = messages_from(*client, from);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["kind"], "tx");
  // The measurement goes out as soon as its line is read. The response is sent as one entry when
  // the exchange ends, and so comes later although "alpha" arrived first.
  EXPECT_EQ(messages[1]["type"], "measurement");
  EXPECT_EQ(messages[1]["timestamp_ms"], 777);
  EXPECT_EQ(messages[2]["text"], "alpha\nbeta");
  EXPECT_EQ(manager->get_state()["latest"]["timestamp_ms"], 777);
}

// Two callers share one link. If their exchanges overlapped, lines of one answer would end up in
// the other's response.
TEST_F(ManagerTest, exchanges_from_two_threads_run_one_after_another_with_their_own_lines) {
  connect_usb();
  peer.answer("first", {{0ms, "f1"}, {300ms, "f2"}});
  peer.answer("second", {{300ms, "s1"}, {300ms, "s2"}});
  auto first = std::async(std::launch::async, [&] { return manager->send_command("first"); });
  auto second = std::async(std::launch::async, [&] { return manager->send_command("second"); });
  EXPECT_EQ(first.get(), "f1\nf2");
  EXPECT_EQ(second.get(), "s1\ns2");
  // The second command went out only after the first exchange had ended.
  auto f = peer.wait_for("first");
  auto s = peer.wait_for("second");
  ASSERT_TRUE(f && s);
  // Either thread may win, hence the absolute value. If "first" goes first, its last line comes at
  // 300 ms and the quiet adds 500, so the gap is about 800 ms. The other way round it is about
  // 1100 ms. 700 leaves slack for both.
  EXPECT_GE(std::chrono::abs(since(f->at, s->at)).count(), 700);
}

TEST_F(ManagerTest, identity_query_stores_the_table_and_without_answer_keeps_what_was_stored) {
  std::size_t from = connect_usb();
  auto info = manager->get_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_dict(), Json({{"product_name", "QV-270-K"},
                                   {"version", "2.4.1"},
                                   {"git_hash", "a1b2c3d"},
                                   {"build_date", "2026-11-02 10:15:00"},
                                   {"uid", "0042-ABCD"}}));
  ASSERT_TRUE(client->wait_size(from + 3));
  auto messages = messages_from(*client, from);
  ASSERT_EQ(messages.size(), 3u);  // tx, rx, device_info
  EXPECT_EQ(messages[2], events::device_info(*info));

  // The query now runs into its timeout. No answer is treated as no news, so the stored identity
  // is returned and no device_info message is sent.
  peer.set_silent(true);
  std::size_t before = client->size();
  auto kept = manager->get_device_info();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->version, "2.4.1");
  EXPECT_EQ(messages_from(*client, before, {"terminal"}).size(), 0u);
}

TEST_F(ManagerTest, an_identity_answer_that_comes_in_after_a_disconnect_is_not_stored) {
  connect_usb();
  auto info = std::async(std::launch::async, [&] { return manager->get_device_info(); });
  ASSERT_TRUE(peer.wait_for("version"));
  // The answer is in; the exchange still waits for its quiet end.
  std::this_thread::sleep_for(200ms);
  manager->disconnect_primary();
  // The query ends after the disconnect, so its answer belongs to a link that is gone. Storing it
  // would bring back an identity that the disconnect had just cleared.
  EXPECT_FALSE(info.get());
  EXPECT_EQ(manager->get_state()["device_info"], Json(nullptr));
  auto closed = client->wait_for([](const Json& m) { return m == CLOSED; });
  ASSERT_TRUE(closed);
  // Settled first, so a late device_info message cannot slip in after the check.
  for (const Json& m : settled_from(*closed)) EXPECT_NE(m["type"], "device_info") << m.dump();
}

TEST_F(ManagerTest, identity_answer_without_version_keys_stores_the_defaults) {
  std::size_t from = connect_usb();
  // An answer without any known key still counts as an answer: the defaults replace the identity
  // and are broadcast, unlike the silent case, which keeps the old values.
  peer.answer("version", {{0ms, "unknown command"}});
  auto info = manager->get_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_dict(), DeviceInfo{}.to_dict());
  auto found = client->wait_for_type("device_info", from);
  ASSERT_TRUE(found);
  EXPECT_EQ(client->at(*found).message["product_name"], "Unknown");
  EXPECT_EQ(manager->get_state()["device_info"], DeviceInfo{}.to_dict());
}

// ---------------------------------------------------------------------------
// Line routing

TEST_F(ManagerTest, a_line_that_fails_the_full_parse_leaves_no_trace) {
  std::size_t from = connect_usb();
  // The first line starts like a measurement but has too few fields. It must be dropped entirely,
  // neither stored as a measurement nor shown as terminal text.
  peer.write("1234,1,2\r\nsentinel\r\n");
  auto sentinel = client->wait_for([](const Json& m) { return test::field(m, "text") == "sentinel"; }, from);
  ASSERT_TRUE(sentinel);
  EXPECT_EQ(*sentinel, from);  // nothing came before it
  Json state = manager->get_state();
  EXPECT_EQ(state["measurement_count"], 0);
  EXPECT_EQ(state["latest"], nullptr);
  ASSERT_EQ(state["terminal_log"].size(), 1u);
  EXPECT_EQ(state["terminal_log"][0]["text"], "sentinel");
}

// One step of the device's counter, and whether it has to produce a marker row in the log.
struct RebootCase {
  std::int64_t previous;
  std::int64_t next;
  bool marker;
};

TEST_F(ManagerTest, reboot_gap_marker_row_only_when_the_counter_restarted_while_logging) {
  std::size_t expected = 0;
  // The cases sit on both edges: a marker needs a previous counter above 120000 and a next one
  // below 60000. So 120001 to 59999 gives one, while 120000 to 5000 and 130000 to 60000 do not.
  for (RebootCase c : {RebootCase{130000, 5000, true}, RebootCase{120000, 5000, false},
                       RebootCase{130000, 60000, false}, RebootCase{120001, 59999, true},
                       RebootCase{5000, 130000, false}}) {
    SCOPED_TRACE(std::to_string(c.previous) + " -> " + std::to_string(c.next));
    // Sent while logging is off, so it only sets the counter to compare with and yields a single
    // message.
    manager->_on_line(std::to_string(c.previous) + ",1,2,3,4,5");  // before logging: no file
    ASSERT_TRUE(client->wait_size(++expected));
    manager->logger.start();
    const std::size_t from = expected;
    manager->_on_line(std::to_string(c.next) + ",1,2,3,4,5");
    // Two messages per logged line, log_status and measurement, with or without a marker: the
    // marker row has no message of its own.
    expected += 2;
    ASSERT_TRUE(client->wait_size(expected));
    auto lines = read_lines(manager->logger.status()["file_path"].get<std::string>());
    manager->logger.stop();
    // The header, the optional marker and the measurement's row.
    ASSERT_EQ(lines.size(), c.marker ? 3u : 2u);
    if (c.marker) {
      EXPECT_TRUE(lines[1].ends_with(",0,0,0,0,0,,,UNAVAILABLE")) << lines[1];
    }
    EXPECT_TRUE(lines.back().find("," + std::to_string(c.next) + ",1.000,2.000,3.00,4.00,,,OK") != std::string::npos)
        << lines.back();
    auto messages = messages_from(*client, from);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["type"], "log_status");
    // The marker counts as a record, so the first logged measurement after a restart shows 2.
    EXPECT_EQ(messages[0]["record_count"], c.marker ? 2 : 1);
    EXPECT_EQ(messages[1]["type"], "measurement");
  }
}

TEST_F(ManagerTest, reboot_gap_with_logging_writes_marker_then_row_then_log_status_then_measurement) {
  std::size_t from = connect_usb();
  manager->logger.start();
  // Both lines are written together, so the reader handles the restart without a pause between
  // them.
  peer.write("130000,1.5,20.0,35.2,40.1,30.0\r\n5000,1.5,20.0,35.2,40.1,30.0\r\n");
  ASSERT_TRUE(client->wait_for([](const Json& m) { return test::field(m, "timestamp_ms") == 5000; }, from));
  auto messages = messages_from(*client, from);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["type"], "log_status");
  EXPECT_EQ(messages[0]["record_count"], 1);
  EXPECT_EQ(messages[1]["timestamp_ms"], 130000);
  // The count jumps from 1 to 3: the marker and the new row are written first, then one log_status
  // covers both.
  EXPECT_EQ(messages[2], Json({{"type", "log_status"},
                               {"is_logging", true},
                               {"record_count", 3},
                               {"file_path", manager->logger.status()["file_path"]}}));
  EXPECT_EQ(messages[3]["timestamp_ms"], 5000);
  auto lines = read_lines(manager->logger.status()["file_path"].get<std::string>());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].ends_with(",0,0,0,0,0,,,UNAVAILABLE"));
}

TEST_F(ManagerTest, reboot_gap_without_logging_writes_nothing_but_takes_the_new_counter) {
  manager->_on_line("130000,1,2,3,4,5");
  // A restart while logging is off leaves no row, but 5000 must still replace 130000. Otherwise
  // the next line would be compared with 130000, and 3000 would wrongly get a marker.
  manager->_on_line("5000,1,2,3,4,5");
  manager->logger.start();
  manager->_on_line("3000,1,2,3,4,5");  // compared with 5000: no marker
  auto lines = read_lines(manager->logger.status()["file_path"].get<std::string>());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].find(",3000,") != std::string::npos);
}

TEST(ManagerLogging, log_status_after_the_row_that_completes_a_file_shows_the_new_file_and_zero) {
  TestLoop loop;
  const test::TempDir dir{"qv_manager_test"};
  // The third argument limits a file to two rows, so the second line below completes the first
  // file.
  DeviceManager manager(dir.path(), {}, 2);
  auto client = std::make_shared<RecordingClient>();
  manager.set_event_loop(loop.post());
  manager.register_ws(client);
  manager.logger.start();
  const Json first_file = manager.logger.status()["file_path"];
  manager._on_line("1000,1,2,3,4,5");
  manager._on_line("2000,1,2,3,4,5");
  ASSERT_TRUE(client->wait_size(4));
  auto messages = messages_from(*client, 0);
  EXPECT_EQ(messages[0]["record_count"], 1);
  EXPECT_EQ(messages[0]["file_path"], first_file);
  // The file is changed before the status is sent: the page sees the new file with no rows yet,
  // not the old one with two.
  EXPECT_EQ(messages[2]["record_count"], 0);
  EXPECT_NE(messages[2]["file_path"], first_file);
  // The header and both rows: the row that fills a file still belongs to that file.
  EXPECT_EQ(read_lines(first_file.get<std::string>()).size(), 3u);
}

// Other threads broadcast while measurements are logged: a route on the
// event loop, a HART disconnect, a link's open failure on a worker thread.
TEST(ManagerLogging, nothing_from_another_thread_comes_between_log_status_and_its_measurement) {
  // A message type that another thread sends, with a call that makes the manager broadcast it.
  struct Case {
    const char* name;
    std::function<void(DeviceManager&)> broadcast;
  };
  const std::vector<Case> cases = {
      {"modbus_polling", [](DeviceManager& m) { m.modbus_stop_polling(); }},
      {"hart_connection", [](DeviceManager& m) { m.disconnect_hart(); }},
      {"error", [](DeviceManager& m) { m._on_error("Failed to open COM9: gone"); }},
  };
  constexpr int ROWS = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLoop loop;
    const test::TempDir dir{"qv_manager_test"};
    DeviceManager manager(dir.path());
    auto client = std::make_shared<RecordingClient>();
    manager.set_event_loop(loop.post());
    manager.register_ws(client);
    manager.logger.start();
    std::atomic<bool> done{false};
    // Broadcasts without a pause for as long as rows are logged, so that some call falls between a
    // log_status and its measurement if the manager leaves a gap there.
    std::thread other([&] {
      while (!done) c.broadcast(manager);
    });
    for (int counter = 1; counter <= ROWS; ++counter) manager._on_line(std::to_string(counter) + ",1,2,3,4,5");
    done = true;
    other.join();
    ASSERT_TRUE(client->wait_for([](const Json& m) { return test::field(m, "timestamp_ms") == ROWS; }));
    const std::vector<Event> events = client->events();
    int pairs = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].type() != "log_status") continue;
      ASSERT_LT(i + 1, events.size());
      ASSERT_EQ(events[i + 1].type(), "measurement") << "after log_status " << events[i].message["record_count"];
      // Row N carries counter N, so the two numbers agree only if the measurement belongs to the
      // very row that the status reported.
      EXPECT_EQ(events[i + 1].message["timestamp_ms"], events[i].message["record_count"]);
      ++pairs;
    }
    // Without this count the loop would also pass if log_status messages were lost.
    EXPECT_EQ(pairs, ROWS);
  }
}

TEST(ManagerLogging, a_rotation_that_cannot_open_its_new_file_is_reported_once_and_rows_reach_the_page) {
  TestLoop loop;
  const test::TempDir temp{"qv_manager_test"};
  const auto dir = temp.path() / "logs";
  DeviceManager manager(dir, {}, 2);
  auto client = std::make_shared<RecordingClient>();
  manager.set_event_loop(loop.post());
  manager.register_ws(client);
  manager.logger.start();
  const std::string first_file = manager.logger.status()["file_path"];
  manager._on_line("1000,1,2,3,4,5");
  // The folder cannot take the next file.
  std::filesystem::rename(dir, dir.string() + ".moved");
  // A plain file now has the folder's name, so no path below it can be opened. The log file
  // already open was moved along with its folder and can still be written to.
  std::ofstream(dir) << "in the way";
  manager._on_line("2000,1,2,3,4,5");
  // The file is over its limit now, so the new row meets the same failure again. It must be
  // written to the old file without a second report.
  manager._on_line("3000,1,2,3,4,5");
  // Two messages for the first row, four for the second (terminal, error, log_status, measurement)
  // and two for the third.
  ASSERT_TRUE(client->wait_size(8));
  auto messages = messages_from(*client, 0);
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[0]["record_count"], 1);
  EXPECT_EQ(messages[1]["timestamp_ms"], 1000);
  EXPECT_EQ(messages[2]["type"], "terminal");
  const std::string text = messages[2]["text"];
  EXPECT_TRUE(text.starts_with("Log error: ")) << text;
  EXPECT_EQ(messages[3], Json({{"type", "error"}, {"message", text}}));
  // Both rows are in the old file, each with its log_status and measurement.
  EXPECT_EQ(messages[4], Json({{"type", "log_status"}, {"is_logging", true}, {"record_count", 2},
                               {"file_path", first_file}}));
  EXPECT_EQ(messages[5]["timestamp_ms"], 2000);
  EXPECT_EQ(messages[6]["record_count"], 3);
  EXPECT_EQ(messages[6]["file_path"], first_file);
  EXPECT_EQ(messages[7]["timestamp_ms"], 3000);
  const auto moved = std::filesystem::path(dir.string() + ".moved") / std::filesystem::path(first_file).filename();
  // The header and all three rows: the old file went on past its limit of two.
  EXPECT_EQ(read_lines(moved).size(), 4u);
}

// Makes every write beyond the file's present size fail, for the life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, which is what the logger is meant to meet.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit is lowered. The hard limit stays, because a process without privileges
    // could not raise it again. The limit applies to the whole process, so the object should live
    // no longer than the writes under test.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is restored before the signal handler, so no write can exceed the lowered limit once
  // the default action is back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST_F(ManagerTest, a_row_that_cannot_be_written_is_lost_reported_once_and_its_measurement_still_goes_out) {
  std::size_t from = connect_usb();
  manager->logger.start();
  const std::string path = manager->logger.status()["file_path"];
  {
    // The limit equals the present size, so not even one byte can be added to the log.
    FileSizeLimit limit(std::filesystem::file_size(path));
    peer.write("8000,1,2,3,4,5\r\n8001,1,2,3,4,5\r\n");
    // Waiting inside the block keeps the limit in place until both rows have been handled. Leaving
    // earlier might let the second one be written.
    ASSERT_TRUE(client->wait_for([](const Json& m) { return test::field(m, "timestamp_ms") == 8001; }, from));
  }
  auto messages = messages_from(*client, from);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["type"], "terminal");
  EXPECT_EQ(messages[0]["kind"], "error");
  const std::string text = messages[0]["text"];
  EXPECT_TRUE(text.starts_with("Log error: Cannot write " + path + ": ")) << text;
  EXPECT_EQ(messages[1], Json({{"type", "error"}, {"message", text}}));
  EXPECT_EQ(messages[2]["type"], "measurement");
  EXPECT_EQ(messages[2]["timestamp_ms"], 8000);
  EXPECT_EQ(messages[3]["timestamp_ms"], 8001);  // the same failure is not reported again
  EXPECT_EQ(manager->get_state()["latest"]["timestamp_ms"], 8001);
  // Rows that could not be written are not counted.
  EXPECT_EQ(manager->get_state()["logging"]["record_count"], 0);

  from = client->size();
  peer.write("9000,1,2,3,4,5\r\n");
  ASSERT_TRUE(client->wait_for([](const Json& m) { return test::field(m, "timestamp_ms") == 9000; }, from));
  messages = messages_from(*client, from);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "log_status");
  EXPECT_EQ(messages[0]["record_count"], 1);
  // The header and the row for 9000: nothing of the two lost rows is left in the file.
  EXPECT_EQ(read_lines(path).size(), 2u);

  // Recovered, so a new failure is reported again.
  from = client->size();
  {
    FileSizeLimit limit(std::filesystem::file_size(path));
    peer.write("9001,1,2,3,4,5\r\n");
    ASSERT_TRUE(client->wait_for([](const Json& m) { return test::field(m, "timestamp_ms") == 9001; }, from));
  }
  // The same text as the first time, now sent again. The measurement is taken from the log because
  // its `received_at` cannot be known beforehand.
  EXPECT_EQ(messages_from(*client, from, {"terminal"}),
            (std::vector<Json>{Json({{"type", "error"}, {"message", text}}), client->at(client->size() - 1).message}));
}

// A lost port takes a different path from a requested disconnect: the error is reported first, the
// closed message follows, and no streaming message is sent although streaming was active.
TEST_F(ManagerTest, read_failure_while_streaming_reports_it_then_the_loss_without_a_streaming_message) {
  std::size_t from = connect_usb();
  ASSERT_TRUE(manager->get_device_info());
  manager->start_streaming(1);
  ASSERT_TRUE(client->wait_for_type("measurement", from));
  std::size_t before = client->size();
  // This only sets a flag. The peer's own thread closes the terminal on its next pass, so the
  // failure comes a little later and has to be waited for.
  peer.hang_up();
  ASSERT_TRUE(client->wait_for([](const Json& m) { return m == CLOSED; }, before));
  auto messages = messages_from(*client, before, {"measurement"});
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["type"], "terminal");
  EXPECT_EQ(messages[0]["kind"], "error");
  const std::string text = messages[0]["text"];
  EXPECT_TRUE(text.starts_with("Read error: ")) << text;
  EXPECT_EQ(messages[1], Json({{"type", "error"}, {"message", text}}));
  EXPECT_EQ(messages[2], CLOSED);

  Json state = manager->get_state();
  EXPECT_EQ(state["streaming"], false);
  EXPECT_EQ(state["primary_mode"], "none");
  EXPECT_EQ(state["primary_connected"], false);  // the lost port is closed
  EXPECT_EQ(state["primary_port"], "");         // as the connection message said
  // A loss keeps the stored identity, whereas a requested disconnect clears it.
  EXPECT_EQ(state["device_info"]["version"], "2.4.1");
  EXPECT_EQ(manager->send_command("status"), "");  // nothing is written to a dead port
}

}  // namespace
}  // namespace qv
