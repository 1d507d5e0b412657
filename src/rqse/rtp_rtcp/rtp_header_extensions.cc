/*
 * Converts RTP header extension values between their wire bytes and typed fields. The functions
 * are static and share no state, so each value is read or written on its own, and multi-byte
 * numbers go through the big-endian helpers. Readers return false for a value they refuse, and the
 * output is assigned only after the checks have passed. Writers expect the caller to have reserved
 * the value size beforehand. The picture id value also depends on the header mode, which has to be
 * the same for writing and reading.
 */
#include "rqse/rtp_rtcp/rtp_header_extensions.h"

#include <cstring>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"

namespace webrtc_qos {

// Takes a plain int, so any number may be asked about: 0, the count 14 and everything else without
// a case ends in null. A type added to the enum needs a case here as well.
const char* RtpExtensionUri(int type) {
  switch (type) {
    case kRtpExtensionTransmissionTimeOffset:
      return kTimestampOffsetUri;
    case kRtpExtensionAudioLevel:
      return kAudioLevelUri;
    case kRtpExtensionAbsoluteSendTime:
      return kAbsSendTimeUri;
    case kRtpExtensionVideoRotation:
      return kVideoRotationUri;
    case kRtpExtensionTransportSequenceNumber:
      return kTransportSequenceNumberUri;
    case kRtpExtensionPlayoutDelay:
      return kPlayoutDelayUri;
    case kRtpExtensionVideoContentType:
      return kVideoContentTypeUri;
    case kRtpExtensionVideoTiming:
      return kVideoTimingUri;
    case kRtpExtensionRtpStreamId:
      return kRtpStreamIdUri;
    case kRtpExtensionRepairedRtpStreamId:
      return kRepairedRtpStreamIdUri;
    case kRtpExtensionAudioRankingLevel:
      return kAudioRankingLevelUri;
    case kRtpExtensionPictureId:
      return kPictureIdUri;
    case kRtpExtensionMediaExtensionData:
      return kMediaExtensionDataUri;
    default:
      return nullptr;
  }
}

// The left shift puts bit 23 into the sign bit and the signed right shift copies it down again: FF
// FF FF becomes 0xFFFFFF00 and then -1, while 00 00 05 comes back as 5.
bool TransmissionOffset::Parse(ExtensionView data, int32_t* offset) {
  if (data.size() != kValueSizeBytes)
    return false;
  // Sign-extend the 24-bit value.
  *offset = static_cast<int32_t>(ReadBE24(data.data()) << 8) >> 8;
  return true;
}

// Keeps the low 24 bits of the two's complement form, so -1 goes out as FF FF FF. Offsets from
// -8388608 to 8388607 survive the round trip; 8388608 would read back as -8388608.
bool TransmissionOffset::Write(MutableExtensionView data, int32_t offset) {
  WriteBE24(data.data(), static_cast<uint32_t>(offset) & 0xFFFFFF);
  return true;
}

// Bit 7 is the voice flag and the low seven bits are the level: 0x85 gives true and 5.
bool AudioLevel::Parse(ExtensionView data,
                       bool* voice_activity,
                       uint8_t* audio_level) {
  if (data.size() != kValueSizeBytes)
    return false;
  *voice_activity = (data[0] & 0x80) != 0;
  *audio_level = data[0] & 0x7F;
  return true;
}

bool AudioLevel::Write(MutableExtensionView data,
                       bool voice_activity,
                       uint8_t audio_level) {
  // A level above 127 would spill into the voice bit, so it ends the process here instead of going
  // out as a different value.
  RTC_CHECK_LE(audio_level, 0x7f);
  data[0] = static_cast<uint8_t>((voice_activity ? 0x80 : 0) | audio_level);
  return true;
}

bool AbsoluteSendTime::Parse(ExtensionView data, uint32_t* time_24bits) {
  if (data.size() != kValueSizeBytes)
    return false;
  *time_24bits = ReadBE24(data.data());
  return true;
}

bool AbsoluteSendTime::Write(MutableExtensionView data, uint32_t time_24bits) {
  // Higher bits are dropped, so the time wraps at 2^24: 0x1000001 is written as 00 00 01.
  WriteBE24(data.data(), time_24bits & 0xFFFFFF);
  return true;
}

// Only the low two bits count, as quarter turns: 3 gives 270, and 5 gives 90 because bit 2 is
// ignored.
bool VideoOrientation::Parse(ExtensionView data, int32_t* rotation) {
  if (data.size() != kValueSizeBytes)
    return false;
  *rotation = (data[0] & 3) * 90;
  return true;
}

bool VideoOrientation::Write(MutableExtensionView data, int32_t rotation) {
  // Angles are matched exactly and not normalized: 45, 450 and -90 all go out as 0.
  data[0] = rotation == 90 ? 1 : rotation == 180 ? 2 : rotation == 270 ? 3 : 0;
  return true;
}

bool TransportSequenceNumber::Parse(ExtensionView data, uint16_t* value) {
  if (data.size() != kValueSizeBytes)
    return false;
  *value = ReadBE16(data.data());
  return true;
}

bool TransportSequenceNumber::Write(MutableExtensionView data, uint16_t value) {
  WriteBE16(data.data(), value);
  return true;
}

bool PlayoutDelayLimits::Parse(ExtensionView data, PlayoutDelay* delay) {
  if (data.size() != kValueSizeBytes)
    return false;
  // The upper 12 bits are the minimum and the lower 12 the maximum: 00 10 0A splits into 1 and 10,
  // which is 10 ms and 100 ms.
  const uint32_t raw = ReadBE24(data.data());
  const int32_t min_raw = raw >> 12;
  const int32_t max_raw = raw & 0xFFF;
  // Tested before the record is written, so an inverted pair leaves the previous limits in place.
  // Equal limits are accepted.
  if (min_raw > max_raw)
    return false;
  delay->min_ms = min_raw * kGranularityMs;
  delay->max_ms = max_raw * kGranularityMs;
  return true;
}

bool PlayoutDelayLimits::Write(MutableExtensionView data,
                               const PlayoutDelay& delay) {
  // The division rounds down, so 15 ms is sent as 10 ms. The 12-bit mask below wraps rather than
  // clamps: 40960 ms would become 0, hence the range asked of callers.
  const uint32_t min_raw = static_cast<uint32_t>(delay.min_ms / kGranularityMs);
  const uint32_t max_raw = static_cast<uint32_t>(delay.max_ms / kGranularityMs);
  WriteBE24(data.data(), ((min_raw & 0xFFF) << 12) | (max_raw & 0xFFF));
  return true;
}

bool VideoContentTypeExtension::Parse(ExtensionView data,
                                      uint8_t* content_type) {
  // The size test has to come first, since it keeps data[0] from being read on an empty view.
  if (data.size() != kValueSizeBytes || data[0] >= 2)
    return false;
  *content_type = data[0];
  return true;
}

bool VideoContentTypeExtension::Write(MutableExtensionView data,
                                      uint8_t content_type) {
  // Callers pass 0 or 1, the two values that Parse accepts.
  data[0] = content_type;
  return true;
}

bool VideoTimingExtension::Parse(ExtensionView data, VideoSendTiming* t) {
  if (data.size() != kValueSizeBytes)
    return false;
  const uint8_t* p = data.data();
  t->encode_start_delta_ms = ReadBE16(p);
  t->encode_finish_delta_ms = ReadBE16(p + 2);
  t->packetization_finish_delta_ms = ReadBE16(p + 4);
  t->pacer_exit_delta_ms = ReadBE16(p + 6);
  t->network_timestamp_delta_ms = ReadBE16(p + 8);
  t->network2_timestamp_delta_ms = ReadBE16(p + 10);
  // Set only once a value of the right size was read, so the flag tells readers of the record that
  // the deltas come from a packet.
  t->is_timing_frame = true;
  return true;
}

bool VideoTimingExtension::Write(MutableExtensionView data,
                                 const VideoSendTiming& t) {
  uint8_t* p = data.data();
  WriteBE16(p, t.encode_start_delta_ms);
  WriteBE16(p + 2, t.encode_finish_delta_ms);
  WriteBE16(p + 4, t.packetization_finish_delta_ms);
  WriteBE16(p + 6, t.pacer_exit_delta_ms);
  // The two network deltas of the record are not sent. Their bytes are zeroed to be filled in
  // later by the indexed overload, so this call has to come before that one.
  std::memset(p + 8, 0, 4);
  return true;
}

bool VideoTimingExtension::Write(MutableExtensionView data,
                                 uint16_t time_delta_ms,
                                 int index) {
  RTC_CHECK_GE(index, 0);
  RTC_CHECK_LT(index, 6);
  RTC_CHECK_GE(data.size(), kValueSizeBytes);
  // Index n covers bytes 2n and 2n+1: index 3 is the pacer exit delta in bytes 6 and 7, index 5
  // the last two bytes.
  WriteBE16(data.data() + 2 * index, time_delta_ms);
  return true;
}

bool BaseRtpStringExtension::Parse(ExtensionView data, std::string* str) {
  if (data.empty() || data[0] == 0)
    return false;
  const size_t size = data.size();
  const size_t kMaxSize = kMaxValueSizeBytes;
  // Too long a value is fatal here, unlike the refusals above, so callers bound the length before
  // calling.
  RTC_CHECK_LE(size, kMaxSize);
  const char* chars = reinterpret_cast<const char*>(data.data());
  // An id shorter than the value ends at its first zero byte.
  str->assign(chars, strnlen(chars, size));
  return true;
}

bool BaseRtpStringExtension::Write(MutableExtensionView data,
                                   const std::string& str) {
  // Bytes behind the id stay as they were. Reserve exactly the id's length or zero the rest,
  // because Parse reads on until a zero byte or the end.
  RTC_CHECK_GE(data.size(), str.size());
  std::memcpy(data.data(), str.data(), str.size());
  return true;
}

bool AudioRankingLevel::Parse(ExtensionView data, bool* flag, uint8_t* level) {
  if (data.size() != kValueSizeBytes)
    return false;
  *flag = (data[0] & 0x80) != 0;
  *level = data[0] & 0x7F;
  return true;
}

bool AudioRankingLevel::Write(MutableExtensionView data,
                              bool flag,
                              uint8_t level) {
  // The level goes in unmasked and bit 7 belongs to the flag, so callers keep it within 0 to 127.
  data[0] = static_cast<uint8_t>((flag ? 0x80 : 0) | level);
  return true;
}

size_t PictureIdForFecH264::ValueSize(int header_mode) {
  return IsExtendedHeaderMode(header_mode) ? kExtendedValueSizeBytes
                                           : kValueSizeBytes;
}

bool PictureIdForFecH264::Parse(ExtensionView data,
                                int header_mode,
                                PictureIdForFecH264Info* info) {
  // An exact match is needed: an 8-byte value is refused in the short mode and a 6-byte one in the
  // extended mode.
  if (data.size() != ValueSize(header_mode))
    return false;
  const bool extended = IsExtendedHeaderMode(header_mode);
  const uint8_t* p = data.data();
  info->picid = static_cast<uint16_t>(((p[0] & 0x7F) << 8) | p[1]);
  // Byte 2 packs two flags, the two-bit tid and the four-bit delta: 0xA0 means a tid of 2 and no
  // delta. The numbers are stored even when their flag is clear, so readers check the flag first.
  info->has_tid = (p[2] & 0x80) != 0;
  info->has_refpicid_delta = (p[2] & 0x40) != 0;
  info->tid = (p[2] >> 4) & 0x3;
  info->refpicid_delta = p[2] & 0x0F;
  info->has_real_sn = (p[3] & 0x80) != 0;
  info->is_hardware_encoder = (p[3] & 0x40) != 0;
  info->keyframe = (p[3] & 0x20) != 0;
  info->frame_tag = (p[3] >> 3) & 0x3;
  // The low bits of byte 3 change meaning with the mode: 0x04 announces packet indexes in the
  // extended form and is non_stand_scc in the short one.
  if (extended) {
    info->has_packet_index = (p[3] & 0x04) != 0;
    info->non_stand_scc = (p[3] & 0x02) != 0;
    info->non_stand_rcc = (p[3] & 0x01) != 0;
  } else {
    info->non_stand_scc = (p[3] & 0x04) != 0;
    info->non_stand_rcc = (p[3] & 0x02) != 0;
  }
  info->real_sn = info->has_real_sn ? ReadBE16(p + 4) : 0;
  // Every field comes from this value: a record reused for a later packet
  // must not keep the packet indexes of an earlier one.
  if (!extended)
    info->has_packet_index = false;
  // Bytes 6 and 7 exist only in the extended value. The flag was forced to false for the short
  // one, which keeps these reads inside the view.
  info->packet_index = info->has_packet_index ? p[6] : 0;
  info->last_packet_index = info->has_packet_index ? p[7] : 0;
  RTC_LOG(LS_VERBOSE) << "<RQSE> PictureIdForFecH264::Parse "
                      << " tid " << int{info->tid} << " refpicid_delta "
                      << int{info->refpicid_delta} << " picid " << info->picid
                      << " real_sn " << info->real_sn << " non_stand_scc "
                      << info->non_stand_scc << " non_stand_rcc "
                      << info->non_stand_rcc;
  return true;
}

bool PictureIdForFecH264::Write(MutableExtensionView data,
                                int header_mode,
                                const PictureIdForFecH264Info& info) {
  const bool extended = IsExtendedHeaderMode(header_mode);
  const size_t size = ValueSize(header_mode);
  RTC_CHECK_GE(data.size(), size);
  uint8_t* p = data.data();
  // The bits below are ORed in, so they need zeroed bytes to start from. It also makes fields
  // whose flag is off go out as zero.
  std::memset(p, 0, size);
  p[0] = (info.picid >> 8) & 0x7F;
  p[1] = info.picid & 0xFF;
  if (info.has_tid)
    p[2] |= 0x80 | ((info.tid & 0x3) << 4);
  if (info.has_refpicid_delta)
    p[2] |= 0x40 | (info.refpicid_delta & 0x0F);
  p[3] = static_cast<uint8_t>(
      (info.has_real_sn ? 0x80 : 0) | (info.is_hardware_encoder ? 0x40 : 0) |
      (info.keyframe ? 0x20 : 0) | ((info.frame_tag & 0x3) << 3));
  if (extended) {
    p[3] |= (info.has_packet_index ? 0x04 : 0) |
            (info.non_stand_scc ? 0x02 : 0) | (info.non_stand_rcc ? 0x01 : 0);
  } else {
    // The short form has no bit for has_packet_index, so packet indexes in the record are left out
    // without an error.
    p[3] |= (info.non_stand_scc ? 0x04 : 0) | (info.non_stand_rcc ? 0x02 : 0);
  }
  if (info.has_real_sn)
    WriteBE16(p + 4, info.real_sn);
  if (extended && info.has_packet_index) {
    p[6] = info.packet_index;
    p[7] = info.last_packet_index;
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> PictureIdForFecH264::Write "
                      << " tid " << int{info.tid} << " refpicid_delta "
                      << int{info.refpicid_delta} << " picid " << info.picid
                      << " real_sn " << info.real_sn << " non_stand_scc "
                      << info.non_stand_scc << " non_stand_rcc "
                      << info.non_stand_rcc;
  return true;
}

// The array parameter is really a pointer: the caller must provide room for 8 bytes.
bool MediaExtensionData::Parse(ExtensionView data, uint8_t value[8]) {
  if (data.size() != kValueSizeBytes)
    return false;
  std::memcpy(value, data.data(), kValueSizeBytes);
  return true;
}

}  // namespace webrtc_qos
