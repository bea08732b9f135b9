/*
 * Reads JSON text into a tree of Values, copies those into struct fields and tagged unions, and
 * writes JSON back out. Boost.JSON drives Builder, which turns parser events into the tree and
 * lets a TopLevelCheck refuse parts of the outermost container while parsing goes on. An untracked
 * parse takes the text whole; if that meets a syntax fault, the text is fed again byte by byte to
 * find the place and the wording. Places count bytes up to and including the one meant, and stay
 * zero in an untracked parse. The field readers stop at the first fault. Writer is independent and
 * tracks separators with a stack of open containers.
 */
#include "signal/json.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace zorvel::json {

// The default hooks accept everything: nullopt lets the parse go on, while a returned string stops
// it and becomes the fault text.
void TopLevelCheck::restart() {}
std::optional<std::string> TopLevelCheck::key(std::string_view) { return std::nullopt; }
std::optional<std::string> TopLevelCheck::member(const Member&) { return std::nullopt; }
std::optional<std::string> TopLevelCheck::element(std::size_t, const Value&) {
  return std::nullopt;
}

namespace {

namespace bj = boost::json;

// Arrays and objects open at once, the outermost included.
constexpr std::size_t kMaxDepth = 127;

// Exactly the four whitespace characters of JSON. std::isspace would also take vertical tab and
// form feed, and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// JSON strings escape \b and \f and write other controls as \u00xx; the description of a string
// in a fault writes the controls it does not name as \u{x}, DEL included, so that it prints
// safely.
enum class Escapes { Json, Description };

void append_escaped(std::string& out, std::string_view text, Escapes escapes) {
  const bool json = escapes == Escapes::Json;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run of characters copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Plain char may be signed, and then UTF-8 bytes from 0x80 up would be negative and pass for
    // control characters. As unsigned they stay in the run and are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && c != '"' && c != '\\' && (json || u != 0x7f)) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (json && c == '\b') {
      out += "\\b";
    } else if (json && c == '\f') {
      out += "\\f";
    } else {
      out += json ? fmt::format("\\u{:04x}", u) : fmt::format("\\u{{{:x}}}", u);
    }
  }
  // Flushes the last run, which is the whole text when nothing needed escaping.
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// What was last complete inside an open container, as far as the parser's events tell.
enum class Step { Opened, AfterKey, AfterValue };

// One open container as the fault texts need it: its kind decides between list and object wording,
// its step decides what could come next.
struct Frame {
  bool object = false;
  Step step = Step::Opened;
};

// Builds the Value tree from the parser's events and keeps what the fault texts need: the open
// containers and the offset of the last event. `cursor` is the number of bytes handed to the
// parser so far (set by the driver before each byte when places are tracked).
class Builder {
 public:
  // Boost's basic_parser reads these four limits from its handler; the largest size_t leaves sizes
  // unlimited.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  explicit Builder(TopLevelCheck* check) : check_(check) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) {
    done = true;
    return true;
  }
  bool on_object_begin(bj::error_code& ec) { return open(Object{}, true, ec); }
  bool on_object_end(std::size_t, bj::error_code& ec) { return close(ec); }
  bool on_array_begin(bj::error_code& ec) { return open(Array{}, false, ec); }
  bool on_array_end(std::size_t, bj::error_code& ec) { return close(ec); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // Receives the last piece of a key, the earlier ones having gathered in text_. The key waits on
  // keys_ until its value is complete, and the check sees it before that value is parsed, so a
  // refused key stops the parse early.
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    text_.append(s.data(), s.size());
    keys_.push_back(std::move(text_));
    key_ends_.push_back(cursor);
    // A moved-from string has an unspecified value, so it is emptied before the next key or string
    // gathers in it.
    text_.clear();
    frames_.back().step = Step::AfterKey;
    last_event = cursor;
    // One open frame means the key belongs to the outermost object; nested keys are not shown to
    // the check.
    if (check_ != nullptr && frames_.size() == 1) {
      if (auto refused = check_->key(keys_.back())) return refuse(std::move(*refused), ec);
    }
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    text_.append(s.data(), s.size());
    std::string text = std::move(text_);
    text_.clear();
    return scalar(std::move(text), ec);
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code& ec) {
    note_number_end();
    number_.clear();
    // Integers that are not negative are stored unsigned whichever event brought them, so a parsed
    // int64_t is negative. read_u32 relies on this when it refuses that alternative outright.
    return v < 0 ? scalar(v, ec) : scalar(static_cast<std::uint64_t>(v), ec);
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code& ec) {
    note_number_end();
    number_.clear();
    return scalar(v, ec);
  }
  bool on_double(double v, bj::string_view s, bj::error_code& ec) {
    note_number_end();
    // A number too large for a double arrives as infinity. The text matches the one
    // syntax_fault_text gives when the parser itself refuses the exponent.
    if (!std::isfinite(v)) return refuse("number out of range", ec);
    // Boost.JSON's own conversion can miss the nearest double by a unit in the last place; the
    // text is read again exactly (a text beyond the range keeps Boost's reading).
    number_.append(s.data(), s.size());
    double exact = 0;
    const auto [end, error] =
        std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (error == std::errc() && end == number_.data() + number_.size()) v = exact;
    number_.clear();
    return scalar(v, ec);
  }
  bool on_bool(bool v, bj::error_code& ec) { return scalar(v, ec); }
  bool on_null(bj::error_code& ec) { return scalar(nullptr, ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // Where a number was ended by the byte after it (not by the end of the text).
  void note_number_end() { number_end = at_eof ? std::size_t(-1) : cursor; }

  std::size_t cursor = 0;
  // The cursor at the last event, thus one past the index of the byte that caused it.
  // syntax_fault_text starts its replay from here.
  std::size_t last_event = 0;
  // The largest size_t means that no number has been ended by a following byte.
  std::size_t number_end = std::size_t(-1);
  bool at_eof = false;  // the parser is told that no more text follows
  bool done = false;
  std::optional<Value> result;
  // Text of a refusal by the check or by on_double. When set, it takes precedence over the
  // parser's error code, which then only signals the stop.
  std::optional<std::string> refused;

  const std::vector<Frame>& frames() const { return frames_; }

 private:
  template <class T>
  Value make(T data) {
    Value v;
    v.data = std::move(data);
    // For a container this is the count just after its opening bracket, and close later moves the
    // end. A scalar keeps begin and end equal.
    v.begin = cursor;
    v.end = cursor;
    return v;
  }

  // Pushes to open_ and frames_ together, and close pops both, so the two stacks have the same
  // depth between events.
  bool open(auto data, bool object, bj::error_code&) {
    open_.push_back(make(std::move(data)));
    frames_.push_back(Frame{object, Step::Opened});
    last_event = cursor;
    return true;
  }

  // Pops the container before handing it to finish, so that the top of the stack there is its
  // parent, or nothing when the document's value is complete.
  bool close(bj::error_code& ec) {
    Value v = std::move(open_.back());
    open_.pop_back();
    frames_.pop_back();
    v.end = cursor;
    return finish(std::move(v), ec);
  }

  template <class T>
  bool scalar(T data, bj::error_code& ec) {
    return finish(make(std::move(data)), ec);
  }

  // A value is complete: it becomes the result, an element or a member's value.
  bool finish(Value v, bj::error_code& ec) {
    last_event = cursor;
    if (open_.empty()) {
      result = std::move(v);
      return true;
    }
    frames_.back().step = Step::AfterValue;
    // Taken after a nested container was popped, so one open container means that this value is a
    // direct child of the outermost one.
    const bool top = open_.size() == 1;
    if (auto* array = std::get_if<Array>(&open_.back().data)) {
      array->push_back(std::move(v));
      if (check_ != nullptr && top) {
        // The element is stored first, so the check gets its final index and a reference into the
        // array. The reference is good only during the call, since later growth can move the
        // elements.
        if (auto r = check_->element(array->size() - 1, array->back()))
          return refuse(std::move(*r), ec);
      }
      return true;
    }
    auto& object = std::get<Object>(open_.back().data);
    // Objects nested in this value have already popped their own keys, so the top of keys_ belongs
    // to this member. Members keep the order of the text, and repeated keys are all kept;
    // read_members and TagCheck look for duplicates.
    object.push_back(Member{std::move(keys_.back()), key_ends_.back(), std::move(v)});
    keys_.pop_back();
    key_ends_.pop_back();
    if (check_ != nullptr && top) {
      if (auto r = check_->member(object.back())) return refuse(std::move(*r), ec);
    }
    return true;
  }

  bool refuse(std::string text, bj::error_code& ec) {
    refused = std::move(text);
    // Boost requires a handler that returns false to set an error. The particular code does not
    // matter, because the drivers look at `refused` first.
    ec = bj::error::test_failure;
    return false;
  }

  TopLevelCheck* check_;
  std::vector<Value> open_;
  std::vector<Frame> frames_;
  // Keys whose values are still being parsed, one for each enclosing object that has reached a
  // value; key_ends_ holds their places in step.
  std::vector<std::string> keys_;
  std::vector<std::size_t> key_ends_;
  std::string text_;
  std::string number_;  // the parts of a number split across reads
};

// Changes only the depth. Boost's defaults already refuse comments, trailing commas and invalid
// UTF-8, so the comment handlers in Builder merely satisfy the parser's interface.
bj::parse_options strict_options() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

// True when text[at - 6, at) is a \u escape of a leading (high) surrogate.
bool high_surrogate_escape_before(std::string_view text, std::size_t at) {
  if (at < 6) return false;
  const std::string_view e = text.substr(at - 6, 6);
  return e[0] == '\\' && e[1] == 'u' && (e[2] == 'd' || e[2] == 'D') &&
         std::string_view("89abAB").find(e[3]) != std::string_view::npos;
}

// Names a syntax fault the way every reader of this program reports it. `at` is the index of the
// byte at which the parser gave up (text.size() at the end of the text); `code` is the parser's
// own reason from a pass over the whole text, which is the reliable one.
std::string syntax_fault_text(std::string_view text, std::size_t at, bj::error_code code,
                              const Builder& b) {
  // These reasons are clear from the code alone. The rest of the function works out the wording
  // from the open containers and the bytes after the last event.
  if (code == bj::error::too_deep) return "recursion limit exceeded";
  if (code == bj::error::exponent_overflow) return "number out of range";
  if (code == bj::error::illegal_leading_surrogate ||
      code == bj::error::illegal_trailing_surrogate) {
    return "lone leading surrogate in hex escape";
  }
  if (code == bj::error::expected_utf16_escape) return "unexpected end of hex escape";
  const bool eof = at >= text.size();
  const char c = eof ? '\0' : text[at];

  // What the parser expected next: replay the separators it consumed after its last event.
  enum class Want { TopValue, Value, ValueOrEnd, CommaOrEnd, Colon, KeyOrEnd, Key };
  const Frame* frame = b.frames().empty() ? nullptr : &b.frames().back();
  Want want = Want::TopValue;
  if (frame != nullptr) {
    switch (frame->step) {
      case Step::Opened:
        want = frame->object ? Want::KeyOrEnd : Want::ValueOrEnd;
        break;
      case Step::AfterKey:
        want = Want::Colon;
        break;
      case Step::AfterValue:
        want = Want::CommaOrEnd;
        break;
    }
  }
  // A number ended by this very byte: a digit after a lone leading zero.
  if (!eof && b.number_end == at + 1 && c >= '0' && c <= '9') return "invalid number";
  // Bounded by `at` because an event raised in the failing step lies one past it.
  std::size_t i = std::min(b.last_event, at);
  // A number only ends at the byte after it, which the same step consumed.
  if (b.number_end == b.last_event && b.last_event - 1 < at) {
    // In `[12,]` the comma at index 3 ends the number, so last_event is 4. Stepping back to 3 lets
    // the comma be replayed below, and the `]` at index 4 is then reported as a trailing comma
    // instead of a missing separator.
    i = b.last_event - 1;
  }
  auto skip_space = [&] {
    while (i < at && is_space(text[i])) ++i;
  };
  skip_space();
  if (i < at && want == Want::CommaOrEnd && text[i] == ',') {
    // After a comma an end bracket is no longer allowed, so the wanted item narrows to a key or a
    // value. That is what tells `[1,]` from `[1`.
    want = frame->object ? Want::Key : Want::Value;
    ++i;
    skip_space();
  } else if (i < at && want == Want::Colon && text[i] == ':') {
    want = Want::Value;
    ++i;
    skip_space();
  }
  const bool list = frame != nullptr && !frame->object;

  if (i < at) {  // a token was under way
    const char first = text[i];
    if (first == '"') {
      // Still inside a string, so the byte at which the parser stopped decides the wording:
      // controls must be escaped, and a high byte here means broken UTF-8. What remains concerns
      // escapes.
      if (eof) return "EOF while parsing a string";
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
      if (u >= 0x80) return "invalid unicode code point";
      if (high_surrogate_escape_before(text, at) ||
          (text[at - 1] == '\\' && high_surrogate_escape_before(text, at - 1))) {
        return "unexpected end of hex escape";
      }
      return "invalid escape";
    }
    if (first == '-' || (first >= '0' && first <= '9')) {
      return eof ? "EOF while parsing a value" : "invalid number";
    }
    if (first == 't' || first == 'f' || first == 'n') {
      return eof ? "EOF while parsing a value" : "expected ident";
    }
    return "expected value";
  }
  // No token was under way. After a comma or colon an item is missing, so the text speaks of a
  // value; otherwise the container itself is unfinished. `[1,` gives the first and `[1` the
  // second.
  if (eof) {
    switch (want) {
      case Want::TopValue:
      case Want::Value:
      case Want::Key:
        return "EOF while parsing a value";
      case Want::ValueOrEnd:
      case Want::CommaOrEnd:
      case Want::Colon:
      case Want::KeyOrEnd:
        return list ? "EOF while parsing a list" : "EOF while parsing an object";
    }
  }
  switch (want) {
    case Want::TopValue:
    case Want::ValueOrEnd:
      return "expected value";
    case Want::Value:
      return list && c == ']' ? "trailing comma" : "expected value";
    case Want::CommaOrEnd:
      return list ? "expected `,` or `]`" : "expected `,` or `}`";
    case Want::Colon:
      return "expected `:`";
    case Want::KeyOrEnd:
      return "key must be a string";
    case Want::Key:
      return c == '}' ? "trailing comma" : "key must be a string";
  }
  return "expected value";
}

// Feeds the text one byte at a time so that every event and the fault know their offset.
Decoded<Parsed> parse_tracked(std::string_view text, TopLevelCheck* check, bj::error_code first) {
  // The check may already have seen this text in the untracked pass. Without a restart its old
  // state would, for instance, turn the first tag key into a duplicate.
  if (check != nullptr) check->restart();
  bj::basic_parser<Builder> parser(strict_options(), check);
  Builder& b = parser.handler();
  bj::error_code ec;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // Set before the byte is handed over, because the events it raises read the cursor during
    // write_some. Byte 0 gives place 1.
    b.cursor = i + 1;
    const std::size_t n = parser.write_some(true, text.data() + i, 1, ec);
    // Consuming nothing without an error means that the document's value ended before this byte,
    // as with the x in `12x`. What follows is left to the caller.
    if (ec || n == 0) break;
  }
  if (!ec && i == text.size()) {
    b.cursor = text.size();
    // Keeps number_end unset for a number that the end of the text finishes. In `[12` the replay
    // then starts after the 2 and reports an unfinished list; stepping back would take the 2 for a
    // token and report an unfinished value.
    b.at_eof = true;
    parser.write_some(false, text.data() + i, 0, ec);
  }
  if (ec) {
    const std::size_t at = std::min(i, text.size());
    if (b.refused) return fault_at(std::move(*b.refused), b.cursor);
    // The reason from the whole-text pass is preferred; the byte-wise one serves when tracking was
    // asked for at once and no such pass was made.
    std::string reason = syntax_fault_text(text, at, first ? first : ec, b);
    return fault_at(std::move(reason), at >= text.size() ? text.size() : at + 1);
  }
  if (!b.result) return fault_at("EOF while parsing a value", text.size());
  std::size_t end = i;
  while (end < text.size() && is_space(text[end])) ++end;
  return Parsed{std::move(*b.result), end};
}

}  // namespace

// Parses the first value only and returns where it ended, so text after it is not a fault here;
// callers that want the whole text consumed ask trailing_fault. Without tracking, places in the
// tree are zero, but a syntax fault still comes back placed through the second pass.
Decoded<Parsed> parse_prefix(std::string_view text, bool track_places, TopLevelCheck* check) {
  if (track_places) return parse_tracked(text, check, {});
  if (check != nullptr) check->restart();
  bj::basic_parser<Builder> parser(strict_options(), check);
  bj::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  Builder& b = parser.handler();
  if (ec || !b.result) {
    // The place, and with it the text of a syntax fault, comes from a second, tracked pass.
    if (b.refused) return fault_at(std::move(*b.refused), 0);
    if (!ec) return fault_at("EOF while parsing a value", 0);
    return parse_tracked(text, check, ec);
  }
  return Parsed{std::move(*b.result), n};
}

// The place is known from the index alone, so this fault is marked as placed even after an
// untracked parse.
std::optional<Fault> trailing_fault(std::string_view text, std::size_t end) {
  for (std::size_t i = end; i < text.size(); ++i) {
    if (!is_space(text[i])) return Fault{"trailing characters", true, i + 1};
  }
  return std::nullopt;
}

std::string fault_text(std::string_view text, const Fault& fault) {
  if (!fault.placed) return fault.text;
  const std::size_t at = std::min(fault.at, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", fault.text, line, at - line_start);
}

Result<Value> parse(std::string_view text) {
  return read_placed<Value>(text, [&](bool places) -> Decoded<Value> {
    auto parsed = parse_prefix(text, places);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto t = trailing_fault(text, parsed->end)) return std::unexpected(std::move(*t));
    return std::move(parsed->value);
  });
}

// ---- Value readers.

std::string format_double(double value) {
  std::string text = fmt::format("{}", value);
  // Keeps a whole double recognisable as one: 1 becomes 1.0, while 1e+30 stays. The n in the
  // search set leaves nan and inf without a suffix.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string describe(const Value& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const {
      return fmt::format("floating point `{}`", format_double(d));
    }
    std::string operator()(const std::string& s) const {
      std::string out = "string ";
      append_escaped(out, s, Escapes::Description);
      return out;
    }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

// Containers are placed just after their opening bracket, scalars at their end, so a wrong type is
// reported where the parser first knew it.
std::size_t place_of(const Value& value) {
  const bool container = value.array() != nullptr || value.object() != nullptr;
  return container ? value.begin : value.end;
}

Fault invalid_type(const Value& value, std::string_view expected, bool placed) {
  return Fault{fmt::format("invalid type: {}, expected {}", describe(value), expected), placed,
               placed ? place_of(value) : 0};
}

Decoded<std::string> read_string(const Value& value, bool placed) {
  if (const auto* s = value.string()) return *s;
  return std::unexpected(invalid_type(value, "a string", placed));
}

Decoded<std::optional<std::string>> read_optional_string(const Value& value, bool placed) {
  if (value.is_null()) return std::optional<std::string>();
  auto s = read_string(value, placed);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Decoded<std::vector<std::string>> read_string_list(const Value& value, bool placed) {
  const auto* array = value.array();
  if (array == nullptr) return std::unexpected(invalid_type(value, "a sequence", placed));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    auto s = read_string(item, placed);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Tells a wrong number from a wrong type: 4294967295 is accepted, 4294967296 and -1 are invalid
// values, and 5.0, being a double, is an invalid type.
Decoded<std::uint32_t> read_u32(const Value& value, bool placed) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto invalid_value = [&](auto n) {
    return std::unexpected(Fault{fmt::format("invalid value: integer `{}`, expected u32", n),
                                 placed, placed ? place_of(value) : 0});
  };
  if (const auto* u = std::get_if<std::uint64_t>(&value.data)) {
    if (*u > kMax) return invalid_value(*u);
    return static_cast<std::uint32_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&value.data)) return invalid_value(*i);
  return std::unexpected(invalid_type(value, "u32", placed));
}

namespace {

// Picks the reader from the pointer type held by the field. The target is written only after its
// value was read whole, so a bad list leaves the old list in place.
std::optional<Fault> read_field(const Field& field, const Value& value, bool placed) {
  struct Read {
    const Value& value;
    bool placed;
    std::optional<Fault> operator()(std::string* out) const {
      auto r = read_string(value, placed);
      if (!r) return std::move(r.error());
      *out = std::move(*r);
      return std::nullopt;
    }
    std::optional<Fault> operator()(std::optional<std::string>* out) const {
      auto r = read_optional_string(value, placed);
      if (!r) return std::move(r.error());
      *out = std::move(*r);
      return std::nullopt;
    }
    std::optional<Fault> operator()(std::vector<std::string>* out) const {
      auto r = read_string_list(value, placed);
      if (!r) return std::move(r.error());
      *out = std::move(*r);
      return std::nullopt;
    }
    std::optional<Fault> operator()(std::uint32_t* out) const {
      auto r = read_u32(value, placed);
      if (!r) return std::move(r.error());
      *out = *r;
      return std::nullopt;
    }
  };
  return std::visit(Read{value, placed}, field.target);
}

// A uint32_t is required whatever the field's flag says, and optionals and lists never are. A
// plain string that is not required keeps the value it had when it is missing.
bool is_required(const Field& field) {
  if (std::holds_alternative<std::uint32_t*>(field.target)) return true;
  if (std::holds_alternative<std::string*>(field.target)) return field.required;
  return false;
}

// Missing optional fields take their empty form.
void clear_missing(const Field& field) {
  if (auto* o = std::get_if<std::optional<std::string>*>(&field.target)) (*o)->reset();
  if (auto* l = std::get_if<std::vector<std::string>*>(&field.target)) (*l)->clear();
}

}  // namespace

// Matches members to fields by key and passes over unknown keys, even repeated ones. Faults in
// members come in text order and before any missing field. Targets written before a fault stay
// written, so the caller must not use them after a failure.
std::optional<Fault> read_members(const Object& members, std::size_t object_end,
                                  std::span<const Field> fields, bool placed) {
  std::vector<bool> met(fields.size(), false);
  for (const auto& member : members) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].key != member.key) continue;
      // Tested before the second value is read, so a repeated key is reported even if that value
      // is also of the wrong type.
      if (met[f]) {
        return Fault{fmt::format("duplicate field `{}`", member.key), placed,
                     placed ? member.key_end : 0};
      }
      met[f] = true;
      if (auto bad = read_field(fields[f], member.value, placed)) return bad;
      break;
    }
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (met[f]) continue;
    if (is_required(fields[f])) {
      return Fault{fmt::format("missing field `{}`", fields[f].key), placed,
                   placed ? object_end : 0};
    }
    clear_missing(fields[f]);
  }
  return std::nullopt;
}

// Reads fields by position instead of by name. Missing trailing elements are fine as long as no
// required field is among them; surplus elements are reported only after all fields were read.
std::optional<Fault> read_elements(std::span<const Value> elements, std::size_t array_end,
                                   std::string_view type_name, std::span<const Field> fields,
                                   bool placed) {
  const std::size_t at = placed ? array_end : 0;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f < elements.size()) {
      if (auto bad = read_field(fields[f], elements[f], placed)) return bad;
      continue;
    }
    if (is_required(fields[f])) {
      // Here f is the position of the first required field without an element. It exceeds the
      // number of elements when optional fields before it were missing too.
      return Fault{fmt::format("invalid length {}, expected {} with {} {}", f, type_name,
                               fields.size(), fields.size() == 1 ? "element" : "elements"),
                   placed, at};
    }
    clear_missing(fields[f]);
  }
  if (elements.size() > fields.size()) {
    return Fault{fmt::format("invalid length {}, expected {} {} in sequence", elements.size(),
                             fields.size(), fields.size() == 1 ? "element" : "elements"),
                 placed, at};
  }
  return std::nullopt;
}

std::optional<Fault> read_struct(const Value& value, std::string_view type_name,
                                 std::span<const Field> fields, bool placed) {
  if (const auto* object = value.object()) return read_members(*object, value.end, fields, placed);
  if (const auto* array = value.array()) {
    return read_elements(*array, value.end, type_name, fields, placed);
  }
  return invalid_type(value, type_name, placed);
}

Result<> read_struct_text(std::string_view text, std::string_view type_name,
                          std::span<const Field> fields) {
  auto read = read_placed<std::monostate>(text, [&](bool places) -> Decoded<std::monostate> {
    auto parsed = parse_prefix(text, places);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Runs before the search for trailing text, so a field fault wins over stray characters after
    // the value.
    if (auto bad = read_struct(parsed->value, type_name, fields, true)) {
      return std::unexpected(std::move(*bad));
    }
    if (auto t = trailing_fault(text, parsed->end)) return std::unexpected(std::move(*t));
    return std::monostate{};
  });
  if (!read) return fail(std::move(read.error()));
  return {};
}

// ---- Tagged unions.

void TagCheck::restart() {
  seen_key_ = false;
  tag = std::nullopt;
}

// Counts only the tag key. A repeat is refused here, before its value could replace the tag
// already found.
std::optional<std::string> TagCheck::key(std::string_view key) {
  if (key != key_) return std::nullopt;
  if (seen_key_) return fmt::format("duplicate field `{}`", key_);
  seen_key_ = true;
  return std::nullopt;
}

std::optional<std::string> TagCheck::member(const Member& member) {
  return member.key == key_ ? read_tag(member.value) : std::nullopt;
}

// In the array form the tag is the first element and the variant's fields follow it.
std::optional<std::string> TagCheck::element(std::size_t index, const Value& value) {
  return index == 0 ? read_tag(value) : std::nullopt;
}

// Stores the index of the matching tag. If none matches, the loop has meanwhile built the full
// list of expected names for the fault text.
std::optional<std::string> TagCheck::read_tag(const Value& value) {
  const auto* text = value.string();
  if (text == nullptr) {
    return fmt::format("invalid type: {}, expected variant identifier", describe(value));
  }
  std::string expected;
  for (std::size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i] == *text) {
      tag = i;
      return std::nullopt;
    }
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", tags_[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", *text, expected);
}

// The check runs during the parse, so a bad tag is reported ahead of a syntax fault further on. A
// top-level scalar never reaches the check and is caught afterwards; an empty array or an object
// without the key leaves the tag unset.
Decoded<Tagged> read_tagged(std::string_view text, bool track_places, std::string_view key,
                            std::span<const std::string_view> tags, std::string_view enum_name) {
  TagCheck check(key, tags);
  auto parsed = parse_prefix(text, track_places, &check);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Value& value = parsed->value;
  if (value.object() == nullptr && value.array() == nullptr) {
    return std::unexpected(
        invalid_type(value, fmt::format("internally tagged enum {}", enum_name), true));
  }
  if (!check.tag) return fault_at(fmt::format("missing field `{}`", key), value.end);
  return Tagged{std::move(value), *check.tag, parsed->end};
}

// Expects a value accepted by read_tagged: an object, or an array with at least its tag, since
// subspan(1) needs one element. The faults carry no place.
std::optional<Fault> read_variant_fields(const Value& tagged, std::string_view variant_name,
                                         std::span<const Field> fields) {
  if (const auto* object = tagged.object()) return read_members(*object, 0, fields, false);
  const auto& array = *tagged.array();
  return read_elements(std::span(array).subspan(1), 0, variant_name, fields, false);
}

// ---- Writer.

void append_string(std::string& out, std::string_view text) {
  append_escaped(out, text, Escapes::Json);
}

// Writes whatever must precede a key or value. A value right after its key needs nothing, and
// neither does the outermost value; otherwise a comma goes before all but the first item, and the
// indented layout adds a line break and two spaces per open container.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (layout_ == Layout::Indented) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  empty_.push_back(true);
}

// Needs an open container. The indent is taken after the pop, so the bracket lines up with the
// line that opened it; an empty container stays on one line as {} or [].
void Writer::close(char bracket) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (layout_ == Layout::Indented && !was_empty) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
  out_ += bracket;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view key) {
  before_value();
  append_string(out_, key);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  // Makes the next value follow on the same line without a comma.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

Writer& Writer::string_list(std::span<const std::string> texts) {
  begin_array();
  for (const auto& t : texts) string(t);
  return end_array();
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::number(std::int64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::number(double value) {
  // JSON has no NaN or infinity, so null stands in. This comes before before_value because null
  // calls it itself, and a second call would add another comma.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_double(value);
  return *this;
}

// Inserts ready-made text without escaping or indenting it again; only the separator before it is
// handled here.
Writer& Writer::fragment(const Fragment& value) {
  before_value();
  out_ += value.text;
  return *this;
}

}  // namespace zorvel::json
