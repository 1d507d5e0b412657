/*
 * Turns raw packet bytes into header records, refusing input whose declared sizes do not fit the
 * buffer. For an RTP packet the fixed part and the CSRC list are read first, then the extension
 * block, whose elements are matched to types through the caller's id map. A malformed element ends
 * only the extension walk, so the packet can still be accepted with the values read so far. Both
 * parsers read the caller's buffer in place and rely on length checks made before the reads.
 */
#include "rqse/rtp_rtcp/rtp_utility.h"

#include <strings.h>

#include <cstring>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"

namespace webrtc_qos {

RTPExtensionType StringToRtpExtensionType(const std::string& uri) {
  static const struct {
    const char* uri;
    RTPExtensionType type;
  } kTable[] = {
      {kTimestampOffsetUri, kRtpExtensionTransmissionTimeOffset},
      {kAudioLevelUri, kRtpExtensionAudioLevel},
      {kAbsSendTimeUri, kRtpExtensionAbsoluteSendTime},
      {kVideoRotationUri, kRtpExtensionVideoRotation},
      {kTransportSequenceNumberUri, kRtpExtensionTransportSequenceNumber},
      {kPlayoutDelayUri, kRtpExtensionPlayoutDelay},
      {kVideoContentTypeUri, kRtpExtensionVideoContentType},
      {kVideoTimingUri, kRtpExtensionVideoTiming},
      {kAudioRankingLevelUri, kRtpExtensionAudioRankingLevel},
      {kPictureIdUri, kRtpExtensionPictureId},
  };
  for (const auto& entry : kTable) {
    if (uri == entry.uri)
      return entry.type;
  }
  return kRtpExtensionNone;
}

// Stops at the first difference or at a terminator in both strings, so a string shorter than
// `length` is not read past its end.
bool StringCompare(const char* a, const char* b, size_t length) {
  return strncasecmp(a, b, length) == 0;
}

namespace RtpUtility {

// Only pointers are kept, so the buffer must outlive the parser. A null packet gives a null end
// instead of an offset from null, and Parse then refuses it.
RtpHeaderParser::RtpHeaderParser(const uint8_t* packet, size_t length, int mode)
    : begin_(packet), end_(packet ? packet + length : nullptr), mode_(mode) {}

// Fields are written while reading: a refusal up to the CSRC size check leaves `header` untouched,
// a later one leaves it partly filled. Use the record only after true.
bool RtpHeaderParser::Parse(RTPHeader* header,
                            const RtpHeaderExtensionMap* map) const {
  if (!begin_ || end_ - begin_ < 12)
    return false;
  const size_t length = static_cast<size_t>(end_ - begin_);
  const uint8_t* p = begin_;
  if ((p[0] >> 6) != 2)
    return false;
  const uint8_t cc = p[0] & 0x0F;
  // The low four bits count 4-byte CSRCs: 15 of them end at 12 + 60 = 72, so arrOfCSRCs needs room
  // for 15.
  const size_t csrc_end = 12 + 4u * cc;
  if (csrc_end > length)
    return false;

  header->markerBit = (p[1] & 0x80) != 0;
  header->payloadType = p[1] & 0x7F;
  header->sequenceNumber = ReadBE16(p + 2);
  header->timestamp = ReadBE32(p + 4);
  header->ssrc = ReadBE32(p + 8);
  header->numCSRCs = cc;
  for (size_t i = 0; i < cc; ++i)
    header->arrOfCSRCs[i] = ReadBE32(p + 12 + 4 * i);
  // With the padding flag set, the packet's last byte holds the padding size, itself included.
  header->paddingLength = (p[0] & 0x20) ? end_[-1] : 0;
  header->headerLength = csrc_end;

  // Every extension value starts cleared, the playout delay unknown.
  header->extension = RTPHeaderExtension();

  if (p[0] & 0x10) {
    if (length - csrc_end < 4)
      return false;
    header->headerLength += 4;
    const uint16_t profile = ReadBE16(p + csrc_end);
    // The length field counts 32-bit words after the 4-byte preamble: 3 means 12 bytes.
    const size_t body_length = 4u * ReadBE16(p + csrc_end + 2);
    const uint8_t* body = p + csrc_end + 4;
    if (body_length > static_cast<size_t>(end_ - body))
      return false;
    // Another profile, or no map, leaves the extension values cleared, but the body still counts
    // in headerLength.
    if (profile == 0xBEDE && map)
      ParseOneByteExtensions(header, *map, body, body + body_length);
    // The declared size counts even when the walk stopped early, so the payload offset does not
    // depend on the elements.
    header->headerLength += body_length;
  }
  // Header and padding may fill the packet exactly, leaving an empty payload, but may not overlap.
  return header->headerLength + header->paddingLength <= length;
}

// Each element is one byte, id in the high and length in the low four bits, followed by its value.
// Returning early keeps what was already stored.
void RtpHeaderParser::ParseOneByteExtensions(RTPHeader* header,
                                             const RtpHeaderExtensionMap& map,
                                             const uint8_t* ptr,
                                             const uint8_t* end) const {
  RTPHeaderExtension& ext = header->extension;
  while (ptr < end) {
    const int id = *ptr >> 4;
    if (id == 0) {
      ++ptr;  // padding byte
      continue;
    }
    if (id == 15) {
      RTC_LOG(LS_VERBOSE)
          << "<RQSE> RTP extension header 15 encountered. Terminate parsing.";
      return;
    }
    // The field is the value's size minus one: 0x12 is id 1 with 3 bytes of value.
    const int len = *ptr & 0x0F;
    ++ptr;
    // Must precede the switch, whose cases read the value without checking `end` again.
    if (end - ptr < len + 1) {
      RTC_LOG(LS_WARNING) << "<RQSE> Incorrect one-byte extension len: "
                          << (len + 1)
                          << ", bytes left in buffer: " << (end - ptr);
      return;
    }
    // A value of the wrong length stops the walk with this warning.
    auto wrong_len = [len](int expected, const char* text) {
      // `expected` is in the same minus-one form, so 2 asks for 3 bytes.
      if (len == expected)
        return false;
      RTC_LOG(LS_WARNING) << "<RQSE> " << text << len;
      return true;
    };
    switch (map.TypeOfId(id)) {
      case kRtpExtensionNone:
        break;
      case kRtpExtensionTransmissionTimeOffset:
        if (wrong_len(2, "Incorrect transmission time offset len: "))
          return;
        // Shifting the 24-bit value to the top and back copies its sign bit down: 0xFFFFFF becomes
        // 0xFFFFFF00, then -1.
        ext.transmissionTimeOffset =
            static_cast<int32_t>(ReadBE24(ptr) << 8) >> 8;
        ext.hasTransmissionTimeOffset = true;
        break;
      case kRtpExtensionAudioLevel:
        if (wrong_len(0, "Incorrect audio level len: "))
          return;
        ext.audioLevel = ptr[0] & 0x7F;
        ext.voiceActivity = (ptr[0] & 0x80) != 0;
        ext.hasAudioLevel = true;
        break;
      case kRtpExtensionAbsoluteSendTime:
        if (wrong_len(2, "Incorrect absolute send time len: "))
          return;
        ext.absoluteSendTime = ReadBE24(ptr);
        ext.hasAbsoluteSendTime = true;
        break;
      case kRtpExtensionVideoRotation:
        if (wrong_len(0, "Incorrect coordination of video coordination len: "))
          return;
        ext.videoRotation = (ptr[0] & 3) * 90;
        ext.hasVideoRotation = true;
        break;
      case kRtpExtensionTransportSequenceNumber:
        if (wrong_len(1, "Incorrect transport sequence number len: "))
          return;
        ext.transportSequenceNumber = ReadBE16(ptr);
        ext.hasTransportSequenceNumber = true;
        break;
      case kRtpExtensionPlayoutDelay: {
        if (wrong_len(2, "Incorrect playout delay len: "))
          return;
        // Two 12-bit values in units of 10 ms: 0x010203 splits into 0x010 and 0x203, giving 160
        // and 5150 ms.
        const uint32_t raw = ReadBE24(ptr);
        ext.playout_delay.min_ms = static_cast<int32_t>(raw >> 12) * 10;
        ext.playout_delay.max_ms = static_cast<int32_t>(raw & 0xFFF) * 10;
        break;
      }
      case kRtpExtensionVideoContentType:
        if (wrong_len(0, "Incorrect video content type len: "))
          return;
        // A larger value is ignored without ending the walk.
        if (ptr[0] <= 1) {
          ext.videoContentType = ptr[0];
          ext.hasVideoContentType = true;
        }
        break;
      case kRtpExtensionVideoTiming: {
        if (wrong_len(11, "Incorrect video timing len: "))
          return;
        VideoSendTiming& t = ext.video_timing;
        t.encode_start_delta_ms = ReadBE16(ptr);
        t.encode_finish_delta_ms = ReadBE16(ptr + 2);
        t.packetization_finish_delta_ms = ReadBE16(ptr + 4);
        t.pacer_exit_delta_ms = ReadBE16(ptr + 6);
        t.network_timestamp_delta_ms = ReadBE16(ptr + 8);
        t.network2_timestamp_delta_ms = ReadBE16(ptr + 10);
        t.is_timing_frame = true;
        ext.has_video_timing = true;
        break;
      }
      // Stream ids vary in length, 1 to 16 bytes, so there is no fixed size to check.
      case kRtpExtensionRtpStreamId:
        StreamIdSet(ext.stream_id, reinterpret_cast<const char*>(ptr), len + 1);
        break;
      case kRtpExtensionRepairedRtpStreamId:
        StreamIdSet(ext.repaired_stream_id, reinterpret_cast<const char*>(ptr),
                    len + 1);
        break;
      case kRtpExtensionAudioRankingLevel:
        if (wrong_len(0, "Incorrect audio ranking level len: "))
          return;
        ext.audioRankingLevel = ptr[0] & 0x7F;
        ext.audioRankingFlag = (ptr[0] & 0x80) != 0;
        ext.audioRankingReserved = 0;
        ext.hasAudioRankingLevel = true;
        break;
      case kRtpExtensionPictureId: {
        const int expected = IsExtendedHeaderMode(mode_) ? 7 : 5;
        if (wrong_len(expected, "Incorrect picture id len: "))
          return;
        ext.hasPictureId = true;
        PictureIdForFecH264::Parse(ExtensionView(ptr, len + 1), mode_,
                                   &ext.pictureId);
        break;
      }
      case kRtpExtensionMediaExtensionData:
        if (wrong_len(7, "Incorrect extension media data len: "))
          return;
        std::memcpy(ext.extensionMediaData, ptr, 8);
        ext.hasExtensionMediaData = true;
        break;
      // A type without a case ends the walk, while an id that maps to no type is stepped over.
      default:
        return;
    }
    ptr += len + 1;
  }
}

}  // namespace RtpUtility

bool RsFecHeaderParser::Parse(const uint8_t* begin,
                              const uint8_t* end,
                              RsFecExtension* header) {
  if (!begin || !end || !header || end < begin || end - begin < 8)
    return false;
  const bool long_mask = (begin[5] & 0x40) != 0;
  // 6 fixed bytes plus a 48-byte mask make 54; the short form is 6 + 2 = 8, checked above.
  if (long_mask && end - begin < 54)
    return false;
  *header = RsFecExtension();
  header->n_k = begin[0];
  header->i = begin[1];
  header->sn_base = ReadBE16(begin + 2);
  header->num = begin[4];
  // The long-mask bit stays in the flags, so a reader of `mask` can tell how many bytes were
  // filled.
  header->flags = begin[5];
  std::memcpy(header->mask, begin + 6, long_mask ? 48 : 2);
  RTC_LOG(LS_VERBOSE) << "<RQSE> fec raw packet count:" << int{header->n_k}
                      << "|" << int{header->num} << "|"
                      << (header->flags & 0x3F);
  return true;
}

}  // namespace webrtc_qos
