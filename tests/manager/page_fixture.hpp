// A test with the tool's web service on a free port and one registered page
// on its live channel, in a temporary directory of its own.
#pragma once

#include "manager/page_probe.hpp"
#include "manager/service.hpp"
#include "manager/web_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class PageTest : public testing::Test {
 protected:
  explicit PageTest(const std::string& dir_prefix) : temp(dir_prefix), dir(temp.path()) {}

  // How the manager's links open their ports; native unless a test says otherwise.
  virtual PortOpeners openers() { return {}; }

  void SetUp() override {
    service = std::make_unique<Service>(dir / "logs", openers());
    page = std::make_unique<LiveChannelClient>(port());
    // A page is registered once its connection's start has run on the loop.
    ASSERT_TRUE(settle(std::chrono::milliseconds(100), 100)) << "the page was never registered";
    page->clear();
  }
  void TearDown() override {
    page.reset();
    service.reset();
  }

  unsigned short port() const { return service->port(); }
  DeviceManager& manager() { return service->manager(); }
  Json state() { return http_get(port(), "/api/state").json(); }
  std::optional<std::vector<Json>> settle(std::chrono::milliseconds each = std::chrono::seconds(10),
                                          int tries = 1) {
    return probes.settle(manager(), *page, each, tries);
  }

  TempDir temp;
  std::filesystem::path dir;
  std::unique_ptr<Service> service;
  std::unique_ptr<LiveChannelClient> page;
  PageProbe probes;
};

}  // namespace qv::test
