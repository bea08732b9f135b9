#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace zorvel {

// The one message of the signalling WebSocket: each text frame between a peer and the relay holds
// one Signal as one JSON object, tagged by "type". The order of the variants and of their fields is
// part of the wire format.
struct Signal {
  struct Authenticate {
    std::string session;
    bool operator==(const Authenticate&) const = default;
  };
  struct Authenticated {
    std::string name;
    bool operator==(const Authenticated&) const = default;
  };
  struct Host {
    std::vector<std::string> visible_to;
    bool operator==(const Host&) const = default;
  };
  struct Hosting {
    std::string code;
    std::optional<std::string> diagnostic_session;
    bool operator==(const Hosting&) const = default;
  };
  struct Join {
    std::string code;
    bool operator==(const Join&) const = default;
  };
  struct StreamInfo {
    std::optional<std::string> host_name;
    std::optional<std::string> host_id;
    std::optional<std::string> host_avatar;
    std::optional<std::string> diagnostic_session;
    bool operator==(const StreamInfo&) const = default;
  };
  struct ViewerJoined {
    std::string peer;
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<std::string> avatar_url;
    bool operator==(const ViewerJoined&) const = default;
  };
  struct ViewerLeft {
    std::string peer;
    bool operator==(const ViewerLeft&) const = default;
  };
  // A viewer sends `peer` empty; the relay fills in the viewer's id on the way to the host.
  struct Sdp {
    std::string peer;
    std::string kind;
    std::string sdp;
    bool operator==(const Sdp&) const = default;
  };
  struct Ice {
    std::string peer;
    std::uint32_t mline = 0;
    std::string candidate;
    bool operator==(const Ice&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<Authenticate, Authenticated, Host, Hosting, Join, StreamInfo,
                               ViewerJoined, ViewerLeft, Sdp, Ice, Error>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> Signal(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: a variant converts implicitly
  Signal() = default;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }

  bool operator==(const Signal&) const = default;

  Variant value;
};

// The tag value ("type") of a message's variant, such as "viewerjoined".
std::string_view signal_tag(const Signal& signal);

// The compact JSON text of one message: the tag first, then every field in declaration order,
// absent optional texts as null, no whitespace.
std::string encode_signal(const Signal& signal);

// Reads the whole text of one frame as one message. The error's message is the one line that
// callers print or forward ("missing field `code`", "trailing characters at line 1 column 20").
Result<Signal> parse_signal(std::string_view text);

// A `sdp` or `ice` message read in place, for forwarding without building a Signal: each text is
// the JSON string's contents as they stand in the frame, escapes included.
struct RoutedView {
  bool ice = false;
  std::string_view peer;
  std::string_view kind;       // sdp
  std::string_view sdp;        // sdp
  std::string_view mline;      // ice: the decimal digits
  std::string_view candidate;  // ice
};

// The view of a UTF-8 text that is a `sdp` or `ice` message written as encode_signal writes its
// texts (members in any order, any JSON white space, no other members, strings escaped the
// writer's way); nothing for any other text, which parse_signal then reads. Where it gives a
// view, parse_signal gives the same message.
std::optional<RoutedView> read_routed(std::string_view text);

// Bytes of encode_signal's text of the viewed message with `peer` (escaped as the writer
// escapes) in place of its own, and that text written at out.
size_t routed_size(const RoutedView& view, std::string_view peer);
void write_routed(char* out, const RoutedView& view, std::string_view peer);

}  // namespace zorvel
