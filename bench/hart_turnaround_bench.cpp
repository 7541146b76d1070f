// How closely the HART link keeps its line-turnaround waits.
//
// First it times the two waits alone (2 ms, and 138.3 ms for a 14-byte request)
// with a plain sleep and with the link's precise wait. Then it runs command-3
// exchanges against a scripted port whose reply starts when the modem turns
// to receive and is paced at 11 bits a byte at 1200 baud, reading the
// overshoot of each wait from the port's timestamps, and sets the whole
// exchange beside the fixed waits plus the reply's computed time.
#include "figure.hpp"
#include "hart/hart_conn.hpp"
#include "hart/precise_wait.hpp"
#include "support/scripted_port.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::SteadyClock;
using qv::test::PortEvent;
using qv::test::PortOp;

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double mean, median, max;
};

// Takes a copy because it sorts. v must not be empty. With an even count the median is the upper
// of the middle two: the sixth of ten values.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()), v[v.size() / 2], v.back()};
}

void print(const char* what, double requested_ms, const std::vector<double>& overshoot) {
  Stats s = stats(overshoot);
  std::printf("  %-34s %8.3f ms  n=%-4zu overshoot mean %.3f  median %.3f  max %.3f ms\n", what, requested_ms,
              overshoot.size(), s.mean, s.median, s.max);
}

// Each sample takes a fresh start, so one late wake-up does not carry over into the next. A wait
// that ends early gives a negative overshoot.
std::vector<double> measure(SteadyClock::duration wait, int samples,
                            const std::function<void(SteadyClock::time_point)>& wait_until) {
  std::vector<double> overshoot;
  for (int i = 0; i < samples; ++i) {
    const auto start = SteadyClock::now();
    wait_until(start + wait);
    overshoot.push_back(ms(SteadyClock::now() - start - wait));
  }
  return overshoot;
}

// Searching from an index skips events of earlier exchanges. The pointer refers into the caller's
// vector and lasts only as long as that does; null means no such event.
const PortEvent* find(const std::vector<PortEvent>& events, std::size_t from, PortOp op, bool level) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].op == op && events[i].level == level) return &events[i];
  }
  return nullptr;
}

// Appends the XOR of everything after the five 0xFF preamble bytes: 0x06 and 0x80 alone would give
// 0x86.
qv::Bytes with_check(qv::Bytes f) {
  std::uint8_t check = 0;
  for (std::size_t i = 5; i < f.size(); ++i) check ^= f[i];
  f.push_back(check);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int exchanges = argc > 1 ? std::atoi(argv[1]) : 10;
  // 14 bytes of 11 bits at 1200 baud take 128.3 ms; with the 10 ms added that makes 138.3 ms.
  // Starting from 14.0 keeps the division in floating point.
  const auto long_wait = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(14.0 * qv::HartConnection::BITS_PER_BYTE / qv::HartConnection::BAUD) + 10ms);

  std::printf("Turnaround waits alone\n");
  qv::PreciseWaiter waiter;
  // Fewer samples for the long wait keep the run short: 500 of 2 ms take about 1 s, 30 of 138.3 ms
  // about 4 s, each for both kinds of wait.
  for (auto [wait, samples] : {std::pair{SteadyClock::duration(2ms), 500}, std::pair{long_wait, 30}}) {
    print("plain sleep_for", ms(wait), measure(wait, samples, [](SteadyClock::time_point t) {
            std::this_thread::sleep_for(t - SteadyClock::now());
          }));
    print("precise wait", ms(wait), measure(wait, samples, [&](SteadyClock::time_point t) { waiter.sleep_until(t); }));
  }
  std::printf("  learned wake-up latency %.3f ms\n", ms(waiter.wake_latency()));
  // Measured anew with the same waiter, so the figure reflects the latency it learned in the
  // rounds above.
  const Stats precise = stats(measure(2ms, 500, [&](SteadyClock::time_point t) { waiter.sleep_until(t); }));
  qv::bench::figure("HART precise 2 ms wait, overshoot (median)", precise.median, "ms", qv::bench::Goal::below, 0.2);

  // A device that answers command 0 with its identity and command 3 with
  // 24 data bytes, both paced like the wire from the turn to receive.
  const auto per_byte = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(double(qv::HartConnection::BITS_PER_BYTE) / qv::HartConnection::BAUD));
  auto paced = [&](const qv::Bytes& frame) {
    return qv::test::ScriptedReply{}.then(0us, frame, per_byte).starting_at(PortOp::set_dtr, true);
  };
  // The 14 is the byte count of what follows it, two status bytes included; with_check adds the
  // check byte after those.
  const qv::Bytes identity = with_check({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0x80, 0x00, 14, 0, 0,
                                         0xFE, 0x11, 0x22, 5, 7, 1, 0, 0, 0, 0x33, 0x44, 0x55});
  // The five bytes after 0x86 are the long address, which matches the identity above: 0x11 with
  // its top bit set, then 0x22 and the closing 0x33, 0x44, 0x55. The count of 26 is two status
  // bytes plus the 24 data bytes appended next, so changing either means changing both.
  qv::Bytes cmd3 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x91, 0x22, 0x33, 0x44, 0x55, 3, 26, 0, 0};
  for (int i = 0; i < 24; ++i) cmd3.push_back(static_cast<std::uint8_t>(i));
  cmd3 = with_check(cmd3);

  auto device = qv::test::ScriptedDevice::create();
  qv::HartConnection link(device->opener());
  if (!link.connect("/dev/scripted-hart")) return 1;
  // The reply is queued before the poll that consumes it. This identity exchange comes before the
  // command-3 loop and is not among its samples.
  device->reply(paced(identity));
  if (!link.poll_cmd0()) return 1;

  std::vector<double> settle, turnaround, whole;
  for (int i = 0; i < exchanges; ++i) {
    device->reply(paced(cmd3));
    // Marks where this exchange's events begin, since the port's record also holds the connect and
    // all earlier exchanges.
    const std::size_t from = device->events().size();
    const auto start = SteadyClock::now();
    if (!link.poll_cmd3()) return 1;
    whole.push_back(ms(SteadyClock::now() - start));
    const auto events = device->events();
    // DTR going low marks the end of the switch to sending, and RTS going low the start of the
    // turn to receive. The two waits lie between those and the write and drain events.
    const PortEvent* tx = find(events, from, PortOp::set_dtr, false);
    const PortEvent* write = find(events, from, PortOp::write, false);
    const PortEvent* drain = find(events, from, PortOp::drain, false);
    const PortEvent* rx = find(events, from, PortOp::set_rts, false);
    if (!tx || !write || !drain || !rx) return 1;
    // Subtracting the required wait leaves only the overshoot; a negative value would mean the
    // link did not wait long enough.
    settle.push_back(ms(write->begin - tx->end - 2ms));
    turnaround.push_back(ms(rx->begin - drain->end - long_wait));
  }

  std::printf("Through the link, command 3 on a scripted port (%d exchanges)\n", exchanges);
  print("TX mode to first byte", 2.0, settle);
  print("flush to RX mode", ms(long_wait), turnaround);
  // The finished frame is 40 bytes, check byte included, so the reply takes 40 times 9166
  // microseconds, or 366.6 ms. With fixed waits of 140.3 ms the expected exchange is about 507 ms.
  const double reply_ms = static_cast<double>(cmd3.size()) * per_byte.count() / 1000.0;
  const double fixed_ms = 2.0 + ms(long_wait);
  Stats w = stats(whole);
  std::printf("  whole exchange: mean %.1f  median %.1f  max %.1f ms; fixed waits %.1f ms + reply of %zu bytes "
              "%.1f ms = %.1f ms (the reader polls every 10 ms while idle)\n",
              w.mean, w.median, w.max, fixed_ms, cmd3.size(), reply_ms, fixed_ms + reply_ms);
  // What remains is the link's own overhead, including up to one 10 ms polling step before the
  // reader notices data.
  qv::bench::figure("HART command 3 beyond waits and reply (median)", w.median - fixed_ms - reply_ms, "ms",
                    qv::bench::Goal::below, 12);
  return 0;
}
