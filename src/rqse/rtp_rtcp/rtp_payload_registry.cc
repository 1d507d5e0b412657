/*
 * Registers receive codecs under their RTP payload types, answers lookups on them, and rebuilds
 * original packets from RTX packets. Configuration calls fill the codec table, the RTX SSRC and
 * the RTX payload type mapping; the receive path then classifies packets against that state and
 * unwraps the RTX ones. Matching goes by codec name plus the audio or H.264 details, so
 * registration and lookup share the same compatibility tests. RTX payload types must be mapped
 * before their packets arrive, because restoring needs the mapping to fill in the media payload
 * type. New registrations also reset the record of the last received types, so the next media
 * packet counts as a change.
 */
#include "rqse/rtp_rtcp/rtp_payload_registry.h"

#include <strings.h>

#include <cstring>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace {

// Must equal the size of Payload::name, since CopyName only accepts arrays of exactly this length.
constexpr size_t kPayloadNameSize = 32;
constexpr size_t kRtxHeaderSize = 2;
constexpr int kVideoPayloadTypeFrequency = 90000;

// Ignores case and compares at most 31 characters, the most a record can hold, so an over-long
// name still matches its own truncated copy.
bool NameEquals(const char* a, const char* b) {
  return strncasecmp(a, b, kPayloadNameSize - 1) == 0;
}

// Payload types that, with the marker bit set, read as RTCP packet types.
bool IsPayloadTypeValid(int payload_type) {
  // The marker bit adds 128 to the byte: 72 to 79 would read as 200 to 207, and 64 as 192.
  if (payload_type == 64 || (payload_type >= 72 && payload_type <= 79)) {
    RTC_LOG(LS_ERROR) << "<RQSE> Can't register invalid receiver payload type: "
                      << payload_type;
    return false;
  }
  return true;
}

void CopyName(char (&to)[kPayloadNameSize], const char* from) {
  // strncpy leaves no terminator when the source fills the space, hence the explicit zero in the
  // last byte.
  std::strncpy(to, from, kPayloadNameSize - 1);
  to[kPayloadNameSize - 1] = '\0';
}

RtpUtility::Payload AudioRecord(const CodecInst& codec) {
  RtpUtility::Payload payload{};
  CopyName(payload.name, codec.plname);
  payload.is_audio = true;
  payload.typeSpecific.Audio.frequency = static_cast<uint32_t>(codec.plfreq);
  payload.typeSpecific.Audio.channels = codec.channels;
  // The codec's rate is not kept, and AudioCompatible ignores it, so formats that differ only in
  // rate count as the same codec.
  payload.typeSpecific.Audio.rate = 0;
  return payload;
}

RtpVideoCodecTypes ConvertToRtpVideoCodecType(VideoCodecType type) {
  switch (type) {
    case kVideoCodecVP8:
      return kRtpVideoVp8;
    case kVideoCodecVP9:
      return kRtpVideoVp9;
    case kVideoCodecH264:
      return kRtpVideoH264;
    case kVideoCodecHEVC:
      return kRtpVideoHEVC;
    // RED and the FEC formats get no video codec type of their own; a codec type not listed here
    // falls through to generic.
    case kVideoCodecRED:
    case kVideoCodecULPFEC:
    case kVideoCodecRSFEC:
      return kRtpVideoNone;
    default:
      return kRtpVideoGeneric;
  }
}

// Name, clock rate and channel count must all agree; the same name at 16000 and 48000 Hz is two
// codecs.
bool AudioCompatible(const RtpUtility::Payload& payload,
                     const CodecInst& codec) {
  return payload.is_audio && NameEquals(payload.name, codec.plname) &&
         payload.typeSpecific.Audio.frequency ==
             static_cast<uint32_t>(codec.plfreq) &&
         payload.typeSpecific.Audio.channels == codec.channels;
}

bool VideoCompatible(const RtpUtility::Payload& payload,
                     const VideoCodec& codec) {
  if (payload.is_audio || !NameEquals(payload.name, codec.plName))
    return false;
  // H.264 payload types of different profiles are distinct codecs, so the name alone does not
  // decide. H264() is called on a local copy because the parameter is const.
  if (codec.codecType == kVideoCodecH264) {
    VideoCodec copy = codec;
    return payload.typeSpecific.Video.h264_profile == copy.H264()->profile;
  }
  return true;
}

}  // namespace

RTPPayloadRegistry::RTPPayloadRegistry() = default;
RTPPayloadRegistry::~RTPPayloadRegistry() = default;

void RTPPayloadRegistry::SetAudioReceivePayloads(
    const std::map<int, SdpAudioFormat>& codecs) {
  // Held across the clear and the refill, so no reader sees a half-filled table. Video
  // registrations are dropped too, while the RTX settings stay.
  rtc::CritScope lock(&crit_sect_);
  payload_type_map_.clear();
  for (const auto& [payload_type, format] : codecs) {
    CodecInst codec;
    codec.pltype = payload_type;
    CopyName(codec.plname, format.name.c_str());
    codec.plfreq = format.clockrate_hz;
    codec.channels = format.num_channels;
    payload_type_map_[payload_type] = AudioRecord(codec);
    RTC_LOG(LS_INFO) << "<RQSE> RTPPayloadRegistry::SetAudioReceivePayloads "
                        "plType "
                     << payload_type << " name " << codec.plname << " freq "
                     << codec.plfreq << " channel " << codec.channels
                     << " rate " << codec.rate;
  }
  // With -1 stored, the next ReportMediaPayloadType call for a payload type from 0 to 127 returns
  // false, even if the type is the same as before.
  last_received_payload_type_ = -1;
  last_received_media_payload_type_ = -1;
}

int32_t RTPPayloadRegistry::RegisterReceivePayload(const CodecInst& audio_codec,
                                                   bool* created_new_payload) {
  *created_new_payload = false;
  if (!IsPayloadTypeValid(audio_codec.pltype))
    return -1;
  rtc::CritScope lock(&crit_sect_);
  auto existing = payload_type_map_.find(audio_codec.pltype);
  if (existing != payload_type_map_.end()) {
    // Registering the same codec again under its number succeeds without a new record, and
    // created_new_payload stays false. A different codec on that number is refused and the old
    // record kept.
    if (AudioCompatible(existing->second, audio_codec)) {
      existing->second.typeSpecific.Audio.rate = 0;
      return 0;
    }
    RTC_LOG(LS_ERROR) << "<RQSE> Payload type already registered: "
                      << audio_codec.pltype;
    return -1;
  }
  // Audio codecs are unique: the codec moves to its new payload type.
  for (auto it = payload_type_map_.begin(); it != payload_type_map_.end();
       ++it) {
    // For example, a codec held at 111 and now registered at 112 loses entry 111. The loop must
    // stop after the erase, which invalidates the iterator.
    if (AudioCompatible(it->second, audio_codec)) {
      payload_type_map_.erase(it);
      break;
    }
  }
  payload_type_map_[audio_codec.pltype] = AudioRecord(audio_codec);
  RTC_LOG(LS_INFO)
      << "<RQSE> RTPPayloadRegistry::RegisterReceivePayload plType "
      << audio_codec.pltype << " name " << audio_codec.plname << " freq "
      << audio_codec.plfreq << " channel " << audio_codec.channels << " rate "
      << audio_codec.rate;
  *created_new_payload = true;
  last_received_payload_type_ = -1;
  last_received_media_payload_type_ = -1;
  return 0;
}

// Unlike the audio overload, this leaves the same codec in place under other numbers, so one video
// codec may own several payload types.
int32_t RTPPayloadRegistry::RegisterReceivePayload(
    const VideoCodec& video_codec) {
  if (!IsPayloadTypeValid(video_codec.plType))
    return -1;
  rtc::CritScope lock(&crit_sect_);
  auto existing = payload_type_map_.find(video_codec.plType);
  if (existing != payload_type_map_.end()) {
    if (VideoCompatible(existing->second, video_codec))
      return 0;
    RTC_LOG(LS_ERROR) << "<RQSE> Payload type already registered: "
                      << static_cast<int>(video_codec.plType);
    return -1;
  }
  RtpUtility::Payload payload{};
  CopyName(payload.name, video_codec.plName);
  payload.is_audio = false;
  payload.typeSpecific.Video.video_codec_type =
      ConvertToRtpVideoCodecType(video_codec.codecType);
  if (video_codec.codecType == kVideoCodecH264) {
    VideoCodec copy = video_codec;
    payload.typeSpecific.Video.h264_profile = copy.H264()->profile;
  }
  payload_type_map_[video_codec.plType] = payload;
  RTC_LOG(LS_INFO) << "<RQSE> reg recv pt "
                   << static_cast<int>(video_codec.plType) << " name "
                   << payload.name << " codec " << video_codec.codecType;
  last_received_payload_type_ = -1;
  last_received_media_payload_type_ = -1;
  return 0;
}

// Erasing an unregistered payload type does nothing and still returns 0. RTX mappings and the last
// received types are left as they are.
int32_t RTPPayloadRegistry::DeRegisterReceivePayload(int payload_type) {
  rtc::CritScope lock(&crit_sect_);
  payload_type_map_.erase(payload_type);
  return 0;
}

// On -1 the output argument is not written.
int32_t RTPPayloadRegistry::ReceivePayloadType(const VideoCodec& video_codec,
                                               int8_t* payload_type) const {
  rtc::CritScope lock(&crit_sect_);
  for (const auto& [type, payload] : payload_type_map_) {
    if (VideoCompatible(payload, video_codec)) {
      *payload_type = static_cast<int8_t>(type);
      return 0;
    }
  }
  return -1;
}

// Returns the lowest matching number, audio or video, without regard to clock rate, channels or
// profile.
int RTPPayloadRegistry::GetPayloadTypeByName(const char* name) const {
  rtc::CritScope lock(&crit_sect_);
  for (const auto& [type, payload] : payload_type_map_) {
    if (NameEquals(payload.name, name))
      return type;
  }
  return -1;
}

std::optional<RtpUtility::Payload> RTPPayloadRegistry::PayloadTypeToPayload(
    uint8_t payload_type) const {
  rtc::CritScope lock(&crit_sect_);
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end())
    return std::nullopt;
  return it->second;
}

bool RTPPayloadRegistry::GetPayloadSpecifics(
    uint8_t payload_type,
    RtpUtility::PayloadUnion* specifics) const {
  rtc::CritScope lock(&crit_sect_);
  // The union carries no tag, so the caller has to know from elsewhere whether the audio or the
  // video member applies.
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end())
    return false;
  *specifics = it->second.typeSpecific;
  return true;
}

int RTPPayloadRegistry::GetPayloadTypeFrequency(uint8_t payload_type) const {
  rtc::CritScope lock(&crit_sect_);
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end())
    return -1;
  // Video records store no clock rate, and the union's audio member may be read only for audio
  // records.
  if (!it->second.is_audio)
    return kVideoPayloadTypeFrequency;
  return static_cast<int>(it->second.typeSpecific.Audio.frequency);
}

void RTPPayloadRegistry::SetRtxSsrc(uint32_t ssrc) {
  rtc::CritScope lock(&crit_sect_);
  ssrc_rtx_ = ssrc;
  rtx_ = true;
}

void RTPPayloadRegistry::SetRtxPayloadType(int payload_type,
                                           int associated_payload_type) {
  if (payload_type < 0) {
    RTC_LOG(LS_ERROR) << "<RQSE> Invalid RTX payload type: " << payload_type;
    return;
  }
  rtc::CritScope lock(&crit_sect_);
  // emplace leaves an existing entry alone: after 97 to 96, a later 97 to 100 changes nothing.
  rtx_payload_type_map_.emplace(payload_type, associated_payload_type);
  rtx_ = true;
}

bool RTPPayloadRegistry::RtxEnabled() const {
  rtc::CritScope lock(&crit_sect_);
  return rtx_;
}

// The caller must hold crit_sect_. RTX is recognised by SSRC, not by payload type, and only once
// one of the RTX setters has run.
bool RTPPayloadRegistry::IsRtxInternal(const RTPHeader& header) const {
  return rtx_ && header.ssrc == ssrc_rtx_;
}

// The caller must hold crit_sect_. RED is found through the registered name, so an unregistered
// payload type is never RED.
bool RTPPayloadRegistry::IsRedInternal(const RTPHeader& header) const {
  auto it = payload_type_map_.find(header.payloadType);
  return it != payload_type_map_.end() && NameEquals(it->second.name, "red");
}

bool RTPPayloadRegistry::IsRtx(const RTPHeader& header) const {
  rtc::CritScope lock(&crit_sect_);
  return IsRtxInternal(header);
}

bool RTPPayloadRegistry::IsRed(const RTPHeader& header) const {
  rtc::CritScope lock(&crit_sect_);
  return IsRedInternal(header);
}

bool RTPPayloadRegistry::IsEncapsulated(const RTPHeader& header) const {
  // One lock spans both tests, so they see the same configuration.
  rtc::CritScope lock(&crit_sect_);
  return IsRedInternal(header) || IsRtxInternal(header);
}

bool RTPPayloadRegistry::RestoreOriginalPacket(uint8_t* restored_packet,
                                               size_t restored_capacity,
                                               const uint8_t* packet,
                                               size_t* packet_length,
                                               uint32_t original_ssrc,
                                               const RTPHeader& header) {
  const size_t length = *packet_length;
  // The order of the tests below matters: each one makes the next unsigned subtraction valid. The
  // 12-byte minimum keeps the later writes at offsets 2 and 8 inside the header.
  const size_t header_length = header.headerLength;
  // Checked by subtraction: a hostile padding length must not wrap the sum.
  if (!packet || !restored_packet || header_length < 12 ||
      length < header_length || length - header_length < kRtxHeaderSize ||
      length - header_length - kRtxHeaderSize < header.paddingLength) {
    return false;
  }
  // Padding is copied along, so only the two sequence number bytes are saved: a 100-byte RTX
  // packet needs 98 bytes.
  if (length - kRtxHeaderSize > restored_capacity) {
    RTC_LOG(LS_WARNING) << "<RQSE> RTX restore needs "
                        << (length - kRtxHeaderSize) << " bytes, has "
                        << restored_capacity;
    return false;
  }
  const uint8_t* rtx_header = packet + header_length;
  const uint16_t original_sequence_number = ReadBE16(rtx_header);
  RTC_LOG(LS_INFO) << "<RQSE>  restore seq_num " << header.sequenceNumber
                   << " -> orig_seq_num " << original_sequence_number
                   << " ssrc " << header.ssrc << " -> orig_ssrc "
                   << original_ssrc;
  // The header goes over whole, then the payload from behind the two-byte sequence number, closing
  // the gap. The buffers must not overlap, as memcpy requires.
  std::memcpy(restored_packet, packet, header_length);
  std::memcpy(restored_packet + header_length, rtx_header + kRtxHeaderSize,
              length - header_length - kRtxHeaderSize);
  *packet_length = length - kRtxHeaderSize;
  // Patches the copied header, so it has to follow the copy; bytes 2 to 3 hold the sequence number
  // and 8 to 11 the SSRC.
  WriteBE16(restored_packet + 2, original_sequence_number);
  WriteBE32(restored_packet + 8, original_ssrc);

  // Shared state is first needed here, so the copying runs without the lock. The buffer and
  // packet_length are already changed by now, even if the mapping lookup then returns false.
  rtc::CritScope lock(&crit_sect_);
  if (!rtx_)
    return true;
  auto it = rtx_payload_type_map_.find(header.payloadType);
  if (it != rtx_payload_type_map_.end()) {
    // The second header byte joins the marker bit and the 7-bit payload type: 96 with the marker
    // set becomes 0xE0.
    uint8_t byte1 = static_cast<uint8_t>(it->second);
    if (header.markerBit)
      byte1 |= 0x80;
    restored_packet[1] = byte1;
    return true;
  }
  // insert reports true only for a payload type not yet in the set, which limits the warning to
  // one per type.
  if (payload_types_with_suppressed_warnings_.insert(header.payloadType)
          .second) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> No RTX associated payload type mapping was available; not "
           "able to restore original packet from RTX packet with payload "
           "type: "
        << static_cast<int>(header.payloadType) << ". "
        << "Suppressing further warnings for this payload type.";
  }
  return false;
}

void RTPPayloadRegistry::SetIncomingPayloadType(const RTPHeader& header) {
  rtc::CritScope lock(&crit_sect_);
  // RTX packets are skipped, so the stored value stays that of the last non-RTX packet; RED
  // packets do count.
  if (!IsRtxInternal(header))
    incoming_payload_type_ = static_cast<int8_t>(header.payloadType);
}

bool RTPPayloadRegistry::ReportMediaPayloadType(uint8_t media_payload_type) {
  rtc::CritScope lock(&crit_sect_);
  // Compare and store happen under one lock. Starting from -1, reports of 96, 96 and 97 return
  // false, true and false.
  if (last_received_media_payload_type_ ==
      static_cast<int8_t>(media_payload_type)) {
    return true;
  }
  last_received_media_payload_type_ = static_cast<int8_t>(media_payload_type);
  return false;
}

int8_t RTPPayloadRegistry::last_received_payload_type() const {
  rtc::CritScope lock(&crit_sect_);
  return last_received_payload_type_;
}

// The registry itself only resets this value to -1; the received type has to be supplied by the
// caller.
void RTPPayloadRegistry::set_last_received_payload_type(int8_t type) {
  rtc::CritScope lock(&crit_sect_);
  last_received_payload_type_ = type;
}

// Stays -1 until a first non-RTX packet is noted, and new registrations do not reset it.
int8_t RTPPayloadRegistry::incoming_payload_type() const {
  rtc::CritScope lock(&crit_sect_);
  return incoming_payload_type_;
}

}  // namespace webrtc_qos
