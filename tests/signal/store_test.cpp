// The storage clients: request signing against known answers, the URL encoders, every table
// operation the relay uses and the diagnostics blob PUT against Azurite, and the answers Azurite
// cannot give (200/202/307, a stall, a bad key) against a scripted server.
#include "signal/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/random.h"
#include "platform/runtime.h"
#include "signal/store/diagnostics.h"
#include "tests/support/azurite.h"
#include "tests/support/http_server.h"

namespace zorvel {
namespace {

using test::azurite;
using test::HttpTestServer;

// Both hard-coded signatures in the StoreSigning tests were made with this key and kWhen, so
// changing either constant means working those signatures out again.
constexpr std::string_view kKey = "em9ydmVsLXRlc3Qta2V5LTAxMjM0NTY3ODlhYmNkZWY=";
// Tue, 15 Dec 2026 11:21:00 GMT, plus a fraction that the date drops.
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1797333660)) +
                   std::chrono::milliseconds(999);

// The endpoint may carry an {account} placeholder, which make_table_store fills with "acct". The
// key can be replaced so that a test can pass one that fails to sign.
TableStore store_at(std::string endpoint, std::string key = std::string(kKey)) {
  return make_table_store("acct", std::move(key), "sessions", endpoint).value();
}

// Names are compared exactly, case included, and the first match wins. An absent header yields a
// marker text, so the caller's comparison fails with a readable message.
std::string header(const HttpRequest& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (h.name == name) return h.value;
  }
  return "<missing>";
}

// Signs first and adds the extra headers and body afterwards. That order is sound because the
// table string to sign holds only the date, account and resource path, so If-Match or a body
// cannot invalidate the signature.
Result<HttpReply> send(const TableStore& store, std::string method, const std::string& resource,
                       std::vector<HttpHeader> extra = {},
                       std::optional<std::string> body = std::nullopt) {
  auto request = sign_table_request(store, std::move(method), resource);
  if (!request) return fail(request.error());
  for (auto& h : extra) request->headers.push_back(std::move(h));
  // An absent body and an empty one are different here: only a given body, even "", sets has_body
  // and the Content-Type.
  if (body) {
    request->headers.push_back({"Content-Type", "application/json"});
    request->body = *body;
    request->has_body = true;
  }
  return store.client->send_blocking(*request);
}

std::unique_ptr<Runtime> runtime() { return build_runtime().value(); }

TEST(StoreSigning, TableRequestKnownAnswers) {
  // kWhen lies 999 ms past the second, so a date that rounded instead of truncating would read
  // 11:21:01 and fail here.
  EXPECT_EQ(http_date(kWhen), "Tue, 15 Dec 2026 11:21:00 GMT");
  const TableStore store = store_at(std::string(kDefaultTableEndpoint));
  EXPECT_EQ(store.endpoint, "https://acct.table.core.windows.net");
  const std::string resource = entity_resource("sessions", "session", "ab12");
  auto request = sign_table_request_at(store, "GET", resource, kWhen).value();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url,
            "https://acct.table.core.windows.net/sessions(PartitionKey='session',RowKey='ab12')");
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[0].name, "x-ms-date");
  EXPECT_EQ(request.headers[0].value, "Tue, 15 Dec 2026 11:21:00 GMT");
  EXPECT_EQ(header(request, "x-ms-version"), "2019-02-02");
  EXPECT_EQ(header(request, "Accept"), "application/json;odata=nometadata");
  // The signed text is the date, a newline, then a slash, the account and the path of the URL. On
  // this endpoint the account is in the host name, so it shows up once.
  EXPECT_EQ(table_string_to_sign("Tue, 15 Dec 2026 11:21:00 GMT", "acct", request.url),
            "Tue, 15 Dec 2026 11:21:00 GMT\n/acct/sessions(PartitionKey='session',RowKey='ab12')");
  EXPECT_EQ(header(request, "Authorization"),
            "SharedKeyLite acct:vJAit49CAwtCuB3m5v7oi2FbX957WNdjeNZZw8ZFshk=");

  // Path-style endpoints sign the account's segment too; a query is never signed.
  const TableStore local = store_at("http://127.0.0.1:10002/{account}/");
  // The placeholder became "acct" and the trailing slash was dropped, so that appending "/" and a
  // resource does not give a double slash.
  EXPECT_EQ(local.endpoint, "http://127.0.0.1:10002/acct");
  auto query = sign_table_request_at(local, "GET", "sessions()", kWhen).value();
  // The URL path is /acct/sessions(), and the account is put in front of it once more, hence
  // /acct/acct. The ?$top=1 is cut off, which is what lets the paging test below add its query to
  // an already signed request.
  EXPECT_EQ(table_string_to_sign("D", "acct", query.url + "?$top=1"), "D\n/acct/acct/sessions()");
  // Another second, another date and signature.
  auto later =
      sign_table_request_at(store, "GET", resource, kWhen + std::chrono::seconds(1)).value();
  EXPECT_NE(header(later, "Authorization"), header(request, "Authorization"));
}

TEST(StoreSigning, BlobUploadKnownAnswer) {
  // Signing needs no connection, so the client stays null.
  const DiagnosticsStorage storage{"acct", std::string(kKey), "reports-c",
                                   "https://acct.blob.core.windows.net", nullptr};
  const std::string name = "reports-c/reports/0123456789abcdef0123456789abcdef.json";
  // Unlike the table form, this text covers the method, the body length and the content type. The
  // empty lines are standard headers the upload does not send; each still needs its newline, or
  // the later fields would shift and the signature would not match.
  EXPECT_EQ(blob_string_to_sign(1234, "Tue, 15 Dec 2026 11:21:00 GMT", "acct",
                                storage.endpoint + "/" + name),
            "PUT\n\n\n1234\n\napplication/json\n\n\n\n\n\n\nx-ms-blob-type:BlockBlob\n"
            "x-ms-date:Tue, 15 Dec 2026 11:21:00 GMT\nx-ms-version:2021-12-02\n"
            "/acct/reports-c/reports/0123456789abcdef0123456789abcdef.json");
  // The length 1234 is part of the signed text, so a body whose size differs from the signed one
  // would need another signature.
  EXPECT_EQ(sign_blob_upload(storage, 1234, "Tue, 15 Dec 2026 11:21:00 GMT", name).value(),
            "SharedKey acct:9qI2sGlr5va/rtesIbQls6IdM93YhAlMkHPiHmwkDso=");
}

TEST(StoreSigning, BadKeyFailsEverySigningBeforeAnyConnection) {
  // The server would answer 201, so an upload that slipped through would succeed and leave its
  // target behind for the final check.
  HttpTestServer server([](const std::string&) { return HttpTestServer::Reply{201}; });
  // The bad keys break base64 in different ways: a length that is not a multiple of four, a line
  // break inside, unused trailing bits that are not zero, and characters outside the alphabet.
  for (const std::string key : {"em9ydmVs", "Zg=", "Zm9v\nYmFy", "Zh==", "not base64!"}) {
    SCOPED_TRACE(key);
    const TableStore store = store_at(server.base_url(), key);
    auto request = sign_table_request(store, "GET", "sessions()");
    // The valid key stops here, before the upload, since a real PUT would add a target and break
    // the check after the loop.
    if (key == "em9ydmVs") {
      EXPECT_TRUE(request);  // a valid key, for contrast
      continue;
    }
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().outermost(), kBadStorageKey);
    // The error text may end up in logs, so it must not repeat the key.
    EXPECT_EQ(request.error().message().find(key), std::string::npos);

    auto client = HttpService::create(kDiagnosticsHttp).value();
    const DiagnosticsStorage storage{"acct", key, "reports", server.base_url(), client};
    auto rt = runtime();
    auto put = rt->block_on(put_diagnostics_blob(storage, "00", DiagnosticsEnvelope{}));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().outermost(), kBadStorageKey);
  }
  // Checked once after the loop, so it covers the table signing and the uploads of every key.
  EXPECT_TRUE(server.targets().empty());
}

TEST(UrlEncoders, Tables) {
  // The two encoders differ in three characters: a space is %20 or +, a tilde is kept or becomes
  // %7E, and an asterisk becomes %2A or is kept. Non-ASCII text is encoded byte by byte, so the
  // two UTF-8 bytes C3 A9 give %C3%A9.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // input, percent_encode, form_urlencode
      {"Az09-._~", "Az09-._~", "Az09-._%7E"},
      {" ", "%20", "+"},
      {"/:%", "%2F%3A%25", "%2F%3A%25"},
      {"*+&=?", "%2A%2B%26%3D%3F", "*%2B%26%3D%3F"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"https://relay.example/auth/callback", "https%3A%2F%2Frelay.example%2Fauth%2Fcallback",
       "https%3A%2F%2Frelay.example%2Fauth%2Fcallback"},
  };
  for (const auto& [input, percent, form] : cases) {
    EXPECT_EQ(percent_encode(input), percent) << input;
    EXPECT_EQ(form_urlencode(input), form) << input;
  }
}

// ---- Against Azurite. ----

TableStore azurite_store(std::string table = azurite().table) {
  // Only the table name can vary; account, key and endpoint come from the shared Azurite instance.
  // That lets a test address a missing table with credentials that are otherwise valid.
  return make_table_store(azurite().account, azurite().key, std::move(table),
                          azurite().table_endpoint)
      .value();
}

// Appends 16 zero-padded hex digits, so entities left in a shared Azurite by other tests or
// earlier runs do not collide with new ones.
std::string unique(std::string_view prefix) {
  return fmt::format("{}{:016x}", prefix, random_u64());
}

// The steps build on each other: the PUT creates the row, the read supplies the ETag, the replace
// makes that ETag stale, and the query needs both rows before the delete removes the first.
TEST(TableStoreAzurite, EveryOperationTheRelayUses) {
  const TableStore store = azurite_store();
  const std::string row = unique("row");
  const std::string resource = entity_resource(store.table, "test", row);

  auto missing = send(store, "GET", resource).value();
  EXPECT_EQ(missing.status, 404);
  // A missing entity and a missing table both answer 404, so the status alone cannot tell them
  // apart. This is the entity half; the table half closes the test.
  EXPECT_FALSE(is_table_not_found(missing));

  // Insert or replace.
  auto put = send(store, "PUT", resource, {},
                  R"({"PartitionKey":"test","RowKey":")" + row + R"(","Name":"a"})")
                 .value();
  EXPECT_EQ(put.status, 204) << put.body;

  // Read one: properties without metadata, and an ETag.
  auto read = send(store, "GET", resource).value();
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_NE(read.body.find(R"("Name":"a")"), std::string::npos);
  EXPECT_EQ(read.body.find("odata.metadata"), std::string::npos);
  const std::string etag(read.header("ETag").value_or(""));
  ASSERT_FALSE(etag.empty());

  // Replace only if unchanged: the ETag of the read works once, then answers 412.
  const std::string replaced = R"({"PartitionKey":"test","RowKey":")" + row + R"(","Name":"b"})";
  // The first PUT gives the entity a new version, so the second one, sent with the same ETag, no
  // longer matches and is refused with 412.
  EXPECT_EQ(send(store, "PUT", resource, {{"If-Match", etag}}, replaced)->status, 204);
  EXPECT_EQ(send(store, "PUT", resource, {{"If-Match", etag}}, replaced)->status, 412);

  // Insert only if absent: 409 for an existing entity.
  EXPECT_EQ(send(store, "POST", store.table, {}, replaced)->status, 409);
  const std::string second = unique("row");
  EXPECT_EQ(send(store, "POST", store.table, {},
                 R"({"PartitionKey":"test","RowKey":")" + second + R"(","Name":"c"})")
                ->status,
            201);

  // Query, one entity a page, following the continuation headers.
  std::vector<std::string> pages;
  // The filter holds spaces and quotes and must be encoded before it goes into the URL. Naming
  // both unique rows keeps other entities of the "test" partition out of the page count.
  std::string filter = form_urlencode(
      fmt::format("PartitionKey eq 'test' and (RowKey eq '{}' or RowKey eq '{}')", row, second));
  std::string next;
  // Two pages are expected. The bound of four ends the loop if the continuation never stops, and
  // the size check below then fails instead of the test hanging.
  for (int page = 0; page < 4; ++page) {
    auto request = sign_table_request(store, "GET", store.table + "()").value();
    // The query is added after signing because it is not part of the signed text.
    request.url += "?$filter=" + filter + "&$top=1" + next;
    auto answer = store.client->send_blocking(request).value();
    ASSERT_EQ(answer.status, 200) << answer.body;
    pages.push_back(answer.body);
    auto partition = answer.header("x-ms-continuation-NextPartitionKey");
    auto row_key = answer.header("x-ms-continuation-NextRowKey");
    if (!partition) break;
    // The continuation is replaced rather than appended to, so each request carries just the
    // latest position.
    next = "&NextPartitionKey=" + form_urlencode(*partition) +
           "&NextRowKey=" + form_urlencode(row_key.value_or(""));
  }
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].find(R"("value":[{)"), std::string::npos);

  // Delete whatever version is stored; a second delete answers 404, which counts as done.
  EXPECT_EQ(send(store, "DELETE", resource, {{"If-Match", "*"}})->status, 204);
  EXPECT_EQ(send(store, "DELETE", resource, {{"If-Match", "*"}})->status, 404);

  // A table that does not exist is told apart from a missing entity.
  auto no_table =
      send(azurite_store("nosuchtable"), "GET", entity_resource("nosuchtable", "test", row))
          .value();
  EXPECT_EQ(no_table.status, 404);
  EXPECT_TRUE(is_table_not_found(no_table));
}

// The quotes and newlines in the report and log make the JSON escaping visible, and the fixed time
// and 64-character hash keep the encoded text the same on every call.
DiagnosticsEnvelope sample_envelope() {
  return DiagnosticsEnvelope{
      1700000000123, std::string(64, 'a'),
      DiagnosticsUploadRequest{1, "report \"quoted\"\n", {{"zorvel-media-1.jsonl", "{}\n", true}}}};
}

TEST(BlobWriterAzurite, StoresTheEnvelopeAsJson) {
  auto client = HttpService::create(kDiagnosticsHttp).value();
  const DiagnosticsStorage storage{azurite().account, azurite().key, azurite().container,
                                   azurite().blob_endpoint, client};
  const std::string id = unique("");
  auto rt = runtime();
  auto put = rt->block_on(put_diagnostics_blob(storage, id, sample_envelope()));
  ASSERT_TRUE(put) << put.error().message();
  auto blob =
      test::read_blob(azurite(), fmt::format("{}/reports/{}.json", azurite().container, id));
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.content_type, "application/json");
  // Compares the whole text, so field order, escaping and the lack of extra whitespace are all
  // pinned down.
  EXPECT_EQ(
      blob.body,
      R"({"received_at_unix_ms":1700000000123,"account_id_hash":")" + std::string(64, 'a') +
          R"(","request":{"schema":1,"report":"report \"quoted\"\n","logs":[{"name":"zorvel-media-1.jsonl","contents":"{}\n","truncated":true}]}})");
}

// ---- Against a scripted server. ----

TEST(BlobWriterScripted, OnlyCreatedIsSuccess) {
  // An empty error stands for a successful upload.
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {
      {201, ""},
      {200, "blob storage rejected diagnostics upload with status 200 OK"},
      {202, "blob storage rejected diagnostics upload with status 202 Accepted"},
      {307, "blob storage rejected diagnostics upload with status 307 Temporary Redirect"},
      {403, "blob storage rejected diagnostics upload with status 403 Forbidden"},
      {299, "blob storage rejected diagnostics upload with status 299 <unknown status code>"},
  };
  auto client = HttpService::create(kDiagnosticsHttp).value();
  auto rt = runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Declared before the server, so it is destroyed after it and the handler's reference stays
    // valid. Being new for each case, it must hold exactly one request.
    std::vector<test::HttpTestServer::Request> seen;
    // The explicit RequestHandler type picks the handler that receives the whole request; the
    // other tests use the one that gets just the target.
    HttpTestServer server(
        HttpTestServer::RequestHandler([&](const HttpTestServer::Request& request) {
          seen.push_back(request);
          return HttpTestServer::Reply{.status = c.status, .headers = {{"Location", "/elsewhere"}}};
        }));
    const DiagnosticsStorage storage{"acct", std::string(kKey), "reports",
                                     server.base_url() + "/acct", client};
    auto put = rt->block_on(put_diagnostics_blob(storage, "ab", sample_envelope()));
    EXPECT_EQ(put ? "" : put.error().message(), c.error);
    ASSERT_EQ(seen.size(), 1u);  // a redirect is not followed
    const auto& request = seen[0];
    EXPECT_EQ(request.method, "PUT");
    // The first "reports" is the container and the second a fixed folder inside it, with "ab" as
    // the id. The leading /acct comes from the path-style endpoint.
    EXPECT_EQ(request.target, "/acct/reports/reports/ab.json");
    EXPECT_EQ(request.header("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(request.header("x-ms-version"), "2021-12-02");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.body, encode_envelope(sample_envelope()));
    // The date comes from the clock, so no fixed signature can be expected. It is recomputed from
    // the date and body size the server received, which also shows that the sent headers agree
    // with what was signed.
    EXPECT_EQ(request.header("Authorization"),
              sign_blob_upload(storage, request.body.size(), request.header("x-ms-date"),
                               "reports/reports/ab.json")
                  .value());
  }
}

// The server accepts the request but never replies, so the upload can end only through the
// client's own limits.
TEST(BlobWriterScripted, AStalledServiceEndsWithTheClientsTimeout) {
  HttpTestServer server([](const std::string&) { return HttpTestServer::Reply{.never = true}; });
  auto client = HttpService::create(HttpClientSettings{std::chrono::seconds(3),
                                                       std::chrono::milliseconds(300), false})
                    .value();
  const DiagnosticsStorage storage{"acct", std::string(kKey), "reports", server.base_url(), client};
  auto rt = runtime();
  const auto began = std::chrono::steady_clock::now();
  auto put = rt->block_on(put_diagnostics_blob(storage, "ab", sample_envelope()));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().outermost(), kCouldNotReachBlobStorage);
  EXPECT_NE(put.error().message().find("timed out"), std::string::npos) << put.error().message();
  // Finishing in under three seconds shows that the 300 ms setting ended the wait and not the 3 s
  // one.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));

  // Refused connections end the same way.
  const DiagnosticsStorage closed{"acct", std::string(kKey), "reports", "http://127.0.0.1:1",
                                  client};
  auto refused = rt->block_on(put_diagnostics_blob(closed, "ab", sample_envelope()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), kCouldNotReachBlobStorage);
}

// A client reads an answer body up to its limit and no further: a longer one fails that request
// alone, and the next request of the same client is answered as usual.
TEST(HttpServiceScripted, AnswersPastTheBodyLimitFailOnlyTheirRequest) {
  constexpr size_t kLimit = 1000;
  HttpTestServer server([](const std::string& target) {
    // The target names the body size: "/1000" loses its slash and gives 1000 bytes of 'x'.
    return HttpTestServer::Reply{.body = std::string(std::stoul(target.substr(1)), 'x')};
  });
  auto client = HttpService::create(HttpClientSettings{std::chrono::seconds(5),
                                                       std::chrono::seconds(10), false, kLimit})
                    .value();
  struct Case {
    size_t size;
    bool read;
  };
  // The order matters: 1000 bytes are read, 1001 fail, then 1000 are read again, which shows the
  // client recovered. The 8 MiB answer followed by a 1-byte one repeats this for a body far past
  // the limit, and size 0 shows that an empty body is a success.
  for (const Case c : {Case{0, true}, Case{kLimit, true}, Case{kLimit + 1, false},
                       Case{kLimit, true}, Case{8 * 1024 * 1024, false}, Case{1, true}}) {
    SCOPED_TRACE(c.size);
    HttpRequest request;
    request.url = fmt::format("{}/{}", server.base_url(), c.size);
    auto reply = client->send_blocking(request);
    if (c.read) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->body.size(), c.size);
    } else {
      ASSERT_FALSE(reply);
      // The failure must be recognisable as an oversized answer, not just as some transport error.
      EXPECT_TRUE(answer_too_large(reply.error())) << reply.error().message();
    }
  }
}

}  // namespace
}  // namespace zorvel
