/*
 * Checks friend records and the rules that change them, first as text and plain values, then on
 * state held in memory. The Rules fixture runs apply_change as a coroutine on its own runtime and
 * blocks until it ends, so its tests read as a sequence of steps on one shared SocialState. They
 * lay down profiles first, because a request to an account without one is refused, then check the
 * error kind, the stored pair and the caller's change count. The deadline lock is tested last,
 * under apply_change and then alone.
 */
#include "signal/social.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <regex>

#include "platform/runtime.h"
#include "signal/server.h"
#include "signal/store/social.h"
#include "tests/support/relay_state.h"

namespace zorvel {
namespace {

using Kind = SocialError::Kind;
using State = RelationshipState;
using Action = ChangeAction;

// ---- Readers. ----

TEST(SocialRecords, ChangeReaderTakesEveryFormAndRefusesTheRest) {
  // The accepted forms below decode to one of these two values, apart from the removal. An absent
  // revision and a null one both become nullopt, so they share one expected value.
  const Change accept{Action::Accept, "42", std::string("r1")};
  const Change request{Action::Request, "42", std::nullopt};
  struct Case {
    std::string_view text;
    std::optional<Change> expected;  // none: refused
    // A refused row that leaves this empty would pass with any message, since every string starts
    // with "".
    std::string_view fault = "";     // the start of the refusal's text
  };
  // Accepted rows vary key order, outer spaces, the action as a string or as a one-key object, and
  // object against array. The array form must hold all three elements: `["request","42"]` is
  // refused, although the object form may omit its revision.
  const Case cases[] = {
      {R"({"action":"accept","target_id":"42","revision":"r1"})", accept},
      {R"( {"revision":"r1","target_id":"42","action":"accept"} )", accept},
      {R"({"action":{"accept":null},"target_id":"42","revision":"r1"})", accept},
      {R"(["accept","42","r1"])", accept},
      {R"([{"accept":null},"42","r1"])", accept},
      {R"({"action":"request","target_id":"42"})", request},
      {R"({"action":"request","target_id":"42","revision":null})", request},
      {R"(["request","42",null])", request},
      // Any text is a target here; the rules judge it.
      {R"({"action":"remove","target_id":"x y","revision":""})",
       Change{Action::Remove, "x y", std::string("")}},
      {R"({"action":"Accept","target_id":"42","revision":"r1"})", std::nullopt,
       "action: unknown variant `Accept`, expected one of `request`, `accept`, `decline`, "
       "`cancel`, "
       "`remove`"},
      {R"({"action":"accept","target_id":"42","revision":"r1","note":1})", std::nullopt,
       "note: unknown field `note`, expected one of `action`, `target_id`, `revision`"},
      {R"({"action":"accept","target_id":"42","action":"accept"})", std::nullopt,
       "duplicate field `action`"},
      {R"({"action":"accept","revision":"r1"})", std::nullopt, "missing field `target_id`"},
      {R"({"target_id":"42"})", std::nullopt, "missing field `action`"},
      {R"(["request","42"])", std::nullopt,
       "invalid length 2, expected struct Change with 3 elements"},
      {R"(["request","42",null,null])", std::nullopt, "invalid length 4"},
      {R"({"action":{"accept":1},"target_id":"42"})", std::nullopt,
       "action: invalid type: integer `1`"},
      {R"({"action":"accept","target_id":42})", std::nullopt,
       "target_id: invalid type: integer `42`"},
      {R"({"action":"accept","target_id":"42","revision":7})", std::nullopt,
       "revision: invalid type"},
      // The array form has no keys to name.
      {R"(["Accept","42",null])", std::nullopt, "unknown variant `Accept`"},
      {R"("accept")", std::nullopt, "invalid type: string \"accept\", expected struct Change"},
      {R"({"action":"accept","target_id":"42"} x)", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reads the text once, so the value and the refusal's message are checked on the same result.
    auto read = read_change(c.text);
    if (c.expected) {
      // A fatal check, because dereferencing a failed read on the next line would be undefined. It
      // also ends the test, so later rows do not run after such a failure.
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().message().starts_with(c.fault)) << read.error().message();
    }
  }
  // Faults say where they are.
  EXPECT_EQ(
      read_change("{\n\"action\":\"Accept\",\"target_id\":\"1\"}").error().message(),
      "action: unknown variant `Accept`, expected one of `request`, `accept`, `decline`, `cancel`, "
      "`remove` at line 2 column 17");
}

// Writing is checked byte for byte and reading by value, so a change of member order or of
// escaping in the writer fails here even if the reader would still accept it.
TEST(SocialRecords, RelationshipAndIdentityRoundTripAndReadStrictly) {
  // Covers both avatar forms, and a name with quotes to show that the writer escapes them.
  const Relationship stored{{"9", "Nine", std::nullopt},
                            {"10", "Ten \"x\"", std::string("https://a/b.png")},
                            "0123456789abcdef0123456789abcdef",
                            State::Accepted};
  const std::string text = relationship_json(stored);
  EXPECT_EQ(text, R"({"sender":{"id":"9","name":"Nine","avatar_url":null},)"
                  R"("recipient":{"id":"10","name":"Ten \"x\"","avatar_url":"https://a/b.png"},)"
                  R"("revision":"0123456789abcdef0123456789abcdef","state":"accepted"})");
  // Reads back the exact text just written, which shows that writer and reader agree on the
  // escapes and on null.
  EXPECT_EQ(read_relationship(text).value(), stored);

  // The one value that the readable rows below must produce, so differences in their form may not
  // leave a trace in the record.
  const Relationship no_avatars{
      {"1", "A", std::nullopt}, {"2", "B", std::nullopt}, "r", State::Pending};
  struct Case {
    std::string_view text;
    bool reads;
    std::string_view fault = "";
  };
  // The array form is strict about length at both levels: three elements are too few for the
  // relationship, and two are too few for an identity. Unknown members are skipped in the object
  // form, unlike in a change, but a repeated known one is refused.
  const Case cases[] = {
      // Missing avatar, skipped members, the state as a unit object, the array forms.
      {R"({"sender":{"id":"1","name":"A"},"recipient":{"name":"B","id":"2","avatar_url":null},)"
       R"("revision":"r","state":"pending","extra":[1,2]})",
       true},
      {R"({"sender":["1","A",null],"recipient":{"id":"2","name":"B","x":0},"revision":"r",)"
       R"("state":{"pending":null}})",
       true},
      {R"([{"id":"1","name":"A"},["2","B",null],"r","pending"])", true},
      {" \n"
       R"([{"id":"1","name":"A"},["2","B",null],"r","pending"])"
       "\t ",
       true},
      {R"([{"id":"1","name":"A"},["2","B",null],"r"])", false,
       "invalid length 3, expected struct Relationship with 4 elements"},
      {R"({"sender":{"id":"1","name":"A"},"recipient":{"id":"2","name":"B"},"revision":"r",)"
       R"("state":"friend"})",
       false,
       "unknown variant `friend`, expected one of `pending`, `accepted`, `declined`, "
       "`cancelled`, `removed`"},
      {R"({"sender":{"id":"1","name":"A","id":"1"},"recipient":{"id":"2","name":"B"},)"
       R"("revision":"r","state":"pending"})",
       false, "duplicate field `id`"},
      {R"({"sender":{"id":"1","name":"A"},"recipient":{"id":"2","name":"B"},"revision":"r",)"
       R"("state":"pending","state":"pending"})",
       false, "duplicate field `state`"},
      {R"({"sender":{"id":"1","name":"A"},"recipient":{"id":"2","name":"B"},"state":"pending"})",
       false, "missing field `revision`"},
      {R"({"sender":{"id":"1"},"recipient":{"id":"2","name":"B"},"revision":"r","state":"pending"})",
       false, "missing field `name`"},
      {R"({"sender":{"id":1,"name":"A"},"recipient":{"id":"2","name":"B"},"revision":"r","state":"pending"})",
       false, "invalid type: integer `1`"},
      {R"([{"id":"1","name":"A"},["2","B"],"r","pending"])", false,
       "invalid length 2, expected struct Identity with 3 elements"},
      {R"([{"id":"1","name":"A"},["2","B",null],"r","pending"],)", false, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_relationship(c.text);
    if (c.reads) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, no_avatars);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().message().starts_with(c.fault)) << read.error().message();
    }
  }
  // An empty avatar is not the same as none: it is written as "" and not as null, and reads back
  // as a present empty string.
  EXPECT_EQ(identity_json({"7", "Seven", std::string("")}),
            R"({"id":"7","name":"Seven","avatar_url":""})");
  EXPECT_EQ(read_identity(R"(["7","Seven",""])").value(),
            (Identity{"7", "Seven", std::string("")}));
}

TEST(SocialRecords, AccountIdsAreCanonicalNonZeroU64) {
  // The third id is 2^64 - 1, the largest value that fits. The last has the same 20 digits but is
  // smaller, so length alone cannot decide.
  for (std::string_view id : {"1", "42", "18446744073709551615", "10000000000000000000"}) {
    EXPECT_TRUE(is_valid_account_id(id)) << id;
  }
  // 18446744073709551616 is one above the largest value, and the longer runs of nines and zeros
  // must not wrap round into range. Signs, leading zeros, spaces, a trailing newline and digits
  // outside ASCII are refused, so one account has exactly one spelling and one key.
  for (std::string_view id :
       {"", "0", "00", "007", "+7", "-7", " 7", "7 ", "1e3", "18446744073709551616",
        "99999999999999999999", "100000000000000000000", "\xd9\xa1\xd9\xa2", "7\n", "+", "-"}) {
    EXPECT_FALSE(is_valid_account_id(id)) << id;
  }
}

TEST(SocialRecords, FriendshipKeyComparesBytes) {
  // '1' sorts before '9' as a byte, so "10" comes first although 9 is the smaller number. Both
  // argument orders give the same key, so two accounts share one record whoever asks.
  EXPECT_EQ(friendship_key("9", "10"), "10-9");
  EXPECT_EQ(friendship_key("10", "9"), "10-9");
  // "10" is a prefix of "100", and the shorter text sorts first.
  EXPECT_EQ(friendship_key("100", "10"), "10-100");
  EXPECT_EQ(friendship_key("10", "100"), "10-100");
}

TEST(SocialRecords, ErrorsAnswerFixedTextsAndOnlyStorageIsLogged) {
  struct Case {
    SocialError error;
    unsigned status;
    std::string_view body;
  };
  const Case cases[] = {
      {SocialError::invalid(kChooseAnotherAccount), 400, "choose another Zorvel account"},
      {SocialError::invalid(kInvalidAccountId), 400, "invalid account id"},
      {SocialError::forbidden(), 403, "only the recipient can answer this request"},
      {SocialError::conflict(), 409, "this request changed; refresh and try again"},
      {SocialError::not_found(), 404,
       "friend or request not found; your friend may need to open the updated Zorvel once"},
      {SocialError::limit(), 429, "friend or request limit reached"},
      {SocialError::storage(Error("status 500 Internal Server Error")
                                .context("table storage rejected the entity read")),
       503, "could not save or load friends; try again shortly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Capture has to start before the response is built, because the log line is written during
    // that call. It is ended again in every round, as GoogleTest allows one stderr capture at a
    // time.
    testing::internal::CaptureStderr();
    HttpResponse response = friends_error_response(c.error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.result_int(), c.status);
    // The storage error's own text stays out of the answer: the client gets the fixed sentence,
    // and the status 500 detail goes to the log.
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    if (c.error.kind == Kind::Storage) {
      // The context comes before the cause it was added to, so the line reads from the failed
      // operation inwards.
      EXPECT_EQ(log,
                "[friends] storage operation failed: table storage rejected the entity read: "
                "status 500 Internal Server Error\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// ---- Rules, in memory. ----

const Identity kA{"1001", "Ann", std::nullopt};
// The one account of the three with an avatar, so a refreshed identity can be told from an older
// one by more than its name.
const Identity kB{"1002", "Bo", std::string("https://cdn/b.png")};
const Identity kC{"1003", "Cy", std::nullopt};

// Holds the runtime and the state for one test. The helpers hide the coroutines, the keys and the
// ETags, so the tests speak of accounts and actions.
class Rules : public testing::Test {
 protected:
  // Also called in the middle of tests to start over: the new state has no profiles, records,
  // counts or replaced clock.
  void SetUp() override { social = test::watched_server_state().social; }

  template <class T>
  T run(asio::awaitable<T> operation) {
    // Runs the coroutine on the runtime's threads while the test thread waits. get() also rethrows
    // an exception from the coroutine, which then fails the test.
    return asio::co_spawn(runtime->io(), std::move(operation), asio::use_future).get();
  }
  SocialResult<> change(const Identity& caller, Action action, const std::string& target,
                        std::optional<std::string> revision = std::nullopt) {
    // The revision is absent unless a test passes one, which suits requests but makes an answer to
    // a pending request a conflict.
    return run(apply_change(social, caller, Change{action, target, std::move(revision)}));
  }
  void profile(const Identity& identity) { ASSERT_TRUE(run(upsert_profile(social, identity))); }
  std::optional<ReadFriendship> pair(const Identity& x, const Identity& y) {
    // friendship_key sorts the ids, so the order of x and y does not matter. A missing record
    // gives nullopt, while a storage error throws from value() and fails the test.
    return run(read_friendship(social, friendship_key(x.id, y.id))).value();
  }
  // Stores a record of the pair directly, as another relay might have.
  void store(const Relationship& relationship) {
    const auto key = friendship_key(relationship.sender.id, relationship.recipient.id);
    // Reads first because a write has to say what it replaces: no ETag for a new pair, the current
    // one for an existing pair. This lets a test store the same pair twice.
    auto before = run(read_friendship(social, key)).value();
    auto etag = before ? std::optional(before->etag) : std::nullopt;
    ASSERT_EQ(run(write_friendship(social, key, relationship, etag)).value(), WriteOutcome::Stored);
  }
  size_t counted(const Identity& who) {
    auto& windows = social.maps->value.change_windows;
    // Uses find and not operator[], which would insert a window for the account and so change the
    // number of windows that the account limit looks at.
    auto it = windows.find(who.id);
    return it == windows.end() ? 0 : it->second.count;
  }

  // Declared before the state, so it is destroyed after it, and whatever the state still holds
  // goes while the io context exists.
  std::unique_ptr<Runtime> runtime = build_runtime(2).value();
  SocialState social;
};

// Maps success to nullopt, so one EXPECT_EQ can name either the expected refusal or none, and a
// failure prints which side was wrong.
std::optional<Kind> kind_of(const SocialResult<>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

TEST_F(Rules, DecisionTableRows) {
  // Each row: the stored record (none, or its state with A as sender and B as recipient), who
  // acts, what, with which revision; then the outcome and the record afterwards.
  enum class Rev { None, Current, Other };
  struct Row {
    // The number of the rule. Several rows share one, and the checks below use it to pick out
    // rules 5 and 9, which succeed without writing.
    int row;
    std::optional<State> stored;
    const Identity* caller;
    Action action;
    Rev revision;
    std::optional<Kind> error;
    std::optional<State> after;  // the state afterwards (none: no record)
    // Set for requests that start a new relationship, over nothing or over an ended one. These
    // rows get the stricter check of revision, sender and recipient.
    bool new_revision = false;
  };
  const Identity& a = kA;
  const Identity& b = kB;
  // Two pairs show the order of the rules. C with the current revision is Forbidden and not
  // accepted, so being a party comes first. A repeated request succeeds even with a wrong
  // revision, so that rule comes before the comparison of revisions.
  const Row rows[] = {
      {1, std::nullopt, &a, Action::Request, Rev::None, std::nullopt, State::Pending, true},
      {2, std::nullopt, &a, Action::Accept, Rev::None, Kind::NotFound, std::nullopt},
      {2, std::nullopt, &b, Action::Remove, Rev::Other, Kind::NotFound, std::nullopt},
      {3, State::Declined, &b, Action::Request, Rev::None, std::nullopt, State::Pending, true},
      {3, State::Cancelled, &a, Action::Request, Rev::Other, std::nullopt, State::Pending, true},
      {3, State::Removed, &b, Action::Request, Rev::None, std::nullopt, State::Pending, true},
      {4, State::Pending, &kC, Action::Accept, Rev::Current, Kind::Forbidden, State::Pending},
      {4, State::Accepted, &kC, Action::Request, Rev::None, Kind::Forbidden, State::Accepted},
      {5, State::Pending, &b, Action::Request, Rev::None, std::nullopt, State::Pending},
      {5, State::Accepted, &a, Action::Request, Rev::Other, std::nullopt, State::Accepted},
      {6, State::Pending, &b, Action::Accept, Rev::None, Kind::Conflict, State::Pending},
      {6, State::Pending, &b, Action::Accept, Rev::Other, Kind::Conflict, State::Pending},
      {7, State::Pending, &a, Action::Accept, Rev::Current, Kind::Forbidden, State::Pending},
      {7, State::Pending, &a, Action::Decline, Rev::Current, Kind::Forbidden, State::Pending},
      {8, State::Pending, &b, Action::Cancel, Rev::Current, Kind::Forbidden, State::Pending},
      {9, State::Accepted, &b, Action::Accept, Rev::Current, std::nullopt, State::Accepted},
      {9, State::Removed, &a, Action::Remove, Rev::Current, std::nullopt, State::Removed},
      {10, State::Pending, &b, Action::Accept, Rev::Current, std::nullopt, State::Accepted},
      {10, State::Pending, &b, Action::Decline, Rev::Current, std::nullopt, State::Declined},
      {10, State::Pending, &a, Action::Cancel, Rev::Current, std::nullopt, State::Cancelled},
      {11, State::Accepted, &a, Action::Remove, Rev::Current, std::nullopt, State::Removed},
      {11, State::Accepted, &b, Action::Remove, Rev::Current, std::nullopt, State::Removed},
      {12, State::Pending, &a, Action::Remove, Rev::Current, Kind::Conflict, State::Pending},
      {12, State::Accepted, &a, Action::Cancel, Rev::Current, Kind::Conflict, State::Accepted},
      {12, State::Accepted, &b, Action::Decline, Rev::Current, Kind::Conflict, State::Accepted},
      {12, State::Declined, &b, Action::Accept, Rev::Current, Kind::Conflict, State::Declined},
  };
  // Has the shape of a real revision but differs from the "ffff..." value used for Rev::Other, so
  // only Rev::Current matches the stored record.
  const std::string old_revision = "0000000000000000000000000000000a";
  // B is known under a newer name than the stored record carries.
  const Identity b_then{b.id, "Bo (old)", std::nullopt};
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("row {} by {} {}", r.row, r.caller->name, action_text(r.action)));
    // Every row starts from empty state. Otherwise the record of the last row, and the changes
    // counted so far for A and B, would leak into this one.
    SetUp();
    profile(a);
    profile(b);
    profile(kC);
    // The record sits under the key of the caller and its target; for a caller that is neither
    // party that can only be a record another relay wrote wrongly, which is still refused.
    const Identity& other = r.caller == &a ? b : a;
    // For C the other party is A, so the key is "1001-1003" while the record stored under it names
    // A and B.
    const std::string key = friendship_key(r.caller->id, other.id);
    if (r.stored) {
      ASSERT_EQ(run(write_friendship(social, key, Relationship{a, b_then, old_revision, *r.stored},
                                     std::nullopt))
                    .value(),
                WriteOutcome::Stored);
    }
    const auto before = run(read_friendship(social, key)).value();
    std::optional<std::string> revision;
    // Rev::None leaves the revision empty, which is a third case beside the right one and the
    // wrong one.
    if (r.revision == Rev::Current) revision = old_revision;
    if (r.revision == Rev::Other) revision = "ffffffffffffffffffffffffffffffff";
    EXPECT_EQ(kind_of(change(*r.caller, r.action, other.id, revision)), r.error);
    const auto after = run(read_friendship(social, key)).value();
    ASSERT_EQ(after.has_value(), r.after.has_value());
    // Rows 2 end here: nothing was stored before and nothing may be stored now.
    if (!after) continue;
    EXPECT_EQ(after->relationship.state, *r.after);
    // A changed ETag shows that a write took place even when the state is the same as before,
    // which comparing states would miss.
    const bool written = !before || after->etag != before->etag;
    if (r.new_revision) {
      EXPECT_TRUE(std::regex_match(after->relationship.revision, std::regex("[0-9a-f]{32}")));
      EXPECT_NE(after->relationship.revision, old_revision);
      // The caller becomes the sender, even where the stored record had the roles the other way
      // round. When B requests over a declined request from A, the new record runs from B to A.
      EXPECT_EQ(after->relationship.sender, *r.caller);
      EXPECT_EQ(after->relationship.recipient, other);
    } else if (r.error || (r.row == 5 || r.row == 9)) {
      EXPECT_FALSE(written) << "nothing may be written";
    } else {
      // Rows 10 and 11: same revision and sender; the recipient refreshed only by itself.
      EXPECT_EQ(after->relationship.revision, old_revision);
      EXPECT_EQ(after->relationship.sender, a);
      // When B accepts, its newer name replaces "Bo (old)". When A cancels or removes, the older
      // identity of B stays, because a change brings only the caller's own identity up to date.
      EXPECT_EQ(after->relationship.recipient, r.caller == &b ? b : b_then);
    }
  }
}

TEST_F(Rules, TargetsAndBudgets) {
  auto now = std::chrono::steady_clock::now();
  // The rules read this clock through a reference to the local variable, so adding to `now` moves
  // the rate window on without any sleeping.
  social.monotonic = [&] { return now; };
  profile(kB);
  // Refused targets count nothing.
  for (std::string target : {kA.id, std::string("0") + kB.id, std::string("x"), std::string()}) {
    // The targets are the caller itself, an id with a leading zero, a word and an empty text. All
    // are turned away with the same text.
    auto result = change(kA, Action::Request, target);
    ASSERT_EQ(kind_of(result), Kind::Invalid);
    EXPECT_EQ(result.error().text, "choose another Zorvel account");
  }
  // This holds only because the target is judged before the change is counted.
  EXPECT_EQ(counted(kA), 0u);
  // An invalid caller id is counted, then refused by the profile step.
  EXPECT_EQ(kind_of(change(Identity{"01", "Z", std::nullopt}, Action::Request, kB.id)),
            Kind::Invalid);

  // Thirty changes of any outcome count; the 31st is refused whatever it is.
  EXPECT_EQ(kind_of(change(kA, Action::Cancel, kC.id, std::string("r"))), Kind::NotFound);
  // Together with the cancellation above this makes 1 + 29 = 30. Odd rounds repeat a request, and
  // even rounds accept without a revision and meet a conflict, so successes and refusals both use
  // up the budget.
  for (int i = 1; i < 30; ++i) {
    EXPECT_NE(kind_of(change(kA, i % 2 ? Action::Request : Action::Accept, kB.id)), Kind::Limit)
        << i;
  }
  EXPECT_EQ(counted(kA), 30u);
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), Kind::Limit);
  EXPECT_EQ(kind_of(change(kA, Action::Remove, kB.id, std::string("r"))), Kind::Limit);
  // The two refusals above added nothing, so the count stops at 30.
  EXPECT_EQ(counted(kA), 30u);
  // Another account still changes.
  EXPECT_EQ(kind_of(change(kB, Action::Remove, kA.id)), Kind::Conflict);

  // 60 s after the window began, any change sweeps it away and A starts afresh.
  now += std::chrono::seconds(59);
  // At 59 s A's window still stands, so this change by B sweeps nothing and A is refused on the
  // next line.
  EXPECT_EQ(kind_of(change(kB, Action::Remove, kA.id)), Kind::Conflict);
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), Kind::Limit);
  now += std::chrono::seconds(1);
  // At 60 s the sweep is set off by B's change, which is why A's count reads zero before A has
  // done anything itself.
  EXPECT_EQ(kind_of(change(kB, Action::Remove, kA.id)), Kind::Conflict);
  EXPECT_EQ(counted(kA), 0u);
  // The request made earlier is still pending, so this repeat succeeds without writing but is
  // counted as A's first change in the new window.
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), std::nullopt);
  EXPECT_EQ(counted(kA), 1u);

  // 4,096 accounts with live windows: a new account is refused, a known one is not.
  auto& windows = social.maps->value.change_windows;
  // Counts by the size of the map, since the windows of A and B are already in it. The fillers
  // begin now, so the sweep at the next change cannot make room.
  for (int i = 0; windows.size() < kChangeRateMaxAccounts; ++i) {
    windows.emplace(fmt::format("{}", 500000 + i), SocialRateWindow{now, 1});
  }
  EXPECT_EQ(kind_of(change(kC, Action::Request, kB.id)), Kind::Limit);
  // The refused account got no window, so the map stays at its limit.
  EXPECT_EQ(counted(kC), 0u);
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), std::nullopt);
}

TEST_F(Rules, RelationshipLimits) {
  profile(kA);
  profile(kB);
  // Fillers have ids away from those of A, B and C, so they add to B's or A's total without
  // forming a pair that a test uses.
  auto filler = [](int i) { return Identity{fmt::format("{}", 700000 + i), "F", std::nullopt}; };
  // B has 255 active relationships: one more request to it still goes through, then no more.
  for (int i = 0; i < 255; ++i) {
    // Pending and accepted records both count as active: the odd numbers give 127 pending and the
    // even ones 128 accepted.
    store(Relationship{filler(i), kB, "r", i % 2 ? State::Pending : State::Accepted});
  }
  // An ended relationship must not count, or the next request would already be refused.
  store(Relationship{filler(300), kB, "r", State::Removed});
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), std::nullopt);
  // A's request made 256 for B. The limit holds for B as the target here and as the caller on the
  // next line.
  EXPECT_EQ(kind_of(change(kC, Action::Request, kB.id)), Kind::Limit);
  EXPECT_EQ(kind_of(change(kB, Action::Request, kC.id)), Kind::Limit);
  // Answers, cancellations and removals still work at the limit.
  const std::string revision = pair(kA, kB)->relationship.revision;
  EXPECT_EQ(kind_of(change(kB, Action::Accept, kA.id, revision)), std::nullopt);
  // The same revision serves again because accepting kept it; only a new request makes another.
  EXPECT_EQ(kind_of(change(kA, Action::Remove, kB.id, revision)), std::nullopt);
  // Back below the limit (the A-B pair is Removed now).
  EXPECT_EQ(kind_of(change(kC, Action::Request, kB.id)), std::nullopt);

  // History: with 4,096 stored relationships, only a pair that already has a record may request.
  SetUp();
  profile(kA);
  profile(kB);
  profile(kC);
  // This record and the 4095 below make 4,096 for A. All of them have ended, so the limit on
  // active relationships plays no part.
  store(Relationship{kA, kC, "r", State::Declined});
  for (int i = 0; i < 4095; ++i) store(Relationship{filler(i), kA, "r", State::Removed});
  EXPECT_EQ(kind_of(change(kB, Action::Request, kA.id)), Kind::Limit);
  EXPECT_EQ(kind_of(change(kC, Action::Request, kA.id)), std::nullopt);
  // The request reuses the record of the pair and turns it round: it was stored from A to C and
  // now has C as its sender.
  EXPECT_EQ(pair(kA, kC)->relationship.sender, kC);

  // No profile: NotFound, after the caller's own profile was stored.
  SetUp();
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), Kind::NotFound);
  // Shows the order of the steps: A's profile was saved before B's was found to be missing.
  EXPECT_EQ(run(read_profile(social, kA.id)).value(), kA);
}

TEST_F(Rules, MemoryHoldsAtMost65536Pairs) {
  profile(kA);
  profile(kB);
  profile(kC);
  store(Relationship{kA, kC, "r", State::Removed});
  auto& friendships = social.maps->value.friendships;
  // Fills the map directly, past write_friendship, until it holds the limit including the A-C
  // record stored above. The made-up keys cannot equal a key built from two account ids.
  for (uint64_t i = 0; friendships.size() < kFriendshipLimit; ++i) {
    Relationship r{{fmt::format("{}", 800000 + i), "x", std::nullopt},
                   {"900000", "y", std::nullopt},
                   "r",
                   State::Removed};
    friendships.emplace(fmt::format("k{}", i), StoredFriendship{std::move(r), 1});
  }
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), Kind::Limit);
  // A refusal at the limit must leave no half-made record behind.
  EXPECT_FALSE(pair(kA, kB));
  // A new request over an existing pair's record needs no new entry.
  EXPECT_EQ(kind_of(change(kA, Action::Request, kC.id)), std::nullopt);
  EXPECT_EQ(pair(kA, kC)->relationship.state, State::Pending);
  // The record stored at the start was the first write of this pair and the request was the
  // second, so the ETag in memory reads "2".
  EXPECT_EQ(pair(kA, kC)->etag, "2");
}

TEST_F(Rules, ChangeLockHeldOverTwoSecondsRefusesTheNext) {
  profile(kB);
  // The guard is handed to the test thread and keeps the lock until it is reset, so the next
  // change has to wait out its whole deadline.
  std::optional<AsyncMutex::Guard> held = run(social.change_lock->lock_within(kChangeLockWait));
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), Kind::Limit);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kChangeLockWait);
  // The change was counted before it waited for the lock, so giving up does not return it to the
  // budget.
  EXPECT_EQ(counted(kA), 1u);
  held.reset();
  // The waiter that gave up left the queue: the lock is free for the next change.
  EXPECT_EQ(kind_of(change(kA, Action::Request, kB.id)), std::nullopt);
}

// ---- The lock with a deadline. ----

asio::awaitable<bool> takes_lock(AsyncMutex& mutex, std::chrono::milliseconds wait) {
  // The guard belongs to this coroutine and goes when it returns, so the lock is free again by the
  // time the caller sees the result.
  auto guard = co_await mutex.lock_within(wait);
  co_return guard.has_value();
}

TEST(AsyncMutexDeadline, WaitersThatGiveUpLeaveTheQueue) {
  auto runtime = build_runtime(2).value();
  AsyncMutex mutex;
  // Unlike the fixture's helper this returns the future without waiting, so several waiters can be
  // pending at once.
  auto run = [&](auto operation) {
    return asio::co_spawn(runtime->io(), std::move(operation), asio::use_future);
  };
  auto holder = run(mutex.lock_within(std::chrono::seconds(1))).get();
  ASSERT_TRUE(holder);
  // One waiter gives up after 50 ms; a second, patient one queued behind it gets the lock as
  // soon as it is released, and a third that waits on gets it after the second.
  auto quick = run(mutex.lock_within(std::chrono::milliseconds(50)));
  auto patient = run(takes_lock(mutex, std::chrono::seconds(5)));
  // Waits for the first waiter to give up while the holder still has the lock. Releasing earlier
  // could let it succeed.
  EXPECT_FALSE(quick.get().has_value());
  holder.reset();
  EXPECT_TRUE(patient.get());
  // The patient waiter has dropped its guard by now. A wait of zero would fail if the lock were
  // still held or if the waiter that gave up had stayed in the queue.
  auto again = run(mutex.lock_within(std::chrono::milliseconds(0))).get();
  EXPECT_TRUE(again) << "a free lock is taken without waiting";
}

}  // namespace
}  // namespace zorvel
