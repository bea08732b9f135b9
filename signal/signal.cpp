#include "signal/signal.h"

#include <fmt/format.h>

#include <array>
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
    static_assert(std::is_same_v<T, Signal::Error>);
    f("message", s.message, true);
  }
}

void write_field(json::Writer& w, const std::string& v) { w.string(v); }
void write_field(json::Writer& w, const std::optional<std::string>& v) { w.optional_string(v); }
void write_field(json::Writer& w, const std::vector<std::string>& v) { w.string_list(v); }
void write_field(json::Writer& w, std::uint32_t v) { w.number(v); }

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
  Signal signal = boost::mp11::mp_with_index<kVariants.size()>(tagged->tag, [&](auto index) {
    Signal::Variant variant(std::in_place_index<index>);
    std::vector<json::Field> fields;
    each_field(std::get<index>(variant), [&](std::string_view key, auto& field, bool required) {
      fields.push_back(json::Field{key, &field, required});
    });
    bad = json::read_variant_fields(tagged->value, kVariants[index].name, fields);
    return Signal(std::move(variant));
  });
  if (bad) return std::unexpected(std::move(*bad));
  if (auto t = json::trailing_fault(text, tagged->end)) return std::unexpected(std::move(*t));
  return signal;
}

}  // namespace

std::string_view signal_tag(const Signal& signal) { return kVariants[signal.value.index()].tag; }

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

Result<Signal> parse_signal(std::string_view text) {
  return json::read_placed<Signal>(text, [&](bool places) { return read_signal(text, places); });
}

}  // namespace zorvel
