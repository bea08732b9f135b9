/*
 * Tests the media diagnostics log from the formatting of one line up to a whole child process. The
 * first tests call the line builder, the clock helpers, the budgets and the payload builders
 * directly. The MediaLog tests take a writer from a configured context, record events and close
 * the context before they read the file, because closing is what brings the queued lines to disk.
 * The MediaLogProcess tests run a helper program steered by environment variables and look at its
 * exit status, its stderr and the files it leaves. Log lines start with two clock values, so
 * comparisons strip those first.
 */
#include "app/media_diagnostics/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "app/ice_candidate.h"
#include "tests/support/child.h"

namespace zorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps a carriage return visible if one was written. getline gives the same result
// with or without a final line feed, so a test that cares about the last byte has to use read_all.
// A missing file gives an empty vector.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened gives an empty string, so back() may only be called on the result
// when the file is known to have content.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The number in the payload lets a test tell which record call a line came from, and so detect
// loss, repeats and reordering.
json::Fragment seq_payload(int seq) {
  return json::Fragment{
      json::Writer().begin_object().key("seq").number(std::int64_t{seq}).end_object().take()};
}

const json::Fragment kNull{"null"};

// The MediaLog tests run the writer inside the test process, so the file carries this process's
// own id. They all get the same name for that reason, and each needs its own temporary folder.
std::string own_log_name() { return "zorvel-media-" + std::to_string(::getpid()) + ".jsonl"; }

// Sets the state directly, without the environment. No folder, file or writer exists until the
// first media_diagnostics_writer call on the context.
std::shared_ptr<MediaDiagnostics> configured(std::string dir, MediaDiagnostics::Ids ids = {}) {
  auto context = std::make_shared<MediaDiagnostics>();
  context->state = MediaDiagnostics::Configured{std::move(dir), std::move(ids)};
  return context;
}

// The line without its two clock values, which the tests cannot know.
std::string without_clocks(const std::string& line) {
  // Static, so the pattern is compiled once. It is anchored and accepts digits only:
  // {"at_unix_ms":5,"elapsed_ms":1,"event":... becomes {"event":..., while a line with a missing
  // or negative clock fails the check and comes back unchanged.
  static const std::regex clocks(R"(^\{"at_unix_ms":[0-9]+,"elapsed_ms":[0-9]+,)");
  EXPECT_TRUE(std::regex_search(line, clocks)) << line;
  return std::regex_replace(line, clocks, "{");
}

TEST(MediaEventLine, KeyOrderIdsAndEscaping) {
  // An id without a value is left out of the line, but an empty one is written: run disappears
  // below, while profile appears as "".
  MediaDiagnostics::Ids ids{
      .build = "b-1", .run = std::nullopt, .device = "dev\"\n", .profile = ""};
  auto line = media_event_line(1700000000123, 42, "ice-candidate", "host-viewer-1", ids,
                               json::Fragment{R"({"a":1})"});
  ASSERT_TRUE(line);
  // In these raw strings \" and \n are two characters each. The line feed inside the device id
  // must come out escaped, or one event would be spread over two lines of the log.
  EXPECT_EQ(*line, R"({"at_unix_ms":1700000000123,"elapsed_ms":42,"event":"ice-candidate",)"
                   R"("role":"host-viewer-1","build":"b-1","device":"dev\"\n","profile":"",)"
                   R"("payload":{"a":1}})");
  line = media_event_line(0, 0, "e", "r", {}, kNull);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"at_unix_ms":0,"elapsed_ms":0,"event":"e","role":"r","payload":null})");
  // Text that is not UTF-8 cannot be written as JSON.
  EXPECT_FALSE(media_event_line(0, 0, "e", "bad\xff", {}, kNull));
  // The byte c3 opens a two-byte UTF-8 sequence that never ends. Broken text in the payload must
  // make the whole line fail, just as a broken role does.
  EXPECT_FALSE(
      media_event_line(0, 0, "e", "r", {}, json::Fragment{json::Writer().string("\xc3").take()}));
}

TEST(MediaEventLine, Clocks) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  // A time before the epoch gives 0 rather than a wrapped, huge number. Fractions are cut off, not
  // rounded: 1999 us is 1 ms.
  EXPECT_EQ(unix_millis(system_clock::time_point(-5s)), 0u);
  EXPECT_EQ(unix_millis(system_clock::time_point(1999us)), 1u);
  EXPECT_EQ(unix_millis(system_clock::time_point(1700000000123ms)), 1700000000123u);
  const auto start = steady_clock::now();
  // The same floor holds for elapsed time when the second point lies before the first, and 2999 us
  // again counts as 2 ms.
  EXPECT_EQ(elapsed_millis(start, start - 1s), 0u);
  EXPECT_EQ(elapsed_millis(start, start + 2999us), 2u);
}

TEST(LogBudgetTest, LastLineEndsExactlyAtTheBudgetThenNothingMore) {
  // The budget is the limit minus the size the file already has. No known size means the full
  // limit, and a file 5 bytes over it leaves 0 instead of underflowing.
  EXPECT_EQ(LogBudget(std::nullopt).budget(), kLogByteLimit);
  EXPECT_EQ(LogBudget(kLogByteLimit + 5).budget(), 0u);
  EXPECT_EQ(LogBudget(1000).budget(), kLogByteLimit - 1000);

  LogBudget ten_left(kLogByteLimit - 10);
  EXPECT_TRUE(ten_left.admit(9));  // 9 + line feed = 10
  // Nothing is left now, and even an empty line costs 1 byte for its line feed.
  EXPECT_FALSE(ten_left.admit(0));

  LogBudget stops(kLogByteLimit - 10);
  // 10 bytes and the line feed make 11, one more than is left. The next call needs only 2 and
  // would fit, so its refusal shows that the stop is remembered.
  EXPECT_FALSE(stops.admit(10));
  EXPECT_FALSE(stops.admit(1));  // once stopped, even a short line is discarded

  LogBudget full(kLogByteLimit);
  EXPECT_FALSE(full.admit(0));
}

TEST(IceBudget, FiveHundredThirteenthEventIsSkippedPerConnection) {
  DiagnosticsRole role("host-viewer-1");
  const DiagnosticsRole copy = role;
  // 511 reservations here and one through the copy use up the 512 places. After that reserve
  // returns false and counts the call in skipped, while recorded stays at 512.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(role.ice_budget->reserve());
  EXPECT_TRUE(copy.ice_budget->reserve());  // the 512th, through a copy: one shared budget
  EXPECT_FALSE(role.ice_budget->reserve());
  EXPECT_FALSE(copy.ice_budget->reserve());
  EXPECT_EQ(role.ice_budget->recorded.load(), 512);
  EXPECT_EQ(role.ice_budget->skipped.load(), 2u);
  // A role constructed anew, unlike a copied one, starts with a budget of its own.
  DiagnosticsRole other("host-viewer-2");
  EXPECT_TRUE(other.ice_budget->reserve());

  // Starting one below the maximum, the first refused call reaches it and the second must leave it
  // there. Wrapping round would turn a very large count into 0.
  role.ice_budget->skipped = std::numeric_limits<std::uint32_t>::max() - 1;
  role.ice_budget->reserve();
  role.ice_budget->reserve();
  EXPECT_EQ(role.ice_budget->skipped.load(), std::numeric_limits<std::uint32_t>::max());
}

TEST(IceBudget, BudgetIsSpentEvenWithDiagnosticsOff) {
  DiagnosticsRole role("watch");
  // No context is set up in this test, yet every call goes through the budget: 512 of the 600 are
  // counted as recorded and 600 - 512 = 88 as skipped.
  for (int i = 0; i < 600; ++i) {
    record_ice_candidate(role, IceDirection::Local, IceCandidateAction::Gathered, 0,
                         IceCandidateInfo::invalid());
  }
  EXPECT_EQ(role.ice_budget->recorded.load(), 512);
  EXPECT_EQ(role.ice_budget->skipped.load(), 88u);
}

TEST(IcePayload, NonCandidatesAreAllUnknown) {
  // A real candidate comes first, for contrast. The brackets do not stop fe80::1 from being read
  // as link-local IPv6, and the payload carries only the family and scope, not the address or
  // port.
  EXPECT_EQ(
      ice_candidate_payload(IceDirection::Local, IceCandidateAction::Gathered, 1,
                            classify_ice_candidate("candidate:1 1 tcp 7 [fe80::1] 9 typ srflx"))
          .text,
      R"({"direction":"local","action":"gathered","kind":"srflx","transport":"tcp",)"
      R"("family":"ipv6","scope":"link-local","mline":1})");
  // Neither value describes a candidate, so the four classified fields become "unknown".
  // Direction, action and mline come from the arguments and are kept.
  for (auto info : {IceCandidateInfo::end_of_candidates(), IceCandidateInfo::invalid()}) {
    EXPECT_EQ(
        ice_candidate_payload(IceDirection::Remote, IceCandidateAction::EndOfCandidates, 0, info)
            .text,
        R"({"direction":"remote","action":"end-of-candidates","kind":"unknown",)"
        R"("transport":"unknown","family":"unknown","scope":"unknown","mline":0})");
  }
  // Fields that are not set are left out of the payload instead of being written as null.
  EXPECT_EQ(operation_payload({.operation = "element-create", .factory = "queue"}).text,
            R"({"operation":"element-create","factory":"queue"})");
}

TEST(MediaLog, WritesLinesInOrderAndNothingAfterClose) {
  test::TempDir tmp;
  // Neither a nor b exists yet, so the writer has to create the parent folder as well.
  const fs::path dir = fs::path(tmp.path()) / "a" / "b";
  auto context = configured(dir.string(), {.run = "r7"});
  // Concurrent first lookups start one writer.
  std::vector<std::future<std::shared_ptr<MediaDiagnosticsWriter>>> lookups;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces a thread for each lookup. With the default policy they could run
    // lazily inside get, one after another, and would not compete.
    lookups.push_back(
        std::async(std::launch::async, [&] { return media_diagnostics_writer(*context); }));
  }
  std::set<MediaDiagnosticsWriter*> writers;
  // Eight null results would also make a set of one, which is why the writer is checked for null
  // further down.
  for (auto& lookup : lookups) writers.insert(lookup.get().get());
  ASSERT_EQ(writers.size(), 1u);
  auto writer = media_diagnostics_writer(*context);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 50; ++i) writer->record("tick", "watch", seq_payload(i));
  // close must not return before the 50 queued lines are in the file, since the file is read
  // without any further waiting. From then on lookups give null.
  context->close();
  EXPECT_FALSE(media_diagnostics_writer(*context));

  // The late record has to vanish silently: nothing on stderr, and no 51st line in the count
  // below.
  testing::internal::CaptureStderr();
  writer->record("late", "watch", kNull);  // a holder that outlives the close
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const auto lines = read_lines(dir / own_log_name());
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(without_clocks(lines[i]),
              R"({"event":"tick","role":"watch","run":"r7","payload":{"seq":)" + std::to_string(i) +
                  "}}");
  }
  // read_lines cannot show whether the last line was finished, so the last byte is checked
  // separately.
  EXPECT_EQ(read_all(dir / own_log_name()).back(), '\n');
}

TEST(MediaLog, ClosingAnUnusedContextCreatesNothing) {
  test::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "never";
  auto context = configured(dir.string());
  // The folder is created by the first lookup, not by configuring or closing. A lookup after close
  // must not start a writer either.
  context->close();
  EXPECT_FALSE(media_diagnostics_writer(*context));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(MediaLog, UnusableDirectoryIsReportedOnceAndStaysOff) {
  test::TempDir tmp;
  // A regular file in the place of a parent folder makes creation fail with error 20 on Linux.
  // Unlike missing permissions, this also works when the tests run as root.
  const fs::path file = fs::path(tmp.path()) / "file";
  std::ofstream(file) << "x";
  auto context = configured((file / "logs").string());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(media_diagnostics_writer(*context));
  // The second lookup must remember the failure. Trying again would print the message twice and
  // break the exact comparison below.
  EXPECT_FALSE(media_diagnostics_writer(*context));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[media-diagnostics] could not create log directory: Not a directory (os error 20)\n");
  context->close();
}

TEST(MediaLog, AppendsToAnExistingFileWithinWhatIsLeftOfTheBudget) {
  test::TempDir tmp;
  const fs::path path = fs::path(tmp.path()) / own_log_name();
  // The temporary stream is destroyed at the end of this statement, so the text is in the file
  // before the writer opens it.
  std::ofstream(path) << "earlier\n";
  auto context = configured(tmp.path());
  auto writer = media_diagnostics_writer(*context);
  ASSERT_TRUE(writer);
  writer->record("again", "host", kNull);
  context->close();
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(without_clocks(lines[1]), R"({"event":"again","role":"host","payload":null})");

  // A file that already holds the whole budget is never written to.
  fs::resize_file(path, kLogByteLimit);
  // The first context is closed, so a new one is needed. A full file still yields a writer; it is
  // the budget of 0 that discards the line, and the file size must not change by a single byte.
  auto full = configured(tmp.path());
  writer = media_diagnostics_writer(*full);
  ASSERT_TRUE(writer);
  writer->record("more", "host", kNull);
  full->close();
  EXPECT_EQ(fs::file_size(path), kLogByteLimit);
}

TEST(MediaLog, WriteFailureIsReportedOnceAndEndsTheWriter) {
  test::TempDir tmp;
  const fs::path path = fs::path(tmp.path()) / own_log_name();
  // /dev/full can be opened normally but fails each write for lack of space. Linked under the
  // log's name, it makes the failure appear at the first write and not when the log is opened.
  fs::create_symlink("/dev/full", path);
  auto context = configured(tmp.path());
  auto writer = media_diagnostics_writer(*context);
  ASSERT_TRUE(writer);
  testing::internal::CaptureStderr();
  writer->record("first", "host", kNull);
  // Whether these lines are queued before or after the failure is noticed depends on timing. In
  // both cases they must add no second message.
  for (int i = 0; i < 10; ++i) writer->record("later", "host", kNull);
  context->close();
  // The message is compared only after close, when the writer is done. It names the path of the
  // link, not its target.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[media-diagnostics] could not write " + path.string() +
                ": No space left on device (os error 28)\n");
}

// The log file is a FIFO that nobody reads: the writer thread stalls as on a hung disk. Recording
// must still never wait, surplus lines are dropped without a message, and what reaches the file
// is whole lines in recording order.
TEST(MediaLog, StalledWriterNeverBlocksRecording) {
  test::TempDir tmp;
  const fs::path path = fs::path(tmp.path()) / own_log_name();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The reading end has to be open before the writer starts, because opening a FIFO for writing
  // waits or fails while there is no reader. O_NONBLOCK lets this open return at once although no
  // writer exists yet.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);
  auto context = configured(tmp.path());
  auto writer = media_diagnostics_writer(*context);
  ASSERT_TRUE(writer);

  // Must be well above what the pipe and the queue hold together, or nothing would be dropped. A
  // line takes a little over 90 bytes, so a pipe of 4096 bytes is full after roughly 43 lines.
  constexpr int kEvents = 3000;
  testing::internal::CaptureStderr();
  auto recording = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEvents; ++i) writer->record("tick", "watch", seq_payload(i));
  });
  // Nothing reads the FIFO yet, so this only finishes if no record call waits for the writer.
  ASSERT_EQ(recording.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ::fcntl(reader, F_SETFL, 0);
  // With O_NONBLOCK cleared, read waits for data and returns 0 only when the writer's end is
  // closed, which ends the loop. It runs on its own thread because the writer needs room in the
  // pipe to finish while close is waiting for it.
  auto drained = std::async(std::launch::async, [&] {
    std::string text;
    char buffer[8192];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  });
  context->close();
  const std::string text = drained.get();
  ::close(reader);

  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::vector<int> seen;
  std::size_t start = 0;
  // Takes the text between two line feeds on each pass. A torn or mixed line would make the parser
  // throw and fail the test.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto value = boost::json::parse(text.substr(start, end - start));
    seen.push_back(static_cast<int>(value.at("payload").at("seq").as_int64()));
  }
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kEvents));
  EXPECT_GT(seen.size(), kLineQueueCapacity);  // what filled the pipe plus a full queue
  // Sorted and without equal neighbours means strictly rising: 0, 1, 2, 7 passes because gaps are
  // allowed, while 0, 2, 1 and 0, 1, 1 fail.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// ---- The program's entry path, in a child process ----

struct LogRun {
  test::ChildResult result;
  // Everything found in the folder after the child has ended; empty if the folder cannot be
  // listed.
  std::vector<fs::path> files;
};

LogRun run_logging_child(const std::string& log_dir, const std::string& events,
                         std::optional<std::string> failure = std::nullopt) {
  test::ChildOptions options;
  // A nullopt value means the variable is not set, which differs from an empty string. That is why
  // the expected lines contain build and device but neither run nor profile.
  options.env = {{"ZORVEL_MEDIA_DIAGNOSTICS", log_dir},    {"ZORVEL_TEST_EVENTS", events},
                 {"ZORVEL_TEST_FAIL", std::move(failure)}, {"ZORVEL_BUILD_ID", "build-9"},
                 {"ZORVEL_RUN_ID", std::nullopt},          {"ZORVEL_DEVICE_ID", "desk"},
                 {"ZORVEL_TEST_PROFILE", std::nullopt}};
  LogRun run{test::run_child(ZORVEL_TOOL_MEDIA_LOG_CHILD, {"list"}, options), {}};
  std::error_code ec;
  // With the error code the iterator does not throw for a folder that could not be created; the
  // loop then simply has no entries.
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) run.files.push_back(entry.path());
  return run;
}

TEST(MediaLogProcess, WritesOneFileNamedAfterTheProcessWithEveryKindOfEvent) {
  test::TempDir tmp;
  const auto run = run_logging_child(tmp.path(), "8");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  ASSERT_EQ(run.files.size(), 1u);
  // The child's process id is not known here, so the name is matched against a pattern.
  // regex_match has to cover the whole name, so no prefix or suffix slips through.
  EXPECT_TRUE(std::regex_match(run.files[0].filename().string(),
                               std::regex(R"(zorvel-media-[1-9][0-9]*\.jsonl)")));
  const auto lines = read_lines(run.files[0]);
  const std::string ids = R"("build":"build-9","device":"desk",)";
  const std::string expected[] = {
      R"({"event":"test-event","role":"host",)" + ids + R"("payload":{"seq":0}})",
      R"({"event":"connection-state","role":"watch",)" + ids + R"("payload":"connected"})",
      R"({"event":"operation-finished","role":"watch",)" + ids +
          R"("payload":{"operation":"element-create","element":"decoder","factory":"avdec_h264",)"
          R"("duration_ms":3,"success":true}})",
      R"({"event":"ice-candidate","role":"host-viewer-1",)" + ids +
          R"("payload":{"direction":"remote","action":"submitted","kind":"host","transport":"udp",)"
          R"("family":"ipv4","scope":"private","mline":0}})",
  };
  ASSERT_EQ(lines.size(), 8u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string want = expected[i % 4];
    if (i == 4) want = std::regex_replace(want, std::regex(R"("seq":0)"), R"("seq":4)");
    EXPECT_EQ(without_clocks(lines[i]), want);
  }
  const std::string text = read_all(run.files[0]);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(MediaLogProcess, UnwritableFolderGivesOneLineAndTheCommandSucceeds) {
  test::TempDir tmp;
  const fs::path file = fs::path(tmp.path()) / "plain-file";
  std::ofstream(file) << "x";
  // Twenty events meet the same unusable folder, yet there is one message, and the failed logging
  // must not change the exit status.
  const auto run = run_logging_child((file / "logs").string(), "20");
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err,
            "[media-diagnostics] could not create log directory: Not a directory (os error 20)\n");
}

TEST(MediaLogProcess, EveryQueuedLineIsWrittenBeforeTheErrorReport) {
  test::TempDir tmp;
  // A command that fails must still leave all 120 lines behind, and stderr must hold its error
  // alone.
  const auto run = run_logging_child(tmp.path(), "120", "scripted failure");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err, "Error: scripted failure\n");
  ASSERT_EQ(run.files.size(), 1u);
  EXPECT_EQ(read_lines(run.files[0]).size(), 120u);
}

TEST(MediaLogProcess, EmptyFolderTextMeansTheCurrentFolder) {
  test::TempDir tmp;
  test::ChildOptions options;
  // The log lands in the child's working folder, so that is set to the temporary one to keep the
  // file away from the tests' own folder.
  options.cwd = tmp.path();
  options.env = {{"ZORVEL_MEDIA_DIAGNOSTICS", ""}, {"ZORVEL_TEST_EVENTS", "3"}};
  const auto result = test::run_child(ZORVEL_TOOL_MEDIA_LOG_CHILD, {"list"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(tmp.path())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_lines(files[0]).size(), 3u);
}

TEST(MediaLogProcess, NothingIsCreatedWithoutTheVariable) {
  test::TempDir tmp;
  test::ChildOptions options;
  options.cwd = tmp.path();
  // Events are still requested, so an empty folder shows that the unset variable alone keeps the
  // log off. An empty value, as in the test above, switches it on.
  options.env = {{"ZORVEL_MEDIA_DIAGNOSTICS", std::nullopt}, {"ZORVEL_TEST_EVENTS", "5"}};
  const auto result = test::run_child(ZORVEL_TOOL_MEDIA_LOG_CHILD, {"list"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace zorvel
