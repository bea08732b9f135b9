/*
 * Checks the JSON code by exact results: reading text into a tree of values, reading text straight
 * into the fields of a struct, and writing text back out. The reading tests feed in short literals
 * and compare either the values or the whole error message, with its line and column, so a change
 * of wording or position breaks them. The writing tests compare the complete output in both the
 * compact and the indented layout. The tests share no state and can run in any order; the fault
 * tables are loops over text and expected error.
 */
#include "signal/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvel::json {
namespace {

// Wraps an empty innermost array in the others: nested(3) is `[[[]]]`. The text is valid JSON at
// any count above zero, so depth is the one thing that can make it fail.
std::string nested(std::size_t arrays) {
  return std::string(arrays, '[') + std::string(arrays, ']');
}

TEST(JsonReader, SyntaxFaultsNameTheProblemAndItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the byte at which the fault shows: in `[1 2]` that is the 2,
  // column 4. When the text ends too soon, the column is the number of bytes on the last line, so
  // empty input gives column 0, and a newline starts the count again, as in the second case.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n\n ]", "trailing characters at line 3 column 2"},
      {"[TRUE]", "expected value at line 1 column 2"},
      {"[1] // no comments", "trailing characters at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // An assertion, not an expectation: error() below has a meaning only when parsing failed. It
    // also ends the test, so the cases after a wrongly accepted text are not tried.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(JsonReader, ReadsValuesWithEscapesNumbersAndDocumentOrder) {
  auto r = parse(
      " {\"b\":[true,false,null,-5,18446744073709551615,1.5,1e2],"
      "\"a\":\"\\u00e9\\/\\n\\ud83c\\udfa5\",\"b\":{}}\r\n\t");
  ASSERT_TRUE(r) << r.error().message();
  const Object& o = *r->object();
  ASSERT_EQ(o.size(), 3u);  // repeated keys are kept for the reader to judge
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(*o[1].value.string(), "\xC3\xA9/\n\xF0\x9F\x8E\xA5");
  const Array& a = *o[0].value.array();
  EXPECT_EQ(std::get<bool>(a[0].data), true);
  EXPECT_TRUE(a[2].is_null());
  // std::get throws when the variant holds another type, so these lines check the chosen type too:
  // -5 is held signed, while 18446744073709551615, the largest 64-bit unsigned value, is held
  // unsigned.
  EXPECT_EQ(std::get<std::int64_t>(a[3].data), -5);
  EXPECT_EQ(std::get<std::uint64_t>(a[4].data), 18446744073709551615u);
  EXPECT_EQ(std::get<double>(a[5].data), 1.5);
  // The exponent alone makes 1e2 floating point, although its value is whole.
  EXPECT_EQ(describe(a[6]), "floating point `100.0`");
}

// The number is beyond the unsigned 64-bit range, so it is held as a double. It is tried both as
// the whole document and inside an array.
TEST(JsonReader, ReadsEveryNumberAsTheNearestDouble) {
  // Texts that Boost.JSON's own conversion reads a unit in the last place away.
  for (const auto& [text, nearest] :
       {std::pair{"17440738446744073709551615", 17440738446744073709551615.0},
        std::pair{"[17440738446744073709551615]", 17440738446744073709551615.0}}) {
    auto r = parse(text);
    ASSERT_TRUE(r) << text;
    const Value& value = r->array() ? r->array()->front() : *r;
    // Exact equality is intended: EXPECT_DOUBLE_EQ accepts a few units in the last place and would
    // hide the very error this test looks for.
    EXPECT_EQ(std::get<double>(value.data), nearest) << text;
  }
}

// The fault is placed at the opening bracket that goes one too deep, column 128, before any
// closing bracket is read.
TEST(JsonReader, AllowsAtMost127OpenContainers) {
  EXPECT_TRUE(parse(nested(127)));
  auto r = parse(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRecord, ReadsFieldsFromObjectOrArrayWithExactFaults) {
  struct Record {
    std::string name;
    std::optional<std::string> avatar;
    std::vector<std::string> tags;
  };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // A missing field is noticed only at the closing brace, column 14 in the third case, and a
  // repeated one at the end of its second key. In array form the values go by field order, and the
  // optional and the list may be left off the end, but `[]` lacks the required name.
  const Case cases[] = {
      {R"({"tags":["x"],"avatar":null,"name":"n","other":{"deep":[1]}})", ""},
      {R"(["n","a"])", ""},
      {R"({"avatar":"a"})", "missing field `name` at line 1 column 14"},
      {R"({"name":"n","name":"n"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name":"n","tags":null})",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"n","tags":["a",true]})",
       "invalid type: boolean `true`, expected a string at line 1 column 28"},
      {R"([])", "invalid length 0, expected struct Record with 3 elements at line 1 column 2"},
      {R"("text")", "invalid type: string \"text\", expected struct Record at line 1 column 6"},
      {R"({"name":"n"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that values read by one case can't satisfy the next. The fields
    // below point into this record and so have to be built after it.
    Record record;
    const Field fields[] = {
        {"name", &record.name}, {"avatar", &record.avatar}, {"tags", &record.tags}};
    auto r = read_struct_text(c.text, "struct Record", fields);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
      // Holds for the accepted cases because each names its record "n"; a new accepted case has to
      // do the same.
      EXPECT_EQ(record.name, "n");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_string(out, "q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xC3\xA9\"");
  std::string nul;
  // The length is given because a view made from the bare literal would stop at the NUL and be
  // empty.
  append_string(nul, std::string_view("\0", 1));
  EXPECT_EQ(nul, "\"\\u0000\"");
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  // One sequence of calls serves both layouts, so the two outputs can differ only in white space.
  // A whole double keeps its `.0`, an empty object stays `{}` even when indented, and an absent
  // optional still writes its key, with null.
  auto build = [](Writer w) {
    w.begin_object().key("a").string("x").key("b").begin_array().number(std::uint64_t{1});
    w.number(-2.0).boolean(true).end_array().key("c").begin_object().end_object();
    w.key("d").optional_string(std::nullopt).end_object();
    return w.take();
  };
  EXPECT_EQ(build(Writer()), R"({"a":"x","b":[1,-2.0,true],"c":{},"d":null})");
  EXPECT_EQ(build(Writer(Writer::Layout::Indented)),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    -2.0,\n    true\n  ],\n  \"c\": {},\n"
            "  \"d\": null\n}");
}

// A fragment takes a value's place: separators and indentation come from the writer around it,
// its own text stays as it was written.
TEST(JsonWriter, FragmentsStandForWholeValues) {
  const Fragment object{R"({"k":[1,2]})"};
  const Fragment text{R"("a,b")"};
  EXPECT_EQ(Writer().fragment(object).take(), object.text);
  auto build = [&](Writer w) {
    // The null between two fragments shows that commas are placed correctly both after a fragment
    // and before one.
    w.begin_object().key("a").fragment(object).key("b").begin_array().fragment(text).null();
    w.fragment(object).end_array().end_object();
    return w.take();
  };
  EXPECT_EQ(build(Writer()), R"({"a":{"k":[1,2]},"b":["a,b",null,{"k":[1,2]}]})");
  EXPECT_EQ(build(Writer(Writer::Layout::Indented)),
            "{\n  \"a\": {\"k\":[1,2]},\n  \"b\": [\n    \"a,b\",\n    null,\n"
            "    {\"k\":[1,2]}\n  ]\n}");
}

}  // namespace
}  // namespace zorvel::json
