/*
 * Pins the wire bytes of the extension values, the id bookkeeping of the extension map, and the
 * point at which a playout delay counts as delivered. Many expectations are literal bytes, so a
 * changed layout fails even if reader and writer still agree with each other. The cases share no
 * objects, but inside a case the order of steps matters, because later calls are judged against
 * what earlier ones left behind.
 */
#include "rqse/rtp_rtcp/rtp_header_extensions.h"

#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/playout_delay_tracker.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpHeaderExtensionMapTest, Registration) {
  tavo_test::ScopedLogCapture log;
  RtpHeaderExtensionMap map;
  // 0 and 16 lie just outside the usable ids. 0 cannot be an id because IdOfType returns it for an
  // unregistered type.
  EXPECT_FALSE(map.RegisterByUri(0, kAudioLevelUri));
  EXPECT_FALSE(map.RegisterByUri(16, kAudioLevelUri));
  EXPECT_TRUE(log.Contains("Failed to register extension uri:'" +
                           std::string(kAudioLevelUri) +
                           "' with invalid id:16."));
  EXPECT_FALSE(map.IsRegistered(kRtpExtensionAudioLevel));

  EXPECT_TRUE(map.RegisterByUri(15, kAudioLevelUri));
  EXPECT_EQ(map.TypeOfId(15), kRtpExtensionAudioLevel);
  EXPECT_EQ(map.IdOfType(kRtpExtensionAudioLevel), 15);

  // Repeating the same pair succeeds and changes nothing, while another type on a taken id is
  // refused and the first one stays. The 5 in the log is the number of the transport sequence
  // number type.
  EXPECT_TRUE(map.RegisterByUri(3, kTransportSequenceNumberUri));
  EXPECT_TRUE(map.RegisterByUri(3, kTransportSequenceNumberUri));
  EXPECT_FALSE(map.RegisterByUri(3, kAbsSendTimeUri));
  EXPECT_TRUE(log.Contains("Id already in use by extension type 5"));
  EXPECT_EQ(map.TypeOfId(3), kRtpExtensionTransportSequenceNumber);

  // Whole, case-sensitive comparison.
  std::string upper = kAbsSendTimeUri;
  // One letter in another case is enough for a refusal, and so is a single extra character at the
  // end.
  upper[0] = 'H';
  EXPECT_FALSE(map.RegisterByUri(4, upper));
  EXPECT_FALSE(map.RegisterByUri(4, std::string(kAbsSendTimeUri) + "/"));
  EXPECT_TRUE(log.Contains("Unknown extension uri:'"));

  // Types outside the table are refused quietly.
  EXPECT_FALSE(map.RegisterByType(5, 0));
  // 14 is the count of types, the first number past the last real type. Id 5 is still free
  // afterwards, as the next registration shows.
  EXPECT_FALSE(map.RegisterByType(5, 14));
  EXPECT_TRUE(map.RegisterByType(5, kRtpExtensionPictureId));

  EXPECT_EQ(map.Deregister(kRtpExtensionPictureId), 0);
  EXPECT_EQ(map.TypeOfId(5), kRtpExtensionNone);
  // A second removal finds nothing to remove and still returns 0.
  EXPECT_EQ(map.Deregister(kRtpExtensionPictureId), 0);
}

TEST(RtpHeaderExtensionMapTest, OwnExtensionsShareOneHost) {
  for (const char* uri :
       {kAudioRankingLevelUri, kPictureIdUri, kMediaExtensionDataUri}) {
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // URI begins with the host.
    EXPECT_EQ(std::string(uri).rfind(kRtpExtensionHost, 0), 0u) << uri;
  }
  // The unknown URI sits in the middle on purpose: id 4 stays unused and id 5 behind it must still
  // be registered.
  const auto map =
      RtpHeaderExtensionMap::CreateFromExtensions({{kAudioRankingLevelUri, 1},
                                                   {kPictureIdUri, 2},
                                                   {kMediaExtensionDataUri, 3},
                                                   {"urn:unknown", 4},
                                                   {kRtpStreamIdUri, 5}});
  EXPECT_EQ(map.TypeOfId(1), kRtpExtensionAudioRankingLevel);
  EXPECT_EQ(map.TypeOfId(2), kRtpExtensionPictureId);
  EXPECT_EQ(map.TypeOfId(3), kRtpExtensionMediaExtensionData);
  EXPECT_EQ(map.TypeOfId(4), kRtpExtensionNone);
  EXPECT_EQ(map.TypeOfId(5), kRtpExtensionRtpStreamId);
}

TEST(RtpHeaderExtensionMapTest, ExtensionBlockSize) {
  RtpHeaderExtensionMap map;
  map.RegisterByType(1, kRtpExtensionAbsoluteSendTime);
  map.RegisterByType(2, kRtpExtensionTransportSequenceNumber);
  // Four bytes of block header, one id byte and three value bytes make 8.
  EXPECT_EQ(map.ExtensionBlockSize({{kRtpExtensionAbsoluteSendTime, 3}}), 8u);
  // The second entry adds 1 + 2 bytes, giving 11, which is padded to the next multiple of four.
  EXPECT_EQ(map.ExtensionBlockSize({{kRtpExtensionAbsoluteSendTime, 3},
                                    {kRtpExtensionTransportSequenceNumber, 2}}),
            12u);
  // With no registered extension in the list the block vanishes altogether, including its
  // four-byte header.
  EXPECT_EQ(map.ExtensionBlockSize({{kRtpExtensionVideoTiming, 12}}), 0u);
}

TEST(RtpHeaderExtensionsTest, ValueTable) {
  uint8_t buf[3];
  // In units of 10 ms the limits are 1 and 10, hence 0x001 and 0x00A side by side.
  PlayoutDelayLimits::Write(buf, PlayoutDelay{10, 100});
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x00, 0x10, 0x0A}));
  PlayoutDelay delay;
  EXPECT_TRUE(PlayoutDelayLimits::Parse(buf, &delay));
  EXPECT_EQ(delay.min_ms, 10);
  EXPECT_EQ(delay.max_ms, 100);
  // The halves are 0x0FF and 0x0FE, so the minimum exceeds the maximum by one unit. The record
  // must keep its 10 ms.
  const uint8_t inverted[] = {0x0F, 0xF0, 0xFE};
  EXPECT_FALSE(PlayoutDelayLimits::Parse(inverted, &delay));
  EXPECT_EQ(delay.min_ms, 10);

  uint8_t content;
  const uint8_t two[] = {2};
  EXPECT_FALSE(VideoContentTypeExtension::Parse(two, &content));

  uint8_t rotation_byte[1];
  for (const auto [degrees, wire] :
       {std::pair{0, 0}, {90, 1}, {180, 2}, {270, 3}, {45, 0}}) {
    VideoOrientation::Write(rotation_byte, degrees);
    EXPECT_EQ(rotation_byte[0], wire) << degrees;
  }

  int32_t offset;
  const uint8_t minus_one[] = {0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(TransmissionOffset::Parse(minus_one, &offset));
  EXPECT_EQ(offset, -1);
  // The same bytes cut to two: the size alone decides.
  EXPECT_FALSE(TransmissionOffset::Parse(ExtensionView(minus_one, 2), &offset));

  std::string id;
  const uint8_t zero_first[] = {0, 'a'};
  EXPECT_FALSE(RtpStreamId::Parse(zero_first, &id));
  EXPECT_FALSE(RtpStreamId::Parse(ExtensionView(), &id));
  // There is no terminating zero here, so the id ends with the view.
  const uint8_t rid[] = {'r', '1'};
  EXPECT_TRUE(RtpStreamId::Parse(rid, &id));
  EXPECT_EQ(id, "r1");

  uint8_t timing[12];
  VideoSendTiming t;
  t.encode_start_delta_ms = 1;
  t.pacer_exit_delta_ms = 0x0203;
  // Set to show that it is not sent: bytes 8 and 9 stay zero, and only the indexed write at 5
  // fills bytes 10 and 11.
  t.network_timestamp_delta_ms = 9;
  VideoTimingExtension::Write(timing, t);
  VideoTimingExtension::Write(timing, 0x0A0B, 5);
  EXPECT_EQ(Bytes(timing, timing + 12),
            (Bytes{0, 1, 0, 0, 0, 0, 2, 3, 0, 0, 0x0A, 0x0B}));
}

TEST(RtpHeaderExtensionsTest, PictureIdByHeaderMode) {
  PictureIdForFecH264Info info;
  info.picid = 0x7FFF;
  info.has_tid = true;
  info.tid = 2;
  info.has_real_sn = true;
  info.real_sn = 0x1234;
  info.keyframe = true;
  info.non_stand_scc = true;
  // One record serves both modes. The short value has to drop the packet indexes, the extended one
  // carries them in its last two bytes.
  info.has_packet_index = true;
  info.packet_index = 3;
  info.last_packet_index = 4;

  uint8_t normal[6];
  // Byte 2 is 0x80 for has_tid plus 2 << 4, so 0xA0. In byte 3, 0x04 stands for non_stand_scc
  // here, but for the packet indexes in the extended value below.
  PictureIdForFecH264::Write(normal, 0, info);
  EXPECT_EQ(Bytes(normal, normal + 6),
            (Bytes{0x7F, 0xFF, 0xA0, 0x80 | 0x20 | 0x04, 0x12, 0x34}));
  uint8_t extended[8];
  PictureIdForFecH264::Write(extended, 4, info);
  EXPECT_EQ(
      Bytes(extended, extended + 8),
      (Bytes{0x7F, 0xFF, 0xA0, 0x80 | 0x20 | 0x04 | 0x02, 0x12, 0x34, 3, 4}));

  PictureIdForFecH264Info read;
  // Seven bytes fit neither mode, and six are too few for the extended one.
  EXPECT_FALSE(
      PictureIdForFecH264::Parse(ExtensionView(extended, 7), 4, &read));
  EXPECT_FALSE(
      PictureIdForFecH264::Parse(ExtensionView(extended, 7), 0, &read));
  EXPECT_FALSE(PictureIdForFecH264::Parse(ExtensionView(normal, 6), 4, &read));
  // The value the record started with, so none of the three refusals wrote to it.
  EXPECT_EQ(read.picid, 0xFFFF);
  ASSERT_TRUE(PictureIdForFecH264::Parse(extended, 4, &read));
  EXPECT_EQ(read.picid, 0x7FFF);
  EXPECT_EQ(read.tid, 2);
  EXPECT_EQ(read.real_sn, 0x1234);
  EXPECT_TRUE(read.non_stand_scc);
  EXPECT_FALSE(read.non_stand_rcc);
  EXPECT_EQ(read.packet_index, 3);
  EXPECT_EQ(read.last_packet_index, 4);

  // Byte 0's top bit is ignored; without has_real_sn the number reads 0.
  const uint8_t raw[] = {0xFF, 0xFF, 0x05, 0x00, 0x12, 0x34};
  ASSERT_TRUE(PictureIdForFecH264::Parse(raw, 0, &read));
  EXPECT_EQ(read.picid, 0x7FFF);
  EXPECT_EQ(read.real_sn, 0);
  // The delta is delivered although its flag is clear; readers have to look at the flag.
  EXPECT_EQ(read.refpicid_delta, 5);
  EXPECT_FALSE(read.has_refpicid_delta);
}

TEST(RtpHeaderExtensionsDeathTest, AudioLevelAbove7FIsFatal) {
  uint8_t buf[1];
  // 0x80 is the first level that would reach the voice bit. The pattern is the text of the checked
  // expression, so renaming the parameter in Write breaks this match.
  EXPECT_DEATH(AudioLevel::Write(buf, true, 0x80), "audio_level <= 0x7f");
}

TEST(PlayoutDelayTrackerTest, PendingUntilReportPassesTheChange) {
  PlayoutDelayTracker tracker;
  EXPECT_FALSE(tracker.send_playout_delay());
  // Starts shortly before the 16-bit wrap, so that 5 and 10 below unwrap to 65541 and 65546.
  tracker.UpdateRequest(7, 10, 100, 65530);
  EXPECT_TRUE(tracker.send_playout_delay());
  // Later frames with the same delay move only the sequence numbers; the
  // unwrap carries them past 65535.
  tracker.UpdateRequest(7, 10, 100, 5);
  tracker.UpdateRequest(7, -1, 200, 10);  // change at unwrapped 65546
  // The -1 left the minimum as it was, while the maximum moved to 200.
  EXPECT_EQ(tracker.min_ms(), 10);
  EXPECT_EQ(tracker.max_ms(), 200);
  // The report for 8 is far enough but belongs to another stream, and the one for 7 only reaches
  // the change. It has to go beyond it, as 65547 does.
  tracker.OnReportBlocks({{8, 70000}, {7, 65546}});
  EXPECT_TRUE(tracker.send_playout_delay());
  tracker.OnReportBlocks({{7, 65547}});
  EXPECT_FALSE(tracker.send_playout_delay());
}

}  // namespace
}  // namespace webrtc_qos
