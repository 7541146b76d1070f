// The tool in demo mode for a long while, in two alternating phases: text
// streaming every second with logging on and HART command 3 every second,
// then Modbus polling every 0.2 s with HART (the text and Modbus links are
// both the primary link, so they take turns). Five pages read everything;
// one page is stuck and reads nothing. The test runs it for two minutes, the
// benchmark for an hour.
#pragma once

#include "manager/service.hpp"
#include "sim/simulator.hpp"
#include "support/proc_usage.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

namespace soak_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The analyzer's counter in a text `measurement` message; -1 for any other message.
inline long long measurement_counter(const std::string& text) {
  if (text.find("\"type\": \"measurement\"") == std::string::npos) return -1;
  auto at = text.find("\"timestamp_ms\": ");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 16);
}

// The messages from the HART link's connect (every page is registered by
// then) to the soak's closing message: their count and a digest of their texts
// in order, so that a page missing any, or given one out of order, differs.
struct Followed {
  std::size_t count = 0;
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
  bool ended = false;
  bool operator==(const Followed&) const = default;
};

// What one page was sent: every message's count, the measurement counters in
// order, and the messages followed.
struct Received {
  std::mutex mutex;
  std::size_t messages = 0;
  std::size_t modbus_measurements = 0;
  std::vector<long long> counters;
  bool following = false;
  Followed followed;

  void add(const std::string& text) {
    const long long counter = measurement_counter(text);
    const bool modbus = text.find("\"type\": \"modbus_measurement\"") != std::string::npos;
    std::lock_guard lock(mutex);
    ++messages;
    if (counter >= 0) counters.push_back(counter);
    if (modbus) ++modbus_measurements;
    if (!following && !followed.ended) following = text.find("\"type\": \"hart_connection\"") != std::string::npos;
    if (!following) return;
    ++followed.count;
    for (const char c : text) followed.digest = (followed.digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    followed.digest = (followed.digest ^ 0xFF) * 1099511628211ull;  // 0xFF, never a byte of UTF-8, ends each text
    if (text.find("\"type\": \"soak_end\"") != std::string::npos) {
      following = false;
      followed.ended = true;
    }
  }
  std::pair<std::size_t, std::vector<long long>> take() {
    std::lock_guard lock(mutex);
    return {messages, counters};
  }
  Followed followed_messages() {
    std::lock_guard lock(mutex);
    return followed;
  }
};

// Pages on one thread of their own; a stuck page connects and never reads.
class SoakPages {
 public:
  SoakPages(unsigned short port, int reading, int stuck) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < reading + stuck; ++i) {
      auto page = std::make_unique<Page>(io_);
      auto& socket = beast::get_lowest_layer(page->ws).socket();
      socket.open(tcp::v4());
      if (i >= reading) socket.set_option(asio::socket_base::receive_buffer_size(4096));
      socket.connect({asio::ip::address_v4::loopback(), port});
      page->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      page->reading = i < reading;
      pages_.push_back(std::move(page));
    }
    for (auto& page : pages_) {
      if (page->reading) read(*page);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SoakPages() {
    asio::post(io_, [this] {
      for (auto& page : pages_) beast::get_lowest_layer(page->ws).close();
      work_.reset();
    });
    thread_.join();
  }

  std::vector<Received*> reading() {
    std::vector<Received*> out;
    for (auto& page : pages_) {
      if (page->reading) out.push_back(&page->received);
    }
    return out;
  }

 private:
  struct Page {
    explicit Page(asio::io_context& io) : ws(io) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    Received received;
    bool reading = true;
  };

  void read(Page& page) {
    page.ws.async_read(page.buffer, [this, &page](beast::error_code ec, std::size_t) {
      if (ec) return;
      page.received.add(beast::buffers_to_string(page.buffer.data()));
      page.buffer.consume(page.buffer.size());
      read(page);
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::thread thread_;
};

// Every message the manager broadcasts, taken straight from it.
class BroadcastTap final : public LiveClient {
 public:
  void send(std::shared_ptr<const std::string> text) override { received.add(*text); }
  Received received;
};

// The counter of every data row in the CSV files of `dir`.
inline std::vector<long long> logged_counters(const std::filesystem::path& dir) {
  std::vector<long long> counters;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".csv") continue;
    std::ifstream in(entry.path());
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      auto comma = line.find(',');
      if (comma != std::string::npos) counters.push_back(std::atoll(line.c_str() + comma + 1));
    }
  }
  std::sort(counters.begin(), counters.end());
  return counters;
}
}  // namespace soak_detail

struct SoakReport {
  std::vector<ProcUsage> usage;          // after each pair of phases
  std::size_t broadcast_messages = 0;    // what the manager sent from the HART link's connect to the end
  std::size_t pages_missing_messages = 0;      // reading pages sent other messages than those
  std::size_t pages_missing_measurements = 0;  // reading pages whose measurements differ from the broadcast
  std::size_t text_measurements = 0;
  std::size_t modbus_measurements = 0;
  std::size_t hart_replies = 0;
  std::size_t csv_rows = 0;
  bool csv_rows_match = false;           // the logged rows are exactly the text measurements
};

// Runs `pairs` pairs of phases of `phase` each.
inline SoakReport run_soak(const std::filesystem::path& dir, int pairs, std::chrono::seconds phase) {
  using namespace soak_detail;
  using namespace std::chrono_literals;
  sim::Simulator simulator({.seed = 15});
  Service service(dir, {simulator.opener(), simulator.opener(), simulator.opener()});
  DeviceManager& manager = service.manager();
  auto tap = std::make_shared<BroadcastTap>();
  manager.register_ws(tap);
  SoakPages pages(service.port(), 5, 1);
  // Every page is registered once it has had a message sent after it connected.
  manager.connect_primary(std::string(sim::Simulator::TEXT_PORT), std::string(DeviceManager::MODE_USB));
  const auto registered_by = std::chrono::steady_clock::now() + 10s;
  for (auto* page : pages.reading()) {
    while (page->take().first == 0 && std::chrono::steady_clock::now() < registered_by) std::this_thread::sleep_for(10ms);
  }

  SoakReport report;
  manager.connect_hart(std::string(sim::Simulator::HART_PORT));
  manager.hart_cmd0();
  manager.logger.start();
  // HART command 3 every second, whichever phase runs.
  auto run_phase = [&](const std::function<void()>& begin) {
    begin();
    const auto end = std::chrono::steady_clock::now() + phase;
    for (auto next = std::chrono::steady_clock::now(); next < end; next += 1s) {
      std::this_thread::sleep_until(next);
      if (manager.hart_cmd3()) ++report.hart_replies;
    }
  };
  for (int pair = 0; pair < pairs; ++pair) {
    run_phase([&] {
      manager.connect_primary(std::string(sim::Simulator::TEXT_PORT), std::string(DeviceManager::MODE_USB));
      manager.start_streaming(1);
    });
    run_phase([&] {
      manager.connect_primary(std::string(sim::Simulator::MODBUS_PORT), std::string(DeviceManager::MODE_MODBUS));
      manager.modbus_start_polling(0.2);
    });
    report.usage.push_back(proc_usage());
  }
  manager.disconnect_primary();
  manager.logger.stop();
  manager._broadcast(Json{{"type", "soak_end"}});

  // The last messages are still on their way: wait until the tap and each
  // reading page have the closing one, or for long enough to tell.
  const auto caught_up_by = std::chrono::steady_clock::now() + 30s;
  auto wait_for_end = [&](Received& received) {
    while (!received.followed_messages().ended && std::chrono::steady_clock::now() < caught_up_by) {
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_for_end(tap->received);
  for (auto* page : pages.reading()) wait_for_end(*page);
  const auto sent_counters = tap->received.take().second;
  const Followed sent = tap->received.followed_messages();

  report.broadcast_messages = sent.ended ? sent.count : 0;
  report.text_measurements = sent_counters.size();
  {
    std::lock_guard lock(tap->received.mutex);
    report.modbus_measurements = tap->received.modbus_measurements;
  }
  for (auto* page : pages.reading()) {
    if (page->followed_messages() != sent) ++report.pages_missing_messages;
    // Every page was registered before the first measurement.
    if (page->take().second != sent_counters) ++report.pages_missing_measurements;
  }
  std::vector<long long> sorted = sent_counters;
  std::sort(sorted.begin(), sorted.end());
  const std::vector<long long> logged = logged_counters(manager.logger.directory());
  report.csv_rows = logged.size();
  report.csv_rows_match = logged == sorted;
  manager.unregister_ws(tap);
  return report;
}

}  // namespace qv::test
