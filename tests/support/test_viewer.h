#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "platform/channel.h"
#include "platform/runtime.h"

namespace zorvel::test {

// What a TestViewer's sinks saw, shared with their streaming threads (lock `mutex`).
struct ViewerStats {
  std::mutex mutex;
  std::uint64_t video_frames = 0;
  // Media streams that arrived from the host (a pad of the webrtcbin), counted or not.
  std::uint64_t streams = 0;
  std::optional<GstClockTime> last_pts;
  // The longest step between two video frames' timestamps since measuring_gaps was set.
  GstClockTime max_gap = 0;
  bool measuring_gaps = false;
  // The left channel of the decoded sound, 48 kHz.
  std::vector<float> audio;
  // RTP sequence numbers of the first sound packets, in the order the jitter buffer let them out.
  std::vector<std::uint16_t> audio_sequence;
  // The relay let the viewer into the room (StreamInfo), or refused its join (Error).
  bool admitted = false;
  std::optional<std::string> refusal;
};

// A viewer written for tests and benchmarks: one webrtcbin that joins a room on the relay,
// answers the host's offer and counts what arrives, with no part of `zorvel watch`.
class TestViewer {
 public:
  struct Options {
    // Answers the offer with a text that is not a session description.
    bool bad_answer = false;
    // Signs the connection in with this session before joining, so the host sees its account.
    std::optional<std::string> session;
    // Decodes video and sound; without, video frames are counted after depayloading only,
    // which keeps many viewers in one process light.
    bool decode = true;
  };

  TestViewer(Runtime& runtime, std::string url, std::string code, Options options);
  TestViewer(Runtime& runtime, std::string url, std::string code)
      : TestViewer(runtime, std::move(url), std::move(code), Options{}) {}
  ~TestViewer();
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // False when the viewer's pipeline could not be made.
  bool ready() const { return webrtcbin_ != nullptr; }
  // Closes the relay connection (the host sees the viewer leave) and stops the pipeline.
  void leave();

  std::shared_ptr<ViewerStats> stats() const { return stats_; }
  std::uint64_t frames() const;
  bool admitted() const;
  // The relay's refusal of the join, once it came.
  std::optional<std::string> refusal() const;
  bool wait_for_frames(std::uint64_t count, std::chrono::milliseconds limit) const;
  // Forgets the longest gap so far and measures from now on.
  void start_measuring_gaps();
  std::chrono::milliseconds max_gap() const;

 private:
  asio::awaitable<void> session(std::string url, std::string code, Options options,
                                Receiver<Unit> stop);

  gst::Pipeline pipeline_;
  GstElement* webrtcbin_ = nullptr;
  std::shared_ptr<ViewerStats> stats_;
  std::optional<Sender<Unit>> stop_;
  std::shared_ptr<std::promise<void>> finished_;
};

}  // namespace zorvel::test
