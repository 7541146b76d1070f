// The live channel's side of one WebSocket connection (used by the server).
#pragma once

#include "web/async.hpp"
#include "web/router.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>

namespace qv::web {

// A page is closed when it falls this far behind, so that it neither holds the
// loop nor grows memory: by the bytes waiting behind the message being written
// (each message counting a little more than its text, for its place in the
// queue), or by the age of the oldest message it has not yet been sent. A page
// that has caught up takes the next message whatever its size.
inline constexpr std::size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t QUEUED_MESSAGE_OVERHEAD_BYTES = 64;
// An incoming message over this size closes the connection.
inline constexpr std::size_t MAX_INCOMING_MESSAGE_BYTES = 64 * 1024;

struct LiveLimits {
  // The oldest message a page has not yet been sent may be this old.
  std::chrono::steady_clock::duration max_lag;
  // A page from which nothing (no pong either) came for this long is closed;
  // it is pinged after half of it.
  std::chrono::steady_clock::duration ping_timeout;
};

// Completes the upgrade and runs the connection until it ends.
Task<> run_live_session(boost::beast::tcp_stream stream,
                        boost::beast::http::request<boost::beast::http::string_body> request,
                        const LiveHandlers& handlers, LiveLimits limits);

}  // namespace qv::web
