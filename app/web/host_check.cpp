/*
 * Reduces Host fields and Origin authorities to one normal form, so that hosts can be compared as
 * whole strings. Both checks go through parse_host_port and refuse what it cannot parse. The
 * machine's names are normalised in the same way when the policy is built, so host_allowed can
 * look a parsed host up directly. same_origin uses none of those names and compares just the two
 * fields it is given.
 */
#include "web/host_check.hpp"

#include "web/sockets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace qv::web {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The name as compared: lower case, one trailing dot dropped.
std::string normal_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lower(name);
}

// False when the text is not a port; an empty text leaves the port out.
bool parse_port(std::string_view text, std::optional<unsigned>& port) {
  if (text.empty()) return true;
  // Five digits at most keep the value within 99999, so from_chars cannot overflow; 65536 passes
  // here and is refused by the range check below.
  if (text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string inside(text.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inside.c_str(), &addr) != 1) return std::nullopt;
    // Written back from the binary form, so that different spellings of one address compare equal:
    // [0:0:0:0:0:0:0:1] becomes [::1].
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    inet_ntop(AF_INET6, &addr, canonical.data(), canonical.size());
    out.host = "[" + std::string(canonical.data()) + "]";
    out.ip_literal = true;
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) rest.remove_prefix(1);
  } else {
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      rest = text.substr(colon + 1);
      // A second colon means an IPv6 address without brackets, where host and port cannot be told
      // apart.
      if (rest.find(':') != std::string_view::npos) return std::nullopt;
    }
    out.host = normal_name(name);
    if (out.host.empty()) return std::nullopt;
    in_addr addr{};
    out.ip_literal = inet_pton(AF_INET, out.host.c_str(), &addr) == 1;
  }
  if (!parse_port(rest, out.port)) return std::nullopt;
  return out;
}

HostPolicy::HostPolicy(std::vector<std::string> names) {
  for (const auto& name : names) {
    std::string n = normal_name(name);
    // Compared after normalising, so "PC" and "pc." are kept once.
    if (!n.empty() && std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(std::move(n));
  }
}

HostPolicy HostPolicy::for_this_machine() {
  std::vector<std::string> names;
  std::array<char, 256> buffer{};
  // One byte less than the zeroed buffer, so the name stays terminated even when it is cut off.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return HostPolicy(names);
  names.emplace_back(buffer.data());
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (getaddrinfo(buffer.data(), nullptr, &hints, &found) == 0) {
    if (found && found->ai_canonname) names.emplace_back(found->ai_canonname);
    freeaddrinfo(found);
  }
  return HostPolicy(std::move(names));
}

bool HostPolicy::host_allowed(std::string_view host_field) const {
  auto parsed = parse_host_port(host_field);
  if (!parsed) return false;
  if (parsed->ip_literal || parsed->host == "localhost") return true;
  return std::find(names_.begin(), names_.end(), parsed->host) != names_.end();
}

bool HostPolicy::same_origin(std::string_view origin, std::string_view host_field) {
  std::size_t sep = origin.find("://");
  // The opaque origin "null" has no separator and is refused here.
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(origin.substr(0, sep));
  unsigned default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return false;
  }
  auto from = parse_host_port(origin.substr(sep + 3));
  auto to = parse_host_port(host_field);
  if (!from || !to) return false;
  // An https origin "pc" against Host "pc" compares 443 with 80 and is refused; an http origin
  // "pc:80" matches.
  return from->host == to->host && from->port.value_or(default_port) == to->port.value_or(80);
}

}  // namespace qv::web
