/*
 * Pins the JSON form of the signalling messages from three sides: what encode_signal writes, what
 * parse_signal accepts or refuses and in which words, and how read_routed with write_routed
 * forwards sdp and ice frames. The round trip feeds the writer into the reader, and the exact-text
 * tables then fix each of them separately, so that a mistake shared by both does not cancel out.
 * The forwarding test takes parse_signal followed by encode_signal as its reference, so a change
 * in either shows up there as well. The tests share only constant data and can run in any order.
 */
#include "signal/signal.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvel {
namespace {

// Spliced between the offending tag and its place in the refusal cases. The order of the names is
// part of the compared text.
const std::string kExpectedTags =
    "expected one of `authenticate`, `authenticated`, `host`, `hosting`, `join`, `streaminfo`, "
    "`viewerjoined`, `viewerleft`, `sdp`, `ice`, `error`";

// Every variant, once with its optional texts filled and lists non-empty, once bare.
std::vector<Signal> every_variant() {
  // Mixes characters that JSON treats differently: quotes, the backslash, line ends and \x01 must
  // be escaped, while the slash, the two-byte letter and \x7f may stand as they are.
  const std::string awkward = "v=0\r\na=\"quoted\" back\\slash / caf\xC3\xA9 \x01\x7f";
  // Some values would show up a reader or writer that tidies its input: the visible list holds "2"
  // twice and must keep both, and the join code keeps its outer spaces. 4294967295 is the largest
  // 32-bit mline.
  return {
      Signal::Authenticate{"token-1"},
      Signal::Authenticated{"Alice"},
      Signal::Host{{"1", "2", "2"}},
      Signal::Host{},
      Signal::Hosting{"ABC123", "diag-1"},
      Signal::Hosting{"ABC123", std::nullopt},
      Signal::Join{" abc "},
      Signal::StreamInfo{"Host", "42", "https://cdn/a.png", "diag"},
      Signal::StreamInfo{},
      Signal::ViewerJoined{"peer-1", "Bob", "7", "https://cdn/b.png"},
      Signal::ViewerJoined{"peer-1", std::nullopt, std::nullopt, std::nullopt},
      Signal::ViewerLeft{"peer-1"},
      Signal::Sdp{"peer-1", "offer", awkward},
      Signal::Sdp{"", "answer", ""},
      Signal::Ice{"peer-1", 4294967295u, "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host"},
      Signal::Ice{"", 0, awkward},
      Signal::Error{"no stream with code ABC"},
  };
}

TEST(SignalWriter, EveryVariantReadsBackUnchanged) {
  for (const auto& signal : every_variant()) {
    const std::string text = encode_signal(signal);
    auto back = parse_signal(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, signal) << text;
  }
}

// Optional texts that are unset are written as null, not left out, and an empty list as [],
// although the reader also takes a message without them.
TEST(SignalWriter, WritesTheExactWireForm) {
  struct Case {
    Signal signal;
    std::string text;
  };
  const Case cases[] = {
      {Signal::Host{}, R"({"type":"host","visible_to":[]})"},
      {Signal::Host{{"a", "b"}}, R"({"type":"host","visible_to":["a","b"]})"},
      {Signal::Hosting{"ABC", std::nullopt},
       R"({"type":"hosting","code":"ABC","diagnostic_session":null})"},
      {Signal::ViewerJoined{"p1", std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"viewerjoined","peer":"p1","name":null,"id":null,"avatar_url":null})"},
      {Signal::Ice{"", 4294967295u, "c"},
       R"({"type":"ice","peer":"","mline":4294967295,"candidate":"c"})"},
      {Signal::Sdp{"p", "offer", "a/b\r\n\"\\\x1f\x7f\xC3\xA9"},
       "{\"type\":\"sdp\",\"peer\":\"p\",\"kind\":\"offer\",\"sdp\":\"a/"
       "b\\r\\n\\\"\\\\\\u001f\x7f\xC3\xA9\"}"},
      {Signal::StreamInfo{},
       R"({"type":"streaminfo","host_name":null,"host_id":null,"host_avatar":null,"diagnostic_session":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_signal(c.signal), c.text);
}

TEST(SignalReader, AcceptsTheWireFormsAndDefaults) {
  struct Case {
    std::string text;
    Signal signal;
  };
  const Case cases[] = {
      {R"({"type":"host"})", Signal::Host{}},
      {R"({"type":"streaminfo"})", Signal::StreamInfo{}},
      {R"({"code":"A","type":"join"})", Signal::Join{"A"}},
      {R"({"type":"join","extra":[{"a":[1,{"b":null}]},{"a":2,"a":3}],"session":"s","code":"A"})",
       Signal::Join{"A"}},
      {R"({"type":"sdp","kind":"answer","sdp":"v=0"})", Signal::Sdp{"", "answer", "v=0"}},
      {R"({"type":"ice","mline":0,"candidate":"c"})", Signal::Ice{"", 0, "c"}},
      {R"({"type":"hosting","code":"A","diagnostic_session":null})",
       Signal::Hosting{"A", std::nullopt}},
      {R"({"type":"viewerjoined","peer":"p","name":null,"id":"1"})",
       Signal::ViewerJoined{"p", std::nullopt, "1", std::nullopt}},
      {"{\"type\":\"error\",\"message\":\"a\\/b \\u00e9\\ud83c\\udfa5\"}  \r\n\t",
       Signal::Error{"a/b \xC3\xA9\xF0\x9F\x8E\xA5"}},
      {R"(["join","A"])", Signal::Join{"A"}},
      {R"(["hosting","A"])", Signal::Hosting{"A", std::nullopt}},
      {R"(["host"])", Signal::Host{}},
      {R"(["ice","p",3,"c"])", Signal::Ice{"p", 3, "c"}},
  };
  for (const auto& c : cases) {
    auto r = parse_signal(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.signal) << c.text;
  }
}

TEST(SignalReader, RefusesWithExactTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The message object is itself one level, so 126 arrays inside it make 127 levels and pass,
  // while 127 make 128 and are refused. The text before the arrays is 30 characters long, so the
  // 127th bracket sits at column 30 + 127 = 157, where the error points.
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  // Which fault wins matters as much as its wording: an unknown tag is reported ahead of broken
  // syntax after it, and a missing field ahead of trailing characters. A column names the last
  // character read, counted from 1, so the closing quote of "Join" is at 14. The tag is not
  // counted in array lengths, so ["ice","p"] has length 1.
  const Case cases[] = {
      // The form of the text, with a place.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("join")",
       "invalid type: string \"join\", expected internally tagged enum Signal at line 1 column 6"},
      {"42",
       "invalid type: integer `42`, expected internally tagged enum Signal at line 1 column 2"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"code":"A"})", "missing field `type` at line 1 column 12"},
      // The tag, with a place, before any later fault.
      {R"({"type":"Join","code":"A"})",
       "unknown variant `Join`, " + kExpectedTags + " at line 1 column 14"},
      {R"({"type":"view_erjoined","peer":"p"})",
       "unknown variant `view_erjoined`, " + kExpectedTags + " at line 1 column 23"},
      {R"({"type":"nope", x)", "unknown variant `nope`, " + kExpectedTags + " at line 1 column 14"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":"join","type":"join","code":"A"})", "duplicate field `type` at line 1 column 21"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 3"},
      // Fields, without a place.
      {R"({"type":"join"})", "missing field `code`"},
      {R"({"type":"sdp","peer":"p"})", "missing field `kind`"},
      {R"({"type":"sdp","kind":"offer"})", "missing field `sdp`"},
      {R"({"type":"join","code":"A","code":"A"})", "duplicate field `code`"},
      {R"({"type":"authenticate","session":null})", "invalid type: null, expected a string"},
      {R"({"type":"host","visible_to":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"host","visible_to":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"hosting","code":"A","diagnostic_session":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"type":"error","message":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"type":"ice","mline":4294967296,"candidate":"c"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"ice","mline":-1,"candidate":"c"})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"ice","mline":1.0,"candidate":"c"})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"ice","mline":2e0,"candidate":"c"})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"type":"ice","mline":"5","candidate":"c"})", "invalid type: string \"5\", expected u32"},
      {R"({"type":"ice","mline":[],"candidate":"c"})", "invalid type: sequence, expected u32"},
      {R"({"type":"ice","mline":"a\"b\\c\td\r\n","candidate":"c"})",
       R"(invalid type: string "a\"b\\c\td\r\n", expected u32)"},
      // The array form.
      {R"(["ice","p"])", "invalid length 1, expected struct variant Signal::Ice with 3 elements"},
      {R"(["sdp"])", "invalid length 1, expected struct variant Signal::Sdp with 3 elements"},
      {R"(["join"])", "invalid length 0, expected struct variant Signal::Join with 1 element"},
      {R"(["viewerjoined"])",
       "invalid length 0, expected struct variant Signal::ViewerJoined with 4 elements"},
      {R"(["join","A","B"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["hosting","A",null,3])", "invalid length 3, expected 2 elements in sequence"},
      // What follows the message, checked last.
      {R"({"type":"join","code":"A"} x)", "trailing characters at line 1 column 28"},
      {"{\"type\":\"join\"} x", "missing field `code`"},
      {"{\"type\":\"join\",\"code\":\"A\"}\n}", "trailing characters at line 2 column 1"},
      // Syntax inside held members.
      {R"({"type":"join","code":"A","x":[1,}})", "expected value at line 1 column 34"},
      {R"({"type":"join","code":"A","x":)" + deep127 + "}",
       "recursion limit exceeded at line 1 column 157"},
  };
  for (const auto& c : cases) {
    auto r = parse_signal(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // The accepting side of the depth limit; without it a reader that refused far shallower nesting
  // would pass too.
  EXPECT_TRUE(parse_signal(R"({"type":"join","code":"A","x":)" + deep126 + "}"));
}

// The relay forwards sdp and ice from the frame as they stand when read_routed takes them; it
// must then write exactly what parsing and encoding again would, and leave everything else to
// the full reader.
TEST(RoutedView, ForwardsExactlyWhatTheReaderWouldOrDeclines) {
  const std::string awkward = "v=0\r\na=\"quoted\" back\\slash / caf\xC3\xA9 \x01\x7f";
  struct Case {
    std::string text;
    bool in_place;
  };
  const std::vector<Case> cases{
      {encode_signal(Signal::Ice{"0badbeef", 0, "candidate:1 1 udp 1 127.0.0.1 9 typ host"}), true},
      {encode_signal(Signal::Ice{"", 4294967295u, "c"}), true},
      {encode_signal(Signal::Sdp{"peer-1", "offer", awkward}), true},
      {encode_signal(Signal::Sdp{"", "answer", ""}), true},
      {" {\"candidate\" : \"c\",\n\"mline\":7 ,\"type\":\"ice\"}\r\n", true},
      {R"({"type":"ice","mline":1,"candidate":"c"})", true},
      {R"({"type":"sdp","kind":"offer","sdp":"tab\there \u001f"})", true},
      // Left to the full reader: other members, other spellings, other variants, faults.
      {R"({"type":"ice","peer":"p","mline":1,"candidate":"c","extra":1})", false},
      {R"({"type":"ice","peer":"p","mline":1,"candidate":"\u0063"})", false},
      {R"({"type":"ice","peer":"p","mline":1,"candidate":"a\/b"})", false},
      {R"({"type":"ice","peer":"p","mline":1,"candidate":"\u001F"})", false},
      {R"({"type":"ice","peer":"p","mline":1,"candidate":"\u0009"})", false},
      {R"({"type":"ice","peer":"p","mline":01,"candidate":"c"})", false},
      {R"({"type":"ice","peer":"p","mline":1.0,"candidate":"c"})", false},
      {R"({"type":"ice","peer":"p","mline":-1,"candidate":"c"})", false},
      {R"({"type":"ice","peer":"p","mline":4294967296,"candidate":"c"})", false},
      {R"({"type":"ice","peer":null,"mline":1,"candidate":"c"})", false},
      {R"({"type":"ice","peer":"p","peer":"q","mline":1,"candidate":"c"})", false},
      {R"({"type":"ice","peer":"p","candidate":"c"})", false},
      {R"({"type":"ice","peer":"p","mline":1,"candidate":"c","kind":"offer"})", false},
      {R"({"type":"sdp","peer":"p","kind":"offer"})", false},
      {R"({"type":"join","code":"x"})", false},
      {R"({"type":"ice","peer":"p","mline":1,"candidate":"c"} x)", false},
      {R"({"type":"ice","peer":"p","mline":1,"candidate":"c")", false},
      {R"(["ice","p",1,"c"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto view = read_routed(c.text);
    EXPECT_EQ(view.has_value(), c.in_place);
    if (!view) continue;
    auto parsed = parse_signal(c.text);
    ASSERT_TRUE(parsed);
    // Writes each frame with its own peer and with a substitute, since the peer to write is passed
    // in separately from the view.
    for (const std::string& peer : {std::string(view->peer), std::string("0000abcd")}) {
      Signal expected = *parsed;
      // get gives a null pointer when the signal holds another variant, so just one of these two
      // lines changes the copy.
      if (auto* sdp = expected.get<Signal::Sdp>()) sdp->peer = peer;
      if (auto* ice = expected.get<Signal::Ice>()) ice->peer = peer;
      // write_routed gets a bare pointer and no length, so routed_size has to match it exactly:
      // too small and the write runs past the buffer, too large and leftover zero bytes make the
      // comparison fail.
      std::string written(routed_size(*view, peer), '\0');
      write_routed(written.data(), *view, peer);
      EXPECT_EQ(written, encode_signal(expected));
    }
  }
}

}  // namespace
}  // namespace zorvel
