/*
 * Feeds hand-built RTP headers and payloads to audio and video RtpReceiver objects and checks what
 * comes out. A log object stands in as both the data sink and the feedback listener and turns each
 * callback into a text line, so a test can compare the whole order of callbacks with a list of
 * strings. The table tests build a fresh clock, registry, log and receiver for each row, register
 * the codecs first and then push the packets, since payload types are looked up as packets arrive.
 * The other checks read state back through the receiver's getters and its dead-or-alive verdict.
 */
#include "rqse/rtp_rtcp/rtp_receiver.h"

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace {

// Every callback as a line, in order.
class ReceiverEventLog : public RtpData, public RtpFeedback {
 public:
  // The line shows what is left after the receiver has stripped its own framing. A RED packet
  // {111, 9, 8} sent as type 100 is logged as "pt=111 len=2 b0=9", because the leading byte names
  // the inner type and is removed.
  int32_t OnReceivedPayloadData(const uint8_t* payload,
                                size_t size,
                                const WebRtcRTPHeader* header) override {
    std::string line = "data pt=" + std::to_string(header->header.payloadType) +
                       " len=" + std::to_string(size) +
                       " type=" + std::to_string(header->frameType);
    // Audio packets leave the codec at kRtpVideoNone, so " first" and " begin" can only show up on
    // video lines.
    if (header->video.codec != kRtpVideoNone) {
      line += header->video.is_first_packet_in_frame ? " first" : "";
      // The frame-start flag the packet buffer completes frames from.
      if (header->video.codec == kRtpVideoH264 &&
          header->video.depacketized.frame_begin)
        line += " begin";
    }
    // An empty payload has no first byte to read, so b0 is left out rather than taken from
    // payload[0].
    if (size > 0)
      line += " b0=" + std::to_string(payload[0]);
    events.push_back(line);
    return 0;
  }
  // The last argument is not logged, so no expectation here depends on it.
  int32_t OnInitializeDecoder(int8_t payload_type,
                              const char* name,
                              int frequency,
                              size_t channels,
                              uint32_t) override {
    events.push_back("init " + std::to_string(payload_type) + " " + name + " " +
                     std::to_string(frequency) + " " +
                     std::to_string(channels));
    return 0;
  }
  void OnIncomingSSRCChanged(uint32_t ssrc) override {
    events.push_back("ssrc " + std::to_string(ssrc));
    // Null unless a test sets it, in which case the callback is only logged and no probe runs.
    if (receiver) {
      // From another thread: a receiver lock held across this call would
      // block it.
      auto other = std::async(std::launch::async, [this] {
        // The values read are thrown away; what counts is that both getters return while the
        // callback is still running.
        uint32_t csrcs[kRtpCsrcSize];
        receiver->CSRCs(csrcs);
        return receiver->SSRC();
      });
      if (other.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        events.push_back("blocked");
      else
        other.get();
    }
  }
  void OnIncomingCSRCChanged(uint32_t csrc, bool added) override {
    events.push_back(std::string(added ? "csrc+" : "csrc-") +
                     std::to_string(csrc));
  }

  std::vector<std::string> events;
  // Not owned. It can only be filled in once the receiver exists, and the receiver needs this log
  // to be created, so the test assigns it between creation and the first packet.
  RtpReceiver* receiver = nullptr;
};

// One packet and the result expected for it. Rows are filled by position, so a row that sets
// accepted must also spell out csrcs, as in "{}, false".
struct TestPacket {
  uint32_t ssrc;
  uint8_t payload_type;
  uint16_t seq;
  uint32_t timestamp;
  std::vector<uint8_t> payload;
  std::vector<uint32_t> csrcs = {};
  // Expected return value of IncomingRtpPacket. A refused packet can still leave a line in the
  // log: with a new SSRC the "ssrc" callback comes before the payload is judged.
  bool accepted = true;
};

// The name is more than a label: the test looks for words in it to decide which rows also check
// the warning log.
struct ReceiverCase {
  const char* name;
  bool audio;
  std::vector<TestPacket> packets;
  // The complete log after all packets of the row, so an extra, missing or reordered callback
  // fails the row.
  std::vector<std::string> events;
};

CodecInst ReceiverAudioCodec(int pt, const char* name, int freq, size_t ch) {
  CodecInst codec;
  codec.pltype = pt;
  // strncpy pads with zeros up to its limit, so a name shorter than the field ends up terminated;
  // the field's last byte is never written here.
  std::strncpy(codec.plname, name, sizeof(codec.plname) - 1);
  codec.plfreq = freq;
  codec.channels = ch;
  return codec;
}

VideoCodec ReceiverVideoCodec(int pt, const char* name, VideoCodecType type) {
  VideoCodec codec;
  codec.codecType = type;
  std::strncpy(codec.plName, name, sizeof(codec.plName) - 1);
  codec.plType = static_cast<uint8_t>(pt);
  return codec;
}

// Builds telephone-event blocks of four bytes each: the event code, a byte holding the end flag
// (0x80) and volume 10, then a 16-bit duration of 160. Codes count up from key, so
// EventPayload(12, 1, false) gives 48 bytes with codes 1 to 12, none marked as ended.
std::vector<uint8_t> EventPayload(size_t events, uint8_t key, bool end) {
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < events; ++i) {
    payload.insert(payload.end(),
                   {static_cast<uint8_t>(key + i),
                    static_cast<uint8_t>(end ? 0x8A : 0x0A), 0, 160});
  }
  return payload;
}

TEST(RtpReceiverTest, PacketSequencesAndTheirCallbacks) {
  const std::vector<uint8_t> kOpus = {1, 2, 3, 4};
  const std::vector<uint8_t> kH264 = {0x65, 0x88, 0x80, 0x10};  // IDR slice
  // Some expected values come from arithmetic. RED with first byte 0x80 | 111 is passed on
  // untouched, hence b0 = 128 + 111 = 239. With CSRCs, going from {5} to {5, 5} changes the count
  // but brings no new id, so the log has "csrc+0", and going back gives "csrc-0". Six bytes are no
  // whole number of four-byte events and are refused, while 48 are twelve events. A generic video
  // payload {1, 2} loses its one-byte header and arrives as len=1 with b0=2. For H264, 0x65 logs
  // as 101 with type 3, and 0x41 as 65 with type 4.
  const ReceiverCase kCases[] = {
      {"first packet: SSRC callback, decoder from the payload check",
       true,
       {{1, 111, 10, 960, kOpus}},
       {"ssrc 1", "init 111 opus 48000 2", "data pt=111 len=4 type=1 b0=1"}},
      {"new SSRC with the same type re-initialises the decoder",
       true,
       {{1, 111, 10, 960, kOpus}, {2, 111, 500, 100, kOpus}},
       {"ssrc 1", "init 111 opus 48000 2", "data pt=111 len=4 type=1 b0=1",
        "ssrc 2", "init 111 opus 48000 2", "data pt=111 len=4 type=1 b0=1"}},
      {"RED with the last inner type keeps the specifics",
       true,
       {{1, 111, 10, 960, kOpus}, {1, 100, 11, 1920, {111, 9, 8}}},
       {"ssrc 1", "init 111 opus 48000 2", "data pt=111 len=4 type=1 b0=1",
        "data pt=111 len=2 type=1 b0=9"}},
      {"audio RED with the F bit is delivered whole",
       true,
       {{1, 111, 10, 960, kOpus}, {1, 100, 11, 1920, {0x80 | 111, 9, 8}}},
       {"ssrc 1", "init 111 opus 48000 2", "data pt=111 len=4 type=1 b0=1",
        "data pt=100 len=3 type=1 b0=239"}},
      {"RED inside RED is refused",
       true,
       {{1, 100, 10, 960, {100, 1, 2}, {}, false}},
       {"ssrc 1"}},
      {"an empty payload of an unknown type is a keep-alive",
       true,
       {{1, 55, 10, 960, {}}, {1, 55, 11, 960, {1}, {}, false}},
       {"ssrc 1"}},
      {"duplicate CSRCs report CSRC 0",
       true,
       {{1, 111, 10, 960, kOpus, {5}},
        {1, 111, 11, 1920, kOpus, {5, 5}},
        {1, 111, 12, 2880, kOpus, {5}},
        {1, 111, 13, 3840, kOpus, {}}},
       {"ssrc 1", "init 111 opus 48000 2", "csrc+5",
        "data pt=111 len=4 type=1 b0=1", "csrc+0",
        "data pt=111 len=4 type=1 b0=1", "csrc-0",
        "data pt=111 len=4 type=1 b0=1", "csrc-5",
        "data pt=111 len=4 type=1 b0=1"}},
      {"telephone events: 6 bytes refused, 48 bytes read up to 10",
       true,
       {{1, 101, 10, 960, std::vector<uint8_t>(6, 1), {}, false},
        {1, 101, 11, 960, EventPayload(12, 1, false)}},
       {"ssrc 1", "data pt=101 len=48 type=1 b0=1"}},
      {"65535 -> 0 with a new timestamp starts a frame",
       false,
       {{7, 96, 65535, 1000, kH264},
        {7, 96, 0, 4000, kH264},
        {7, 96, 1, 4000, kH264}},
       {"ssrc 7", "data pt=96 len=4 type=3 first b0=101",
        "data pt=96 len=4 type=3 first b0=101",
        "data pt=96 len=4 type=3 b0=101"}},
      // An IDR alone starts no frame (key frames start at their parameter
      // sets); a delta picture's first slice does.
      {"a delta picture's first slice carries the frame start",
       false,
       {{7, 96, 10, 1000, {0x41, 0x88, 0x80, 0x10}}},
       {"ssrc 7", "data pt=96 len=4 type=4 first begin b0=65"}},
      {"video: a type change calls no decoder init, a new SSRC does",
       false,
       {{7, 96, 1, 1000, kH264},
        {7, 98, 2, 4000, {1, 2}},
        {8, 98, 3, 5000, {1, 2}}},
       {"ssrc 7", "data pt=96 len=4 type=3 first b0=101",
        "data pt=98 len=1 type=3 first b0=2", "ssrc 8",
        "init 98 generic 90000 1", "data pt=98 len=1 type=3 first b0=2"}},
      {"a codec without a depacketizer is refused",
       false,
       {{7, 97, 1, 1000, {1, 2, 3}, {}, false}},
       {"ssrc 7"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Everything a row touches is built anew, so no SSRC, CSRC list or last payload type carries
    // over from the row before.
    rtc::ScopedSimulatedClock clock(1000);
    RTPPayloadRegistry registry;
    ReceiverEventLog log;
    auto receiver = c.audio ? RtpReceiver::CreateAudioReceiver(
                                  clock.clock(), &log, &log, &registry)
                            : RtpReceiver::CreateVideoReceiver(
                                  clock.clock(), &log, &log, &registry);
    // Has to be set before the first packet, whose new SSRC triggers the callback that probes for
    // a held lock.
    log.receiver = receiver.get();
    if (c.audio) {
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverAudioCodec(111, "opus", 48000, 2)));
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverAudioCodec(100, "red", 48000, 1)));
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverAudioCodec(101, "telephone-event", 8000, 1)));
      // Turns on forwarding of event payloads, which the telephone-event row relies on for its
      // data line.
      receiver->GetTelephoneEventHandler()->SetTelephoneEventForwardToDecoder(
          true);
    } else {
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverVideoCodec(96, "H264", kVideoCodecH264)));
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverVideoCodec(98, "generic", kVideoCodecGeneric)));
      // Registering VP8 succeeds; the refusal that the last row expects comes only when a packet
      // of type 97 arrives.
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverVideoCodec(97, "VP8", kVideoCodecVP8)));
    }
    ::test::LogRecorder log_lines(rtc::LS_WARNING);
    // The log recorder starts after registration, so the counts below cover only warnings raised
    // while packets are handled.
    for (const auto& p : c.packets) {
      RTPHeader header;
      header.ssrc = p.ssrc;
      header.payloadType = p.payload_type;
      header.sequenceNumber = p.seq;
      header.timestamp = p.timestamp;
      header.payload_type_frequency = c.audio ? 48000 : 90000;
      // The count and the array travel together: the receiver learns from numCSRCs how many
      // entries are valid, and a row must not list more than the array holds.
      header.numCSRCs = static_cast<uint8_t>(p.csrcs.size());
      std::copy(p.csrcs.begin(), p.csrcs.end(), header.arrOfCSRCs);
      header.headerLength = 12;
      RtpUtility::PayloadUnion specific{};
      // EXPECT rather than ASSERT, so a wrong result still lets the remaining packets run and the
      // full log be compared.
      EXPECT_EQ(p.accepted,
                receiver->IncomingRtpPacket(header, p.payload.data(),
                                            p.payload.size(), specific, true));
    }
    EXPECT_EQ(c.events, log.events);
    // These two checks are picked by a piece of the row's name. Rewording a name without changing
    // the search text here would drop the check silently.
    if (std::string(c.name).find("depacketizer") != std::string::npos)
      EXPECT_EQ(1, log_lines.Count("<RQSE> Failed to create depacketizer."));
    if (std::string(c.name).find("RED inside") != std::string::npos)
      EXPECT_EQ(1, log_lines.Count("<RQSE> Receiving invalid payload type."));
    // Destroys the receiver while the recorder, log, registry and clock it was used with still
    // exist.
    receiver.reset();
  }
}

TEST(RtpReceiverTest, TracksTimestampAndReceiveTime) {
  rtc::ScopedSimulatedClock clock(5000);
  RTPPayloadRegistry registry;
  ReceiverEventLog log;
  // The feedback listener is null here, so the packet with the new SSRC 9 must be accepted with
  // nobody to notify.
  auto receiver =
      RtpReceiver::CreateAudioReceiver(clock.clock(), &log, nullptr, &registry);
  // Registered under type 0 because the header below never sets payloadType and keeps its default.
  ASSERT_EQ(0, receiver->RegisterReceivePayload(
                   ReceiverAudioCodec(0, "PCMU", 8000, 1)));
  uint32_t timestamp = 0;
  int64_t time_ms = 0;
  // Before any packet there is no timestamp to report, and the getter says so by returning false.
  EXPECT_FALSE(receiver->Timestamp(&timestamp));
  RTPHeader header;
  header.ssrc = 9;
  header.timestamp = 160;
  header.sequenceNumber = 1;
  const uint8_t payload[20] = {};
  ASSERT_TRUE(
      receiver->IncomingRtpPacket(header, payload, sizeof(payload), {}, true));
  EXPECT_TRUE(receiver->Timestamp(&timestamp));
  EXPECT_EQ(160u, timestamp);
  EXPECT_TRUE(receiver->LastReceivedTimeMs(&time_ms));
  // Equal to the simulated clock's start value, as nothing moves the clock forward in this test.
  EXPECT_EQ(5000, time_ms);
  EXPECT_EQ(9u, receiver->SSRC());
  uint8_t energy[kRtpCsrcSize];
  // The packet carried no CSRCs, so there are no energy entries to return.
  EXPECT_EQ(0, receiver->Energy(energy));
}

// A stream gone quiet: audio last heard as a short packet (comfort noise,
// under 10 bytes without padding) is silent, not gone; any other audio and
// all video is taken for dead. The last packet the receiver took decides.
TEST(RtpReceiverTest, QuietStreamIsDeadOrSilentByItsLastPayload) {
  // size counts the padding too: the row with 40 bytes and 32 of padding carries 8, which falls
  // under the limit of 10.
  struct Packet {
    uint8_t payload_type;
    size_t size;
    size_t padding;
  };
  struct Case {
    const char* name;
    bool audio;
    std::vector<Packet> packets;
    RTPAliveType expected;
  };
  // Rows of 9 and 10 bytes sit on either side of the limit. In the refused row, 6 bytes would read
  // as comfort noise if they counted; the packet is turned down as a broken event payload, so the
  // 160 bytes before it decide and the stream is dead.
  const Case kCases[] = {
      {"audio, nothing received", true, {}, kRtpNoRtp},
      {"audio, speech", true, {{111, 160, 0}}, kRtpDead},
      {"audio, comfort noise of 9 bytes", true, {{111, 9, 0}}, kRtpNoRtp},
      {"audio, 10 bytes", true, {{111, 10, 0}}, kRtpDead},
      {"audio, 8 bytes under 32 of padding", true, {{111, 40, 32}}, kRtpNoRtp},
      {"audio, comfort noise then speech",
       true,
       {{111, 4, 0}, {111, 160, 0}},
       kRtpDead},
      {"audio, speech then comfort noise",
       true,
       {{111, 160, 0}, {111, 4, 0}},
       kRtpNoRtp},
      {"audio, a refused short packet after speech",
       true,
       {{111, 160, 0}, {101, 6, 0}},
       kRtpDead},
      {"video, nothing received", false, {}, kRtpDead},
      {"video, a full packet", false, {{98, 1200, 0}}, kRtpDead},
      {"video, 3 bytes", false, {{98, 3, 0}}, kRtpDead},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rtc::ScopedSimulatedClock clock(1000);
    RTPPayloadRegistry registry;
    ReceiverEventLog log;
    auto receiver = c.audio ? RtpReceiver::CreateAudioReceiver(
                                  clock.clock(), &log, &log, &registry)
                            : RtpReceiver::CreateVideoReceiver(
                                  clock.clock(), &log, &log, &registry);
    if (c.audio) {
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverAudioCodec(111, "opus", 48000, 2)));
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverAudioCodec(101, "telephone-event", 8000, 1)));
    } else {
      ASSERT_EQ(0, receiver->RegisterReceivePayload(
                       ReceiverVideoCodec(98, "generic", kVideoCodecGeneric)));
    }
    uint16_t seq = 10;
    for (const Packet& p : c.packets) {
      RTPHeader header;
      header.ssrc = 1;
      header.payloadType = p.payload_type;
      header.sequenceNumber = seq++;
      // seq has already been raised on the line above, so the first packet has number 10 and
      // timestamp 960 * 11 = 10560, the second 11 and 11520. Each packet thus gets a new
      // timestamp.
      header.timestamp = 960u * seq;
      header.headerLength = 12;
      header.paddingLength = p.padding;
      std::vector<uint8_t> payload(p.size, 1);
      // The result is ignored because one row sends a packet that is meant to be refused.
      receiver->IncomingRtpPacket(header, payload.data(), payload.size(), {},
                                  true);
    }
    EXPECT_EQ(c.expected, receiver->DeadOrAliveForTesting());
  }
}

}  // namespace
}  // namespace webrtc_qos
