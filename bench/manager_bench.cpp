// The device manager and its routes under load, on the real server and a
// pseudo-terminal analyzer: memory after a million measurements, latency from
// a measurement line's LF to the page's message, fan-out to many pages, and
// GET /api/state with a full terminal log under wrk.
#include "figure.hpp"
#include "manager/analyzer_peer.hpp"
#include "manager/service.hpp"
#include "manager/web_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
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

// Many pages on one thread of their own: each keeps the arrival time of
// every measurement message by its counter.
class Pages {
 public:
  Pages(unsigned short port, std::size_t count, std::size_t messages) : work_(asio::make_work_guard(io_)) {
    for (std::size_t i = 0; i < count; ++i) {
      auto page = std::make_unique<Page>(io_, messages);
      beast::get_lowest_layer(page->ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      page->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      pages_.push_back(std::move(page));
    }
    for (auto& page : pages_) read(*page);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Pages() {
    asio::post(io_, [this] {
      for (auto& page : pages_) beast::get_lowest_layer(page->ws).close();
      work_.reset();
    });
    thread_.join();
  }

  // Arrival of message `index` at every page; empty entries for those that missed it.
  std::vector<SteadyClock::time_point> arrivals(std::size_t index) const {
    std::vector<SteadyClock::time_point> out;
    for (const auto& page : pages_) out.push_back(page->arrivals[index].load());
    return out;
  }
  bool all_received(std::size_t index) const {
    return std::all_of(pages_.begin(), pages_.end(),
                       [index](const auto& page) { return page->arrivals[index].load() != SteadyClock::time_point{}; });
  }

 private:
  struct Page {
    Page(asio::io_context& io, std::size_t messages) : ws(io), arrivals(messages) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::vector<std::atomic<SteadyClock::time_point>> arrivals;
  };

  void read(Page& page) {
    page.ws.async_read(page.buffer, [this, &page](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto at = SteadyClock::now();
      long long counter = counter_of(beast::buffers_to_string(page.buffer.data()));
      page.buffer.consume(page.buffer.size());
      if (counter >= 0 && static_cast<std::size_t>(counter) < page.arrivals.size()) {
        page.arrivals[static_cast<std::size_t>(counter)].store(at);
      }
      read(page);
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::thread thread_;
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

// The time from a write on one descriptor until a reader blocked on the other
// has it, `samples` times, 2 ms apart: the kernel's own floor under the live path.
std::vector<double> wake_after_write(int write_fd, int read_fd, std::string_view bytes, int samples) {
  std::atomic<int> reads{0};
  std::atomic<SteadyClock::time_point> read_at{};
  std::thread reader([&] {
    std::array<char, 256> buffer{};
    for (int done = 0; done < samples;) {
      ssize_t n = ::read(read_fd, buffer.data(), buffer.size());
      if (n <= 0) return;
      read_at.store(SteadyClock::now());
      done = reads.fetch_add(1) + 1;
    }
  });
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(2ms);
    const auto written = SteadyClock::now();
    if (::write(write_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
    const auto deadline = written + 1s;
    while (reads.load() <= i && SteadyClock::now() < deadline) std::this_thread::yield();
    if (reads.load() > i) out.push_back(micros(read_at.load() - written));
  }
  ::shutdown(read_fd, SHUT_RDWR);
  ::close(write_fd);
  reader.join();
  ::close(read_fd);
  return out;
}

// A measurement line through a bare pseudo-terminal in raw mode.
std::vector<double> bare_pty(int samples) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  return wake_after_write(master, slave, measurement_line(1) + "\r\n", samples);
}

// A measurement frame's size through a bare loopback TCP connection without
// Nagle's delay, as the live channel's sockets are.
std::vector<double> bare_loopback(int samples) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return {};
  }
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return wake_after_write(server, client, std::string(230, 'x'), samples);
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
// socket; beside it the kernel's floor in the same run.
void line_latency(const std::filesystem::path& dir) {
  constexpr int lines = 500;
  const std::vector<double> pty_floor = bare_pty(lines);
  const std::vector<double> loopback_floor = bare_loopback(lines);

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

  std::vector<double> samples;
  std::vector<double> link_samples;
  std::vector<double> tool_samples;
  auto next = SteadyClock::now();
  for (int i = 1; i <= lines; ++i) {
    next += 20ms;
    std::this_thread::sleep_until(next);
    page.clear();
    auto written = SteadyClock::now();
    peer.write(measurement_line(i) + "\r\n");
    auto got = page.wait_for_type("measurement", 0, 5s);
    if (!got) continue;
    samples.push_back(micros(page.at(*got).at - written));
    link_samples.push_back(micros(routed.load() - written));
    tool_samples.push_back(micros(clock->at.load() - routed.load()));
  }
  manager.unregister_ws(clock);
  std::printf("line to page: p50 %.3f ms, p99 %.3f ms over %zu of %d lines at 50/s\n", percentile_ms(samples, 50),
              percentile_ms(samples, 99), samples.size(), lines);
  std::printf("  of which LF to line routing (text link's reader): p50 %.3f ms, p99 %.3f ms\n",
              percentile_ms(link_samples, 50), percentile_ms(link_samples, 99));
  std::printf("  of which line routing to frame written (the tool's share): p50 %.3f ms, p99 %.3f ms\n",
              percentile_ms(tool_samples, 50), percentile_ms(tool_samples, 99));
  std::printf("kernel floor: bare pty write to read p50 %.3f ms, p99 %.3f ms; bare loopback p50 %.3f ms, p99 %.3f ms\n",
              percentile_ms(pty_floor, 50), percentile_ms(pty_floor, 99), percentile_ms(loopback_floor, 50),
              percentile_ms(loopback_floor, 99));
  figure("LF to measurement frame at the page, p50", percentile_ms(samples, 50), "ms", Goal::below, 0.2);
  figure("LF to measurement frame at the page, p99", percentile_ms(samples, 99), "ms", Goal::below, 0.3);
  figure("  LF to line routing (serial path), p50", percentile_ms(link_samples, 50), "ms");
  figure("  routing to frame written (the tool's share), p50", percentile_ms(tool_samples, 50), "ms", Goal::below,
         0.05);
  figure("  routing to frame written (the tool's share), p99", percentile_ms(tool_samples, 99), "ms");
  figure("kernel floor: bare pty write to read, p50", percentile_ms(pty_floor, 50), "ms");
  figure("kernel floor: bare loopback write to read, p50", percentile_ms(loopback_floor, 50), "ms");
  figure("lines lost on the way to the page", lines - static_cast<double>(samples.size()), "lines", Goal::below, 1);
}

// One measurement message to 200 pages, 100 messages a second.
void fan_out(const std::filesystem::path& dir) {
  qv::test::Service service(dir);
  constexpr std::size_t page_count = 200;
  constexpr std::size_t messages = 500;
  Pages pages(service.port(), page_count, messages);
  // Every page is registered once it has received a probe sent after it connected.
  for (int tries = 0; tries < 100 && !pages.all_received(0); ++tries) {
    service.manager()._on_line(measurement_line(0));
    std::this_thread::sleep_for(50ms);
  }
  std::vector<SteadyClock::time_point> sent(messages);
  auto next = SteadyClock::now();
  for (std::size_t i = 1; i < messages; ++i) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    sent[i] = SteadyClock::now();
    service.manager()._on_line(measurement_line(static_cast<long long>(i)));
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> samples;
  std::size_t missed = 0;
  for (std::size_t i = 1; i < messages; ++i) {
    for (auto at : pages.arrivals(i)) {
      if (at == SteadyClock::time_point{}) {
        ++missed;
      } else {
        samples.push_back(micros(at - sent[i]));
      }
    }
  }
  std::printf("fan-out to %zu pages at 100/s: p50 %.3f ms, p99 %.3f ms, max %.3f ms, %zu deliveries missed\n",
              page_count, percentile_ms(samples, 50), percentile_ms(samples, 99), percentile_ms(samples, 100), missed);
  figure("fan-out to 200 pages, p99", percentile_ms(samples, 99), "ms", Goal::below, 2);
  figure("fan-out deliveries missed", static_cast<double>(missed), "messages", Goal::below, 1);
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
