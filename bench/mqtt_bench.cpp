// The MQTT publisher on the real server, a pseudo-terminal analyzer and a
// real Mosquitto broker: measurement-to-broker latency at 10 measurements a
// second (from the line's LF to mosquitto_sub's receipt), the extra CPU and
// memory of the publisher, and the live channel's latency side by side with
// the publisher off and on.
#include "figure.hpp"
#include "manager/analyzer_peer.hpp"
#include "manager/service.hpp"
#include "manager/web_client.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/mqtt_publisher.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;
using qv::bench::figure;
using qv::bench::Goal;

// The CPU figures take LINES / 10 as the seconds of a phase, so this count and the 100 ms step in
// stream() must change together.
constexpr int LINES = 300;  // 30 s at 10 a second, each phase

// Resident memory of this process in KiB, or -1 when the status file has no VmRSS line.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system time over all threads of this process. Child processes such as mosquitto_sub
// are not counted.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes the samples by value because it sorts them. The rank is cut down to a whole index without
// interpolation: 300 samples give 0.99 * 299 = 296.01 for p99, so index 296, and index 149 for
// p50. No samples give -1.
double percentile_ms(std::vector<double> samples_ms, double p) {
  if (samples_ms.empty()) return -1;
  std::sort(samples_ms.begin(), samples_ms.end());
  return samples_ms[static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples_ms.size() - 1))];
}

// The counter leads the line and is looked up again as timestamp_ms in the published JSON, which
// is how main() pairs a received message with its time of writing.
std::string measurement_line(long long counter) {
  return std::to_string(counter) + ",101.23456,45.6789,35.21,40.13,12.345,12.3,2.4567,3";
}

struct Phase {
  std::vector<double> page_ms;
  // Wall-clock times, because they are compared with Unix times printed by another process;
  // page_ms is measured on the steady clock.
  std::map<long long, SystemClock::time_point> written;  // by counter
  double cpu_s = 0;
  long rss_kib = 0;
};

// LINES measurement lines at 10 a second through the text link, each waited
// for at the page.
Phase stream(qv::test::AnalyzerPeer& peer, qv::test::LiveChannelClient& page, long long first_counter) {
  Phase phase;
  const double cpu_before = cpu_seconds();
  auto next = SteadyClock::now();
  for (int i = 0; i < LINES; ++i) {
    // An absolute deadline keeps the waits from adding to the period. After a wait longer than 100
    // ms the next lines go out without a pause until the schedule is caught up.
    next += 100ms;
    std::this_thread::sleep_until(next);
    // Without this, the wait below could find the measurement of an earlier round.
    page.clear();
    const long long counter = first_counter + i;
    const auto at = SteadyClock::now();
    phase.written[counter] = SystemClock::now();
    peer.write(measurement_line(counter) + "\r\n");
    // A line that does not reach the page within 5 s leaves no sample, so page_ms can be shorter
    // than LINES.
    auto got = page.wait_for_type("measurement", 0, 5s);
    if (got) phase.page_ms.push_back(std::chrono::duration<double, std::milli>(page.at(*got).at - at).count());
  }
  phase.cpu_s = cpu_seconds() - cpu_before;
  phase.rss_kib = rss_kib();
  return phase;
}

}  // namespace

int main() {
  const auto dir = qv::test::fresh_temp_dir("qv_mqtt_bench");
  qv::test::Broker broker;
  qv::test::AnalyzerPeer peer;
  peer.set_silent(true);
  qv::test::Service service(dir);
  qv::DeviceManager& manager = service.manager();
  qv::test::LiveChannelClient page(service.port());
  manager.connect_primary(peer.port(), "usb");

  // The baseline has to run before the publisher exists. Its counters, 1000000 to 1000299, do not
  // overlap those of the second phase, which start at 2000000.
  const Phase off = stream(peer, page, 1'000'000);

  // mosquitto_sub stamps each message when it arrives (%U, the Unix time).
  const auto received = broker.dir() / "received.txt";
  pid_t reader = qv::test::spawn({"mosquitto_sub", "-h", "localhost", "-p", std::to_string(broker.port()), "-q", "1",
                                  "-i", "bench-reader", "-t", "plant/bench/text/measurement", "-F", "%U %p"},
                                 received);
  // The subscription must stand before the first message is published, or the reader would miss
  // the early ones.
  qv::test::eventually([&] { return broker.log().find("Received SUBSCRIBE from bench-reader") != std::string::npos; });
  qv::mqtt::MqttSettings settings;
  settings.broker = *qv::mqtt::parse_broker_url(broker.url());
  settings.name = "bench";
  // Taken after the first phase, so memory the server gained while streaming is not charged to the
  // publisher.
  const long rss_before_publisher = rss_kib();
  auto publisher = std::move(*qv::mqtt::MqttPublisher::start(settings, "bench"));
  // The observer holds publisher by reference, so it must be removed before publisher goes out of
  // scope.
  manager.set_event_observer([&](const qv::Json& message, const std::shared_ptr<const std::string>& text) {
    publisher->offer(message, text);
  });
  // Waiting for the connection keeps its setup time out of the latencies.
  qv::test::eventually([&] { return publisher->status().connected; });

  const Phase on = stream(peer, page, 2'000'000);
  // The last messages may still be on their way when the page has its last line; the reader writes
  // one line for each.
  qv::test::eventually([&] { return qv::test::read_lines(received).size() >= LINES; }, 10s);
  qv::test::end_process(reader);

  std::vector<double> broker_ms;
  for (const std::string& line : qv::test::read_lines(received)) {
    // atof takes the arrival time in seconds and stops at the space before the payload.
    const double arrived_s = std::atof(line.c_str());
    const auto at = line.find("\"timestamp_ms\": ");
    if (at == std::string::npos) continue;
    // 16 is the length of the searched key with its quotes, colon and space, so atoll starts on
    // the counter's first digit.
    const auto written = on.written.find(std::atoll(line.c_str() + at + 16));
    if (written == on.written.end()) continue;
    const double written_s = std::chrono::duration<double>(written->second.time_since_epoch()).count();
    // Both times are seconds since the Unix epoch on this machine's wall clock, so a clock step
    // during the run would show up here.
    broker_ms.push_back((arrived_s - written_s) * 1000.0);
  }
  std::printf("measurement to broker (LF to mosquitto_sub), 10/s: p50 %.3f ms, p99 %.3f ms over %zu of %d\n",
              percentile_ms(broker_ms, 50), percentile_ms(broker_ms, 99), broker_ms.size(), LINES);
  std::printf("live channel (LF to page), 10/s: publisher off p50 %.3f ms p99 %.3f ms; on p50 %.3f ms p99 %.3f ms\n",
              percentile_ms(off.page_ms, 50), percentile_ms(off.page_ms, 99), percentile_ms(on.page_ms, 50),
              percentile_ms(on.page_ms, 99));
  // The extra CPU is spread over the 30 s of a phase: 0.3 s more than the baseline is 1 % of a
  // core.
  std::printf("CPU over %d s: publisher off %.3f s, on %.3f s (extra %.2f%% of one core)\n", LINES / 10, off.cpu_s,
              on.cpu_s, (on.cpu_s - off.cpu_s) / (LINES / 10.0) * 100.0);
  std::printf("memory: RSS %.1f MB before the publisher, %.1f MB after %d published (extra %.1f MB)\n",
              rss_before_publisher / 1024.0, on.rss_kib / 1024.0, LINES, (on.rss_kib - rss_before_publisher) / 1024.0);
  std::printf("queued %zu, dropped %llu\n", publisher->status().queued,
              static_cast<unsigned long long>(publisher->status().dropped));
  figure("measurement to the broker, p50", percentile_ms(broker_ms, 50), "ms");
  figure("measurement to the broker, p99", percentile_ms(broker_ms, 99), "ms");
  // Counts messages without a usable sample; below 1 means that all 300 must have been matched.
  figure("measurements that did not reach the broker", LINES - static_cast<double>(broker_ms.size()),
         "messages", Goal::below, 1);
  figure("live channel p99, publisher off", percentile_ms(off.page_ms, 99), "ms");
  figure("live channel p99, publisher on", percentile_ms(on.page_ms, 99), "ms");
  figure("the publisher's extra CPU", (on.cpu_s - off.cpu_s) / (LINES / 10.0) * 100.0, "% core");
  figure("the publisher's extra memory", (on.rss_kib - rss_before_publisher) / 1024.0, "MB");
  // Locals are destroyed in reverse order, publisher before service, so the observer is taken out
  // while its reference is still valid.
  manager.set_event_observer({});
  return 0;
}
