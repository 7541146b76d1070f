// The live channel's side of one WebSocket connection (used by the server).
#pragma once

#include "web/async.hpp"
#include "web/router.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>

namespace qv::web {

// A page that falls this far behind is closed, so that it neither holds the
// loop nor grows memory.
inline constexpr std::size_t MAX_QUEUED_MESSAGES = 1024;
inline constexpr std::size_t MAX_QUEUED_BYTES = 4 * 1024 * 1024;
// An incoming message over this size closes the connection.
inline constexpr std::size_t MAX_INCOMING_MESSAGE_BYTES = 64 * 1024;

// Completes the upgrade and runs the connection until it ends.
Task<> run_live_session(boost::beast::tcp_stream stream,
                        boost::beast::http::request<boost::beast::http::string_body> request,
                        const LiveHandlers& handlers);

}  // namespace qv::web
