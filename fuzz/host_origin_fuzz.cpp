// The Host and Origin fields of a request: the parse of host and port, the
// test of the Host field and the same-origin test. The input is a Host field
// and an Origin field separated by a LF.
#include "fuzz_support.hpp"
#include "web/host_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::web;
  const std::string_view input = qv::fuzz::as_text(data, size);
  const std::size_t lf = input.find('\n');
  const std::string_view host = input.substr(0, lf);
  const std::string_view origin = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);

  static const HostPolicy policy({"analyzer-laptop", "analyzer-laptop.plant.example"});
  const bool allowed = policy.host_allowed(host);
  if (auto parsed = parse_host_port(host)) {
    qv::fuzz::require(!allowed || parsed->ip_literal || parsed->host == "localhost" ||
                          parsed->host == "analyzer-laptop" || parsed->host == "analyzer-laptop.plant.example",
                      "only this machine's names and IP literals are allowed");
  } else {
    qv::fuzz::require(!allowed, "a Host field that does not parse is refused");
  }
  (void)HostPolicy::same_origin(origin, host);
  return 0;
}
