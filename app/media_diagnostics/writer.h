#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/ice_candidate.h"
#include "app/media_diagnostics/context.h"
#include "signal/json.h"

namespace zorvel {

// The sending end of the bounded line queue between recording threads and the writer thread.
// Shared: the writer thread sees the end of the queue once the last reference is gone.
class LineSender;

// The handle through which every component records media-diagnostics events. Holders may
// outlive the log's close; they then record nothing.
class MediaDiagnosticsWriter {
 public:
  MediaDiagnosticsWriter(MediaDiagnostics::Ids ids, std::shared_ptr<const LineSender> sender);

  // Serialises one event line and offers it to the queue; never waits for the writer.
  void record(std::string_view event, std::string_view role, const json::Fragment& payload) const;

  // Drops the writer's sender, so the writer thread writes what is queued and ends.
  void close_queue();

  const MediaDiagnostics::Ids& ids() const { return ids_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  MediaDiagnostics::Ids ids_;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;  // guards sender_ only, held just to copy or take it
  std::shared_ptr<const LineSender> sender_;
};

// The process's writer: the first call opens the log and starts the writer thread. Null when
// diagnostics are off, were closed, or the log could not be opened.
std::shared_ptr<MediaDiagnosticsWriter> media_diagnostics_writer();
// The same on a given context (the process's one is MEDIA_DIAGNOSTICS).
std::shared_ptr<MediaDiagnosticsWriter> media_diagnostics_writer(MediaDiagnostics& context);

// True exactly when media_diagnostics_writer() gives a writer (so it opens the log too).
bool media_diagnostics_enabled();

// ---- Events ----

// A step of building a receive chain ("operation-started", "operation-finished").
struct OperationRecord {
  std::string operation;
  std::optional<std::string> element;
  std::optional<std::string> factory;
  std::optional<std::uint64_t> duration_ms;
  std::optional<bool> success;
};
json::Fragment operation_payload(const OperationRecord& record);

// "diagnostic-session": the id the relay gave this session's logs.
json::Fragment diagnostic_session_payload(std::string_view id);

// A budget of "ice-candidate" events for one peer connection, shared by every copy of its
// DiagnosticsRole.
struct IceEventBudget {
  static constexpr std::uint16_t kLimit = 512;
  std::atomic<std::uint16_t> recorded{0};
  std::atomic<std::uint32_t> skipped{0};  // saturating

  // Takes one place; false (and one more skipped) when the budget is spent.
  bool reserve();
};

// The role text under which one peer connection's events are written, with its ICE budget.
struct DiagnosticsRole {
  explicit DiagnosticsRole(std::string role)
      : text(std::make_shared<const std::string>(std::move(role))),
        ice_budget(std::make_shared<IceEventBudget>()) {}
  std::shared_ptr<const std::string> text;
  std::shared_ptr<IceEventBudget> ice_budget;
};

enum class IceDirection { Local, Remote };
enum class IceCandidateAction {
  Gathered,
  Signalled,
  SignallingClosed,
  Submitted,
  SubmissionCompleted,
  SubmissionFailed,
  EndOfCandidates,
  Invalid,
};
std::string_view ice_direction_name(IceDirection direction);
std::string_view ice_action_name(IceCandidateAction action);
json::Fragment ice_candidate_payload(IceDirection direction, IceCandidateAction action,
                                     std::uint32_t mline, IceCandidateInfo info);

// Each records one event through the process's writer, and does nothing when there is none.
void record_media_event(std::string_view event, std::string_view role,
                        const json::Fragment& payload);
void record_state_event(std::string_view event, std::string_view role, std::string payload);
void record_operation_event(const MediaDiagnosticsWriter& writer, std::string_view event,
                            std::string_view role, const OperationRecord& payload);
// "ice-candidate", at most IceEventBudget::kLimit per role; the budget is spent even when
// diagnostics are off.
void record_ice_candidate(const DiagnosticsRole& role, IceDirection direction,
                          IceCandidateAction action, std::uint32_t mline, IceCandidateInfo info);

// ---- Pieces of the line format and the file budget, exposed for their tests ----

inline constexpr std::size_t kLineQueueCapacity = 128;
inline constexpr std::uint64_t kLogByteLimit = 64ull * 1024 * 1024;

// Milliseconds since 1970 (0 before it) and since a monotonic start (0 before it, saturating).
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point started,
                             std::chrono::steady_clock::time_point now);

// One MediaEvent line without its line feed, or nothing when it cannot be serialised.
std::optional<std::string> media_event_line(std::uint64_t at_unix_ms, std::uint64_t elapsed_ms,
                                            std::string_view event, std::string_view role,
                                            const MediaDiagnostics::Ids& ids,
                                            const json::Fragment& payload);

// What this process may still add to its log file. Once a line does not fit, nothing more is
// written, not even a shorter line.
class LogBudget {
 public:
  // The budget of a file that already holds existing_size bytes (nullopt: size unknown).
  explicit LogBudget(std::optional<std::uint64_t> existing_size);
  // Whether a line of that length (without its line feed) may be written; counts it if so.
  bool admit(std::size_t line_length);
  std::uint64_t budget() const { return budget_; }

 private:
  std::uint64_t budget_;
  std::uint64_t written_ = 0;
  bool stopped_ = false;
};

}  // namespace zorvel
