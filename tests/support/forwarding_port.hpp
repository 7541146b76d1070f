// A port wrapper that passes every call on to a real port, for tests that
// change one call of it: a write that stalls, a close that is held.
#pragma once

#include "serial/serial_port.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace qv::test {

class ForwardingPort : public SerialPort {
 public:
  explicit ForwardingPort(std::unique_ptr<SerialPort> real) : real_(std::move(real)) {}
  bool is_open() const override { return real_->is_open(); }
  void close() override { real_->close(); }
  Result<std::size_t> bytes_waiting() override { return real_->bytes_waiting(); }
  Result<Bytes> read(std::size_t max) override { return real_->read(max); }
  Status write(std::span<const std::uint8_t> bytes) override { return real_->write(bytes); }
  Status drain() override { return real_->drain(); }
  Status discard_input() override { return real_->discard_input(); }
  Status set_rts(bool on) override { return real_->set_rts(on); }
  Status set_dtr(bool on) override { return real_->set_dtr(on); }
  std::optional<Error> wait_gone() override { return real_->wait_gone(); }

 private:
  std::unique_ptr<SerialPort> real_;
};

}  // namespace qv::test
