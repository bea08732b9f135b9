// Table storage's answers as the relay reads them: an entity, a page of the friendship query
// (its continuation headers and entities), an error body, a session row.
//
// The input is an answer in a plain form: the status on the first line, then "name: value"
// header lines up to an empty line, then the body.
#include <string>
#include <vector>

#include "platform/text.h"
#include "signal/auth.h"
#include "signal/store.h"
#include "signal/store/social.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

namespace {

HttpReply read_reply(std::string_view text) {
  HttpReply reply;
  const size_t line_end = text.find('\n');
  const std::string_view status = text.substr(0, line_end);
  for (char c : status) {
    if (c < '0' || c > '9' || reply.status > 99) break;
    reply.status = reply.status * 10 + (c - '0');
  }
  text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    reply.headers.push_back({ascii_lower(line.substr(0, colon)), std::string(value)});
  }
  reply.body = std::string(text);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const HttpReply reply = read_reply(text);
  (void)is_table_not_found(reply);
  if (auto entity = read_entity_reply(reply); entity && *entity) {
    (void)relationship_from_entity((*entity)->value);
  }
  std::vector<Relationship> rows;
  if (auto continuation = read_friendship_page(reply, rows)) {
    // Sent back in a query string: nothing in it may need escaping there.
    for (char c : *continuation)
      FUZZ_CHECK(c != ' ' && c != '#' && c != '\n' && static_cast<unsigned char>(c) < 0x80);
  }
  if (auto row = parse_session_row(reply.body)) {
    const auto again = parse_session_row(encode_session_row("row", *row));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->identity == row->identity && again->created_at == row->created_at);
  }
  (void)created_from_text(reply.body);
  return 0;
}
