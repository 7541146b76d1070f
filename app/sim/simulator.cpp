/*
 * Runs the simulated instrument behind three lines, one thread for each. A thread waits on its
 * wire, feeds what arrives to the line's responder, tells it when the line has gone quiet, and
 * sends the answer after a delay, with whatever faults are in force applied on the way out. The
 * device and the fault settings are shared by the lines, and steering commands change them while
 * the threads run. A command can come from run() or through the text line's responder, so it may
 * execute on either caller's thread.
 */
#include "sim/simulator.hpp"

#include "common/format.hpp"
#include "sim/responders.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace qv::sim {
namespace {

using namespace std::chrono_literals;

struct Timing {
  SteadyClock::duration delay_min;  // from the request's end to the answer
  SteadyClock::duration delay_max;
  double frame_gap_chars;           // quiet time that ends a request
  SteadyClock::duration late;       // extra delay of a late answer
};

// The quiet time is scaled by the line's character time: 3.5 characters of 10 bits at 9600 baud
// are about 3.6 ms, and 20 characters of 11 bits at 1200 baud about 183 ms. The text line's zero
// makes it idle as soon as its bytes are in.
Timing timing_of(Link link) {
  switch (link) {
    case Link::text: return {2ms, 5ms, 0.0, LATE_ANSWER};
    // Frames end after 3.5 characters of silence, as in RTU.
    case Link::modbus: return {5ms, 20ms, 3.5, LATE_ANSWER};
    // Late enough to miss the HART link's 1.5 s reply window too.
    case Link::hart: return {3ms, 8ms, 20.0, 1700ms};
  }
  return {};
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The whole text must be a number: "12x", "+5", an empty word or a value too large for T all give
// nothing.
template <class T>
std::optional<T> number(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || p != end) return std::nullopt;
  return value;
}

// from_chars also reads "inf" and "nan", hence the finite check. The limit of one day keeps the
// later conversion to clock ticks from overflowing.
std::optional<double> seconds(const std::string& text) {
  auto s = number<double>(text);
  if (!s || !std::isfinite(*s) || *s < 0.0 || *s > 86400.0) return std::nullopt;
  return s;
}

std::string error(std::string_view text) { return "ERROR: " + std::string(text) + "\n"; }

}  // namespace

// What one serving thread works with. The members are filled by position in the constructor, so
// their order matters there.
struct Simulator::Interface {
  Link link;
  std::shared_ptr<SimWire> wire;
  std::unique_ptr<Responder> responder;
  Timing timing;
  bool turnaround = false;
  // Each line draws from its own generator, so the traffic on one does not shift the delays of
  // another.
  Random random;
  std::thread thread;
};

// These are the device's own settings; a host that opens the line with another speed or framing
// gets garbled bytes both ways.
SerialSettings Simulator::line_settings(Link link, const SimOptions& options) {
  SerialSettings s;
  s.baud = link == Link::text ? options.text_baud : link == Link::modbus ? 9600 : 1200;
  s.parity = link == Link::hart ? Parity::odd : Parity::none;
  return s;
}

Simulator::Simulator(SimOptions options) : options_(options), device_(options.seed) {
  for (Link link : ALL_LINKS) {
    // Shifting the constant by the link's value gives each line its own sequence from one seed: a
    // link of value 1 mixes in 0x14B4A. The same seed repeats the same sequences.
    auto i = std::make_unique<Interface>(Interface{link, nullptr, nullptr, timing_of(link), false,
                                                   Random(options.seed ^ (0xA5A5ULL << static_cast<int>(link))), {}});
    i->wire = std::make_shared<SimWire>(WireOptions{line_settings(link, options_),
                                                     link == Link::hart && options_.hart_turnaround, options_.pace_host});
    i->turnaround = link == Link::hart && options_.hart_turnaround;
    switch (link) {
      case Link::text:
        // The text line accepts steering commands too, by way of this callback into command().
        i->responder = std::make_unique<TextResponder>(device_, faults_, [this](std::string_view l) { return command(l); });
        break;
      case Link::modbus: i->responder = std::make_unique<ModbusResponder>(device_, faults_); break;
      case Link::hart: i->responder = std::make_unique<HartResponder>(device_); break;
    }
    interfaces_[static_cast<std::size_t>(link)] = std::move(i);
  }
  // Threads start only once every interface exists, since a command arriving on the text line may
  // reach into the others.
  for (auto& i : interfaces_) i->thread = std::thread(&Simulator::_serve, this, std::ref(*i));
}

Simulator::~Simulator() {
  // Each wire is stopped before its thread is joined; a thread waiting in await() with no time
  // limit would otherwise never end.
  for (auto& i : interfaces_) i->wire->stop();
  for (auto& i : interfaces_) i->thread.join();
}

// The device side of one line: feeds what arrives to the responder and
// sends its answers after the device's processing delay.
void Simulator::_serve(Interface& i) {
  const auto gap = std::chrono::duration_cast<SteadyClock::duration>(byte_time(i.wire->line()) * i.timing.frame_gap_chars);
  // Empty while no request is pending, and await() then waits without a limit.
  std::optional<Time> idle_at;
  std::optional<Bytes> waiting_for_rx;  // a HART reply held while the master's modem still sends
  for (;;) {
    DeviceWake wake = i.wire->await(idle_at);
    if (wake.stopped) return;
    const auto now = SteadyClock::now();
    Bytes out;
    if (!wake.bytes.empty()) {
      out = i.responder->feed(wake.bytes);
      // More bytes push the end of the request back: the quiet time counts from the latest
      // arrival.
      idle_at = wake.last_arrival + gap;
      // New bytes from the master make the held reply out of date, so it is dropped.
      waiting_for_rx.reset();
    }
    // The line has been quiet long enough to end the request. On the text line this happens in the
    // same pass as the feed, and whatever idle() returns follows the feed's own output.
    if (idle_at && now >= *idle_at) {
      Bytes more = i.responder->idle();
      out.insert(out.end(), more.begin(), more.end());
      idle_at.reset();
    }
    if (!out.empty()) {
      // While RTS is on the master's modem is still sending and could not hear an answer.
      if (i.turnaround && wake.rts) {
        waiting_for_rx = std::move(out);
      } else {
        _schedule(i, std::move(out), now);
      }
    }
    // The drop of RTS wakes await() without any bytes; the processing delay counts from here, not
    // from the request's end.
    if (waiting_for_rx && !wake.rts) {
      _schedule(i, std::move(*waiting_for_rx), now);
      waiting_for_rx.reset();
    }
  }
}

// Expects at least one byte in the answer, as the bad-check fault changes the last one.
void Simulator::_schedule(Interface& i, Bytes answer, Time now) {
  // A silenced answer returns before the counted faults are looked at, so it uses none of them up.
  if (faults_.silent(i.link)) return;
  // A draw of 0.5 on Modbus gives 5 + 15 * 0.5 = 12.5 ms.
  auto delay = i.timing.delay_min + std::chrono::duration_cast<SteadyClock::duration>(
                                        (i.timing.delay_max - i.timing.delay_min) * i.random.uniform());
  if (faults_.take_late(i.link)) delay += i.timing.late;
  // Flipping the last byte spoils the check that ends the frame. For the text line the fault is
  // not even asked for.
  if (i.link != Link::text && faults_.take_bad_check(i.link)) answer.back() ^= 0xFF;
  std::optional<std::size_t> gap_after;
  // A 9-byte answer pauses after its first 4 bytes.
  if (faults_.take_gap(i.link) && answer.size() > 1) gap_after = answer.size() / 2;
  i.wire->send(answer, now + delay, gap_after, ANSWER_GAP);
}

Result<std::unique_ptr<SerialPort>> Simulator::open(Link link, const SerialSettings& settings) {
  return interfaces_[static_cast<std::size_t>(link)]->wire->open(settings);
}

PortOpener Simulator::opener(PortOpener fallback) {
  // The returned opener keeps a pointer to this simulator and must not be called after it is
  // destroyed. Names other than the simulated ports go to the fallback.
  return [this, fallback = std::move(fallback)](const std::string& name, const SerialSettings& settings) {
    if (auto link = link_of_port(name)) return open(*link, settings);
    return fallback(name, settings);
  };
}

std::optional<Link> Simulator::link_of_port(std::string_view name) {
  for (Link l : ALL_LINKS) {
    if (port_of(l) == name) return l;
  }
  return std::nullopt;
}

std::string_view Simulator::port_of(Link link) {
  switch (link) {
    case Link::text: return TEXT_PORT;
    case Link::modbus: return MODBUS_PORT;
    case Link::hart: return HART_PORT;
  }
  return {};
}

std::string_view Simulator::description_of(Link link) {
  switch (link) {
    case Link::text: return "Simulated QV-270-K, text command line";
    case Link::modbus: return "Simulated QV-270-K, Modbus RTU";
    case Link::hart: return "Simulated QV-270-K, HART modem";
  }
  return {};
}

std::vector<PortRecord> Simulator::port_records() const {
  std::vector<PortRecord> records;
  for (Link l : ALL_LINKS) {
    // A pulled adapter leaves the listing until it is back.
    if (!interfaces_[static_cast<std::size_t>(l)]->wire->plugged()) continue;
    PortRecord r;
    r.device = std::string(port_of(l));
    r.description = std::string(description_of(l));
    records.push_back(std::move(r));
  }
  return records;
}

void Simulator::unplug(Link link, SteadyClock::duration duration) {
  interfaces_[static_cast<std::size_t>(link)]->wire->unplug(duration);
}

std::string Simulator::help() {
  return "Simulator:\n"
         "  hold | run                     freeze or resume the process\n"
         "  set watercut <pct>|auto        force the water cut, or let the process drive it\n"
         "  restart                        power-on again: the counter starts from 0\n"
         "  set counter <ms>               set the millisecond counter\n"
         "  silence <link> <s>             no answers for s seconds\n"
         "  late <link> [n]                the next n answers come late\n"
         "  badcheck <link> [n]            the next n answers carry a wrong CRC or check byte (modbus, hart)\n"
         "  gap <link> [n]                 the next n answers pause in the middle\n"
         "  exception <code> [n]           the next n Modbus answers are exception <code>\n"
         "  malformed [n]                  the next n measurement lines are malformed\n"
         "  longline [n]                   the next n measurement lines are over-long\n"
         "  unplug <link> <s>              pull the adapter out for s seconds\n"
         "  faults                         list the faults in force\n"
         "  clear                          end every fault (unplugged ports stay out)\n"
         "  <link> is text, modbus, hart or all\n";
}

// Returns nothing for a line that is not a command, which leaves the reply to the caller; a known
// verb with bad arguments mostly answers with its usage.
std::optional<std::string> Simulator::command(std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return std::nullopt;
  const std::string& verb = w[0];
  // A count left out means 1, while one that is malformed or outside 1 to 1000 gives nothing and
  // leads to the usage text.
  auto count_at = [&](std::size_t at) -> std::optional<int> {
    if (w.size() <= at) return 1;
    auto n = number<int>(w[at]);
    if (!n || *n < 1 || *n > 1000) return std::nullopt;
    return n;
  };
  // The links a command names: one, or all three.
  auto links_at = [&](std::size_t at) -> std::optional<std::vector<Link>> {
    if (w.size() <= at) return std::nullopt;
    if (w[at] == "all") return std::vector<Link>(ALL_LINKS.begin(), ALL_LINKS.end());
    if (auto l = link_named(w[at])) return std::vector<Link>{*l};
    return std::nullopt;
  };

  if (verb == "help" && w.size() == 1) return help();
  if (verb == "hold" && w.size() == 1) {
    device_.hold(true);
    return "Process held\n";
  }
  if (verb == "run" && w.size() == 1) {
    device_.hold(false);
    return "Process running\n";
  }
  if (verb == "restart" && w.size() == 1) {
    device_.restart();
    return "Restarted: counter from 0\n";
  }
  if (verb == "set" && w.size() == 3 && w[1] == "counter") {
    auto ms = number<std::int64_t>(w[2]);
    // Half the range leaves the counter room to count on without overflowing.
    if (!ms || *ms < 0 || *ms > std::numeric_limits<std::int64_t>::max() / 2) return error("usage: set counter <ms>");
    device_.set_counter(*ms);
    return "Counter set to " + std::to_string(*ms) + "\n";
  }
  if (verb == "set" && w.size() == 3 && w[1] == "watercut") {
    if (w[2] == "auto") {
      device_.force_water_cut(std::nullopt);
      return "Water cut follows the process\n";
    }
    auto pct = number<double>(w[2]);
    // Values somewhat outside 0 to 100 are let through, so a master can be shown an implausible
    // water cut.
    if (!pct || !std::isfinite(*pct) || *pct < -50.0 || *pct > 150.0) return error("usage: set watercut <pct>|auto");
    device_.force_water_cut(*pct);
    return "Water cut forced to " + fixed_text(*pct, 3) + "\n";
  }
  if (verb == "silence" || verb == "unplug") {
    auto links = links_at(1);
    // The duration is required, and a missing or extra word fails here as a bad number does.
    auto s = w.size() == 3 ? seconds(w[2]) : std::nullopt;
    if (!links || !s) return error("usage: " + verb + " <link> <s>");
    const auto d = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(*s));
    // Silence is a fault that _schedule() checks, so the port stays open; unplug acts on the wire
    // and makes the host's open port fail.
    for (Link l : *links) verb == "silence" ? faults_.silence(l, d) : unplug(l, d);
    return (verb == "silence" ? "Silent: " : "Unplugged: ") + w[1] + " for " + w[2] + " s\n";
  }
  if (verb == "late" || verb == "badcheck" || verb == "gap") {
    auto links = links_at(1);
    auto n = w.size() <= 3 ? count_at(2) : std::nullopt;
    if (!links || !n) return error("usage: " + verb + " <link> [n]");
    // The text line has no check to spoil.
    if (verb == "badcheck" && w[1] == "text") return error("usage: badcheck <modbus|hart|all> [n]");
    for (Link l : *links) {
      if (verb == "late") faults_.late(l, *n);
      if (verb == "gap") faults_.gap(l, *n);
      if (verb == "badcheck" && l != Link::text) faults_.bad_check(l, *n);
    }
    return "Fault set: " + verb + " " + w[1] + " x" + std::to_string(*n) + "\n";
  }
  if (verb == "exception") {
    // The word count is checked before w[1] is read, so a bare "exception" gets the usage text.
    // The code has to fit in one byte.
    auto code = w.size() >= 2 && w.size() <= 3 ? number<int>(w[1]) : std::nullopt;
    auto n = count_at(2);
    if (!code || *code < 1 || *code > 255 || !n) return error("usage: exception <code> [n]");
    faults_.exception(*code, *n);
    return "Fault set: exception " + std::to_string(*code) + " x" + std::to_string(*n) + "\n";
  }
  if (verb == "malformed" || verb == "longline") {
    auto n = w.size() <= 2 ? count_at(1) : std::nullopt;
    if (!n) return error("usage: " + verb + " [n]");
    verb == "malformed" ? faults_.malformed(*n) : faults_.long_line(*n);
    return "Fault set: " + verb + " x" + std::to_string(*n) + "\n";
  }
  if (verb == "faults" && w.size() == 1) {
    std::string d = faults_.describe();
    // Pulled adapters and a held process are kept outside the fault settings, so they are added to
    // the list here.
    for (Link l : ALL_LINKS) {
      if (!interfaces_[static_cast<std::size_t>(l)]->wire->plugged()) d += std::string(link_name(l)) + ": unplugged\n";
    }
    if (device_.held()) d += "process: held\n";
    return d.empty() ? "No faults\n" : d;
  }
  if (verb == "clear" && w.size() == 1) {
    // A held process, a forced water cut and a changed counter belong to the device and stay as
    // they are.
    faults_.clear();
    return "Faults cleared\n";
  }
  // Known verbs with the wrong number of words can end here too: "hold now" is treated as unknown.
  return std::nullopt;
}

// Unlike command(), this gives text for every line; a blank one is reported as unknown, so callers
// filter those out first.
std::string Simulator::run(std::string_view line) {
  if (auto answer = command(line)) return *answer;
  return error("Unknown command: " + std::string(line) + " (type help)");
}

}  // namespace qv::sim
