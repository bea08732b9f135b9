/*
 * Converts signalling messages between JSON text and Signal, and offers a shorter path for
 * messages that are only passed on. parse_signal and encode_signal both walk each_field, so
 * reading and writing share one list of keys. read_routed instead cuts an sdp or ice message into
 * slices of the still escaped text, and routed_size and write_routed build a new message from
 * those slices with another peer. The slices point into the input, so that text must stay alive
 * and unchanged until write_routed has finished.
 */
#include "signal/signal.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <boost/mp11/algorithm.hpp>

#include "signal/json.h"

namespace zorvel {
namespace {

struct VariantName {
  std::string_view tag;
  std::string_view name;  // as named in the array form's length errors
};

// In declaration order, which is the variant order of Signal::Variant.
constexpr std::array<VariantName, 11> kVariants{{
    {"authenticate", "struct variant Signal::Authenticate"},
    {"authenticated", "struct variant Signal::Authenticated"},
    {"host", "struct variant Signal::Host"},
    {"hosting", "struct variant Signal::Hosting"},
    {"join", "struct variant Signal::Join"},
    {"streaminfo", "struct variant Signal::StreamInfo"},
    {"viewerjoined", "struct variant Signal::ViewerJoined"},
    {"viewerleft", "struct variant Signal::ViewerLeft"},
    {"sdp", "struct variant Signal::Sdp"},
    {"ice", "struct variant Signal::Ice"},
    {"error", "struct variant Signal::Error"},
}};
// This compares the counts only. Two swapped rows would still compile and give messages the wrong
// tag, because the variant index is used directly as the row number.
static_assert(kVariants.size() == std::variant_size_v<Signal::Variant>);

constexpr std::string_view kTagKey = "type";

// Visits a variant's fields in declaration order: f(key, field, required). S may be const.
// `peer` of Sdp and Ice is not required: a viewer leaves it out and it reads as empty.
template <class S, class F>
void each_field(S& s, F&& f) {
  using T = std::remove_const_t<S>;
  if constexpr (std::is_same_v<T, Signal::Authenticate>) {
    f("session", s.session, true);
  } else if constexpr (std::is_same_v<T, Signal::Authenticated>) {
    f("name", s.name, true);
  } else if constexpr (std::is_same_v<T, Signal::Host>) {
    f("visible_to", s.visible_to, false);
  } else if constexpr (std::is_same_v<T, Signal::Hosting>) {
    f("code", s.code, true);
    f("diagnostic_session", s.diagnostic_session, false);
  } else if constexpr (std::is_same_v<T, Signal::Join>) {
    f("code", s.code, true);
  } else if constexpr (std::is_same_v<T, Signal::StreamInfo>) {
    f("host_name", s.host_name, false);
    f("host_id", s.host_id, false);
    f("host_avatar", s.host_avatar, false);
    f("diagnostic_session", s.diagnostic_session, false);
  } else if constexpr (std::is_same_v<T, Signal::ViewerJoined>) {
    f("peer", s.peer, true);
    f("name", s.name, false);
    f("id", s.id, false);
    f("avatar_url", s.avatar_url, false);
  } else if constexpr (std::is_same_v<T, Signal::ViewerLeft>) {
    f("peer", s.peer, true);
  } else if constexpr (std::is_same_v<T, Signal::Sdp>) {
    f("peer", s.peer, false);
    f("kind", s.kind, true);
    f("sdp", s.sdp, true);
  } else if constexpr (std::is_same_v<T, Signal::Ice>) {
    f("peer", s.peer, false);
    f("mline", s.mline, true);
    f("candidate", s.candidate, true);
  } else {
    // A new alternative in Signal::Variant without a branch of its own lands here and stops the
    // build.
    static_assert(std::is_same_v<T, Signal::Error>);
    f("message", s.message, true);
  }
}

void write_field(json::Writer& w, const std::string& v) { w.string(v); }
void write_field(json::Writer& w, const std::optional<std::string>& v) { w.optional_string(v); }
void write_field(json::Writer& w, const std::vector<std::string>& v) { w.string_list(v); }
void write_field(json::Writer& w, std::uint32_t v) { w.number(v); }

// Built from kVariants, so a tag's position here is also its index in Signal::Variant; "sdp", for
// example, is 8 in both.
constexpr auto kTags = [] {
  std::array<std::string_view, kVariants.size()> tags{};
  for (std::size_t i = 0; i < kVariants.size(); ++i) tags[i] = kVariants[i].tag;
  return tags;
}();

json::Decoded<Signal> read_signal(std::string_view text, bool places) {
  auto tagged = json::read_tagged(text, places, kTagKey, kTags, "Signal");
  if (!tagged) return std::unexpected(std::move(tagged.error()));

  // The second pass works on what was held and reports no place.
  std::optional<json::Fault> bad;
  // The tag is known only at run time, while std::get and in_place_index need a constant.
  // mp_with_index bridges the two and requires the tag to be below the number of variants.
  Signal signal = boost::mp11::mp_with_index<kVariants.size()>(tagged->tag, [&](auto index) {
    Signal::Variant variant(std::in_place_index<index>);
    std::vector<json::Field> fields;
    each_field(std::get<index>(variant), [&](std::string_view key, auto& field, bool required) {
      // The entry holds the address of a member inside the local variant, so the variant may be
      // moved only after read_variant_fields has used the list.
      fields.push_back(json::Field{key, &field, required});
    });
    bad = json::read_variant_fields(tagged->value, kVariants[index].name, fields);
    return Signal(std::move(variant));
  });
  if (bad) return std::unexpected(std::move(*bad));
  // What follows the message is looked at last, so a fault in a field is reported ahead of one in
  // the trailing text.
  if (auto t = json::trailing_fault(text, tagged->end)) return std::unexpected(std::move(*t));
  return signal;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans a string whose opening quote is at `at`; true with its contents when every escape is one
// the writer would have written, so that the contents can be copied as they are.
bool plain_string(std::string_view text, size_t& at, std::string_view& contents) {
  // On failure the position may be left in the middle of the string, so callers must give up
  // rather than carry on from it.
  if (at >= text.size() || text[at] != '"') return false;
  const size_t begin = ++at;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      contents = text.substr(begin, at - begin);
      ++at;
      return true;
    }
    // JSON does not allow raw control characters inside a string; they have to be escaped.
    if (c < 0x20) return false;
    if (c != '\\') {
      ++at;
      continue;
    }
    if (at + 1 >= text.size()) return false;
    const char e = text[at + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      at += 2;
      continue;
    }
    // \u00xx for the other control characters, lower-case hex.
    if (e != 'u' || at + 5 >= text.size() || text[at + 2] != '0' || text[at + 3] != '0') return false;
    const char high = text[at + 4];
    const char low = text[at + 5];
    const bool low_ok = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
    if ((high != '0' && high != '1') || !low_ok) return false;
    const int value = (high - '0') * 16 + (low <= '9' ? low - '0' : low - 'a' + 10);
    if (value == '\b' || value == '\t' || value == '\n' || value == '\f' || value == '\r') return false;
    at += 6;
  }
  return false;
}

constexpr std::string_view kRoutedIceHead = R"({"type":"ice","peer":")";
constexpr std::string_view kRoutedSdpHead = R"({"type":"sdp","peer":")";

}  // namespace

// Goes through the object once, taking members in any order, and copies nothing. No result means
// only that the text is outside this narrow form: an unknown or repeated key, or an escape
// plain_string declines, is enough, even where the JSON itself is valid.
std::optional<RoutedView> read_routed(std::string_view text) {
  // One bit per member, so that a single number records which were seen and can be compared with
  // the set a message needs.
  enum Member : unsigned { Type = 1, Peer = 2, Kind = 4, Sdp = 8, Mline = 16, Candidate = 32 };
  RoutedView view;
  std::string_view type;
  unsigned seen = 0;
  size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && json_space(text[at])) ++at;
  };
  skip_space();
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  skip_space();
  if (at < text.size() && text[at] == '}') return std::nullopt;
  for (;;) {
    std::string_view key;
    if (!plain_string(text, at, key)) return std::nullopt;
    skip_space();
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    skip_space();
    unsigned member = 0;
    std::string_view* target = nullptr;
    if (key == "type") {
      member = Type, target = &type;
    } else if (key == "peer") {
      member = Peer, target = &view.peer;
    } else if (key == "kind") {
      member = Kind, target = &view.kind;
    } else if (key == "sdp") {
      member = Sdp, target = &view.sdp;
    } else if (key == "candidate") {
      member = Candidate, target = &view.candidate;
    } else if (key == "mline") {
      member = Mline;
    } else {
      return std::nullopt;
    }
    // A repeated key would overwrite the earlier slice, so it ends the attempt.
    if ((seen & member) != 0) return std::nullopt;
    seen |= member;
    if (member == Mline) {
      const size_t begin = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      view.mline = text.substr(begin, at - begin);
      // One to ten digits, no leading zero, within 32 bits; anything else is the reader's to judge.
      if (view.mline.empty() || view.mline.size() > 10 || (view.mline.size() > 1 && view.mline[0] == '0')) {
        return std::nullopt;
      }
      // Both sides have ten digits here, so comparing them as text gives the numeric order:
      // "4294967296" is refused and "4294967295" passes.
      if (view.mline.size() == 10 && view.mline > "4294967295") return std::nullopt;
    } else if (!plain_string(text, at, *target)) {
      return std::nullopt;
    }
    skip_space();
    if (at >= text.size()) return std::nullopt;
    if (text[at] == ',') {
      // After a comma the loop expects another key, so a trailing comma as in {"type":"ice",}
      // fails in plain_string.
      ++at;
      skip_space();
      continue;
    }
    if (text[at] != '}') return std::nullopt;
    ++at;
    break;
  }
  skip_space();
  if (at != text.size()) return std::nullopt;
  // The peer bit is masked out because peer may be absent. The rest must match exactly: an ice
  // message gives 1 + 16 + 32 = 49, and an added "kind" makes it 53, which is refused.
  if (type == "ice" && (seen & ~unsigned{Peer}) == (Type | Mline | Candidate)) {
    view.ice = true;
    return view;
  }
  if (type == "sdp" && (seen & ~unsigned{Peer}) == (Type | Kind | Sdp)) return view;
  return std::nullopt;
}

// The plain numbers are the lengths of the fixed pieces write_routed puts between the values, so
// the two functions must change together. With peer "7", mline "0" and candidate "c" the sum is 22
// + 1 + 10 + 1 + 14 + 1 + 2 = 51.
size_t routed_size(const RoutedView& view, std::string_view peer) {
  // {"type":"ice","peer":"P","mline":M,"candidate":"C"}  {"type":"sdp","peer":"P","kind":"K","sdp":"S"}
  if (view.ice) return kRoutedIceHead.size() + peer.size() + 10 + view.mline.size() + 14 + view.candidate.size() + 2;
  return kRoutedSdpHead.size() + peer.size() + 10 + view.kind.size() + 9 + view.sdp.size() + 2;
}

// Writes exactly routed_size(view, peer) bytes for the same arguments, with no closing zero, so
// out needs at least that much room. The peer is copied without escaping and must already be valid
// inside a JSON string; view.peer is not used.
void write_routed(char* out, const RoutedView& view, std::string_view peer) {
  auto put = [&out](std::string_view part) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  };
  if (view.ice) {
    put(kRoutedIceHead);
    put(peer);
    put(R"(","mline":)");
    put(view.mline);
    put(R"(,"candidate":")");
    put(view.candidate);
  } else {
    put(kRoutedSdpHead);
    put(peer);
    put(R"(","kind":")");
    put(view.kind);
    put(R"(","sdp":")");
    put(view.sdp);
  }
  put(R"("})");
}

// The view refers to a string literal in kVariants, so it stays valid after the signal is gone.
std::string_view signal_tag(const Signal& signal) { return kVariants[signal.value.index()].tag; }

// The tag goes first and the fields follow in each_field's order. The required flag is ignored:
// every key is written, even when its value is empty.
std::string encode_signal(const Signal& signal) {
  json::Writer w;
  w.begin_object().key(kTagKey).string(signal_tag(signal));
  std::visit(
      [&](const auto& variant) {
        each_field(variant, [&](std::string_view key, const auto& field, bool) {
          w.key(key);
          write_field(w, field);
        });
      },
      signal.value);
  w.end_object();
  return w.take();
}

// The callback starts from the beginning of the text on each call and keeps nothing in between, so
// it can be run with places on or off independently.
Result<Signal> parse_signal(std::string_view text) {
  return json::read_placed<Signal>(text, [&](bool places) { return read_signal(text, places); });
}

}  // namespace zorvel
