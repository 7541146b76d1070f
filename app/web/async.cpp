#include "web/async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::web {

namespace asio = boost::asio;

Task<> run_on_worker(WorkerPool& pool, std::function<void()> fn) {
  std::exception_ptr failure;
  // The completion handler belongs to this coroutine, whose executor is the
  // loop: the worker runs fn, then posts the resumption back to the loop.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &fn, &failure](auto handler) {
        asio::post(pool, [&fn, &failure, handler = std::move(handler)]() mutable {
          try {
            fn();
          } catch (...) {
            failure = std::current_exception();
          }
          auto loop = asio::get_associated_executor(handler);
          asio::post(loop, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

Task<> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qv::web
