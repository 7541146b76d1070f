/*
 * Keeps the message queue with its handed entries at the front, so removing one of them must also
 * lower handed_.
 */
#include "mqtt/outbox.hpp"

#include <algorithm>
#include <utility>

namespace qv::mqtt {

void Outbox::push(OutMessage message) {
  if (limit_ == 0) {
    ++dropped_;
    return;
  }
  if (entries_.size() >= limit_) {
    entries_.pop_front();
    // With a, b, c queued, two handed and a limit of 3, dropping a leaves one handed; without this
    // step hand_next would skip c.
    if (handed_ > 0) --handed_;
    ++dropped_;
  }
  entries_.push_back({next_seq_++, std::move(message)});
}

std::optional<Outbox::Handed> Outbox::hand_next() {
  if (handed_ >= entries_.size()) return std::nullopt;
  const Entry& entry = entries_[handed_++];
  return Handed{entry.seq, entry.message};
}

void Outbox::acknowledge(std::uint64_t seq) {
  const auto handed_end = entries_.begin() + static_cast<std::ptrdiff_t>(handed_);
  const auto found =
      std::find_if(entries_.begin(), handed_end, [seq](const Entry& entry) { return entry.seq == seq; });
  if (found == handed_end) return;
  entries_.erase(found);
  --handed_;
}

}  // namespace qv::mqtt
