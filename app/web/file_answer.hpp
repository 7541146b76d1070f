// Answers whose body is a file on disk, written to the client piece by piece
// (used by the server): a log file can be tens of megabytes.
#pragma once

#include "web/async.hpp"
#include "web/router.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

namespace qv::web {

// Writes `response`, whose `file` is set, with the status, type and fields it
// carries; a file that cannot be opened is answered 404. Each piece must go
// out within `piece_timeout`, so a slow client gets as long as it needs while
// a stalled one is dropped. False when the connection failed.
Task<bool> write_file_answer(boost::beast::tcp_stream& stream, Response response, unsigned version,
                             bool keep_alive, std::chrono::steady_clock::duration piece_timeout);

}  // namespace qv::web
