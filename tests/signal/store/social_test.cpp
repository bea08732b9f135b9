// Friends storage: entity bytes, reads, conditional writes and paged queries against Azurite,
// and the answers Azurite cannot be made to give (no or bad ETag, endless paging, slow pages,
// undecodable entities, writes that keep going stale) against a scripted storage server.
#include "signal/store/social.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "platform/random.h"
#include "platform/runtime.h"
#include "signal/server.h"
#include "tests/support/azurite.h"
#include "tests/support/http_server.h"
#include "tests/support/relay_state.h"

namespace zorvel {
namespace {

using test::azurite;
using test::HttpTestServer;
using Kind = SocialError::Kind;
using State = RelationshipState;
using namespace std::chrono_literals;

// The scripted servers look at no signature, so this key only has to be one that make_table_store
// accepts.
constexpr std::string_view kKey = "em9ydmVsLXRlc3Qta2V5LTAxMjM0NTY3ODlhYmNkZWY=";

// Account ids of this run, so that programs sharing the one Azurite never meet.
std::string fresh_id() { return std::to_string(1'000'000'000 + random_u64() % 9'000'000'000'000); }
// Every call draws a new id, so a test keeps the returned value when it needs the same account
// twice.
Identity person(std::string name) { return Identity{fresh_id(), std::move(name), std::nullopt}; }

// Runs the storage coroutines to their end from the test thread. The state starts in memory mode,
// and a use_ helper points it at Azurite or at a scripted server.
class Storage : public testing::Test {
 protected:
  void SetUp() override { social = test::watched_server_state().social; }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return asio::co_spawn(runtime->io(), std::move(operation), asio::use_future).get();
  }
  // Setting the store is what turns the same state from memory to table mode. The maps stay as
  // they are, which the profile cache test relies on.
  void use(TableStore store) { social.store = std::move(store); }
  void use_azurite(std::string table = azurite().table) {
    // value() throws if the store cannot be made, so a bad setting fails the test here and not at
    // the first request.
    use(make_table_store(azurite().account, azurite().key, std::move(table),
                         azurite().table_endpoint)
            .value());
  }
  void use_server(const HttpTestServer& server) {
    use(make_table_store("acct", std::string(kKey), "friends", server.base_url()).value());
  }
  // Writes a record as a first write (no ETag) and expects it stored.
  void insert(const Relationship& relationship) {
    const auto key = friendship_key(relationship.sender.id, relationship.recipient.id);
    auto written = run(write_friendship(social, key, relationship, std::nullopt));
    // Reads the cause for its message, as a failed first write is expected to be a storage error.
    // Being fatal only inside this helper, it does not stop the test that called it.
    ASSERT_TRUE(written) << written.error().cause->message();
    ASSERT_EQ(*written, WriteOutcome::Stored);
  }

  // Outlives the state, since members are destroyed in reverse order of declaration.
  std::unique_ptr<Runtime> runtime = build_runtime(2).value();
  SocialState social;
};

// Gives a marker for errors of another kind, so comparing the text also checks that the error came
// from storage.
std::string storage_text(const SocialError& error) {
  return error.kind == Kind::Storage && error.cause ? error.cause->message() : "<not storage>";
}

// ---- Azurite. ----

TEST_F(Storage, ProfilesAndFriendshipsInAzurite) {
  use_azurite();
  // The quotes in the name are escaped once in the record and again when the record becomes a
  // string inside the entity.
  Identity ann = person("Ann \"A\"");
  Identity bo{fresh_id(), "Bo", std::string("https://cdn/b.png")};
  ASSERT_TRUE(run(upsert_profile(social, ann)));
  ASSERT_TRUE(run(upsert_profile(social, bo)));
  EXPECT_EQ(run(read_profile(social, ann.id)).value(), ann);
  EXPECT_EQ(run(read_profile(social, bo.id)).value(), bo);
  // An account that was never written reads as a success holding nothing, not as an error.
  EXPECT_EQ(run(read_profile(social, fresh_id())).value(), std::nullopt);

  // The entity holds exactly the bytes written.
  const auto entity =
      run(read_entity(*social.store, std::string(kProfilePartition), ann.id)).value();
  ASSERT_TRUE(entity);
  // The ETag comes from the response header and is needed to replace the entity later.
  EXPECT_FALSE(entity->etag.empty());
  const std::string expected_data =
      fmt::format(R"({{"id":"{}","name":"Ann \"A\"","avatar_url":null}})", ann.id);
  // Builds the expected Data value with the JSON writer, because the record is stored as text
  // inside a string: `"id"` in the record turns into `\"id\"` in the entity.
  EXPECT_EQ(profile_entity_json(ann),
            fmt::format(R"({{"PartitionKey":"profile","RowKey":"{}","Data":{}}})", ann.id, [&] {
              json::Writer w;
              w.string(expected_data);
              return w.take();
            }()));
  // Without this flag the loop would pass silently if the entity came back with no Data member.
  bool saw_data = false;
  for (const auto& member : *entity->value.object()) {
    if (member.key == "Data") {
      EXPECT_EQ(*member.value.string(), expected_data);
      saw_data = true;
    }
  }
  EXPECT_TRUE(saw_data);

  // First write inserts; a second insert of the same pair is stale (409).
  const std::string key = friendship_key(ann.id, bo.id);
  const Relationship pending{ann, bo, new_revision(), State::Pending};
  insert(pending);
  // The same call as the insert above, so only the existing entity can make it stale. The record
  // read below must still be the first one.
  EXPECT_EQ(run(write_friendship(social, key, pending, std::nullopt)).value(), WriteOutcome::Stale);
  auto read = run(read_friendship(social, key)).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->relationship, pending);
  const auto raw = run(read_entity(*social.store, std::string(kFriendshipPartition), key)).value();
  for (const auto& member : *raw->value.object()) {
    // Both ids are stored outside Data too, because the query filters on these members and cannot
    // look inside the text.
    if (member.key == "SenderId") {
      EXPECT_EQ(*member.value.string(), ann.id);
    } else if (member.key == "RecipientId") {
      EXPECT_EQ(*member.value.string(), bo.id);
    } else if (member.key == "Data") {
      EXPECT_EQ(*member.value.string(), relationship_json(pending));
    }
  }

  // A replacement needs the current ETag; the old one is then stale (412).
  Relationship accepted = pending;
  accepted.state = State::Accepted;
  EXPECT_EQ(run(write_friendship(social, key, accepted, read->etag)).value(), WriteOutcome::Stored);
  // Uses the ETag from before the replacement a second time. If this write were stored, the
  // accepted state would be lost to an older decision.
  EXPECT_EQ(run(write_friendship(social, key, pending, read->etag)).value(), WriteOutcome::Stale);
  const auto now_read = run(read_friendship(social, key)).value();
  EXPECT_EQ(now_read->relationship, accepted);
  EXPECT_NE(now_read->etag, read->etag);

  // An entity that vanished between read and write: a storage error, not stale.
  auto del = sign_table_request(*social.store, "DELETE",
                                entity_resource(social.store->table, kFriendshipPartition, key))
                 .value();
  // "*" matches any version, so the entity is deleted whatever its ETag is now.
  del.set_header("If-Match", "*");
  ASSERT_EQ(social.store->client->send_blocking(del).value().status, 204);
  // The ETag was current when it was read, yet the answer is 404 and not 412. Only a stale write
  // leads to another attempt, so this has to surface as an error.
  auto vanished = run(write_friendship(social, key, pending, now_read->etag));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(storage_text(vanished.error()),
            "table storage rejected the friendship write: status 404 Not Found");
  EXPECT_EQ(run(read_friendship(social, key)).value(), std::nullopt);

  // A table that does not exist is a storage fault, never a missing record.
  use_azurite("nosuchtable" + fresh_id());
  // The status is 404 here as well. Reading it as "no record" would make a wrongly named table
  // look like a store without friends.
  auto missing_table = run(read_friendship(social, key));
  ASSERT_FALSE(missing_table);
  EXPECT_EQ(missing_table.error().message(),
            "table storage rejected the entity read: status 404 Not Found");
}

TEST_F(Storage, QueriesPagePastTwoHundredFiftySixRowsInAzurite) {
  use_azurite();
  // All 300 records share this account, so one query has to return them all, across the page limit
  // of 256.
  const Identity hub = person("Hub");
  std::vector<Relationship> written;
  for (int i = 0; i < 300; ++i) {
    Identity other = person(fmt::format("F{}", i));
    // The hub is sender of some and recipient of others.
    written.push_back(i % 3 ? Relationship{hub, other, new_revision(), State::Pending}
                            : Relationship{other, hub, new_revision(), State::Removed});
    insert(written.back());
  }
  auto rows = run(query_relationships(social, hub.id));
  ASSERT_TRUE(rows) << storage_text(rows.error());
  ASSERT_EQ(rows->size(), written.size());
  // Rows come back in the order of their keys and not as written. The revisions are fresh for each
  // record, so sorting both lists by them lines the records up.
  auto by_revision = [](const Relationship& x, const Relationship& y) {
    return x.revision < y.revision;
  };
  std::sort(written.begin(), written.end(), by_revision);
  std::sort(rows->begin(), rows->end(), by_revision);
  EXPECT_EQ(*rows, written);
  // An account without relationships gives an empty list, not an error.
  EXPECT_EQ(run(query_relationships(social, fresh_id())).value().size(), 0u);
}

// ---- A scripted storage server. ----

// Pages of a query, as the scripted server answers them.
struct Page {
  std::vector<std::string> entities;  // the JSON of each entity
  // Sent as continuation headers, and independent of how many rows the page holds. A short page
  // may therefore go on, and a full one may be the last.
  bool continues = false;
  int status = 200;
  std::chrono::milliseconds delay{0};
  std::string body_override;  // when set, answered in place of {"value":[...]}
};

std::string entity_of(const Relationship& relationship) {
  // Uses the same function as a real write, so the scripted pages follow the stored format.
  return friendship_entity_json(friendship_key(relationship.sender.id, relationship.recipient.id),
                                relationship);
}

// Ids start at 5000 on every call, so pages built separately repeat the same pairs. The tests
// count rows over all pages and so rely on repeats being kept.
std::vector<std::string> entities(int count, const Identity& hub) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(entity_of(Relationship{hub, Identity{std::to_string(5000 + i), "x", std::nullopt},
                                         "r", State::Removed}));
  }
  return out;
}

// Answers query requests with the pages in order; each continuing page carries the
// continuation headers of the next.
HttpTestServer::Reply page_reply(const std::vector<Page>& pages, size_t index) {
  // A request past the end of the script shows up as a rejected query and not as an empty page
  // that could pass unnoticed.
  if (index >= pages.size()) return {500, "no more pages"};
  const Page& page = pages[index];
  HttpTestServer::Reply reply{page.status, page.body_override};
  if (page.body_override.empty()) {
    reply.body = R"({"value":[)";
    for (size_t i = 0; i < page.entities.size(); ++i) {
      if (i > 0) reply.body += ",";
      reply.body += page.entities[i];
    }
    reply.body += "]}";
  }
  if (page.continues) {
    // The values hold "!", a space and "+", which have to be encoded before they can go into the
    // next request. Page 0 names 1, the index of the page that follows.
    reply.headers = {{"x-ms-continuation-NextPartitionKey", fmt::format("1!p {}", index + 1)},
                     {"x-ms-continuation-NextRowKey", fmt::format("1!r+{}", index + 1)}};
  }
  reply.delay = page.delay;
  return reply;
}

TEST_F(Storage, QueryPagingLimitsAndFaults) {
  const Identity hub{"77", "Hub", std::nullopt};
  std::vector<Page> pages;
  std::vector<std::string> targets;
  std::mutex mutex;
  HttpTestServer server([&](const HttpTestServer::Request& request) {
    // The handler runs on the server's side while the test thread replaces the pages, so both take
    // this lock.
    std::lock_guard lock(mutex);
    targets.push_back(request.target);
    // The number of requests seen so far picks the page, so clearing the targets starts the script
    // again from page 0.
    return page_reply(pages, targets.size() - 1);
  });
  use_server(server);

  // Splits a row count into pages of 256. For 4096 the loop adds 15 full pages and leaves 256 for
  // the last, 16 in all; for 4097 it adds 16 and leaves one row for page 17.
  auto full = [&](int count) {
    std::vector<Page> out;
    for (; count > 256; count -= 256) out.push_back({entities(256, hub), true});
    out.push_back({entities(count, hub), false});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<Page> pages;
    std::string fault;  // empty: the query returns every row
    size_t requests;
  };
  // One row on each page, so this case reaches the limit on pages long before the limit on rows.
  std::vector<Page> thirty_two_continuing(32, Page{entities(1, hub), true});
  std::vector<Page> thirty_two_ending = thirty_two_continuing;
  // This single flag is the whole difference between the two cases: 32 pages are allowed, and what
  // fails is a 32nd page that asks for another.
  thirty_two_ending.back().continues = false;
  std::vector<Page> short_page_continues = {{entities(3, hub), true}, {entities(2, hub), false}};
  std::vector<Page> bad_second = {{entities(256, hub), true}, {entities(10, hub), false}};
  // A single bad row among good ones, and on the second page: the whole query must fail and not
  // skip it or return the rows before it.
  bad_second[1].entities[7] = R"({"Data":"{\"sender\":{},\"state\":\"friend\"}"})";
  std::vector<Page> null_data = {{{R"({"PartitionKey":"friendship","Data":null})"}, false}};
  const std::string no_social_data = "table entity has no social data";
  // The request count is checked as well as the outcome, because it shows where the query stopped:
  // the case with 4097 rows has to fetch page 17 to learn that there are too many.
  const Case cases[] = {
      {"exactly 4096 rows", full(4096), "", 16},
      {"4097 rows", full(4097), "friend history exceeds query limit", 17},
      {"32 pages, the last still continues", thirty_two_continuing,
       "friend query exceeded continuation limit", 32},
      {"32 pages, the last ends", thirty_two_ending, "", 32},
      {"a short page that continues", short_page_continues, "", 2},
      {"empty", {{{}, false}}, "", 1},
      {"no entity list",
       {{{}, false, 200, 0ms, R"({"values":[]})"}},
       "table query has no entity list",
       1},
      {"not JSON",
       {{{}, false, 200, 0ms, R"({"value":[)"}},
       "table query answer is not valid JSON",
       1},
      {"undecodable entity on page 2", bad_second, "invalid social entity", 2},
      {"null Data", null_data, no_social_data, 1},
      {"a rejected page",
       {{entities(1, hub), true}, {{}, false, 503}},
       "table storage rejected the friendship query: status 503 Service Unavailable",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      // The lock is given up at the end of this block, before the query runs. Holding it any
      // longer would block the handler and with it the query.
      pages = c.pages;
      targets.clear();
    }
    auto rows = run(query_relationships(social, hub.id));
    if (c.fault.empty()) {
      ASSERT_TRUE(rows) << storage_text(rows.error());
      size_t expected = 0;
      // Adds up the scripted rows, so a page that was dropped or read twice changes the total.
      for (const auto& page : c.pages) expected += page.entities.size();
      EXPECT_EQ(rows->size(), expected);
    } else {
      ASSERT_FALSE(rows);
      EXPECT_TRUE(storage_text(rows.error()).starts_with(c.fault)) << storage_text(rows.error());
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(targets.size(), c.requests);
  }
  // The first request filters on the account; later ones carry the continuation as received.
  ASSERT_GE(targets.size(), 2u);
  // The targets left here are those of the last case, whose first page continued and so led to a
  // second request.
  EXPECT_EQ(targets[0],
            "/friends()?%24filter=PartitionKey+eq+%27friendship%27+and+%28SenderId+eq+%2777%27+"
            "or+RecipientId+eq+%2777%27%29&%24top=256");
  // The continuation "1!p 1" becomes "1%21p+1" and "1!r+1" becomes "1%21r%2B1". A plus sign left
  // as it is would reach the server as a space.
  EXPECT_EQ(targets[1], targets[0] + "&NextPartitionKey=1%21p+1&NextRowKey=1%21r%2B1");
}

TEST_F(Storage, QueryGivesUpAtItsDeadline) {
  const Identity hub{"77", "Hub", std::nullopt};
  std::vector<Page> pages;
  std::mutex mutex;
  // Held by pointer so that the test can stop the server before the fixture's runtime is
  // destroyed.
  auto server = std::make_unique<HttpTestServer>([&](const HttpTestServer::Request& request) {
    std::lock_guard lock(mutex);
    // Takes the page number from the request itself, as the two queries in this test share no
    // counter. A target ending in "%2B3" gives page 3, and one without a continuation gives page
    // 0.
    const size_t index = request.target.find("NextRowKey=1%21r%2B") == std::string::npos
                             ? 0
                             : std::stoul(request.target.substr(request.target.rfind("2B") + 2));
    return page_reply(pages, index);
  });
  use_server(*server);
  social.query_timeout = std::chrono::milliseconds(600);
  // Each page is quick, but together they take longer than the query may.
  {
    std::lock_guard lock(mutex);
    // Eight pages of 150 ms need 1200 ms against a limit of 600 ms, so the deadline has to cover
    // the whole query and not start again with each page.
    pages = std::vector<Page>(8, Page{entities(1, hub), true, 200, 150ms});
  }
  const auto start = std::chrono::steady_clock::now();
  auto rows = run(query_relationships(social, hub.id));
  ASSERT_FALSE(rows);
  EXPECT_EQ(storage_text(rows.error()), "friend query timed out");
  // A wide bound that still fails if the query never stops by itself, without depending on the
  // speed of the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A page that never comes is abandoned at the deadline too.
  {
    std::lock_guard lock(mutex);
    pages = {Page{entities(1, hub), true}, Page{{}, false}};
    // The first page comes at once, so the query is waiting for the second when its time runs out.
    // The delay of 30 s is far longer than the limit.
    pages[1].delay = 30s;
  }
  rows = run(query_relationships(social, hub.id));
  ASSERT_FALSE(rows);
  EXPECT_EQ(storage_text(rows.error()), "friend query timed out");
  // The abandoned request ends when its server goes; let it finish before the runtime does.
  server.reset();
  // Stopping the server breaks the connection, but the abandoned request still needs a moment on
  // the runtime's threads to notice and end.
  std::this_thread::sleep_for(300ms);
}

TEST_F(Storage, EntityReadsAndWritesAgainstScriptedAnswers) {
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // One answer serves every request until the next script call, so a repeated request would get
  // the same reply and show up in the count.
  Answer answer;
  std::vector<HttpTestServer::Request> seen;
  std::mutex mutex;
  HttpTestServer server([&](const HttpTestServer::Request& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    return HttpTestServer::Reply{answer.status, answer.body, false, answer.headers};
  });
  use_server(server);
  const Relationship record{
      {"9", "Nine", std::nullopt}, {"10", "Ten", std::nullopt}, "r", State::Pending};
  const std::string good = entity_of(record);
  auto script = [&](Answer next) {
    std::lock_guard lock(mutex);
    answer = std::move(next);
    // Forgets earlier requests, so each step below counts its own.
    seen.clear();
  };

  struct ReadCase {
    std::string name;
    Answer answer;
    std::string fault;  // empty: reads the record
    bool none = false;
  };
  // A 404 has two meanings. It is "no record" when the entity is missing, but an error when the
  // table is, and the code that tells them apart may stand in a header or in the body.
  const ReadCase reads[] = {
      {"good", {200, good, {{"ETag", "W/\"datetime'2026'\""}}}, ""},
      {"no ETag", {200, good, {}}, "table response has no ETag"},
      {"ETag with a control byte",
       {200, good, {{"ETag", "W/\"a\x01\""}}},
       "table response has an unreadable ETag"},
      {"missing entity", {404, R"({"odata.error":{"code":"ResourceNotFound"}})", {}}, "", true},
      {"missing table",
       {404, "{}", {{"x-ms-error-code", "TableNotFound"}}},
       "table storage rejected the entity read: status 404 Not Found"},
      {"missing table, code in the body",
       {404, R"({"odata.error":{"code":"TableNotFound","message":{"value":"x"}}})", {}},
       "table storage rejected the entity read: status 404 Not Found"},
      {"server error",
       {500, "secret body", {{"ETag", "\"1\""}}},
       "table storage rejected the entity read: status 500 Internal Server Error"},
      {"a redirect is no answer",
       {302, "", {{"Location", "http://127.0.0.1:1/"}}},
       "table storage rejected the entity read: status 302 Found"},
      {"not JSON", {200, "{", {{"ETag", "\"1\""}}}, "table entity is not valid JSON"},
      {"Data a number",
       {200, R"({"Data":5})", {{"ETag", "\"1\""}}},
       "table entity has no social data"},
      {"Data with text after it",
       {200,
        fmt::format(R"({{"Data":{}}})",
                    [&] {
                      json::Writer w;
                      w.string(relationship_json(record) + " x");
                      return w.take();
                    }()),
        {{"ETag", "\"1\""}}},
       "invalid social entity: trailing characters"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    script(c.answer);
    auto read = run(read_friendship(social, "10-9"));
    if (!c.fault.empty()) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().message().starts_with(c.fault)) << read.error().message();
      // The body of a rejected answer must not find its way into the message. The server error
      // case has the word "secret" in its body to prove that.
      EXPECT_EQ(read.error().message().find("secret"), std::string::npos);
    } else if (c.none) {
      EXPECT_EQ(read.value(), std::nullopt);
    } else {
      ASSERT_TRUE(read.value());
      EXPECT_EQ((*read)->relationship, record);
      // The ETag is kept exactly as received, with its W/ prefix and quotes, because it goes back
      // unchanged in If-Match.
      EXPECT_EQ((*read)->etag, "W/\"datetime'2026'\"");
    }
    std::lock_guard lock(mutex);
    // Exactly one request also proves that the redirect was not followed and that a server error
    // was not tried again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/friends(PartitionKey='friendship',RowKey='10-9')");
  }

  // Writes: the exact request, and which answers are stored, stale or errors.
  struct WriteCase {
    std::optional<std::string> etag;
    int status;
    // The meaning of a status depends on the kind of write: 409 is stale for an insert and 412 for
    // a replacement, while 404 on a replacement is an error.
    std::optional<WriteOutcome> outcome;  // none: a storage error
  };
  const WriteCase writes[] = {
      {std::nullopt, 201, WriteOutcome::Stored},
      {std::nullopt, 204, WriteOutcome::Stored},
      {std::nullopt, 409, WriteOutcome::Stale},
      {"W/\"x\"", 204, WriteOutcome::Stored},
      {"W/\"x\"", 412, WriteOutcome::Stale},
      {"W/\"x\"", 404, std::nullopt},
      {"W/\"x\"", 500, std::nullopt},
      {"W/\"x\"", 302, std::nullopt},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(fmt::format("{} {}", c.etag.value_or("insert"), c.status));
    script({c.status, "", {}});
    // A single write never tries again. A stale outcome goes back to the caller, which has to read
    // the record and decide afresh.
    auto written = run(write_friendship(social, "10-9", record, c.etag));
    if (c.outcome) {
      ASSERT_TRUE(written) << storage_text(written.error());
      EXPECT_EQ(*written, *c.outcome);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind, Kind::Storage);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    const auto& request = seen[0];
    // An insert posts to the table and fails if the key exists. A replacement puts to the entity's
    // own address and carries the ETag it expects to find.
    EXPECT_EQ(request.method, c.etag ? "PUT" : "POST");
    EXPECT_EQ(request.target,
              c.etag ? "/friends(PartitionKey='friendship',RowKey='10-9')" : "/friends");
    EXPECT_EQ(request.header("If-Match"), c.etag.value_or(""));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Compares the whole body, so a change in member order, in the two id members or in the
    // escaping of Data fails here.
    EXPECT_EQ(request.body,
              R"({"PartitionKey":"friendship","RowKey":"10-9","SenderId":"9","RecipientId":"10",)"
              R"("Data":"{\"sender\":{\"id\":\"9\",\"name\":\"Nine\",\"avatar_url\":null},)"
              R"(\"recipient\":{\"id\":\"10\",\"name\":\"Ten\",\"avatar_url\":null},)"
              R"(\"revision\":\"r\",\"state\":\"pending\"}"})");
  }

  // Profiles: only 2xx is stored; an unchanged identity sends nothing.
  const Identity nine{"9", "Nine", std::nullopt};
  for (int status : {302, 500}) {
    script({status, "", {}});
    auto stored = run(upsert_profile(social, nine));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, Kind::Storage);
    // A failed write must not be cached, or the next call would take the profile as stored and
    // never send it.
    EXPECT_TRUE(social.maps->value.profiles.empty());
  }
  script({204, "", {}});
  ASSERT_TRUE(run(upsert_profile(social, nine)));
  // The second call finds the same identity in the cache, so the two together account for the one
  // request checked below.
  ASSERT_TRUE(run(upsert_profile(social, nine)));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/friends(PartitionKey='profile',RowKey='9')");
    // Profiles are written without a condition, so the latest write wins and no ETag has to be
    // read first.
    EXPECT_FALSE(seen[0].has_header("If-Match"));
    EXPECT_EQ(seen[0].body, R"({"PartitionKey":"profile","RowKey":"9","Data":)"
                            R"("{\"id\":\"9\",\"name\":\"Nine\",\"avatar_url\":null}"})");
  }
  // A changed name, an avatar appearing (even empty) or going each write again.
  for (const auto& next :
       {Identity{"9", "Nina", std::nullopt}, Identity{"9", "Nina", std::string("")},
        Identity{"9", "Nina", std::nullopt}}) {
    script({204, "", {}});
    ASSERT_TRUE(run(upsert_profile(social, next)));
    std::lock_guard lock(mutex);
    // Each identity differs from the one before it. Going from none to an empty avatar counts as a
    // change, so the cache compares presence as well as text.
    EXPECT_EQ(seen.size(), 1u);
  }
  script({204, "", {}});
  auto invalid = run(upsert_profile(social, Identity{"007", "x", std::nullopt}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, Kind::Invalid);
  EXPECT_EQ(invalid.error().text, "invalid account id");
  std::lock_guard lock(mutex);
  // The id is checked before anything is sent, so an id with leading zeros never becomes a row
  // key.
  EXPECT_TRUE(seen.empty());
}

TEST_F(Storage, ProfileCacheBounds) {
  // Memory mode: the 4,097th account is refused; a known one may still change.
  for (int i = 0; i < 4096; ++i) {
    // Uses the ids 1 to 4096 and so fills the map exactly to its limit.
    ASSERT_TRUE(run(upsert_profile(social, Identity{std::to_string(1 + i), "p", std::nullopt})));
  }
  // In memory mode the map is the only copy, so a full map refuses the account and drops nobody.
  auto refused = run(upsert_profile(social, Identity{"99999", "p", std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Limit);
  // The account is already in the map, so replacing its value needs no new room.
  EXPECT_TRUE(run(upsert_profile(social, Identity{"1", "renamed", std::nullopt})));
  EXPECT_EQ(run(read_profile(social, "1")).value()->name, "renamed");

  // Table mode: the new account is written and cached, another one dropped.
  std::atomic<int> requests = 0;
  HttpTestServer server([&](const HttpTestServer::Request&) {
    // Counted with an atomic, since the handler runs on the server's side while the test thread
    // reads the number.
    ++requests;
    return HttpTestServer::Reply{204, ""};
  });
  // Only the store changes, so the map is still full with the 4096 profiles from above.
  use_server(server);
  ASSERT_TRUE(run(upsert_profile(social, Identity{"99999", "p", std::nullopt})));
  EXPECT_EQ(requests, 1);
  // One entry went for the new one. This is allowed in table mode because the table keeps the
  // profile and the map is a cache.
  EXPECT_EQ(social.maps->value.profiles.size(), 4096u);
  EXPECT_TRUE(social.maps->value.profiles.contains("99999"));
  // The same identity again, now found in the cache, so the request count stays at 1.
  ASSERT_TRUE(run(upsert_profile(social, Identity{"99999", "p", std::nullopt})));
  EXPECT_EQ(requests, 1);
}

TEST_F(Storage, FourStaleWritesAreAConflict) {
  // The caller accepts a pending request while another relay keeps replacing the record between
  // each read and write.
  const Identity ann{"11", "Ann", std::nullopt};
  const Identity bo{"12", "Bo", std::nullopt};
  // Ann is the recipient, so she may accept, and the revision matches the one she sends. Only the
  // stale writes can stop her.
  const Relationship pending{bo, ann, "rev", State::Pending};
  int puts = 0;
  int stale_puts = 4;
  std::mutex mutex;
  HttpTestServer server([&](const HttpTestServer::Request& request) {
    std::lock_guard lock(mutex);
    if (request.method == "GET") {
      // Each read gives the same pending record, so the decision comes out the same every time and
      // the number of writes depends only on their answers.
      return HttpTestServer::Reply{200, entity_of(pending), false, {{"ETag", "\"e\""}}};
    }
    // Answered apart, so saving the caller's own profile does not add to the count of friendship
    // writes.
    if (request.target.find("'profile'") != std::string::npos)
      return HttpTestServer::Reply{204, ""};
    ++puts;
    // Replies 412 to the first stale_puts writes and 204 after that, which lets one handler serve
    // both halves of the test.
    return HttpTestServer::Reply{puts <= stale_puts ? 412 : 204, ""};
  });
  use_server(server);
  auto accept = [&] {
    return run(apply_change(social, ann, Change{ChangeAction::Accept, bo.id, std::string("rev")}));
  };
  auto first = accept();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Kind::Conflict);
  // Four attempts and no fifth: after that the caller gets a conflict, where endless attempts
  // would keep it waiting for as long as the other side goes on writing.
  EXPECT_EQ(puts, 4);
  // One stale write, then the decision made again on the fresh record is stored.
  {
    std::lock_guard lock(mutex);
    puts = 0;
    stale_puts = 1;
  }
  EXPECT_TRUE(accept());
  // One stale write and one stored. More would mean writing again after success, and fewer that
  // the first 412 was taken for success.
  EXPECT_EQ(puts, 2);
}

}  // namespace
}  // namespace zorvel
