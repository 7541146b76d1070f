// Which Host and Origin fields are taken as this machine and the same site.
#include "web/host_check.hpp"

#include <gtest/gtest.h>

namespace qv::web {
namespace {

// Checks two decisions made on text alone: whether a Host field names this machine, and whether an
// Origin agrees with the Host sent beside it. Tables pair each input with its verdict and print
// the input on failure. The first decision needs a policy built with a list of names, while the
// second is static and needs none.
TEST(HostCheckTest, host_field_must_name_this_machine_exactly) {
  // One name has capitals and the other a final dot, so the list is normalised as well as the
  // field: "bench-pc:8200" matches the first.
  const HostPolicy policy({"Bench-PC", "bench-pc.lab.example."});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"localhost:8200", true},
      {"LOCALHOST:8200", true},
      {"localhost.:8200", true},
      {"127.0.0.1:8200", true},
      {"192.168.1.20", true},
      {"0.0.0.0:8200", true},
      {"[::1]:8200", true},
      {"[::1]", true},
      {"[fe80::1]:8200", true},
      {"bench-pc:8200", true},
      {"BENCH-PC.", true},
      {"bench-pc.lab.example:8200", true},
      {"bench-pc.lab.example.", true},
      {"localhost:", true},
      {"", false},
      {"evil.example", false},
      {"localhost.evil.example:8200", false},
      {"bench-pc.evil.example", false},
      {"evil-bench-pc", false},
      {"lab.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.1", false},
      {"::1", false},
      {"[::1", false},
      {"[not-an-address]:8200", false},
      {"[::1]x", false},
      {"localhost:8200:1", false},
      {"localhost:99999", false},
      {"localhost:port", false},
      {":8200", false},
      {"localhost..", false},
  };
  // Names match whole, not by prefix, suffix or parent domain. Literal addresses pass unlisted,
  // but IPv6 needs its brackets and "127.1" is no full address. An empty port passes, whereas
  // 99999 is above 65535.
  for (const auto& [host, allowed] : cases) EXPECT_EQ(policy.host_allowed(host), allowed) << host;
}

TEST(HostCheckTest, origin_must_name_the_same_host_and_port) {
  struct Case {
    std::string origin;
    std::string host;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8200", "localhost:8200", true},
      {"http://LocalHost:8200", "localhost:8200", true},
      {"http://localhost.:8200", "localhost:8200", true},
      {"http://192.168.1.20:8200", "192.168.1.20:8200", true},
      {"http://[::1]:8200", "[0:0::1]:8200", true},
      {"http://example", "example", true},
      {"http://example:80", "example", true},
      {"https://example:80", "example", true},
      {"http://localhost:8201", "localhost:8200", false},
      {"http://127.0.0.1:8200", "localhost:8200", false},
      {"http://evil.example", "localhost:8200", false},
      {"http://localhost", "localhost:8200", false},
      {"https://example", "example", false},
      {"null", "localhost:8200", false},
      {"file://", "localhost:8200", false},
      {"ws://localhost:8200", "localhost:8200", false},
      {"http://localhost:8200/page", "localhost:8200", false},
      {"http://localhost:8200", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPolicy::same_origin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

TEST(HostCheckTest, this_machine_is_known_by_its_host_name) {
  const HostPolicy policy = HostPolicy::for_this_machine();
  // Stops the test here when the list is empty, since front() below needs a first name.
  ASSERT_FALSE(policy.names().empty());
  for (const auto& name : policy.names()) EXPECT_TRUE(policy.host_allowed(name + ":8200")) << name;
  EXPECT_FALSE(policy.host_allowed(policy.names().front() + ".evil.example"));
}

}  // namespace
}  // namespace qv::web
