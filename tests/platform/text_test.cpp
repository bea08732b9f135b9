#include "platform/text.h"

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
      {"\xC3", false},                  // truncated
      {"\xC0\xAF", false},              // overlong "/"
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"\xFF", false},
      {"ok\x80", false},                // stray continuation byte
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
  };
  for (const auto& c : cases) EXPECT_EQ(escape_foreign(c.in), c.out) << c.in;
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
