/*
 * Handles a diagnostics upload from admission to stored report. A request first needs a permit, a
 * session and room in its account's upload window; then its body is read against a time limit,
 * parsed, validated and stored under a random id, which the answer carries. Parsing settles only
 * the shape of the JSON, through tables of fields that write straight into the request, so
 * validate_upload has to run before the values are used. Requests share the permits and the upload
 * windows, and the windows are changed only under their mutex.
 */
#include "signal/diagnostics.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>

#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/random.h"
#include "platform/text.h"
#include "signal/json.h"
#include "signal/session_guard.h"

namespace zorvel {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogPrefix = "zorvel-media-";
constexpr std::string_view kLogSuffix = ".jsonl";

// A field of one of the upload's records, read from an object member or an array element.
using FieldReader = std::function<bool(const json::Value&)>;
// One row of a record's table. Required fields must come before optional ones, since the array
// form assigns values by position. The reader stores through what it captured, so a table must not
// outlive its targets.
struct RecordField {
  std::string_view key;
  bool required;
  FieldReader read;
};

// Reads a record strictly: an object whose keys are exactly the record's own (none repeated,
// every required one present), or an array of its values in field order with at least the
// required ones.
bool read_record(const json::Value& value, std::span<const RecordField> fields) {
  if (const auto* members = value.object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : *members) {
      size_t index = 0;
      while (index < fields.size() && fields[index].key != member.key) ++index;
      if (index == fields.size() || seen[index]) return false;
      seen[index] = true;
      // Values are stored as they are read, so a record refused later leaves its target partly
      // filled; parse_upload_request then returns an error instead of the request.
      if (!fields[index].read(member.value)) return false;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return false;
    }
    return true;
  }
  if (const auto* elements = value.array()) {
    // Counts the leading required fields. The upload's table gives 2, so an array of two or three
    // elements fits and one of four does not; a log needs exactly three.
    size_t required = 0;
    while (required < fields.size() && fields[required].required) ++required;
    if (elements->size() < required || elements->size() > fields.size()) return false;
    for (size_t i = 0; i < elements->size(); ++i) {
      if (!fields[i].read((*elements)[i])) return false;
    }
    return true;
  }
  return false;
}

bool read_text(const json::Value& value, std::string& out) {
  const auto* text = value.string();
  if (text == nullptr) return false;
  out = *text;
  return true;
}

bool read_log(const json::Value& value, DiagnosticsUploadLog& log) {
  const RecordField fields[] = {
      {"name", true, [&](const json::Value& v) { return read_text(v, log.name); }},
      {"contents", true, [&](const json::Value& v) { return read_text(v, log.contents); }},
      {"truncated", true,
       [&](const json::Value& v) {
         const auto* flag = std::get_if<bool>(&v.data);
         if (flag != nullptr) log.truncated = *flag;
         return flag != nullptr;
       }},
  };
  return read_record(value, fields);
}

// Decodes one UTF-8 character at text[i] (the text is valid UTF-8: it came out of the JSON
// reader) and advances i.
char32_t next_char(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length, and the mask keeps its payload bits. For E2 80 83 the length
  // is 3 and the mask 0x0F, leaving 2; the next bytes make it 0x80 and then 0x2003.
  const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length && i + k < text.size(); ++k) {
    c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += length;
  return c;
}

// U+200B lies just outside the range ending at U+200A, so a text made only of zero width spaces is
// not blank.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// An empty text is blank too, which is how an empty report gets refused.
bool blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!unicode_space(next_char(text, i))) return false;
  }
  return true;
}

bool valid_log_name(std::string_view name) {
  // Prefix and suffix take 13 and 6 bytes, so 20 to 29 bytes leave one to ten digits. The lower
  // bound also keeps the two from overlapping and the subtraction below from wrapping.
  if (name.size() < 20 || name.size() > 29 || !name.starts_with(kLogPrefix) ||
      !name.ends_with(kLogSuffix)) {
    return false;
  }
  const std::string_view digits =
      name.substr(kLogPrefix.size(), name.size() - kLogPrefix.size() - kLogSuffix.size());
  // Gives each number a single spelling: "7" passes, "07" and "0" do not.
  if (digits.empty() || digits.front() == '0') return false;
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  uint32_t number = 0;
  // Ten digits can still overflow: 4294967295 passes, 4294967296 sets ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec == std::errc() && end == digits.data() + digits.size() && number > 0;
}

// A Content-Length that reads as an unsigned 64-bit decimal number ("+" allowed), or none.
std::optional<uint64_t> declared_length(const HttpRequestHead& head) {
  auto it = head.find(http::field::content_length);
  if (it == head.end()) return std::nullopt;
  const auto length = parse_decimal<uint64_t>(it->value());
  if (!length) return std::nullopt;
  return *length;
}

HttpResponse refuse(http::status status, std::string_view text) {
  return plain_response(status, std::string(text));
}

}  // namespace

Result<DiagnosticsUploadRequest> parse_upload_request(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(std::move(value.error()));
  DiagnosticsUploadRequest request;
  const RecordField fields[] = {
      {"schema", true,
       [&](const json::Value& v) {
         const auto* number = std::get_if<uint64_t>(&v.data);
         // The range check must precede the cast: 4294967297 would otherwise wrap to 1 and pass as
         // the accepted schema.
         if (number == nullptr || *number > std::numeric_limits<uint32_t>::max()) return false;
         request.schema = static_cast<uint32_t>(*number);
         return true;
       }},
      {"report", true, [&](const json::Value& v) { return read_text(v, request.report); }},
      {"logs", false,
       [&](const json::Value& v) {
         const auto* logs = v.array();
         if (logs == nullptr) return false;
         // Sized up front so that each log is read into its own element. The number of logs is
         // limited later, by validate_upload.
         request.logs.resize(logs->size());
         for (size_t i = 0; i < logs->size(); ++i) {
           if (!read_log((*logs)[i], request.logs[i])) return false;
         }
         return true;
       }},
  };
  if (!read_record(*value, fields)) return fail("not a diagnostics upload");
  return request;
}

bool validate_upload(const DiagnosticsUploadRequest& request) {
  if (request.schema != 1) return false;
  if (blank(request.report)) return false;
  // Counts decoded bytes, whereas kMaxUploadBody counts the JSON as sent, where one escaped
  // character can take six.
  if (request.report.size() > kMaxReportBytes) return false;
  if (request.logs.size() > kMaxUploadLogs) return false;
  for (const auto& log : request.logs) {
    if (!valid_log_name(log.name) || log.contents.size() > kMaxLogBytes) return false;
  }
  return true;
}

bool check_upload_window(UploadWindows& windows, const std::string& account_id,
                         std::chrono::steady_clock::time_point now) {
  // Dropping expired windows first both frees room in the table and lets a returning account start
  // afresh. With uploads at 0, 10 and 50 seconds, a fourth is refused at 59 and admitted at 60.
  std::erase_if(windows.by_account, [&](const auto& entry) {
    return now - entry.second.started >= kUploadWindowLength;
  });
  auto it = windows.by_account.find(account_id);
  if (it == windows.by_account.end()) {
    // A full table turns away only accounts without a current window; the others keep their
    // remaining uploads.
    if (windows.by_account.size() >= kMaxUploadWindows) return false;
    it = windows.by_account.emplace(account_id, UploadWindow{now, 0}).first;
  }
  if (it->second.count >= kUploadsPerWindow) return false;
  ++it->second.count;
  return true;
}

std::string draw_report_id() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The storage and the account id are not copied into this coroutine, so both must stay alive until
// it has finished.
asio::awaitable<Result<>> store_diagnostics_report(const DiagnosticsStorage& storage,
                                                   std::string report_id,
                                                   std::string_view account_id,
                                                   DiagnosticsUploadRequest request) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast below would turn into a huge
  // number; 0 is stored instead.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  DiagnosticsEnvelope envelope{
      .received_at_unix_ms = ms > 0 ? static_cast<uint64_t>(ms) : 0,
      .account_id_hash = sha256_hex(account_id),
      .request = std::move(request),
  };
  co_return co_await put_diagnostics_blob(storage, std::move(report_id), envelope);
}

asio::awaitable<HttpResponse> post_diagnostics(const DiagnosticsContext& context, AuthShare auth,
                                               HttpRequestHead head, ReadBody read_body) {
  // Held until the handler ends, however it ends.
  auto permit = context.upload_permits->try_acquire();
  if (!permit) co_return refuse(http::status::too_many_requests, kTooManyUploads);

  auto identity = co_await require_session(auth, head);
  if (!identity) co_return std::move(identity.error());

  bool admitted = false;
  {
    // The inner scope releases the lock before the body is read, so a slow upload does not hold up
    // other accounts. The upload is counted here even if it is refused further down: three invalid
    // bodies use up the window.
    auto guard = co_await context.upload_windows->mutex.lock();
    admitted = check_upload_window(context.upload_windows->value, identity->id,
                                   std::chrono::steady_clock::now());
  }
  if (!admitted) co_return refuse(http::status::too_many_requests, kUploadLimitReached);
  if (!context.storage) co_return refuse(http::status::service_unavailable, kUploadsUnavailable);
  // Refuses an oversized body before reading it. A missing or unreadable length passes, and the
  // limit given to read_body applies.
  if (auto length = declared_length(head); length && *length > kMaxUploadBody) {
    co_return refuse(http::status::payload_too_large, kUploadTooLarge);
  }

  asio::steady_timer deadline(co_await asio::this_coro::executor, kUploadReadTime);
  // Whichever finishes first cancels the other. A body that read_body refuses comes back as a
  // value at index 0, so it is not mistaken for a timeout.
  auto raced = co_await (read_body(kMaxUploadBody) || deadline.async_wait(use_tuple));
  if (raced.index() == 1) co_return refuse(http::status::request_timeout, kUploadTimedOut);
  auto body = std::get<0>(std::move(raced));
  if (!body) {
    const bool too_large = body.error().status == http::status::payload_too_large;
    co_return refuse(too_large ? http::status::payload_too_large : http::status::bad_request,
                     too_large ? kUploadTooLarge : kInvalidUpload);
  }
  auto request = parse_upload_request(*body);
  if (!request || !validate_upload(*request))
    co_return refuse(http::status::bad_request, kInvalidUpload);

  std::string report_id = draw_report_id();
  // The id is passed as a copy because the answer below still needs it.
  auto stored = co_await store_diagnostics_report(*context.storage, report_id, identity->id,
                                                  std::move(*request));
  if (!stored) {
    // The cause goes to the console only; the client gets the same answer as when no storage is
    // configured.
    console::err_line(std::string(kUploadFailed) + stored.error().message());
    co_return refuse(http::status::service_unavailable, kUploadsUnavailable);
  }
  json::Writer out;
  out.begin_object().key("report_id").string(report_id).end_object();
  HttpResponse response{http::status::created, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = out.take();
  co_return response;
}

}  // namespace zorvel
