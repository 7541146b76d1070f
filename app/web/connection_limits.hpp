// How many connections the server takes, and from whom. A peer on the network
// is held to a share per address and, with all the others, to a total that
// leaves room for pages of this machine, which get in while descriptors last.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <optional>

namespace qv::web {

inline constexpr std::size_t MAX_CONNECTIONS_PER_PEER = 32;
inline constexpr std::size_t MAX_NETWORK_CONNECTIONS = 1024;
// Connections kept free of network peers for pages of this machine.
inline constexpr std::size_t LOCAL_ROOM = 64;
// Descriptors kept for all but connections: serial ports and their wake-ups,
// log and static files, the loop's own.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 64;

// The addresses a browser on this machine connects from: 127.0.0.1 and ::1.
// Other loopback addresses count as network peers, which only holds them to
// the stricter limits.
bool is_local_peer(const boost::asio::ip::address& peer);

// Used on the event loop thread only.
class ConnectionLimits {
 public:
  // descriptor_limit: how many descriptors the process may hold.
  explicit ConnectionLimits(std::size_t descriptor_limit);
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A connection's share, given back when it is destroyed; it must not
  // outlive the limits.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class ConnectionLimits;
    Place(ConnectionLimits* limits, const boost::asio::ip::address& peer) : limits_(limits), peer_(peer) {}
    ConnectionLimits* limits_;
    boost::asio::ip::address peer_;
  };

  // A place for a new connection from the peer, or none when it is refused.
  std::optional<Place> admit(const boost::asio::ip::address& peer);

  std::size_t capacity() const { return capacity_; }
  std::size_t network_capacity() const { return network_capacity_; }

 private:
  void release(const boost::asio::ip::address& peer);

  std::size_t capacity_;
  std::size_t network_capacity_;
  std::size_t open_ = 0;
  std::size_t network_open_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_peer_;  // network peers only
};

}  // namespace qv::web
