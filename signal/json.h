#pragma once

// The program's one strict JSON reader and writer. Every message, answer and file that zorvel
// reads or writes as JSON goes through here, so that all of them accept the same grammar and
// report faults with the same texts.
//
// Reading happens in two steps: `parse_prefix` reads the text into a `Value` tree (strict RFC 8259,
// at most 127 open arrays and objects, object members kept in document order with repeated keys
// kept), then a reader checks the tree (`read_struct` and the value readers below). Faults carry
// the place where they were found; the place is only worked out when a read fails
// (`read_placed`), so well-formed input is read in one pass.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace zorvel::json {

struct Value;
struct Member;
using Array = std::vector<Value>;
// Members in document order; a repeated key stays, each reader decides what it means.
using Object = std::vector<Member>;

// One parsed JSON value. Integers that fit 64 bits are int64 (negative) or uint64; every other
// number is a double. begin and end are offsets counted in bytes consumed: begin when a container
// opened, end when the value was complete. They are only filled when places are tracked.
struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data;
  std::size_t begin = 0;
  std::size_t end = 0;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const Object* object() const { return std::get_if<Object>(&data); }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;
  Value value;
};

// Why a text was refused: one line of text and, when the fault has a place, where: `at` bytes
// read up to and including the character at fault. While places are not tracked a placed fault
// has at == 0, and read_placed reads the text again to find it.
struct Fault {
  std::string text;
  bool placed = false;
  std::size_t at = 0;
};
template <class T>
using Decoded = std::expected<T, Fault>;

inline std::unexpected<Fault> fault(std::string text) {
  return std::unexpected(Fault{std::move(text)});
}
inline std::unexpected<Fault> fault_at(std::string text, std::size_t at) {
  return std::unexpected(Fault{std::move(text), true, at});
}

// Checks run while the text is read, on the keys, members and elements of the outermost object
// or array, so that their faults are reported before any syntax fault further on. A returned text
// stops the reading with a fault at that point.
class TopLevelCheck {
 public:
  // Called as each reading starts: a text may be read twice (see read_placed).
  virtual void restart();
  virtual std::optional<std::string> key(std::string_view key);
  virtual std::optional<std::string> member(const Member& member);
  virtual std::optional<std::string> element(std::size_t index, const Value& value);

 protected:
  ~TopLevelCheck() = default;
};

struct Parsed {
  Value value;
  // Offset just past the value and the whitespace after it.
  std::size_t end = 0;
};

// Reads one JSON value from the start of text and stops after it (and after the whitespace that
// follows). With track_places the values carry their offsets and faults their place.
Decoded<Parsed> parse_prefix(std::string_view text, bool track_places,
                             TopLevelCheck* check = nullptr);

// "trailing characters" when anything but JSON whitespace follows offset end.
std::optional<Fault> trailing_fault(std::string_view text, std::size_t end);

// The text of a fault as printed: the fault's text followed by " at line {} column {}" when it
// has a place (line: 1 + line feeds before it; column: bytes of that line up to and including the
// character at fault).
std::string fault_text(std::string_view text, const Fault& fault);

// Runs attempt(track_places) once without places; when it fails with a placed fault, runs it once
// more with places so that the reported fault says where. Faults become Error values.
template <class T, class Attempt>
Result<T> read_placed(std::string_view text, Attempt attempt) {
  Decoded<T> first = attempt(false);
  if (first) return std::move(*first);
  // A placed fault found without places is at 0; only the start of an empty text really is.
  if (!first.error().placed || first.error().at != 0) return fail(fault_text(text, first.error()));
  Decoded<T> second = attempt(true);
  if (second) return std::move(*second);  // cannot differ, but never report a false fault
  return fail(fault_text(text, second.error()));
}

// Reads a whole text as one value: nothing but whitespace may follow it.
Result<Value> parse(std::string_view text);

// ---- Readers of parsed values. Their faults are placed (at the value) when `placed` is set.

// How a value is named in "invalid type: {}, expected {}": "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"...\"", "sequence", "map".
std::string describe(const Value& value);
// "floating point" rendering: shortest form that reads back the same; whole numbers keep ".0".
std::string format_double(double value);

Fault invalid_type(const Value& value, std::string_view expected, bool placed);
// Where a fault about a value is placed: at a container's opening, after a scalar.
std::size_t place_of(const Value& value);

Decoded<std::string> read_string(const Value& value, bool placed);
Decoded<std::optional<std::string>> read_optional_string(const Value& value, bool placed);
Decoded<std::vector<std::string>> read_string_list(const Value& value, bool placed);
Decoded<std::uint32_t> read_u32(const Value& value, bool placed);

// A field of a record: its key and where its value goes. A text is required unless marked
// otherwise (it then stays as it was, usually empty); an optional text and a list are never
// required (absent and empty when missing); a u32 is always required.
struct Field {
  using Target = std::variant<std::string*, std::optional<std::string>*, std::vector<std::string>*,
                              std::uint32_t*>;
  std::string_view key;
  Target target;
  bool required = true;
};

// Reads a record's fields from an object's members (any order, other keys ignored, a field given
// twice refused with "duplicate field `{}`", a missing required field with "missing field `{}`")
// or from an array's elements in field order ("invalid length {}, expected {} with {} elements").
// `type_name` names the record in these texts, for example "struct Session".
std::optional<Fault> read_members(const Object& members, std::size_t object_end,
                                  std::span<const Field> fields, bool placed);
std::optional<Fault> read_elements(std::span<const Value> elements, std::size_t array_end,
                                   std::string_view type_name, std::span<const Field> fields,
                                   bool placed);
// A whole value as a record: an object or an array, else an invalid-type fault naming type_name.
std::optional<Fault> read_struct(const Value& value, std::string_view type_name,
                                 std::span<const Field> fields, bool placed);

// Reads a whole text as one record (with places, trailing text refused).
Result<> read_struct_text(std::string_view text, std::string_view type_name,
                          std::span<const Field> fields);

// ---- Internally tagged unions: an object (or array) whose tag member names the variant.

// Finds the tag while the text is read, so that a bad or repeated tag is reported before any
// later fault: the tag key given twice ("duplicate field `{}`"), a tag that is not a string
// ("invalid type: {}, expected variant identifier") or not one of `tags` ("unknown variant `{}`,
// expected one of `a`, `b`"). In the array form the first element is the tag.
class TagCheck final : public TopLevelCheck {
 public:
  TagCheck(std::string_view key, std::span<const std::string_view> tags) : key_(key), tags_(tags) {}
  void restart() override;
  std::optional<std::string> key(std::string_view key) override;
  std::optional<std::string> member(const Member& member) override;
  std::optional<std::string> element(std::size_t index, const Value& value) override;

  std::optional<std::size_t> tag;

 private:
  std::optional<std::string> read_tag(const Value& value);

  std::string_view key_;
  std::span<const std::string_view> tags_;
  bool seen_key_ = false;
};

struct Tagged {
  Value value;          // the whole object or array, the tag included
  std::size_t tag = 0;  // index into the tags
  std::size_t end = 0;  // as Parsed::end
};

// Reads a tagged union's text up to its variant: anything but an object or array is refused
// with "invalid type: {}, expected internally tagged enum {enum_name}", a missing tag with
// "missing field `{key}`" (both placed). The caller then reads the variant's fields and checks
// for trailing text.
Decoded<Tagged> read_tagged(std::string_view text, bool track_places, std::string_view key,
                            std::span<const std::string_view> tags, std::string_view enum_name);

// Reads a variant's fields from a tagged value: the members of the object, or the elements
// after the tag. Faults carry no place.
std::optional<Fault> read_variant_fields(const Value& tagged, std::string_view variant_name,
                                         std::span<const Field> fields);

// ---- Writer.

// Appends text as a JSON string: quote and backslash escaped, \b \t \n \f \r, other controls as
// \u00xx in lower case; the slash, DEL and non-ASCII copied as they are.
void append_string(std::string& out, std::string_view text);

// One complete JSON value already written (usually by a Writer), kept to be placed whole inside
// a larger text later. Its text is trusted to be valid JSON: nothing checks it again.
struct Fragment {
  std::string text;
};

// Builds a JSON text. Compact has no whitespace at all; Indented puts each member or element on
// its own line, indented by two spaces per level, with ": " after keys and "{}" / "[]" for empty
// containers.
class Writer {
 public:
  enum class Layout { Compact, Indented };
  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);
  Writer& string(std::string_view text);
  // A string, or null when absent.
  Writer& optional_string(const std::optional<std::string>& text);
  Writer& string_list(std::span<const std::string> texts);
  Writer& null();
  Writer& boolean(bool value);
  Writer& number(std::int64_t value);
  Writer& number(std::uint64_t value);
  Writer& number(std::uint32_t value) { return number(static_cast<std::uint64_t>(value)); }
  // Non-finite numbers have no JSON form and are written as null.
  Writer& number(double value);
  // Places a value written earlier as it is, with its own layout: an indented fragment is not
  // indented again.
  Writer& fragment(const Fragment& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);

  Layout layout_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace zorvel::json
