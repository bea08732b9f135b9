#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvel::test {

// What a Matroska file's first video stream holds, read back through GStreamer's demuxer.
struct VideoFileInfo {
  std::string media_type;  // e.g. "video/x-h264"; empty when the file has no video stream
  int width = 0;
  int height = 0;
  uint64_t frames = 0;
  // From the first frame's timestamp to the last frame's; 0 without two timed frames.
  double seconds = 0;
  // The length the file declares, in seconds: a file the muxer could finish by seeking back
  // (its index and its length written) declares all of it; one written as a stream only its
  // first frames.
  double duration = 0;
  std::string error;  // the demuxer's error, if the file could not be read to its end
  // Every timed frame's timestamp in seconds, in presentation order.
  std::vector<double> times;
};

// GStreamer must be initialised.
VideoFileInfo inspect_matroska(const std::string& path);

// One decoded picture, B,G,R,X rows without padding.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgrx;
  // B,G,R of a pixel inside the picture.
  std::array<uint8_t, 3> at(int x, int y) const;
};

// Every picture of a recording's video stream, decoded, in presentation order; empty when the
// file cannot be decoded. For short recordings: each picture is kept whole.
std::vector<Picture> decode_pictures(const std::string& path);
// What a Matroska file's first video stream decodes to, for recordings of any length.
struct DecodedVideo {
  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };
  std::vector<Size> sizes;  // each picture's, in order
  Picture last;
  std::string error;  // the pipeline's error, if the file could not be decoded to its end
  // The last picture's pixel, R,G,B; black outside it.
  std::array<uint8_t, 3> pixel(int x, int y) const;
};
// GStreamer must be initialised.
DecodedVideo decode_matroska(const std::string& path);

}  // namespace zorvel::test
