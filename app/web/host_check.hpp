// Which requests may reach the tool: other web sites must not drive or read
// the analyzer through a user's browser (DNS rebinding, cross-site requests,
// cross-site WebSocket connections).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::web {

// A Host field or the authority of an Origin: the host in lower case without
// a trailing dot (an IPv6 literal in brackets, in its canonical form) and the
// port when one is given.
struct HostPort {
  std::string host;
  std::optional<unsigned> port;
  bool ip_literal = false;
};
std::optional<HostPort> parse_host_port(std::string_view text);

class HostPolicy {
 public:
  // names: the machine's own names, besides "localhost" and IP literals.
  explicit HostPolicy(std::vector<std::string> names);
  // The host name that gethostname gives and the fully qualified name the
  // resolver gives for it.
  static HostPolicy for_this_machine();

  // True when the Host field names this machine: an IPv4 or bracketed IPv6
  // literal, "localhost" or one of the machine's names, nothing by suffix.
  bool host_allowed(std::string_view host_field) const;

  // True when an Origin field names the same host and port as the Host field
  // (ports left out count as the scheme's default, 80 for the Host field).
  static bool same_origin(std::string_view origin, std::string_view host_field);

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

}  // namespace qv::web
