#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace zorvel {

namespace asio = boost::asio;

// The completion token every coroutine uses: `auto [ec, n] = co_await s.async_read_some(b,
// use_tuple);`
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The multi-threaded asynchronous runtime of the commands that need one: one io_context run by
// one thread per logical processor. The main thread does not run it; it blocks in block_on.
// Releasing the runtime stops the context, joins its threads and then destroys what was still
// pending, coroutine frames included.
class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs the command's top-level operation to completion and returns its result. An exception
  // escaping the operation becomes an error value.
  template <class T>
  Result<T> block_on(asio::awaitable<Result<T>> operation);

 private:
  void stop();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// "could not start async runtime" over the cause when the threads cannot be started.
Result<std::unique_ptr<Runtime>> build_runtime();
// The same with a given number of threads; one thread makes the context an event loop whose
// handlers never run at the same time.
Result<std::unique_ptr<Runtime>> build_runtime(unsigned threads);

Error unexpected_exception(std::exception_ptr failure);

// Runs the operation, and every coroutine it starts, on one strand of its executor: they may
// run on any of the runtime's threads but never on two at once. Asio's operators that race or
// join operations (`||`, `&&`) are not safe when the completions of their operations arrive on
// two threads at the same moment.
template <class T>
asio::awaitable<T> on_one_strand(asio::awaitable<T> operation) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(operation), asio::use_awaitable);
}

template <class T>
Result<T> Runtime::block_on(asio::awaitable<Result<T>> operation) {
  std::promise<Result<T>> done;
  auto finished = done.get_future();
  asio::co_spawn(
      io_,
      [&done, op = std::move(operation)]() mutable -> asio::awaitable<void> {
        try {
          done.set_value(co_await std::move(op));
        } catch (...) {
          done.set_value(fail(unexpected_exception(std::current_exception())));
        }
      },
      asio::detached);
  return finished.get();
}

// A pool for blocking calls (libcurl, file system), owned by the io_context it serves, so a
// coroutine can reach it through its own executor. Joined when the io_context shuts down,
// before pending coroutine frames are destroyed.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& context);
  asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override;
  asio::thread_pool pool_;
};

// Runs fn on the blocking pool of the calling coroutine's io_context and resumes the coroutine
// on its own executor with fn's result.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  auto& pool = asio::use_service<BlockingPool>(context).pool();
  std::optional<R> out;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool, [&out, &fn, executor, handler = std::move(handler)]() mutable {
          out.emplace(fn());
          auto target = asio::get_associated_executor(handler, executor);
          asio::dispatch(target, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace zorvel
