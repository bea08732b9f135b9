#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/window/shared.h"
#include "platform/error.h"
#include "signal/signal.h"

namespace zorvel::watch {

// The playback window a session plays into: its shared records, and the window itself, whose
// last reference closes it when the session lets go of it at its very end.
struct WindowOutput {
  StageReporter records;
  std::shared_ptr<void> window;
};
// The path `--out` names: the received video is recorded there instead.
struct FileOutput {
  std::string path;
};
using WatchOutput = std::variant<WindowOutput, FileOutput>;

// The whole `watch` session: joins the stream `code` through the relay at `server`, answers the
// host's offer, plays or records what arrives and ends when the stream ends, the window closes
// or something fails.
boost::asio::awaitable<Result<>> run(WatchOutput output, std::string code, std::string server);

// ---- Console lines ----

inline constexpr std::string_view kJoiningLine = "[watch] joining...";
inline constexpr std::string_view kEndedLine = "[watch-status] ended";
// The relay connection went away before the stream ended.
inline constexpr std::string_view kRelayLost = "connection to the signalling server was lost";
inline constexpr std::string_view kTeardownTaskFailed = "watch receive teardown task failed: {}";

// Relay-supplied texts are escaped: they cannot forge a line or drive the terminal.
std::string signed_in_line(std::string_view name);
std::string stream_line(std::string_view host_name);
// "[watch-host] " and {"id", "name", "avatar_url"}; for a StreamInfo with a host id.
std::string host_line(const Signal::StreamInfo& info);

}  // namespace zorvel::watch
