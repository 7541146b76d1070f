// The publisher's own queue: messages wait here until the broker has
// acknowledged them, in the order they were made. Bounded: beyond the limit
// the oldest is dropped and counted. Not guarded; its owner locks.
#pragma once

#include "mqtt/topics.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace qv::mqtt {

struct OutMessage {
  Topic topic = Topic::status;
  std::shared_ptr<const std::string> payload;
};

class Outbox {
 public:
  explicit Outbox(std::size_t limit) : limit_(limit) {}

  // Appends; a full outbox drops its oldest message first.
  void push(OutMessage message);

  // The oldest message not yet handed to the broker in this connection, now
  // counted as handed, with the number that acknowledges it.
  struct Handed {
    std::uint64_t seq = 0;
    OutMessage message;
  };
  std::optional<Handed> hand_next();

  // The broker has the message: it leaves the outbox. Harmless for one that
  // was dropped meanwhile.
  void acknowledge(std::uint64_t seq);

  // The connection ended: every message not acknowledged goes again, in order.
  void rewind() { handed_ = 0; }

  std::size_t size() const { return entries_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Entry {
    std::uint64_t seq;
    OutMessage message;
  };
  std::size_t limit_;
  std::deque<Entry> entries_;
  std::size_t handed_ = 0;  // the first `handed_` entries are with the broker
  std::uint64_t next_seq_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace qv::mqtt
