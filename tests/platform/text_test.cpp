#include "platform/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/error.h"

namespace zorvel {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
      {"ok\x80", false},  // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(RepairUtf8, MalformedBytesBecomeReplacements) {
  EXPECT_EQ(repair_utf8("plain"), "plain");
  EXPECT_EQ(repair_utf8("Zoë ✓ 日本"), "Zoë ✓ 日本");
  EXPECT_EQ(repair_utf8("a\xFF"
                        "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(repair_utf8("\xE6\x97"), "\uFFFD\uFFFD");            // cut short
  EXPECT_EQ(repair_utf8("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(repair_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

TEST(ForeignText, ControlsAndBidiAreEscapedOtherTextKept) {
  // Where printed foreign text is cut.
  constexpr std::size_t kForeignTextLimit = 2048;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Alice", "Alice"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xF0\x9F\x8E\xA5"},
      {"line\nError: forged", "line\\u{a}Error: forged"},
      {"cr\rtab\t", "cr\\u{d}tab\\u{9}"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xC2\x9B", "c1 \\u{9b}"},
      {"rlo \xE2\x80\xAE txt", "rlo \\u{202e} txt"},
      {"isolate \xE2\x81\xA6", "isolate \\u{2066}"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      // Long texts are cut after the limit, at a character boundary, with a mark.
      {std::string(kForeignTextLimit, 'a'), std::string(kForeignTextLimit, 'a')},
      {std::string(kForeignTextLimit + 10, 'a'),
       std::string(kForeignTextLimit, 'a') + " [cut: 10 more bytes]"},
      {std::string(kForeignTextLimit - 1, 'a') + "\xC3\xA9tail",
       std::string(kForeignTextLimit - 1, 'a') + "\xC3\xA9 [cut: 4 more bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_foreign(c.in), c.out) << c.in;
  // A relay's 60 MiB error of line feeds prints as a few kilobytes.
  std::string escaped_limit;
  for (std::size_t i = 0; i < kForeignTextLimit; ++i) escaped_limit += "\\u{a}";
  EXPECT_EQ(escape_foreign(std::string(60u << 20, '\n')),
            escaped_limit + fmt::format(" [cut: {} more bytes]", (60u << 20) - kForeignTextLimit));
}

// Text for a line that escapes it by its own rules (JSON) is cut where the console's would be,
// and otherwise left as it came.
TEST(ForeignText, CutsWithoutEscaping) {
  constexpr std::size_t kForeignTextLimit = 2048;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"line\nfeed \x1b \xE2\x80\xAE", "line\nfeed \x1b \xE2\x80\xAE"},
      {std::string(kForeignTextLimit, 'a'), std::string(kForeignTextLimit, 'a')},
      {std::string(60000, '\n'),
       std::string(kForeignTextLimit, '\n') + fmt::format(" [cut: {} more bytes]", 60000 - 2048)},
      {std::string(kForeignTextLimit - 1, 'a') + "\xC3\xA9tail",
       std::string(kForeignTextLimit - 1, 'a') + "\xC3\xA9 [cut: 4 more bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_foreign(c.in), c.out) << c.in.substr(0, 40);
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0"
       "a b\xE2\x80\x83",
       "a b"},                                         // no-break space, em space
      {"\xE3\x80\x80x\xE1\x9A\x80\xE2\x81\x9F", "x"},  // ideographic, ogham, math space
      {"\xE2\x80\xA8\xC2\x85y\xE2\x80\xAF", "y"},      // line separator, NEL, narrow nbsp
      {"\xC2 z", "\xC2 z"},                            // a broken lead byte is not a blank
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  EXPECT_EQ(white_space_at("a\xC2\xA0", 1), 2u);
  EXPECT_EQ(white_space_at("a", 1), 0u);
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("WebSocket \xC3\x89T\xC3\x89 Z@["), "websocket \xC3\x89t\xC3\x89 z@[");
  EXPECT_TRUE(equal_ignoring_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equal_ignoring_ascii_case("typ", "type"));
}

TEST(Decimal, ReadsWholeNumbersAndRefusesInTheReadersWords) {
  EXPECT_EQ(parse_decimal<uint32_t>("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal<uint16_t>("007"), 7u);
  EXPECT_EQ(parse_decimal<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_decimal<int64_t>("9223372036854775807"), INT64_MAX);
  struct Refusal {
    std::string text;
    std::string_view reason;
  };
  const Refusal unsigned_cases[] = {
      {"", kNumberEmpty},
      {"+", kNumberInvalidDigit},
      {"-1", kNumberInvalidDigit},
      {" 1", kNumberInvalidDigit},
      {"1x", kNumberInvalidDigit},
      {"++1", kNumberInvalidDigit},
      {"4294967296", kNumberTooLarge},
      {"99999999999x", kNumberTooLarge},  // the overflow is met before the bad digit
  };
  for (const auto& c : unsigned_cases) {
    const auto read = parse_decimal<uint32_t>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.reason) << c.text;
  }
  EXPECT_EQ(parse_decimal<int64_t>("-").error().message(), kNumberInvalidDigit);
  EXPECT_EQ(parse_decimal<int64_t>("-9223372036854775809").error().message(), kNumberTooSmall);
  EXPECT_EQ(parse_decimal<int64_t>("9223372036854775808").error().message(), kNumberTooLarge);
}

TEST(ErrorChain, JoinedErrorsKeepBothChains) {
  EXPECT_EQ(join_errors(Error("a").context("b"), Error("c")).message(), "b: a; c");
  EXPECT_EQ(join_errors(std::optional<Error>(Error("x")), std::nullopt)->message(), "x");
  EXPECT_EQ(join_errors(std::nullopt, std::optional<Error>(Error("y")))->message(), "y");
  EXPECT_FALSE(join_errors(std::optional<Error>(), std::optional<Error>()));
}

TEST(ErrorChain, ContextsReadOutermostFirst) {
  const Error error = os_error(21).context("remove session /tmp/x").context("logout");
  EXPECT_EQ(error.outermost(), "logout");
  EXPECT_EQ(error.message(), "logout: remove session /tmp/x: Is a directory (os error 21)");
  Result<int> failed = fail("inner");
  EXPECT_EQ(with_context(failed, "outer").error().message(), "outer: inner");
  EXPECT_EQ(*with_context(Result<int>(5), "unused"), 5);
}

}  // namespace
}  // namespace zorvel
