#include "app/media_diagnostics/writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/append_file.h"
#include "platform/bounded_queue.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/text.h"

namespace zorvel {

// Lines on their way to the writer thread: any number of senders, which only ever try, and the
// writer, which waits. A send never waits for the file.
using LineQueue = BoundedQueue<std::string>;

class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
  ~LineSender() { queue_->finish(); }
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;

  // Offers a line without waiting; false when the queue is full or the writer is gone.
  bool try_send(std::string line) const { return queue_->try_push(std::move(line)).has_value(); }

 private:
  std::shared_ptr<LineQueue> queue_;
};

namespace {

constexpr std::string_view kPrefix = "[media-diagnostics] ";

// Ends the receiving side when the writer thread ends, however it ends: later sends fail
// at once instead of filling a queue nobody reads.
struct ReceiverGuard {
  std::shared_ptr<LineQueue> queue;
  ~ReceiverGuard() { queue->close(); }
};

void report_write_failure(const std::string& path, const Error& error) {
  console::err_line(fmt::format("{}could not write {}: {}", kPrefix, path, error.message()));
}

// The body of the writer thread: writes queued lines in order, each one straight to the file,
// within the file's budget, until every sender is gone or a write fails.
void write_loop(std::shared_ptr<LineQueue> queue, AppendFile file, std::string path,
                LogBudget budget) {
  ReceiverGuard guard{queue};
  try {
    while (auto line = queue->pop()) {
      if (!budget.admit(line->size())) continue;
      line->push_back('\n');
      if (auto written = file.write_all(*line); !written) {
        report_write_failure(path, written.error());
        return;
      }
    }
    if (auto closed = file.close(); !closed) report_write_failure(path, closed.error());
  } catch (...) {
    // An unexpected failure ends the writer like a failed write, without taking the process.
  }
}

std::uint64_t saturating_millis(auto duration) {
  if (duration.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::duration<std::uint64_t, std::milli>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration));
  return ms.count();
}

}  // namespace

// ---- Line format ----

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  return saturating_millis(now.time_since_epoch());
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point started,
                             std::chrono::steady_clock::time_point now) {
  if (now < started) return 0;
  return saturating_millis(now - started);
}

std::optional<std::string> media_event_line(std::uint64_t at_unix_ms, std::uint64_t elapsed_ms,
                                            std::string_view event, std::string_view role,
                                            const MediaDiagnostics::Ids& ids,
                                            const json::Fragment& payload) {
  try {
    json::Writer line;
    line.begin_object();
    line.key("at_unix_ms").number(at_unix_ms).key("elapsed_ms").number(elapsed_ms);
    line.key("event").string(event).key("role").string(role);
    if (ids.build) line.key("build").string(*ids.build);
    if (ids.run) line.key("run").string(*ids.run);
    if (ids.device) line.key("device").string(*ids.device);
    if (ids.profile) line.key("profile").string(*ids.profile);
    line.key("payload").fragment(payload).end_object();
    std::string text = line.take();
    // JSON text is UTF-8: a string that is not would make a line no reader can parse.
    if (!valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

LogBudget::LogBudget(std::optional<std::uint64_t> existing_size)
    : budget_(!existing_size                    ? kLogByteLimit
              : *existing_size >= kLogByteLimit ? 0
                                                : kLogByteLimit - *existing_size) {}

bool LogBudget::admit(std::size_t line_length) {
  if (stopped_) return false;
  std::uint64_t needed = written_;
  const std::uint64_t line_bytes = static_cast<std::uint64_t>(line_length);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  needed = line_bytes > kMax - needed ? kMax : needed + line_bytes;
  needed = needed == kMax ? kMax : needed + 1;
  if (needed > budget_) {
    stopped_ = true;
    return false;
  }
  written_ = needed;
  return true;
}

// ---- The writer ----

MediaDiagnosticsWriter::MediaDiagnosticsWriter(MediaDiagnostics::Ids ids,
                                               std::shared_ptr<const LineSender> sender)
    : ids_(std::move(ids)),
      started_(std::chrono::steady_clock::now()),
      sender_(std::move(sender)) {}

void MediaDiagnosticsWriter::record(std::string_view event, std::string_view role,
                                    const json::Fragment& payload) const {
  // Called from GStreamer's threads among others: nothing may escape into them.
  try {
    std::shared_ptr<const LineSender> sender;
    {
      std::lock_guard lock(mutex_);
      sender = sender_;
    }
    if (!sender) return;
    const std::uint64_t at = unix_millis(std::chrono::system_clock::now());
    const std::uint64_t elapsed = elapsed_millis(started_, std::chrono::steady_clock::now());
    auto line = media_event_line(at, elapsed, event, role, ids_, payload);
    if (!line) {
      console::err_line(fmt::format("{}could not serialize event {} for role {}", kPrefix,
                                    escape_foreign(event), escape_foreign(role)));
      return;
    }
    sender->try_send(std::move(*line));
  } catch (...) {
    // Out of memory: the line is lost like one that finds the queue full.
  }
}

void MediaDiagnosticsWriter::close_queue() {
  std::shared_ptr<const LineSender> sender;
  {
    std::lock_guard lock(mutex_);
    sender = std::move(sender_);
  }
}

namespace {

// The lookup, and the start on first use; called with the context's lock held.
std::shared_ptr<MediaDiagnosticsWriter> lookup_or_start(MediaDiagnostics& context) {
  if (auto* running = std::get_if<MediaDiagnostics::Running>(&context.state)) {
    return running->writer;
  }
  auto* configured = std::get_if<MediaDiagnostics::Configured>(&context.state);
  if (configured == nullptr) return nullptr;
  MediaDiagnostics::Configured config = std::move(*configured);
  context.state = MediaDiagnostics::Closed{};

  namespace fs = std::filesystem;
  const fs::path dir(config.log_dir);
  std::error_code ec;
  // An empty directory text names the current directory, which exists.
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) {
    console::err_line(
        fmt::format("{}could not create log directory: {}", kPrefix, os_error(ec).message()));
    return nullptr;
  }
  const std::string path = (dir / fmt::format("zorvel-media-{}.jsonl", ::getpid())).string();
  auto file = AppendFile::open(path);
  if (!file) {
    console::err_line(
        fmt::format("{}could not open {}: {}", kPrefix, path, file.error().message()));
    return nullptr;
  }
  const LogBudget budget(file->size());

  auto queue = std::make_shared<LineQueue>(kLineQueueCapacity);
  auto writer = std::make_shared<MediaDiagnosticsWriter>(std::move(config.ids),
                                                         std::make_shared<const LineSender>(queue));
  std::thread thread;
  try {
    thread = std::thread(write_loop, queue, std::move(*file), path, budget);
  } catch (const std::system_error& error) {
    console::err_line(
        fmt::format("{}could not start the writer: {}", kPrefix, os_error(error.code()).message()));
    return nullptr;
  }
  context.state = MediaDiagnostics::Running{writer, std::move(thread)};
  return writer;
}

}  // namespace

// The writer starts and ends the context's Running state, so both transitions live here.
void MediaDiagnostics::close() {
  State old;
  {
    std::lock_guard lock(mutex);
    old = std::exchange(state, Closed{});
  }
  if (auto* running = std::get_if<Running>(&old)) {
    running->writer->close_queue();
    if (running->thread.joinable()) running->thread.join();
  }
}

std::shared_ptr<MediaDiagnosticsWriter> media_diagnostics_writer(MediaDiagnostics& context) {
  // Held for the whole start, so that concurrent first calls wait and only one opens the log.
  std::lock_guard lock(context.mutex);
  try {
    return lookup_or_start(context);
  } catch (...) {
    return nullptr;  // out of memory while starting: diagnostics stay off (the state is Closed)
  }
}

std::shared_ptr<MediaDiagnosticsWriter> media_diagnostics_writer() {
  const auto& context = media_diagnostics();
  if (!context) return nullptr;
  return media_diagnostics_writer(*context);
}

bool media_diagnostics_enabled() { return media_diagnostics_writer() != nullptr; }

// ---- Events ----

json::Fragment operation_payload(const OperationRecord& record) {
  json::Writer payload;
  payload.begin_object().key("operation").string(record.operation);
  if (record.element) payload.key("element").string(*record.element);
  if (record.factory) payload.key("factory").string(*record.factory);
  if (record.duration_ms) payload.key("duration_ms").number(*record.duration_ms);
  if (record.success) payload.key("success").boolean(*record.success);
  return json::Fragment{payload.end_object().take()};
}

json::Fragment diagnostic_session_payload(std::string_view id) {
  return json::Fragment{json::Writer().begin_object().key("id").string(id).end_object().take()};
}

bool IceEventBudget::reserve() {
  std::uint16_t seen = recorded.load();
  while (seen < kLimit) {
    if (recorded.compare_exchange_weak(seen, static_cast<std::uint16_t>(seen + 1))) return true;
  }
  std::uint32_t count = skipped.load();
  while (count < std::numeric_limits<std::uint32_t>::max() &&
         !skipped.compare_exchange_weak(count, count + 1)) {
  }
  return false;
}

std::string_view ice_direction_name(IceDirection direction) {
  return direction == IceDirection::Local ? "local" : "remote";
}

std::string_view ice_action_name(IceCandidateAction action) {
  switch (action) {
    case IceCandidateAction::Gathered:
      return "gathered";
    case IceCandidateAction::Signalled:
      return "signalled";
    case IceCandidateAction::SignallingClosed:
      return "signalling-closed";
    case IceCandidateAction::Submitted:
      return "submitted";
    case IceCandidateAction::SubmissionCompleted:
      return "submission-completed";
    case IceCandidateAction::SubmissionFailed:
      return "submission-failed";
    case IceCandidateAction::EndOfCandidates:
      return "end-of-candidates";
    case IceCandidateAction::Invalid:
      break;
  }
  return "invalid";
}

json::Fragment ice_candidate_payload(IceDirection direction, IceCandidateAction action,
                                     std::uint32_t mline, IceCandidateInfo info) {
  const bool candidate = info.is_candidate();
  constexpr std::string_view kUnknown = "unknown";
  json::Writer payload;
  payload.begin_object();
  payload.key("direction").string(ice_direction_name(direction));
  payload.key("action").string(ice_action_name(action));
  payload.key("kind").string(candidate ? ice_kind_name(info.candidate_kind()) : kUnknown);
  payload.key("transport").string(candidate ? ice_transport_name(info.transport()) : kUnknown);
  payload.key("family").string(candidate ? ice_family_name(info.address_family()) : kUnknown);
  payload.key("scope").string(candidate ? ice_scope_name(info.address_scope()) : kUnknown);
  payload.key("mline").number(mline);
  return json::Fragment{payload.end_object().take()};
}

void record_media_event(std::string_view event, std::string_view role,
                        const json::Fragment& payload) {
  if (auto writer = media_diagnostics_writer()) writer->record(event, role, payload);
}

void record_state_event(std::string_view event, std::string_view role, std::string payload) {
  if (auto writer = media_diagnostics_writer()) {
    writer->record(event, role, json::Fragment{json::Writer().string(payload).take()});
  }
}

void record_operation_event(const MediaDiagnosticsWriter& writer, std::string_view event,
                            std::string_view role, const OperationRecord& payload) {
  writer.record(event, role, operation_payload(payload));
}

void record_ice_candidate(const DiagnosticsRole& role, IceDirection direction,
                          IceCandidateAction action, std::uint32_t mline, IceCandidateInfo info) {
  if (!role.ice_budget->reserve()) return;
  record_media_event("ice-candidate", *role.text,
                     ice_candidate_payload(direction, action, mline, info));
}

}  // namespace zorvel
