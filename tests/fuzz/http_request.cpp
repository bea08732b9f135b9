// A request to the relay's routes: the head as its connections read it, the client behind a
// trusted proxy as the sign-in limits count it, the query string as the sign-in and presence
// routes decode it, the content type and the session guard's bearer
// token as the friends routes judge them, and a JSON body as "POST /friends" reads it.
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "platform/text.h"
#include "signal/auth.h"
#include "signal/http.h"
#include "signal/json.h"
#include "signal/server.h"
#include "signal/session_guard.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/request_head.h"

using namespace zorvel;

namespace {

void read_query_string(std::string_view query) {
  // Every byte that is not UTF-8 becomes U+FFFD (three bytes): the answers that echo a value
  // must stay valid JSON.
  const auto decoded = form_decode(query);
  FUZZ_CHECK(valid_utf8(decoded));
  FUZZ_CHECK(decoded.size() <= 3 * query.size());
  std::optional<std::string> code, state, error, ids, wait, since;
  (void)read_query(query, {{"code", &code}, {"state", &state}, {"error", &error}});
  (void)read_query(query, {{"state", &state}});
  (void)read_query(query, {{"ids", &ids}, {"wait", &wait}, {"since", &since}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  http::request_parser<http::empty_body> parser;
  size_t used = 0;
  if (!fuzz::read_head(parser, bytes, used)) {
    // The query reader also sees what no head carries (bytes that are not a target).
    read_query_string(bytes);
    return 0;
  }
  const HttpRequestHead& head = parser.get().base();
  const asio::ip::address trusted[] = {asio::ip::make_address("127.0.0.1"),
                                       asio::ip::make_address("::1")};
  const auto client = forwarded_client(trusted[0], head, trusted);
  const SignInClient counted = sign_in_client(client);
  FUZZ_CHECK(!counted.address.empty() && !counted.network.empty());
  const std::string_view target = head.target();
  const size_t question = target.find('?');
  if (question != std::string_view::npos) read_query_string(target.substr(question + 1));

  for (auto it = head.begin(); it != head.end(); ++it) {
    if (it->name() != http::field::authorization) continue;
    const std::string_view value = it->value();
    if (auto token = bearer_token(value)) {
      FUZZ_CHECK(!token->empty());
      FUZZ_CHECK(value.find(*token) != std::string_view::npos);
      FUZZ_CHECK(token->front() != ' ' && token->back() != ' ');
    }
  }
  if (!is_json_content_type(head)) return 0;

  // The body, as read after the head with the friends route's limit.
  if (declares_body_over(parser, kJsonBodyLimit)) return 0;
  http::request_parser<http::string_body> body_parser(std::move(parser));
  body_parser.body_limit(kJsonBodyLimit);
  std::string_view rest = bytes.substr(used);
  while (!body_parser.is_done()) {
    beast::error_code ec;
    const size_t n = body_parser.put(asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    if (ec && ec != http::error::need_more) return 0;
    if (n == 0) {
      // Nothing more will come: the connection ends here.
      body_parser.put_eof(ec);
      if (ec || !body_parser.is_done()) return 0;
    }
  }
  const std::string& body = body_parser.get().body();
  FUZZ_CHECK(body.size() <= kJsonBodyLimit);
  (void)json::parse(body);
  return 0;
}
