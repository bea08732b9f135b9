// The strict JSON reader: whatever it accepts, written out again with the program's writer,
// reads back as the same value; a refusal is one line of text.
#include "signal/json.h"

#include <type_traits>
#include <variant>

#include "tests/fuzz/fuzz.h"

using namespace zorvel;

namespace {

// Recurses through arrays and objects, one call per nested value. An alternative not named in the
// branches falls to the last one and is written as a number.
void write(json::Writer& out, const json::Value& value) {
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          out.boolean(item);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.string(item);
        } else if constexpr (std::is_same_v<T, json::Array>) {
          out.begin_array();
          for (const auto& element : item) write(out, element);
          out.end_array();
        } else if constexpr (std::is_same_v<T, json::Object>) {
          out.begin_object();
          // Members go out in the order they are stored, which same() depends on when it compares
          // them by position.
          for (const auto& member : item) {
            out.key(member.key);
            write(out, member.value);
          }
          out.end_object();
        } else {
          out.number(item);
        }
      },
      value.data);
}

// Order counts for object members as well as array elements: {"a":1,"b":2} and {"b":2,"a":1} are
// not the same here.
bool same(const json::Value& a, const json::Value& b) {
  // Must come first: once the kinds match, b.array(), b.object() and the std::get below can be
  // used without a check of their own.
  if (a.data.index() != b.data.index()) return false;
  if (const auto* left = a.array()) {
    const auto& right = *b.array();
    if (left->size() != right.size()) return false;
    for (size_t i = 0; i < left->size(); ++i)
      if (!same((*left)[i], right[i])) return false;
    return true;
  }
  if (const auto* left = a.object()) {
    const auto& right = *b.object();
    if (left->size() != right.size()) return false;
    for (size_t i = 0; i < left->size(); ++i) {
      if ((*left)[i].key != right[i].key || !same((*left)[i].value, right[i].value)) return false;
    }
    return true;
  }
  // Scalars of the same kind: compared as that kind.
  return std::visit(
      [&](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        // Arrays and objects have already returned above, but std::visit compiles this lambda for
        // each alternative, so they still need a branch.
        if constexpr (std::is_same_v<T, json::Array> || std::is_same_v<T, json::Object>) {
          return false;
        } else {
          return left == std::get<T>(b.data);
        }
      },
      a.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const auto value = json::parse(text);
  if (!value) {
    FUZZ_CHECK(value.error().message().find('\n') == std::string::npos);
    return 0;
  }
  // Each layout gets a fresh writer, and both texts are compared with the first parse, not with
  // each other.
  for (const auto layout : {json::Writer::Layout::Compact, json::Writer::Layout::Indented}) {
    json::Writer out(layout);
    write(out, *value);
    const auto again = json::parse(out.text());
    // Has to hold before *again is read on the next line.
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*value, *again));
  }
  return 0;
}
