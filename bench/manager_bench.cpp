// The device manager and its routes under load, on the real server and a
// pseudo-terminal analyzer: memory after a million measurements, latency from
// a measurement line's LF to the page's message, fan-out to many pages, and
// GET /api/state with a full terminal log under wrk.
#include "figure.hpp"
#include "manager/analyzer_peer.hpp"
#include "manager/service.hpp"
#include "manager/web_client.hpp"
#include "support/raw_pty.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace asio = qv::test::asio;
namespace beast = qv::test::beast;
namespace websocket = qv::test::websocket;
using qv::test::tcp;
using qv::bench::figure;
using qv::bench::Goal;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double percentile_ms(std::vector<double> samples_us, double p) {
  if (samples_us.empty()) return -1;
  std::sort(samples_us.begin(), samples_us.end());
  auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples_us.size() - 1));
  return samples_us[index] / 1000.0;
}

double micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string measurement_line(long long counter) {
  return std::to_string(counter) + ",101.23456,45.6789,35.21,40.13,12.345,12.3,2.4567,3";
}

// The counter of a measurement message, read without a full parse.
long long counter_of(const std::string& text) {
  auto at = text.find("\"timestamp_ms\": ");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 16);
}

// The arrival time of every numbered message at every page, stamped by the
// pages' reading threads and read by the benchmark afterwards.
class Arrivals {
 public:
  Arrivals(std::size_t pages, std::size_t messages) : messages_(messages), table_(pages * messages) {}

  void stamp(std::size_t page, long long index, SteadyClock::time_point at) {
    if (index >= 0 && static_cast<std::size_t>(index) < messages_) {
      table_[page * messages_ + static_cast<std::size_t>(index)].store(at);
    }
    if (!waiting_.load()) return;
    std::lock_guard lock(mutex_);
    stamped_.notify_all();
  }
  // Sleeps until every page has message `index`, as a test client's reader
  // is waited for, so that the waiting costs the path what it costs the tool.
  bool wait_for(std::size_t index, SteadyClock::duration timeout) {
    std::unique_lock lock(mutex_);
    waiting_.store(true);
    const bool received = stamped_.wait_for(lock, timeout, [&] { return all_received(index); });
    waiting_.store(false);
    return received;
  }
  SteadyClock::time_point at(std::size_t page, std::size_t index) const {
    return table_[page * messages_ + index].load();
  }
  bool all_received(std::size_t index) const {
    for (std::size_t at = index; at < table_.size(); at += messages_) {
      if (table_[at].load() == SteadyClock::time_point{}) return false;
    }
    return true;
  }
  // The time from `sent[i]` to the arrival of message i at each page, for
  // every message from 1 on; deliveries that never came are counted apart.
  std::vector<double> latencies(const std::vector<SteadyClock::time_point>& sent, std::size_t& missed) const {
    std::vector<double> out;
    missed = 0;
    for (std::size_t at = 0; at < table_.size(); ++at) {
      const std::size_t index = at % messages_;
      if (index == 0) continue;
      const auto arrived = table_[at].load();
      if (arrived == SteadyClock::time_point{}) {
        ++missed;
      } else {
        out.push_back(micros(arrived - sent[index]));
      }
    }
    return out;
  }

 private:
  std::size_t messages_;
  std::vector<std::atomic<SteadyClock::time_point>> table_;
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::condition_variable stamped_;
};

// Browsers' pages on the live channel, spread over a few threads of their
// own as separate browsers would be, so that the reading side does not queue
// up the messages it times. Each stamps the arrival of every measurement
// message by its counter.
class Pages {
 public:
  Pages(unsigned short port, std::size_t count, std::size_t threads, Arrivals& arrivals) : arrivals_(arrivals) {
    for (std::size_t t = 0; t < threads; ++t) groups_.push_back(std::make_unique<Group>());
    for (std::size_t i = 0; i < count; ++i) {
      Group& group = *groups_[i % threads];
      auto page = std::make_unique<Page>(group.io, i);
      beast::get_lowest_layer(page->ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      page->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      group.pages.push_back(std::move(page));
    }
    for (auto& group : groups_) {
      for (auto& page : group->pages) read(*page);
      group->thread = std::thread([&io = group->io] { io.run(); });
    }
  }
  ~Pages() {
    for (auto& group : groups_) {
      asio::post(group->io, [&group = *group] {
        for (auto& page : group.pages) beast::get_lowest_layer(page->ws).close();
        group.work.reset();
      });
      group->thread.join();
    }
  }

 private:
  struct Page {
    Page(asio::io_context& io, std::size_t number) : ws(io), number(number) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::size_t number;
  };
  struct Group {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::unique_ptr<Page>> pages;
    std::thread thread;
  };

  void read(Page& page) {
    page.ws.async_read(page.buffer, [this, &page](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto at = SteadyClock::now();
      arrivals_.stamp(page.number, counter_of(beast::buffers_to_string(page.buffer.data())), at);
      page.buffer.consume(page.buffer.size());
      read(page);
    });
  }

  Arrivals& arrivals_;
  std::vector<std::unique_ptr<Group>> groups_;
};

// The threads the pages are read on: a few, as few as the machine has cores
// to spare.
std::size_t page_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8); }

// The live path with none of the tool on it, for the floor under each
// figure: an idle Asio loop that, for each message handed to it, writes a
// frame's worth of bytes to every page's loopback socket in a handler of its
// own (one hand-over per page, as the manager makes), and plain threads that
// read those sockets.
class BareLoop {
 public:
  static constexpr std::size_t FRAME_BYTES = 230;

  BareLoop(std::size_t pages, std::size_t threads, Arrivals& arrivals)
      : arrivals_(arrivals), work_(asio::make_work_guard(io_)) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, static_cast<int>(pages)) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    readers_.resize(threads);
    const int on = 1;
    for (std::size_t i = 0; i < pages; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no loopback connection");
      }
      int server = ::accept(listener, nullptr, nullptr);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      servers_.push_back(server);
      readers_[i % threads].pages.push_back({client, i, {}});
    }
    ::close(listener);
    for (Reader& reader : readers_) reader.thread = std::thread([this, &reader] { read(reader); });
    loop_ = std::thread([this] { io_.run(); });
  }
  ~BareLoop() {
    work_.reset();
    loop_.join();
    for (int server : servers_) ::shutdown(server, SHUT_RDWR);
    for (Reader& reader : readers_) reader.thread.join();
    for (int server : servers_) ::close(server);
    for (Reader& reader : readers_) {
      for (Socket& page : reader.pages) ::close(page.fd);
    }
  }

  // Hands message `index` over to the loop, which writes it to every page;
  // the first page's write stamps `written`.
  void hand_over(long long index) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      asio::post(io_, [this, i, index] {
        std::string frame = std::to_string(index);
        frame.resize(FRAME_BYTES, ' ');
        (void)!::send(servers_[i], frame.data(), frame.size(), MSG_NOSIGNAL);
        if (i == 0) written.store(SteadyClock::now());
      });
    }
  }

  std::atomic<SteadyClock::time_point> written{};

 private:
  struct Socket {
    int fd;
    std::size_t number;
    std::string pending;
  };
  struct Reader {
    std::vector<Socket> pages;
    std::thread thread;
  };

  void read(Reader& reader) {
    std::vector<pollfd> polled;
    for (const Socket& page : reader.pages) polled.push_back({page.fd, POLLIN, 0});
    std::array<char, 4096> chunk{};
    for (std::size_t open = polled.size(); open > 0;) {
      if (::poll(polled.data(), polled.size(), -1) < 0) return;
      const auto at = SteadyClock::now();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        Socket& page = reader.pages[i];
        const ssize_t n = ::read(page.fd, chunk.data(), chunk.size());
        if (n <= 0) {
          polled[i].fd = -1;
          --open;
          continue;
        }
        page.pending.append(chunk.data(), static_cast<std::size_t>(n));
        for (; page.pending.size() >= FRAME_BYTES; page.pending.erase(0, FRAME_BYTES)) {
          arrivals_.stamp(page.number, std::atoll(page.pending.c_str()), at);
        }
      }
    }
  }

  Arrivals& arrivals_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<int> servers_;
  std::vector<Reader> readers_;
  std::thread loop_;
};

// Resident memory after a million measurements through the line routing,
// with one page following them.
void memory(const std::filesystem::path& dir) {
  qv::test::Service service(dir);
  qv::test::LiveChannelClient page(service.port());
  const long before = rss_kib();
  constexpr long long total = 1'000'000;
  for (long long i = 1; i <= total; ++i) {
    service.manager()._on_line(measurement_line(i));
    // Let the page keep up, as a page at the real rates would.
    if (i % 1000 == 0) {
      page.wait_for([i](const qv::Json& m) { return qv::test::field(m, "timestamp_ms") == i; });
      page.clear();
    }
  }
  std::printf("memory: RSS %.1f MB after %lld measurements (%.1f MB before; goal < 30 MB)\n", rss_kib() / 1024.0,
              total, before / 1024.0);
  figure("memory after a million measurements", rss_kib() / 1024.0, "MB", Goal::below, 30);
}

// The pace of the measurement lines, and how many are timed.
constexpr auto LINE_PERIOD = 20ms;
constexpr int LINES = 500;

// One line's way to the page, split where the tool's figures split it: at
// the line's routing after the reader has cut it off, and at the frame's
// write to the page's socket.
struct LineTimes {
  std::vector<double> to_page;
  std::vector<double> to_routing;
  std::vector<double> to_written;
};

// The same way with none of the tool on it, at the same pace: each line
// written to a raw pseudo-terminal, read by a thread blocked on its other end,
// handed to an idle loop at its LF and written to one page's socket.
LineTimes bare_line_path() {
  const qv::test::RawPty pty = qv::test::open_raw_pty();
  if (pty.master < 0) return {};
  Arrivals arrivals(1, LINES + 1);
  BareLoop loop(1, 1, arrivals);
  std::atomic<SteadyClock::time_point> routed{};
  std::thread reader([&] {
    std::array<char, 256> chunk{};
    std::string pending;
    for (;;) {
      const ssize_t n = ::read(pty.slave, chunk.data(), chunk.size());
      if (n <= 0) return;
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
        routed.store(SteadyClock::now());
        loop.hand_over(std::atoll(pending.c_str()));
      }
    }
  });
  LineTimes times;
  auto next = SteadyClock::now();
  for (int i = 1; i <= LINES; ++i) {
    next += LINE_PERIOD;
    std::this_thread::sleep_until(next);
    const auto written = SteadyClock::now();
    const std::string line = measurement_line(i) + "\r\n";
    if (::write(pty.master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    const auto index = static_cast<std::size_t>(i);
    if (!arrivals.wait_for(index, 1s)) continue;
    times.to_page.push_back(micros(arrivals.at(0, index) - written));
    times.to_routing.push_back(micros(routed.load() - written));
    times.to_written.push_back(micros(loop.written.load() - routed.load()));
  }
  ::close(pty.master);  // the reader's read fails and it ends
  reader.join();
  ::close(pty.slave);
  return times;
}

// Stands last among the pages: the manager hands each message to its pages
// in turn on the loop, and a page's send writes the frame to its socket
// before it returns, so the time this one is called is the time the page
// before it had its frame written.
class WriteClock final : public qv::LiveClient {
 public:
  void send(std::shared_ptr<const std::string> text) override {
    if (text->find("\"type\": \"measurement\"") != std::string::npos) at.store(SteadyClock::now());
  }
  std::atomic<SteadyClock::time_point> at{};
};

// From the LF of a measurement line written to the pseudo-terminal to the
// page's `measurement` message, at 50 lines a second, split at the line's
// routing in the text link's reader and at the frame's write to the page's
// socket; beside it, measured in the same run, the bare path under it.
void line_latency(const std::filesystem::path& dir) {
  const LineTimes floor = bare_line_path();

  qv::test::AnalyzerPeer peer;
  qv::test::Service service(dir);
  qv::test::LiveChannelClient page(service.port());
  peer.set_silent(true);
  std::atomic<SteadyClock::time_point> routed{};
  qv::DeviceManager& manager = service.manager();
  manager.serial.on_line_received = [&](const std::string& line) {
    routed.store(SteadyClock::now());
    manager._on_line(line);
  };
  manager.connect_primary(peer.port(), "abc");
  // The page is registered once it has had a message; the clock goes after it.
  manager._on_line(measurement_line(0));
  page.wait_for_type("measurement", 0, 5s);
  auto clock = std::make_shared<WriteClock>();
  manager.register_ws(clock);

  LineTimes tool;
  auto next = SteadyClock::now();
  for (int i = 1; i <= LINES; ++i) {
    next += LINE_PERIOD;
    std::this_thread::sleep_until(next);
    page.clear();
    auto written = SteadyClock::now();
    peer.write(measurement_line(i) + "\r\n");
    auto got = page.wait_for_type("measurement", 0, 5s);
    if (!got) continue;
    tool.to_page.push_back(micros(page.at(*got).at - written));
    tool.to_routing.push_back(micros(routed.load() - written));
    tool.to_written.push_back(micros(clock->at.load() - routed.load()));
  }
  manager.unregister_ws(clock);
  const auto show = [](const char* what, const std::vector<double>& tool_part, const std::vector<double>& bare_part) {
    std::printf("%s: p50 %.3f ms, p99 %.3f ms; bare path p50 %.3f ms, p99 %.3f ms\n", what,
                percentile_ms(tool_part, 50), percentile_ms(tool_part, 99), percentile_ms(bare_part, 50),
                percentile_ms(bare_part, 99));
  };
  std::printf("%zu of %d lines at 50/s reached the page\n", tool.to_page.size(), LINES);
  show("LF to frame at the page", tool.to_page, floor.to_page);
  show("  LF to line routing (serial path)", tool.to_routing, floor.to_routing);
  show("  routing to frame written (the tool's share)", tool.to_written, floor.to_written);
  figure("LF to measurement frame at the page, p50", percentile_ms(tool.to_page, 50), "ms", Goal::below, 0.2);
  figure("LF to measurement frame at the page, p99", percentile_ms(tool.to_page, 99), "ms", Goal::below, 0.3);
  figure("  LF to line routing (serial path), p50", percentile_ms(tool.to_routing, 50), "ms");
  figure("  routing to frame written (the tool's share), p50", percentile_ms(tool.to_written, 50), "ms", Goal::below,
         0.05);
  figure("  routing to frame written (the tool's share), p99", percentile_ms(tool.to_written, 99), "ms");
  figure("floor: bare LF to page (pty, hand-over, loopback), p50", percentile_ms(floor.to_page, 50), "ms");
  figure("floor: bare LF to page (pty, hand-over, loopback), p99", percentile_ms(floor.to_page, 99), "ms");
  figure("floor:   bare pty write to read, p50", percentile_ms(floor.to_routing, 50), "ms");
  figure("floor:   bare hand-over and socket write, p50", percentile_ms(floor.to_written, 50), "ms");
  figure("lines lost on the way to the page", LINES - static_cast<double>(tool.to_page.size()), "lines", Goal::below,
         1);
}

// One measurement message to 200 pages, 100 messages a second; beside it the
// same fan-out of bare frames from an idle loop to plain sockets.
constexpr std::size_t FAN_OUT_PAGES = 200;
constexpr std::size_t FAN_OUT_MESSAGES = 500;

// Sends messages 1 on at 100 a second through `send` and gives each page's
// latency of each; `missed` counts deliveries that never came.
std::vector<double> paced_fan_out(const Arrivals& arrivals, const std::function<void(long long)>& send,
                                  std::size_t& missed) {
  std::vector<SteadyClock::time_point> sent(FAN_OUT_MESSAGES);
  auto next = SteadyClock::now();
  for (std::size_t i = 1; i < FAN_OUT_MESSAGES; ++i) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    sent[i] = SteadyClock::now();
    send(static_cast<long long>(i));
  }
  std::this_thread::sleep_for(500ms);
  return arrivals.latencies(sent, missed);
}

void fan_out(const std::filesystem::path& dir) {
  const std::size_t threads = page_threads();
  std::size_t bare_missed = 0;
  std::vector<double> floor;
  {
    Arrivals arrivals(FAN_OUT_PAGES, FAN_OUT_MESSAGES);
    BareLoop loop(FAN_OUT_PAGES, threads, arrivals);
    floor = paced_fan_out(arrivals, [&](long long i) { loop.hand_over(i); }, bare_missed);
  }
  qv::test::Service service(dir);
  Arrivals arrivals(FAN_OUT_PAGES, FAN_OUT_MESSAGES);
  Pages pages(service.port(), FAN_OUT_PAGES, threads, arrivals);
  // Every page is registered once it has received a probe sent after it connected.
  for (int tries = 0; tries < 100 && !arrivals.all_received(0); ++tries) {
    service.manager()._on_line(measurement_line(0));
    std::this_thread::sleep_for(50ms);
  }
  std::size_t missed = 0;
  const std::vector<double> samples =
      paced_fan_out(arrivals, [&](long long i) { service.manager()._on_line(measurement_line(i)); }, missed);
  std::printf("fan-out to %zu pages (read on %zu threads) at 100/s: p50 %.3f ms, p99 %.3f ms, max %.3f ms, %zu "
              "deliveries missed; bare loop p50 %.3f ms, p99 %.3f ms, %zu missed\n",
              FAN_OUT_PAGES, threads, percentile_ms(samples, 50), percentile_ms(samples, 99),
              percentile_ms(samples, 100), missed, percentile_ms(floor, 50), percentile_ms(floor, 99), bare_missed);
  figure("fan-out to 200 pages, p99", percentile_ms(samples, 99), "ms", Goal::below, 2);
  figure("fan-out deliveries missed", static_cast<double>(missed), "messages", Goal::below, 1);
  figure("floor: bare fan-out to 200 sockets, p99", percentile_ms(floor, 99), "ms");
}

// GET /api/state with 500 terminal entries, 32 connections.
void state_under_load(const std::filesystem::path& dir) {
  qv::test::Service service(dir);
  for (int i = 0; i < 500; ++i) {
    service.manager()._on_line("rx line " + std::to_string(i) + ": Sensor calibration value 123.456 pF");
  }
  for (int i = 1; i <= 1000; ++i) service.manager()._on_line(measurement_line(i));
  const std::string size = std::to_string(qv::test::http_get(service.port(), "/api/state").body.size());
  const std::string command = "wrk -t2 -c32 -d10s http://127.0.0.1:" + std::to_string(service.port()) + "/api/state";
  std::FILE* out = ::popen(command.c_str(), "r");
  if (!out) {
    std::printf("state under load: wrk could not be started\n");
    return;
  }
  std::string report;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), out)) report += chunk.data();
  ::pclose(out);
  auto at = report.find("Requests/sec:");
  auto latency = report.find("Latency");
  std::printf("state under load (%s-byte answer, wrk -t2 -c32 10 s): %s req/s; latency %s (goal >= 5000 req/s)\n",
              size.c_str(),
              at == std::string::npos ? "?" : report.substr(at + 13, report.find('\n', at) - at - 13).c_str(),
              latency == std::string::npos ? "?" : report.substr(latency + 7, report.find('\n', latency) - latency - 7).c_str());
  if (at != std::string::npos) {
    figure("GET /api/state with a full terminal log (wrk)", std::atof(report.c_str() + at + 13), "req/s", Goal::at_least,
           5000);
  }
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "qv_manager_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  memory(dir / "memory");
  line_latency(dir / "latency");
  fan_out(dir / "fanout");
  state_under_load(dir / "state");
  fs::remove_all(dir);
  return 0;
}
