/*
 * Feeds hand-built statistics to the functions that turn a webrtcbin get-stats reply into JSON:
 * totals by direction and kind, and the ICE route in use. Stats builds one structure with exactly
 * typed fields, and Reply nests such structures under field names, which also act as the ids that
 * streams and transports refer to. The order of adding matters, because real numbers come from the
 * last stream that applies. No peer connection is made; the cases need GStreamer initialised and
 * nothing else.
 */
#include "app/media_diagnostics/webrtc_monitor.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <string>
#include <vector>

#include "app/media_commands.h"

namespace zorvel {
namespace {

// One statistics structure of a get-stats reply, as webrtcbin types its fields.
class Stats {
 public:
  // The "type" enum tells the code under test what a structure is: a codec, an RTP stream, a
  // transport or a candidate. The structure's name is the same for all of them.
  explicit Stats(GstWebRTCStatsType type)
      : s_(gst_structure_new("stats", "type", GST_TYPE_WEBRTC_STATS_TYPE, type, nullptr)) {}
  // The object owns a raw structure, so a copy would free it twice.
  Stats(const Stats&) = delete;
  ~Stats() { gst_structure_free(s_); }
  // The setters differ in the GType they store, because the readers under test check it. The typed
  // parameter matters as well: gst_structure_set is variadic, and a plain int literal passed
  // straight to it would be read with the wrong width.
  Stats& u64(const char* field, guint64 value) {
    gst_structure_set(s_, field, G_TYPE_UINT64, value, nullptr);
    return *this;
  }
  Stats& u32(const char* field, guint value) {
    gst_structure_set(s_, field, G_TYPE_UINT, value, nullptr);
    return *this;
  }
  Stats& i64(const char* field, gint64 value) {
    gst_structure_set(s_, field, G_TYPE_INT64, value, nullptr);
    return *this;
  }
  // Signed 32-bit fields serve for a loss count of that width and, elsewhere, as deliberately
  // wrong types.
  Stats& i32(const char* field, gint value) {
    gst_structure_set(s_, field, G_TYPE_INT, value, nullptr);
    return *this;
  }
  Stats& f64(const char* field, double value) {
    gst_structure_set(s_, field, G_TYPE_DOUBLE, value, nullptr);
    return *this;
  }
  Stats& text(const char* field, const char* value) {
    gst_structure_set(s_, field, G_TYPE_STRING, value, nullptr);
    return *this;
  }
  // rtpjitterbuffer's own statistics, inside an inbound stream.
  Stats& jitterbuffer(guint64 pushed, guint64 lost, guint64 late, guint64 duplicates, guint64 rtx,
                      guint64 rtx_success, guint64 avg_jitter_ns, double per_packet,
                      guint64 rtt_ns) {
    // Jitter and round-trip time are given in nanoseconds here and reported in milliseconds, so
    // 10'000'000 becomes 10.0.
    GstStructure* jb = gst_structure_new(
        "application/x-rtp-jitterbuffer-stats", "num-pushed", G_TYPE_UINT64, pushed, "num-lost",
        G_TYPE_UINT64, lost, "num-late", G_TYPE_UINT64, late, "num-duplicates", G_TYPE_UINT64,
        duplicates, "rtx-count", G_TYPE_UINT64, rtx, "rtx-success-count", G_TYPE_UINT64,
        rtx_success, "avg-jitter", G_TYPE_UINT64, avg_jitter_ns, "rtx-per-packet", G_TYPE_DOUBLE,
        per_packet, "rtx-rtt", G_TYPE_UINT64, rtt_ns, nullptr);
    // Setting a structure as a field stores a copy, so the local one still has to be freed.
    gst_structure_set(s_, "gst-rtpjitterbuffer-stats", GST_TYPE_STRUCTURE, jb, nullptr);
    gst_structure_free(jb);
    return *this;
  }
  // The pointer is borrowed and valid only while this object lives.
  const GstStructure* get() const { return s_; }

 private:
  GstStructure* s_;
};

// A get-stats reply: every field a statistics structure, in the order added.
class Reply {
 public:
  Reply() : s_(gst_structure_new_empty("application/x-webrtc-stats")) {}
  Reply(const Reply&) = delete;
  ~Reply() { gst_structure_free(s_); }
  Reply& add(const char* field, const Stats& stats) {
    // The reply keeps its own copy, so one Stats can go into several replies, and changing it
    // after this call has no effect on them.
    gst_structure_set(s_, field, GST_TYPE_STRUCTURE, stats.get(), nullptr);
    return *this;
  }
  const GstStructure* get() const { return s_; }

 private:
  GstStructure* s_;
};

// Parsing throws on malformed text, so a payload that is not valid JSON fails the test by itself.
boost::json::value parsed(const json::Fragment& fragment) {
  return boost::json::parse(fragment.text);
}

class WebRtcMonitorPayloads : public ::testing::Test {
 protected:
  // The structures use GStreamer's own value types, which have to be registered before the first
  // one is built.
  void SetUp() override { ASSERT_TRUE(init_gstreamer()); }
};

// The integers of a kind are sums over its streams; the real numbers come from the last stream of
// that kind in the reply, also when that stream lacks them (jitter then reads 0) but not for
// jitter-buffer figures a stream does not carry.
TEST_F(WebRtcMonitorPayloads, InboundTotalsSumCountersAndKeepTheLastStreamsRealNumbers) {
  // The second stream refers to this codec by the field name it gets in the reply, "codec-video".
  Stats codec(GST_WEBRTC_STATS_CODEC);
  codec.text("mime-type", "video/H264");
  Stats first(GST_WEBRTC_STATS_INBOUND_RTP);
  // A loss count may be negative: -3 here plus 5 from the second stream gives the 2 expected
  // below, with no clamping at zero for the single stream.
  first.text("kind", "video")
      .u64("packets-received", 100)
      .u64("bytes-received", 9000)
      .i64("packets-lost", -3)
      .u64("packets-repaired", 1)
      .u64("packets-discarded", 2)
      .u64("packets-duplicated", 3)
      .f64("jitter", 0.25)
      .u32("nack-count", 4)  // a 32-bit field reads too
      .u32("pli-count", 5)
      .u64("fir-count", 6)
      .jitterbuffer(90, 7, 8, 9, 10, 11, 2'500'000, 0.5, 40'000'000);
  // This stream uses narrower integer fields than the first, so the sums also show that both
  // widths are read. Its jitter of 0.004 s would read as 4 ms.
  Stats second(GST_WEBRTC_STATS_INBOUND_RTP);
  second
      .text("codec-id", "codec-video")  // no "kind": classified by its codec
      .u32("packets-received", 20)
      .u64("bytes-received", 1000)
      .i32("packets-lost", 5)
      .f64("jitter", 0.004)
      .jitterbuffer(19, 1, 1, 1, 2, 2, 1'000'000, 0.25, 10'000'000);
  // Being last, this stream decides jitter_ms, but it has no jitter-buffer structure, so those
  // figures stay as the second stream left them.
  Stats third(GST_WEBRTC_STATS_INBOUND_RTP);
  third.text("kind", "video").u64("packets-received", 1).u64("nack-count", 1);  // no jitter at all
  Reply reply;
  reply.add("codec-video", codec).add("in-1", first).add("in-2", second).add("in-3", third);

  const auto payload = parsed(webrtc_stats_payload(reply.get())).as_object();
  const auto& video = payload.at("inbound_video").as_object();
  // The counters are sums: packets are 100 + 20 + 1 = 121, NACKs 4 + 0 + 1 = 5, late packets 8 + 1
  // = 9 and retransmission requests 10 + 2 = 12. A counter that a stream lacks adds nothing.
  const std::vector<std::pair<const char*, boost::json::value>> expected = {
      {"packets_received", 121},
      {"payload_bytes_received", 10000},
      {"packets_lost", 2},
      {"packets_repaired", 1},
      {"packets_discarded", 2},
      {"packets_duplicated", 3},
      {"jitter_ms", 0.0},  // the last stream has no "jitter"
      {"nack_sent", 5},
      {"pli_sent", 5},
      {"fir_sent", 6},
      {"rtx_requested", 12},
      {"rtx_succeeded", 13},
      {"packets_late", 9},
      {"jitterbuffer_packets_pushed", 109},
      {"jitterbuffer_packets_lost", 8},
      {"jitterbuffer_packets_duplicated", 10},
      {"jitterbuffer_avg_jitter_ms", 1.0},  // from the second stream, the last that carried them
      {"jitterbuffer_rtx_per_packet", 0.25},
      {"jitterbuffer_rtx_rtt_ms", 10.0},
  };
  // This has to be an assertion that stops the test, since the loop below indexes the expected
  // list by the payload's members.
  ASSERT_EQ(video.size(), expected.size()) << boost::json::serialize(video);
  std::size_t index = 0;
  for (const auto& member : video) {  // every key, in its order
    SCOPED_TRACE(expected[index].first);
    EXPECT_EQ(member.key(), expected[index].first);
    // If either side is a real number the two are compared as reals, so a figure written as 0
    // would still match 0.0. Counters are compared as integers.
    if (member.value().is_double() || expected[index].second.is_double()) {
      EXPECT_DOUBLE_EQ(member.value().to_number<double>(),
                       expected[index].second.to_number<double>());
    } else {
      EXPECT_EQ(member.value().to_number<std::int64_t>(),
                expected[index].second.to_number<std::int64_t>());
    }
    ++index;
  }
  // A kind without streams is null, not an object full of zeros, and the unclassified count is
  // left out when there is nothing to count.
  EXPECT_TRUE(payload.at("outbound_video").is_null());
  EXPECT_TRUE(payload.at("inbound_audio").is_null());
  EXPECT_FALSE(payload.contains("unclassified_streams"));

  // With the jitter-less stream left out, the last jitter is the second stream's.
  Reply two;
  two.add("codec-video", codec).add("in-1", first).add("in-2", second);
  // The value 0.004 s times 1000 gives 4.0. as_double accepts no integer, so the payload must
  // write even a whole figure as a real number.
  const auto jitter =
      parsed(webrtc_stats_payload(two.get())).at("inbound_video").at("jitter_ms").as_double();
  EXPECT_DOUBLE_EQ(jitter, 4.0);
}

// A "kind" field is matched exactly. Without one, the "codec-id" leads to a codec structure, and
// the part of its mime type before the slash decides, in lower case. A stream that neither way
// settles is counted as unclassified, not dropped.
TEST_F(WebRtcMonitorPayloads, StreamsAreClassifiedOrCountedAsUnclassified) {
  struct Row {
    const char* name;
    const char* kind;       // the stream's "kind" field, if any
    const char* codec_id;   // its "codec-id", if any
    const char* mime_type;  // the mime type of the codec it names, if that codec exists
    const char* expected;   // "inbound_video", "inbound_audio" or "unclassified"
  };
  // Two examples: "Video/H264" is cut to "Video" and lower-cased to "video", while "AUDIO" has no
  // slash and is taken whole. The spelling "Video" as a kind gets no such treatment.
  const Row rows[] = {
      {"kind video", "video", nullptr, nullptr, "inbound_video"},
      {"kind audio", "audio", nullptr, nullptr, "inbound_audio"},
      {"kind Video is compared as it is", "Video", nullptr, nullptr, "unclassified"},
      {"unknown kind", "data", nullptr, nullptr, "unclassified"},
      {"mime type lower-cased", nullptr, "codec-x", "Video/H264", "inbound_video"},
      {"mime type without a slash", nullptr, "codec-x", "AUDIO", "inbound_audio"},
      {"codec of another kind", nullptr, "codec-x", "application/rtx", "unclassified"},
      {"codec without a mime type", nullptr, "codec-x", nullptr, "unclassified"},
      {"codec id naming nothing", nullptr, "codec-missing", "video/H264", "unclassified"},
      {"nothing to go by", nullptr, nullptr, nullptr, "unclassified"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Stats stream(GST_WEBRTC_STATS_INBOUND_RTP);
    stream.u64("packets-received", 7);
    if (row.kind) stream.text("kind", row.kind);
    if (row.codec_id) stream.text("codec-id", row.codec_id);
    Stats codec(GST_WEBRTC_STATS_CODEC);
    if (row.mime_type) codec.text("mime-type", row.mime_type);
    // Statistics that are not RTP streams are never counted.
    Stats transport(GST_WEBRTC_STATS_TRANSPORT);
    // The remote report carries kind "video" on purpose: if kind alone were checked, it would show
    // up in the totals of rows that expect no video.
    Stats remote(GST_WEBRTC_STATS_REMOTE_INBOUND_RTP);
    remote.text("kind", "video");
    Reply reply;
    // The codec is added under "codec-x" only, so the row that names "codec-missing" points at
    // nothing even though it gives a usable mime type.
    if (row.codec_id && std::string(row.codec_id) == "codec-x") reply.add("codec-x", codec);
    reply.add("stream", stream).add("transport", transport).add("remote", remote);

    const auto payload = parsed(webrtc_stats_payload(reply.get())).as_object();
    // Both kinds are checked for each row, so a stream counted under the wrong kind, or under two,
    // is noticed.
    for (const char* key : {"inbound_video", "inbound_audio"}) {
      if (std::string(row.expected) == key) {
        EXPECT_EQ(payload.at(key).at("packets_received").to_number<std::uint64_t>(), 7u);
      } else {
        EXPECT_TRUE(payload.at(key).is_null()) << key;
      }
    }
    if (std::string(row.expected) == "unclassified") {
      EXPECT_EQ(payload.at("unclassified_streams").to_number<std::uint64_t>(), 1u);
    } else {
      EXPECT_FALSE(payload.contains("unclassified_streams"));
    }
  }
}

TEST_F(WebRtcMonitorPayloads, OutboundTotalsAndAnAudioOnlyReply) {
  // The two audio streams add up to 50 + 5 = 55 packets and 4000 + 400 = 4400 bytes. The signed -9
  // of the second adds 0 to the PLI count and does not wrap to a huge number, so the total stays
  // 2.
  Stats a(GST_WEBRTC_STATS_OUTBOUND_RTP);
  a.text("kind", "audio")
      .u64("packets-sent", 50)
      .u64("bytes-sent", 4000)
      .u32("nack-count", 1)
      .u32("pli-count", 2)
      .u32("fir-count", 3);
  Stats b(GST_WEBRTC_STATS_OUTBOUND_RTP);
  b.text("kind", "audio").u32("packets-sent", 5).u64("bytes-sent", 400).i32("pli-count", -9);
  // The kind "screen" is neither audio nor video, so this stream appears in the unclassified count
  // and its packet is in no total.
  Stats odd(GST_WEBRTC_STATS_OUTBOUND_RTP);
  odd.text("kind", "screen").u64("packets-sent", 1);
  Reply reply;
  reply.add("out-a", a).add("out-b", b).add("out-odd", odd);
  const auto payload = parsed(webrtc_stats_payload(reply.get()));
  // A signed field where an unsigned one belongs reads 0.
  EXPECT_EQ(boost::json::serialize(payload),
            R"({"inbound_video":null,"outbound_video":null,"inbound_audio":null,)"
            R"("outbound_audio":{"packets_sent":55,"payload_bytes_sent":4400,"nack_received":1,)"
            R"("pli_received":2,"fir_received":3},"unclassified_streams":1})");

  // Four members are the fixed totals, null where there are no streams. The unclassified count
  // would be a fifth, so its absence is checked here too.
  Reply audio_only;
  audio_only.add("out-a", a);
  EXPECT_EQ(parsed(webrtc_stats_payload(audio_only.get())).as_object().size(), 4u);
}

// JSON has no way to write infinity or NaN, so such a figure becomes null and the payload stays
// parseable.
TEST_F(WebRtcMonitorPayloads, RealNumbersThatAreNotFiniteAreNull) {
  Stats stream(GST_WEBRTC_STATS_INBOUND_RTP);
  stream.text("kind", "audio")
      .f64("jitter", std::numeric_limits<double>::infinity())
      .jitterbuffer(0, 0, 0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN(), 0);
  Reply reply;
  reply.add("in", stream);
  const auto audio = parsed(webrtc_stats_payload(reply.get())).at("inbound_audio");
  EXPECT_TRUE(audio.at("jitter_ms").is_null());
  EXPECT_TRUE(audio.at("jitterbuffer_rtx_per_packet").is_null());
  // A jitter of 0 ns is finite and stays a number, so null is kept for values that cannot be
  // written.
  EXPECT_DOUBLE_EQ(audio.at("jitterbuffer_avg_jitter_ms").to_number<double>(), 0.0);
}

TEST_F(WebRtcMonitorPayloads, ReadingAFieldTakesItsOwnTypeOrGivesZero) {
  Stats s(GST_WEBRTC_STATS_INBOUND_RTP);
  // The value 1 << 40 does not fit in 32 bits, so a reader that narrowed it would return 0 and be
  // caught.
  s.u64("wide", 1ull << 40).u32("narrow", 7).i64("signed", 5).f64("real", 2.5).text("text", "9");
  EXPECT_EQ(read_stat_u64(s.get(), "wide"), 1ull << 40);
  EXPECT_EQ(read_stat_u64(s.get(), "narrow"), 7u);
  // Signed integers, reals and digits held as text are not converted; they read the same as a
  // missing field.
  for (const char* other : {"signed", "real", "text", "missing"}) {
    EXPECT_EQ(read_stat_u64(s.get(), other), 0u) << other;
  }
  EXPECT_DOUBLE_EQ(read_stat_f64(s.get(), "real"), 2.5);
  // The real-number reader is as strict: an unsigned integer such as 7 gives 0.0, not 7.0.
  for (const char* other : {"wide", "narrow", "text", "missing"}) {
    EXPECT_DOUBLE_EQ(read_stat_f64(s.get(), other), 0.0) << other;
  }
}

// The route is the pair named by the first structure with a non-empty
// "selected-candidate-pair-id"; a missing pair, id or candidate gives "selected": false alone.
TEST_F(WebRtcMonitorPayloads, IceRouteFollowsTheSelectedPairToBothCandidates) {
  // Family and scope appear in no statistics field; they are worked out from the candidate's
  // address, loopback on the local side and public IPv6 on the remote one.
  const std::string found =
      R"({"selected":true,"local":{"kind":"host","transport":"udp","family":"ipv4",)"
      R"("scope":"loopback"},"remote":{"kind":"srflx","transport":"tcp","family":"ipv6",)"
      R"("scope":"public"}})";
  const std::string not_found = R"({"selected":false})";
  struct Row {
    const char* name;
    const char* selected_pair;  // the transport's "selected-candidate-pair-id"
    const char* pair_id;        // the pair structure's "id" ("" leaves it to the field name)
    const char* local_id;       // the pair's "local-candidate-id"
    bool remote_exists;
    // The rows hold references, so the two expected strings have to be declared before the table
    // and outlive it.
    const std::string& expected;
  };
  // The reply always holds the pair under the field name "pair-field". Its "id" of "pair-1" is
  // what the first row matches, and with that id left out the field name is matched instead. Each
  // later row breaks one link of the chain from transport to pair to candidates.
  const Row rows[] = {
      {"pair and candidates found", "pair-1", "pair-1", "local-1", true, found},
      {"the field name stands for a missing id", "pair-field", "", "local-1", true, found},
      {"no selected pair", nullptr, "pair-1", "local-1", true, not_found},
      {"an empty selected pair", "", "pair-1", "local-1", true, not_found},
      {"the pair is missing", "pair-9", "pair-1", "local-1", true, not_found},
      {"the pair names no local candidate", "pair-1", "pair-1", nullptr, true, not_found},
      {"the local candidate is missing", "pair-1", "pair-1", "local-9", true, not_found},
      {"the remote candidate is missing", "pair-1", "pair-1", "local-1", false, not_found},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Stats transport(GST_WEBRTC_STATS_TRANSPORT);
    // A null leaves the field out while an empty string stores it empty; both must end in no
    // route.
    if (row.selected_pair) transport.text("selected-candidate-pair-id", row.selected_pair);
    Stats pair(GST_WEBRTC_STATS_CANDIDATE_PAIR);
    if (*row.pair_id != '\0') pair.text("id", row.pair_id);
    if (row.local_id) pair.text("local-candidate-id", row.local_id);
    // The pair always names its remote candidate, so the last row tests a name that leads to no
    // structure, not a missing name.
    pair.text("remote-candidate-id", "remote-1");
    Stats local(GST_WEBRTC_STATS_LOCAL_CANDIDATE);
    local.text("id", "local-1").text("candidate-type", "host").text("protocol", "udp");
    local.text("address", "127.0.0.1");
    Stats remote(GST_WEBRTC_STATS_REMOTE_CANDIDATE);
    remote.text("id", "remote-1").text("candidate-type", "srflx").text("protocol", "tcp");
    remote.text("ip", "2606:4700::1111");  // "ip" stands in for a missing "address"
    Reply reply;
    reply.add("transport", transport).add("pair-field", pair).add("local", local);
    // Without the remote side the route is dropped as a whole: the local candidate is not reported
    // by itself.
    if (row.remote_exists) reply.add("remote", remote);
    EXPECT_EQ(ice_route_payload(reply.get()).text, row.expected);
  }
}

TEST_F(WebRtcMonitorPayloads, CandidatesWithoutTheirFieldsAreUnknown) {
  Stats bare(GST_WEBRTC_STATS_LOCAL_CANDIDATE);
  // The protocol is not set at all, while the kind and address hold integers where text is
  // expected. Both situations end in "unknown", and no family can be worked out without an
  // address.
  bare.i32("candidate-type", 1).i32("address", 2);  // fields of another type count as missing
  const IceCandidateInfo info = read_candidate_stats(bare.get());
  EXPECT_EQ(ice_kind_name(info.candidate_kind()), "unknown");
  EXPECT_EQ(ice_transport_name(info.transport()), "unknown");
  EXPECT_EQ(ice_family_name(info.address_family()), "unknown");
}

}  // namespace
}  // namespace zorvel
