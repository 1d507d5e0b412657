/*
 * Checks RTPPayloadRegistry through its public calls: registering audio and video codecs, looking
 * them up, tracking payload types, and turning RTX packets back into the media packets they carry.
 * The helpers build codec records and a hand-written RTX packet, and the expectations compare
 * return values, output bytes and logged lines with fixed numbers. Several tests build up state
 * step by step in one registry, so later expectations depend on the order of the earlier calls.
 * The last test runs lookups on one thread while another registers and removes the same type.
 */
#include "rqse/rtp_rtcp/rtp_payload_registry.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtp_header_parser.h"
#include "testing/log_recorder.h"

namespace webrtc_qos {
namespace {

CodecInst AudioCodecOf(int payload_type,
                       const char* name,
                       int frequency,
                       size_t channels = 1,
                       int rate = 32000) {
  CodecInst codec;
  codec.pltype = payload_type;
  // strncpy pads a short name with zeros but leaves the array's last byte alone, so a name that
  // filled the array would rely on that byte being zero already.
  std::strncpy(codec.plname, name, sizeof(codec.plname) - 1);
  codec.plfreq = frequency;
  codec.channels = channels;
  codec.rate = rate;
  return codec;
}

// The profile is stored whatever the codec type; the tests compare it only for H.264.
VideoCodec VideoCodecOf(int payload_type,
                        const char* name,
                        VideoCodecType type,
                        int32_t h264_profile = 0) {
  VideoCodec codec;
  codec.codecType = type;
  std::strncpy(codec.plName, name, sizeof(codec.plName) - 1);
  codec.plType = static_cast<uint8_t>(payload_type);
  codec.H264()->profile = h264_profile;
  return codec;
}

TEST(RtpPayloadRegistryTest, RefusesPayloadTypesThatReadAsRtcp) {
  const struct {
    int payload_type;
    // With the marker bit set, the second byte of an RTP packet is the payload type plus 128,
    // where RTCP keeps its packet type: 72 gives 200, a sender report, and 79 gives 207. The
    // accepted neighbours 71 and 80 pin both ends of that range.
    int32_t expected;
  } kCases[] = {{64, -1}, {72, -1}, {79, -1}, {71, 0}, {80, 0}, {127, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload_type);
    ::test::LogRecorder log(rtc::LS_ERROR);
    RTPPayloadRegistry registry;
    // Starts true so that a refused registration has to clear it.
    bool created = true;
    EXPECT_EQ(c.expected,
              registry.RegisterReceivePayload(
                  AudioCodecOf(c.payload_type, "opus", 48000, 2), &created));
    EXPECT_EQ(c.expected == 0, created);
    // A second registry, because the audio codec above may already hold this payload type.
    RTPPayloadRegistry video_registry;
    EXPECT_EQ(c.expected, video_registry.RegisterReceivePayload(VideoCodecOf(
                              c.payload_type, "H264", kVideoCodecH264)));
    const std::string line =
        "<RQSE> Can't register invalid receiver payload "
        "type: " +
        std::to_string(c.payload_type);
    // The recorder lives for one case, so a refused type counts twice: once for the audio and once
    // for the video registration.
    EXPECT_EQ(c.expected == 0 ? 0 : 2, log.Count(line));
  }
}

TEST(RtpPayloadRegistryTest, AudioCodecsAreUniqueAndClashesRefused) {
  ::test::LogRecorder log(rtc::LS_ERROR);
  RTPPayloadRegistry registry;
  bool created = false;
  ASSERT_EQ(0, registry.RegisterReceivePayload(
                   AudioCodecOf(111, "opus", 48000, 2), &created));
  EXPECT_TRUE(created);
  // The same codec again: accepted, nothing created, the rate stays 0.
  EXPECT_EQ(0, registry.RegisterReceivePayload(
                   AudioCodecOf(111, "OPUS", 48000, 2, 64000), &created));
  // The flag was left true by the first call, so false here shows that it is written again. Names
  // match regardless of case, and a different rate does not make another codec.
  EXPECT_FALSE(created);
  auto payload = registry.PayloadTypeToPayload(111);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->is_audio);
  // Neither the 32000 that AudioCodecOf passes by default nor the later 64000 is kept.
  EXPECT_EQ(0u, payload->typeSpecific.Audio.rate);
  // Under a new payload type it moves.
  EXPECT_EQ(0, registry.RegisterReceivePayload(
                   AudioCodecOf(100, "opus", 48000, 2), &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(-1, registry.GetPayloadTypeFrequency(111));
  EXPECT_EQ(48000, registry.GetPayloadTypeFrequency(100));
  // Another codec under a type in use.
  EXPECT_EQ(-1, registry.RegisterReceivePayload(AudioCodecOf(100, "PCMU", 8000),
                                                &created));
  EXPECT_EQ(1, log.Count("<RQSE> Payload type already registered: 100"));
  // Still 100: the refused PCMU did not displace opus.
  EXPECT_EQ(100, registry.GetPayloadTypeByName("Opus"));
  EXPECT_EQ(-1, registry.GetPayloadTypeByName("PCMA"));
  EXPECT_EQ(0, registry.DeRegisterReceivePayload(100));
  EXPECT_FALSE(registry.PayloadTypeToPayload(100));
}

TEST(RtpPayloadRegistryTest, VideoRecordsFollowTheCodecTable) {
  const struct {
    VideoCodecType codec;
    const char* name;
    RtpVideoCodecTypes rtp_type;
  } kCases[] = {
      {kVideoCodecVP8, "VP8", kRtpVideoVp8},
      {kVideoCodecVP9, "VP9", kRtpVideoVp9},
      {kVideoCodecH264, "H264", kRtpVideoH264},
      {kVideoCodecHEVC, "H265", kRtpVideoHEVC},
      {kVideoCodecRED, "red", kRtpVideoNone},
      {kVideoCodecULPFEC, "ulpfec", kRtpVideoNone},
      {kVideoCodecRSFEC, "rsfec", kRtpVideoNone},
      {kVideoCodecI420, "I420", kRtpVideoGeneric},
      {kVideoCodecGeneric, "generic", kRtpVideoGeneric},
  };
  RTPPayloadRegistry registry;
  // Types are handed out in table order: 96 for VP8, 98 for H264, 100 for red, up to 104 for
  // generic. The checks after the loop use 98 and 100 by number, so reordering the table breaks
  // them.
  int payload_type = 96;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, registry.RegisterReceivePayload(
                     VideoCodecOf(payload_type, c.name, c.codec, 42)));
    RtpUtility::PayloadUnion specifics{};
    ASSERT_TRUE(registry.GetPayloadSpecifics(payload_type, &specifics));
    EXPECT_EQ(c.rtp_type, specifics.Video.video_codec_type);
    if (c.codec == kVideoCodecH264)
      EXPECT_EQ(42, specifics.Video.h264_profile);
    EXPECT_EQ(90000, registry.GetPayloadTypeFrequency(payload_type));
    ++payload_type;
  }
  // 105, the first type after the table, was not registered.
  EXPECT_EQ(-1, registry.GetPayloadTypeFrequency(payload_type));

  // H.264 is compatible only with the same profile.
  EXPECT_EQ(0, registry.RegisterReceivePayload(
                   VideoCodecOf(98, "h264", kVideoCodecH264, 42)));
  EXPECT_EQ(-1, registry.RegisterReceivePayload(
                    VideoCodecOf(98, "H264", kVideoCodecH264, 7)));
  // The lookup goes by codec, not by the payload type in the argument, which is why 0 is passed
  // and 98 comes back.
  int8_t found = -1;
  EXPECT_EQ(0, registry.ReceivePayloadType(
                   VideoCodecOf(0, "H264", kVideoCodecH264, 42), &found));
  EXPECT_EQ(98, found);
  EXPECT_EQ(-1, registry.ReceivePayloadType(
                    VideoCodecOf(0, "H264", kVideoCodecH264, 7), &found));

  RTPHeader header;
  header.payloadType = 100;  // "red"
  EXPECT_TRUE(registry.IsRed(header));
  EXPECT_TRUE(registry.IsEncapsulated(header));
  header.payloadType = 98;
  EXPECT_FALSE(registry.IsEncapsulated(header));
}

TEST(RtpPayloadRegistryTest, TracksIncomingAndMediaPayloadTypes) {
  RTPPayloadRegistry registry;
  registry.SetRtxSsrc(0xAAAA);
  RTPHeader header;
  header.payloadType = 96;
  header.ssrc = 0x1111;
  registry.SetIncomingPayloadType(header);
  header.payloadType = 97;
  header.ssrc = 0xAAAA;  // RTX: not counted
  registry.SetIncomingPayloadType(header);
  // The second header came from the RTX SSRC, so 97 did not replace 96.
  EXPECT_EQ(96, registry.incoming_payload_type());
  // The answer tells whether the type equals the one reported before, and the call also records
  // it: 96 is new, then known, and 100 is new again.
  EXPECT_FALSE(registry.ReportMediaPayloadType(96));
  EXPECT_TRUE(registry.ReportMediaPayloadType(96));
  EXPECT_FALSE(registry.ReportMediaPayloadType(100));

  registry.set_last_received_payload_type(96);
  registry.SetAudioReceivePayloads(
      {{0, {"PCMU", 8000, 1}}, {8, {"PCMA", 8000, 1}}});
  EXPECT_EQ(-1, registry.last_received_payload_type());
  EXPECT_EQ(8000, registry.GetPayloadTypeFrequency(8));
  // 100 was the last type reported above, so false shows that replacing the audio payloads also
  // cleared that record.
  EXPECT_FALSE(registry.ReportMediaPayloadType(100));
}

// An RTX packet: 12-byte header, the original sequence number, the media.
std::vector<uint8_t> RtxPacket(uint8_t payload_type, bool marker) {
  // 0x80 means version 2 with no padding, extension or CSRCs, hence the 12-byte header. The whole
  // packet is 12 + 2 + 5 = 19 bytes. The marker is the top bit of the second byte, so 97 becomes
  // 0xE1 with it set.
  std::vector<uint8_t> packet = {
      0x80, static_cast<uint8_t>(payload_type | (marker ? 0x80 : 0)),
      0x01, 0xF4,  // RTX sequence number 500
      0,    0,
      0x10, 0x00,  // timestamp
      0,    0,
      0xAA, 0xAA,  // RTX SSRC
      0x12, 0x34,  // original sequence number
      'm',  'e',
      'd',  'i',
      'a'};
  return packet;
}

RTPHeader ParsedHeaderOf(const std::vector<uint8_t>& packet) {
  RTPHeader header;
  auto parser = RtpHeaderParser::Create(0);
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(parser->Parse(packet.data(), packet.size(), &header));
  return header;
}

TEST(RtpPayloadRegistryTest, RestoresTheOriginalPacket) {
  RTPPayloadRegistry registry;
  registry.SetRtxSsrc(0xAAAA);
  registry.SetRtxPayloadType(97, 96);
  registry.SetRtxPayloadType(97, 100);  // the first mapping stays
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker);
    const auto rtx = RtxPacket(97, marker);
    const RTPHeader header = ParsedHeaderOf(rtx);
    // Exactly the 17 bytes needed: the two bytes of the original sequence number drop out.
    std::vector<uint8_t> restored(rtx.size() - 2);
    size_t length = rtx.size();
    ASSERT_TRUE(registry.RestoreOriginalPacket(
        restored.data(), restored.size(), rtx.data(), &length, 0x5555, header));
    // Payload type 96, sequence number 0x1234 and SSRC 0x5555 are written in; the marker, the
    // timestamp and the media stay as they were.
    const std::vector<uint8_t> expected = {
        0x80, static_cast<uint8_t>(96 | (marker ? 0x80 : 0)),
        0x12, 0x34,
        0,    0,
        0x10, 0x00,
        0,    0,
        0x55, 0x55,
        'm',  'e',
        'd',  'i',
        'a'};
    EXPECT_EQ(rtx.size() - 2, length);
    EXPECT_EQ(expected, restored);
  }
}

TEST(RtpPayloadRegistryTest, RefusesRtxItCannotRestore) {
  ::test::LogRecorder log(rtc::LS_WARNING);
  RTPPayloadRegistry registry;
  registry.SetRtxSsrc(0xAAAA);
  registry.SetRtxPayloadType(97, 96);
  const auto rtx = RtxPacket(97, false);
  RTPHeader header = ParsedHeaderOf(rtx);
  std::vector<uint8_t> out(64);
  size_t length = 0;

  // Shorter than header + padding + 2.
  header.paddingLength = 4;
  // 17 bytes, one short of the 18 required. A refusal leaves the length as it was passed in.
  length = 12 + 4 + 1;
  EXPECT_FALSE(registry.RestoreOriginalPacket(out.data(), out.size(),
                                              rtx.data(), &length, 1, header));
  EXPECT_EQ(17u, length);
  header.paddingLength = 0;
  // The output does not hold the restored packet.
  length = rtx.size();
  // Room for 16 bytes where the restored packet needs 17.
  EXPECT_FALSE(registry.RestoreOriginalPacket(out.data(), rtx.size() - 3,
                                              rtx.data(), &length, 1, header));
  EXPECT_EQ(rtx.size(), length);
  // An unmapped RTX payload type: one warning for the registry's life.
  header.payloadType = 98;
  for (int i = 0; i < 2; ++i) {
    length = rtx.size();
    EXPECT_FALSE(registry.RestoreOriginalPacket(
        out.data(), out.size(), rtx.data(), &length, 1, header));
  }
  EXPECT_EQ(1, log.Count("No RTX associated payload type mapping was "
                         "available; not able to restore original packet "
                         "from RTX packet with payload type: 98. Suppressing "
                         "further warnings for this payload type."));
  ::test::LogRecorder errors(rtc::LS_ERROR);
  registry.SetRtxPayloadType(-1, 96);
  EXPECT_EQ(1, errors.Count("<RQSE> Invalid RTX payload type: -1"));

  // Without RTX the packet is restored with its payload type unchanged.
  RTPPayloadRegistry plain;
  // This registry has no RTX SSRC or mapping, so 97 needs no lookup. The marker is clear, so the
  // second output byte is the bare payload type.
  header.payloadType = 97;
  length = rtx.size();
  ASSERT_TRUE(plain.RestoreOriginalPacket(out.data(), out.size(), rtx.data(),
                                          &length, 1, header));
  EXPECT_EQ(97, out[1]);
}

// Lookups answer copies, so a registration racing them frees nothing they
// still read.
TEST(RtpPayloadRegistryTest, LookupsRaceRegistrationsSafely) {
  RTPPayloadRegistry registry;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    bool created = false;
    for (int i = 0; i < 2000; ++i) {
      registry.RegisterReceivePayload(AudioCodecOf(0, "PCMU", 8000), &created);
      registry.DeRegisterReceivePayload(0);
    }
    done = true;
  });
  int seen = 0;
  // Each hit must show the whole name, even if the writer has removed the type meanwhile.
  while (!done) {
    if (auto payload = registry.PayloadTypeToPayload(0)) {
      EXPECT_STREQ("PCMU", payload->name);
      ++seen;
    }
  }
  // The writer uses the registry and the flag by reference, so it must end before they go out of
  // scope.
  writer.join();
  // Scheduling decides how many lookups hit, possibly none, so the count is recorded and not
  // checked.
  RecordProperty("lookups_hit", seen);
}

}  // namespace
}  // namespace webrtc_qos
