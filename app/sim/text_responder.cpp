/*
 * Answers the text line of the simulated device. feed() gathers host bytes into a command until a
 * line end arrives, then answer() compares it with the built-in commands and passes what none of
 * them matches to the steering function. Replies are built from a sample, the calibration or the
 * identity of the shared device, and pending faults can replace or spoil a measurement line. The
 * unfinished command and the chosen layout persist from one feed() call to the next.
 */
#include "common/format.hpp"
#include "protocol/protocol.hpp"
#include "sim/responders.hpp"

#include <algorithm>
#include <cctype>

namespace qv::sim {
namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr int DIP_SWITCHES = 5;

// Each item gets a CR LF, the last one included, so callers pass text without line ends.
std::string lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& l : items) out.append(l).append(CRLF);
  return out;
}

// The casts matter: isspace() is undefined for negative char values, which bytes above 127 can be.
// Text of nothing but white space comes back empty, which feed() takes as no command.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Steering answers come with LF line ends; the analyzer ends lines in CR LF.
std::string crlf(std::string_view text) {
  // Expects bare LF: "a\nb\n" becomes "a\r\nb\r\n", while a CR already present would be doubled.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The status field of the SIGNAL and INV lines: the water cut as a
// percentage of PV range, or the condition where it leaves the range.
std::string status_field(const Sample& s) {
  // Undercut is tested first, so it wins if both flags are set, and it shows the water cut itself
  // rather than the percentage of range.
  if (s.undercut) return "Undercut: " + fixed_text(s.water_cut_pct, 2);
  if (s.saturated) return "Saturated";
  return fixed_text(s.percent_range, 2);
}

}  // namespace

// answer() also parses "log layout" against these names, so changing one changes the accepted
// command as well as the status text.
std::string_view layout_name(LineLayout layout) {
  switch (layout) {
    case LineLayout::cap: return "CAP";
    case LineLayout::signal: return "SIGNAL";
    case LineLayout::inv: return "INV";
  }
  return "?";
}

std::string measurement_line(const Sample& s, LineLayout layout) {
  // Five fields are common to all layouts. CAP ends up with 6, SIGNAL with 8 and INV with 9, where
  // INV leaves out the MCU temperature. The caller adds the line end.
  std::string line = std::to_string(s.counter_ms) + "," + fixed_text(s.capacitance_pf, 3) + "," +
                     fixed_text(s.water_cut_pct, 3) + "," + fixed_text(s.process_temp_c, 2) + "," +
                     fixed_text(s.board_temp_c, 2);
  switch (layout) {
    case LineLayout::cap: return line + "," + fixed_text(s.mcu_temp_c, 1);
    case LineLayout::signal:
      return line + "," + fixed_text(s.loop_current_ma, 3) + "," + status_field(s) + "," + fixed_text(s.mcu_temp_c, 1);
    case LineLayout::inv:
      return line + "," + fixed_text(s.loop_current_ma, 3) + "," + status_field(s) + "," +
             fixed_text(s.voltage_out, 3) + "," + std::to_string(DIP_SWITCHES);
  }
  return line;
}

std::string version_table(const Identity& identity) {
  const std::string border = "+" + std::string(40, '-') + "+";
  auto row = [](std::string text) {
    // Pads or cuts the text to 38 characters, so a row is 2 + 38 + 2 = 42 wide like the border's 1
    // + 40 + 1. After "UID: " 33 characters remain for the identifier.
    text.resize(38, ' ');
    return "| " + text + " |";
  };
  return lines({border, row("QV-270-K Water Cut Analyzer"), border, row("Product: QV-270-K"),
                row("Version: 2.4.1"), row("Git Hash: 5e1f0c9a"), row("Built: 2026-11-30 14:02:11"),
                row("UID: " + identity.uid), border});
}

TextResponder::TextResponder(SimDevice& device, Faults& faults, SteeringFn steering)
    : device_(device), faults_(faults), steering_(std::move(steering)) {}

// Chunks may split a command anywhere or hold several; the result joins the answers in order and
// is empty if no command was completed.
Bytes TextResponder::feed(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    // Either character ends a command. For a CR LF pair the LF finds nothing pending and gives no
    // second answer.
    if (b == '\r' || b == '\n') {
      if (overflow_) {
        out += lines({"ERROR: Command too long"});
      } else if (auto command = trim(pending_); !command.empty()) {
        out += answer(command);
      }
      pending_.clear();
      overflow_ = false;
    } else if (pending_.size() < MAX_COMMAND) {
      pending_.push_back(static_cast<char>(b));
    } else {
      // The command is dropped whole at its line end, so its first MAX_COMMAND characters are
      // never run as a command of their own.
      overflow_ = true;
    }
  }
  return Bytes(out.begin(), out.end());
}

// Expects a trimmed, non-empty command; matching is case-sensitive.
std::string TextResponder::answer(std::string_view command) {
  if (command == CMD_LOG_CSV) {
    // A long-line fault goes first and returns at once, leaving the malformed-line fault unasked
    // for until a later request.
    if (auto bytes = faults_.take_long_line()) return std::string(*bytes, 'X') + std::string(CRLF);
    const Sample s = device_.sample();
    std::string line = measurement_line(s, layout_);
    // Cut in the middle of a number: the line cannot be parsed.
    if (faults_.take_malformed()) line = std::to_string(s.counter_ms) + "," + fixed_text(s.capacitance_pf, 3) + ",1.2.3";
    return line + std::string(CRLF);
  }
  if (command == CMD_LOG_STOP) return lines({"Logging stopped"});
  if (command == CMD_VERSION) return version_table(device_.identity());
  if (command.starts_with("log layout")) {
    // The prefix is 10 characters long, so "log layout INV" leaves " INV", trimmed to "INV". An
    // unknown name leaves the current layout in place.
    const std::string which = trim(command.substr(10));
    for (LineLayout l : {LineLayout::cap, LineLayout::signal, LineLayout::inv}) {
      if (which == layout_name(l)) {
        layout_ = l;
        return lines({"Layout: " + which});
      }
    }
    return lines({"ERROR: Layout must be CAP, SIGNAL or INV"});
  }
  if (command == "status") {
    const Sample s = device_.sample();
    // Uptime drops the part second: 61999 ms reads as 61 s.
    return lines({"State: " + std::string(device_.held() ? "HOLD" : "MEASURING"),
                  "Uptime: " + std::to_string(s.counter_ms / 1000) + " s",
                  "Layout: " + std::string(layout_name(layout_)),
                  "PV range: " + fixed_text(s.pv_range, 2) + " %",
                  "PV damping: " + fixed_text(s.pv_damping, 2) + " s",
                  "Water cut: " + fixed_text(s.water_cut_pct, 3) + " %",
                  "Loop current: " + fixed_text(s.loop_current_ma, 3) + " mA"});
  }
  if (command == "cal") {
    const Calibration c = device_.calibration();
    return lines({"Calibration:", "  Water: " + fixed_text(c.water_pf, 3) + " pF at " + fixed_text(c.water_temp_c, 2) + " C",
                  "  Oil: " + fixed_text(c.oil_pf, 3) + " pF at " + fixed_text(c.oil_temp_c, 2) + " C"});
  }
  if (command == "diag") {
    const Sample s = device_.sample();
    // The voltage is derived from the capacitance: 100 pF gives 2.5 + 100 / 200 = 3.000 V.
    return lines({"Sensor: OK", "Errors: 0", "Warnings: " + std::string(s.saturated || s.undercut ? "1" : "0"),
                  "Sensor voltage: " + fixed_text(2.5 + s.capacitance_pf / 200.0, 3) + " V",
                  "Measurements: " + std::to_string(s.measurement_count)});
  }
  if (command == "help") {
    std::string out = lines({"Commands:", "  log csv              one measurement line",
                             "  log stop             stop logging", "  log layout CAP|SIGNAL|INV  measurement line layout",
                             "  version              firmware identity", "  status               measuring state",
                             "  cal                  calibration values", "  diag                 diagnostics",
                             "  help                 this list"});
    if (steering_) out += crlf(steering_("help").value_or(""));
    return out;
  }
  if (steering_) {
    // Asked last, so a steering command cannot replace a built-in one. An empty answer still
    // counts as handled; only no value leads to the error.
    if (auto steered = steering_(command)) return crlf(*steered);
  }
  return lines({"ERROR: Unknown command: " + std::string(command)});
}

}  // namespace qv::sim
