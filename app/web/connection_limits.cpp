/*
 * Admits connections by count: admit() tests the overall limit, then for network peers their total
 * and the share of their address. The Place it returns undoes those counts through release() when
 * destroyed.
 */
#include "web/connection_limits.hpp"

#include <algorithm>

namespace qv::web {
namespace {

namespace ip = boost::asio::ip;

// An IPv4 peer reached over an IPv6 socket, as the IPv4 address it is.
ip::address plain(const ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, peer.to_v6());
  return peer;
}

}  // namespace

bool is_local_peer(const ip::address& peer) {
  const ip::address address = plain(peer);
  return address == ip::address(ip::address_v4::loopback()) || address == ip::address(ip::address_v6::loopback());
}

// With 1024 descriptors, 960 connections fit, 896 of them from the network; with 64 or fewer, one
// local connection still fits.
ConnectionLimits::ConnectionLimits(std::size_t descriptor_limit)
    : capacity_(descriptor_limit > RESERVED_DESCRIPTORS ? descriptor_limit - RESERVED_DESCRIPTORS : 1),
      network_capacity_(std::min(MAX_NETWORK_CONNECTIONS, capacity_ > LOCAL_ROOM ? capacity_ - LOCAL_ROOM : 0)) {}

std::optional<ConnectionLimits::Place> ConnectionLimits::admit(const ip::address& peer) {
  const ip::address address = plain(peer);
  if (open_ >= capacity_) return std::nullopt;
  if (!is_local_peer(address)) {
    if (network_open_ >= network_capacity_) return std::nullopt;
    // A new entry starts at 0 and passes the next test, so a refusal leaves no empty entry behind.
    std::size_t& from_peer = per_peer_[address];
    if (from_peer >= MAX_CONNECTIONS_PER_PEER) return std::nullopt;
    ++from_peer;
    ++network_open_;
  }
  ++open_;
  return Place(this, address);
}

void ConnectionLimits::release(const ip::address& peer) {
  --open_;
  if (is_local_peer(peer)) return;
  --network_open_;
  auto found = per_peer_.find(peer);
  // Dropping entries at zero keeps the map to addresses with open connections.
  if (--found->second == 0) per_peer_.erase(found);
}

ConnectionLimits::Place::Place(Place&& other) noexcept : limits_(other.limits_), peer_(other.peer_) {
  // The moved-from place must not release the share a second time.
  other.limits_ = nullptr;
}

ConnectionLimits::Place::~Place() {
  if (limits_) limits_->release(peer_);
}

}  // namespace qv::web
