// The relay's reading of an opening handshake: a request head is either refused with one of
// the handshake's answers or accepted, and an accepted one gets a 101 answer that a client can
// read back with the accept value of its key.
#include <boost/beast/http.hpp>

#include "signal/relay.h"
#include "signal/websocket.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/request_head.h"

using namespace zorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::empty_body> parser;
  size_t used = 0;
  if (!fuzz::read_head(parser, fuzz::text(data, size), used)) return 0;
  const HttpRequestHead& head = parser.get().base();
  if (auto refusal = upgrade_refusal(head)) {
    const auto status = refusal->result();
    FUZZ_CHECK(status == http::status::bad_request || status == http::status::method_not_allowed);
    return 0;
  }
  const std::string_view key = head[http::field::sec_websocket_key];
  FUZZ_CHECK(!key.empty());
  const std::string answer = websocket_switch_answer(key);
  http::response_parser<http::empty_body> reader;
  reader.skip(true);
  beast::error_code ec;
  reader.put(asio::buffer(answer), ec);
  FUZZ_CHECK(!ec && reader.is_header_done());
  FUZZ_CHECK(reader.get().result() == http::status::switching_protocols);
  FUZZ_CHECK(reader.get()[http::field::sec_websocket_accept] == websocket_accept(key));
  FUZZ_CHECK(websocket_accept(key).size() == 28);
  return 0;
}
