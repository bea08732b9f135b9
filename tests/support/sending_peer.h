#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace zorvel::test {

// A host's sending side in a test: test video (and Opus test sound) through a sending webrtcbin
// that offers, takes the answer and trickles ICE on 127.0.0.1 only, without STUN. The test
// carries the descriptions and candidates to the viewer over whatever relay it scripts.
class SendingPeer {
 public:
  enum class Codec { H264, H265 };
  struct Options {
    Codec codec = Codec::H264;
    bool audio = true;
    int width = 320;
    int height = 240;
    // false: every keyframe is dropped before it is sent, so the video arrives and never
    // decodes into a picture.
    bool keyframes = true;
  };
  // Called on GStreamer's threads for every local candidate.
  using IceSink = std::function<void(std::uint32_t mline, std::string candidate)>;

  SendingPeer(Options options, IceSink on_ice);
  ~SendingPeer();
  SendingPeer(const SendingPeer&) = delete;
  SendingPeer& operator=(const SendingPeer&) = delete;

  // Starts the pipeline, creates the offer and installs it locally; its SDP text.
  Result<std::string> create_offer();
  Result<> accept_answer(const std::string& sdp);
  void add_ice(std::uint32_t mline, const std::string& candidate);

  GstElement* webrtcbin() const { return webrtcbin_; }

 private:
  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void on_negotiation_needed(GstElement*, gpointer self);

  IceSink on_ice_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtcbin_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool negotiation_needed_ = false;
};

}  // namespace zorvel::test
