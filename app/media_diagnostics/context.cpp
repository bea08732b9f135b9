/*
 * Builds the diagnostics context from environment variables and keeps it in a process-wide cell
 * that can be filled once. Building it only records the settings; no writer or thread is started
 * here.
 */
#include "app/media_diagnostics/context.h"

#include <atomic>

#include "platform/env.h"

namespace zorvel {
namespace {

// A function-local static is constructed on first use, so the cell does not depend on
// initialisation order between source files.
std::shared_ptr<MediaDiagnostics>& cell() {
  static std::shared_ptr<MediaDiagnostics> value;
  return value;
}
std::atomic<bool> cell_set{false};

}  // namespace

std::shared_ptr<MediaDiagnostics> media_diagnostics_from_env(bool repair_network) {
  if (repair_network) return nullptr;
  auto log_dir = env_text("ZORVEL_MEDIA_DIAGNOSTICS");
  if (!log_dir) return nullptr;
  MediaDiagnostics::Ids ids;
  ids.build = env_text("ZORVEL_BUILD_ID");
  ids.run = env_text("ZORVEL_RUN_ID");
  ids.device = env_text("ZORVEL_DEVICE_ID");
  ids.profile = env_text("ZORVEL_TEST_PROFILE");
  auto context = std::make_shared<MediaDiagnostics>();
  context->state = MediaDiagnostics::Configured{std::move(*log_dir), std::move(ids)};
  return context;
}

bool set_media_diagnostics(std::shared_ptr<MediaDiagnostics> context) {
  // The exchange claims the cell and tells whether it was already claimed, so even a null context
  // uses up the one chance. Readers do not look at this flag.
  if (cell_set.exchange(true)) return false;
  cell() = std::move(context);
  return true;
}

const std::shared_ptr<MediaDiagnostics>& media_diagnostics() { return cell(); }

}  // namespace zorvel
