#include "platform/runtime.h"

#include <algorithm>
#include <system_error>

namespace zorvel {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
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

Result<std::unique_ptr<Runtime>> build_runtime() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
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

BlockingPool::BlockingPool(asio::execution_context& context)
    : asio::execution_context::service(context),
      pool_(std::max(4u, 2 * std::thread::hardware_concurrency())) {}

void BlockingPool::shutdown() { pool_.join(); }

}  // namespace zorvel
