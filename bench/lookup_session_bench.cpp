// Session lookup: a cache hit (one caller and eight at once) against a miss read from the table
// in Azurite in the same run, and an insertion into a full session cache. Prints p50/p99 per
// case and the hit/miss ratio. Run the release build.
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "platform/crypto.h"
#include "platform/runtime.h"
#include "signal/auth.h"
#include "tests/support/azurite.h"

namespace zorvel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 20000;
constexpr int kMissSamples = 300;
constexpr int kCallers = 8;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return Figures{at(0.50), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

asio::awaitable<std::vector<double>> time_lookups(AuthState& auth,
                                                  const std::optional<TableStore>& store,
                                                  std::string token, int count,
                                                  bool drop_from_cache) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (drop_from_cache) {
      auto guard = co_await auth.mutex.lock();
      auth.value.sessions.erase(token);
    }
    const auto began = Clock::now();
    auto found = co_await lookup_session_in(auth, store, token);
    samples.push_back(micros(Clock::now() - began));
    if (!found || !*found) std::fprintf(stderr, "lookup failed\n");
  }
  co_return samples;
}

int run() {
  // The relay's own shape: one event loop, on which concurrent callers are coroutines.
  auto runtime = build_runtime(1).value();
  const auto& storage = test::azurite();
  const std::optional<TableStore> store =
      make_table_store(storage.account, storage.key, storage.table, storage.table_endpoint).value();
  AuthState auth;
  const Identity who{"1", "bench", std::nullopt};

  // A session in the table, for the misses.
  const std::string token = random_token();
  auto request =
      sign_table_request(*store, "PUT", entity_resource(store->table, "session", sha256_hex(token)))
          .value();
  request.headers.push_back({"Content-Type", "application/json"});
  request.body =
      encode_session_row(sha256_hex(token), SessionRow{who, created_at_text(file_time_now())});
  request.has_body = true;
  if (store->client->send_blocking(request)->status != 204) return 1;

  const auto miss =
      figures(runtime
                  ->block_on([&]() -> asio::awaitable<Result<std::vector<double>>> {
                    co_return co_await time_lookups(auth, store, token, kMissSamples, true);
                  }())
                  .value());
  // The last miss cached it: every further lookup is a hit.
  const auto hit =
      figures(runtime
                  ->block_on([&]() -> asio::awaitable<Result<std::vector<double>>> {
                    co_return co_await time_lookups(auth, store, token, kSamples, false);
                  }())
                  .value());
  std::vector<std::future<std::vector<double>>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(asio::co_spawn(
        runtime->io(), time_lookups(auth, store, token, kSamples, false), asio::use_future));
  }
  std::vector<double> all;
  for (auto& caller : callers) {
    auto samples = caller.get();
    all.insert(all.end(), samples.begin(), samples.end());
  }
  const auto hit8 = figures(std::move(all));

  // Insertions into a full cache: each evicts the oldest after a scan of 4,096 entries.
  AuthTables tables;
  for (size_t i = 0; i < kMaxCachedSessions; ++i) {
    session_cache_insert(tables, random_token(), CachedSession{who, static_cast<FileTime>(i)});
  }
  std::vector<double> inserts;
  for (int i = 0; i < 2000; ++i) {
    std::string fresh = random_token();
    const auto began = Clock::now();
    session_cache_insert(tables, std::move(fresh), CachedSession{who, 1'000'000 + i});
    inserts.push_back(micros(Clock::now() - began));
  }
  const auto insert = figures(std::move(inserts));

  std::printf("lookup_session hit, 1 caller:   p50 %8.2f us  p99 %8.2f us\n", hit.p50_us,
              hit.p99_us);
  std::printf("lookup_session hit, 8 callers:  p50 %8.2f us  p99 %8.2f us\n", hit8.p50_us,
              hit8.p99_us);
  std::printf("lookup_session miss (Azurite):  p50 %8.2f us  p99 %8.2f us\n", miss.p50_us,
              miss.p99_us);
  std::printf("miss p50 / hit p50:             %8.0f x\n", miss.p50_us / hit.p50_us);
  std::printf("insert into a full cache:       p50 %8.2f us  p99 %8.2f us\n", insert.p50_us,
              insert.p99_us);
  return 0;
}

}  // namespace
}  // namespace zorvel

int main() { return zorvel::run(); }
