// Parse and render speed of measurement lines: parse_csv_line followed by
// to_csv_row, on one core, over a mix of the analyzer's line layouts.
#include "protocol/protocol.hpp"
#include "figure.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::stol(argv[1]) : 3'000'000;
  // The layouts differ in prefix (none, > or >>), in field count (six, eight or nine) and in one
  // field that holds a word instead of a number. Each line must parse, because the parse-only pass
  // dereferences the results untested.
  const std::vector<std::string> mix = {
      "> 1234567,1.5234,20.125,35.25,40.1,30.0",
      "1234568,101.23456,45.6789,35.21,40.13,12.345,12.34,30.5",
      ">> 1234569,101.23456,45.6789,35.21,40.13,12.345,Saturated,2.4567,3",
      "1234570,101.2,0.0,-5.5,40.0,4.000,0.0,1.0,0",
  };
  using Clock = std::chrono::steady_clock;
  // Every pass adds to this sum and it is printed at the end, so the compiler cannot drop the
  // measured work.
  std::size_t checksum = 0;

  auto t0 = Clock::now();
  for (long i = 0; i < lines; ++i) {
    const auto m = qv::parse_csv_line(mix[static_cast<std::size_t>(i) % mix.size()]);
    checksum += m ? m->to_csv_row().size() : 1;
  }
  const double both = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  std::vector<qv::Measurement> parsed;
  // Prepares the input of the render-only pass. These four parses fall inside the parse-only time,
  // which is negligible beside millions of lines.
  for (const auto& line : mix) parsed.push_back(*qv::parse_csv_line(line));
  for (long i = 0; i < lines; ++i) checksum += qv::parse_csv_line(mix[static_cast<std::size_t>(i) % mix.size()])->status.size();
  const double parse_only = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  // Works on the measurements parsed beforehand, so no parsing enters this time.
  for (long i = 0; i < lines; ++i) checksum += parsed[static_cast<std::size_t>(i) % parsed.size()].to_csv_row().size();
  const double render_only = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("lines: %ld (checksum %zu)\n", lines, checksum);
  // For example, 3000000 lines in 3 s are 1000000 lines/s and 1000 ns a line.
  std::printf("parse_csv_line + to_csv_row: %.0f lines/s (%.0f ns a line)\n", lines / both, both * 1e9 / lines);
  std::printf("parse_csv_line alone:        %.0f lines/s\n", lines / parse_only);
  std::printf("to_csv_row alone:            %.0f lines/s\n", lines / render_only);
  using qv::bench::figure, qv::bench::Goal;
  figure("text line parsed and rendered", lines / both, "lines/s", Goal::at_least, 100000);
  return 0;
}
