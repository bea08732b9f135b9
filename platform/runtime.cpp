/*
 * Runs one io_context on a fixed set of threads and keeps a separate pool for blocking calls. A
 * work guard keeps run() from returning while the context is idle. stop() drops it, stops the
 * context and joins the threads, for the destructor as well as for a constructor that fails
 * halfway.
 */
#include "platform/runtime.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace zorvel {

Runtime::Runtime(unsigned threads)
    : io_(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(asio::make_work_guard(io_)) {
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    // The destructor does not run for a half-built object, and destroying a joinable std::thread
    // would terminate the process.
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

// The logical processors this process may run on (its affinity mask, as taskset or a container
// sets it), else every processor of the machine.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  // May be 0 when the count is unknown; build_runtime() raises that to 1.
  return std::thread::hardware_concurrency();
}

Result<std::unique_ptr<Runtime>> build_runtime() {
  return build_runtime(std::max(1u, available_processors()));
}

Result<std::unique_ptr<Runtime>> build_runtime(unsigned threads) {
  try {
    return std::make_unique<Runtime>(threads);
  } catch (const std::system_error& e) {
    return fail(os_error(e.code()).context("could not start async runtime"));
  }
}

Error unexpected_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Error(e.what()).context("unexpected failure");
  } catch (...) {
    return Error("unknown exception").context("unexpected failure");
  }
}

// With 8 processors the pool gets 16 threads; with an unknown count (0) it gets 4.
BlockingPool::BlockingPool(asio::execution_context& context)
    : asio::execution_context::service(context),
      pool_(std::max(4u, 2 * std::thread::hardware_concurrency())) {}

void BlockingPool::shutdown() { pool_.join(); }

}  // namespace zorvel
