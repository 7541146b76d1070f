// Coroutine helpers for route handlers: hop to a worker thread and back, and
// wait without holding the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace qv::web {

// A coroutine run by the server's event loop.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The server's pool of worker threads for calls that block.
using WorkerPool = boost::asio::thread_pool;

// Runs fn on a worker thread while the loop goes on serving, then resumes the
// calling coroutine on the loop. An exception thrown by fn is rethrown there.
Task<> run_on_worker(WorkerPool& pool, std::function<void()> fn);

// The same, handing back fn's result.
template <class F>
Task<std::invoke_result_t<F&>> on_worker(WorkerPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_on_worker(pool, std::move(fn));
  } else {
    std::optional<R> result;
    co_await run_on_worker(pool, [&] { result.emplace(fn()); });
    co_return std::move(*result);
  }
}

// Resumes the calling coroutine after the duration, on the loop, which serves
// other work meanwhile.
Task<> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace qv::web
