/*
 * Turns parsed RTP packets into callbacks to the stream. RtpReceiverImpl does what audio and video
 * share and owns one strategy, RTPReceiverAudio or RTPReceiverVideo, for the rest.
 * IncomingRtpPacket checks the SSRC, the payload type and the CSRCs in that order, then has the
 * strategy parse the payload and deliver it, and updates the timing state only if that succeeded.
 * The registry, borrowed from the caller, holds the last payload type that the SSRC and payload
 * type checks both read. Receiver and strategy have a lock each; where both are held, the
 * receiver's is taken first.
 */
#include <algorithm>
#include <cstring>
#include <set>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/rtp_rtcp/rtp_receiver.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {
namespace {

// Events are 4 bytes each, so a packet is examined up to its 40th byte.
constexpr size_t kMaxTelephoneEventsPerPacket = 10;
// Events 0 to 15 are the DTMF keys: the digits, star, pound and A to D.
constexpr uint8_t kMaxForwardedEventKey = 15;

// The media-specific half of a receiver.
class RTPReceiverStrategy {
 public:
  explicit RTPReceiverStrategy(RtpData* data_callback)
      : data_callback_(data_callback) {
    // No member of the union has been set yet, so the whole of it is zeroed for a
    // GetLastMediaSpecificPayload that comes before the first Set.
    std::memset(&last_payload_, 0, sizeof(last_payload_));
  }
  virtual ~RTPReceiverStrategy() = default;

  // Delivers the payload through data_callback_ itself. A negative result makes IncomingRtpPacket
  // refuse the packet and leave its timing state alone.
  virtual int32_t ParseRtpPacket(WebRtcRTPHeader* rtp_header,
                                 const RtpUtility::PayloadUnion& specific,
                                 bool is_red,
                                 const uint8_t* payload,
                                 size_t payload_length,
                                 int64_t timestamp_ms,
                                 bool is_first_packet) = 0;
  virtual TelephoneEventHandler* GetTelephoneEventHandler() = 0;
  virtual RTPAliveType ProcessDeadOrAlive(
      uint16_t last_payload_length) const = 0;
  virtual bool ShouldReportCsrcChanges(uint8_t payload_type) const = 0;
  virtual int32_t OnNewPayloadTypeCreated(const CodecInst& audio_codec) = 0;
  // -1 if the stream could not set up a decoder. Called without the receiver lock, because the
  // callback may re-enter the receiver.
  virtual int32_t InvokeOnInitializeDecoder(
      RtpFeedback* callback,
      int8_t payload_type,
      const char* payload_name,
      const RtpUtility::PayloadUnion& specific) const = 0;
  // Whether packets of this type leave the payload tracking alone.
  virtual bool CheckPayloadChanged(int8_t /*payload_type*/,
                                   RtpUtility::PayloadUnion* /*specific*/) {
    return false;
  }
  virtual int32_t Energy(uint8_t /*array_of_energy*/[kRtpCsrcSize]) const {
    return -1;
  }

  // The codec details of the last tracked payload type. They let the receiver skip the registry
  // lookup while the type stays the same, so they must be set together with the registry's last
  // received type.
  void GetLastMediaSpecificPayload(RtpUtility::PayloadUnion* payload) const {
    rtc::CritScope lock(&crit_sect_);
    *payload = last_payload_;
  }
  void SetLastMediaSpecificPayload(const RtpUtility::PayloadUnion& payload) {
    rtc::CritScope lock(&crit_sect_);
    last_payload_ = payload;
  }
  void SetMediaExtensionDataObserver(MediaExtensionDataObserver* observer) {
    rtc::CritScope lock(&crit_sect_);
    media_extension_observer_ = observer;
  }

 protected:
  void ReportMediaExtensionData(const RTPHeader& header) {
    MediaExtensionDataObserver* observer;
    {
      // The pointer is copied out so that the observer runs without the lock. A packet already
      // past this point still calls the earlier observer after a change made on another thread.
      rtc::CritScope lock(&crit_sect_);
      observer = media_extension_observer_;
    }
    if (observer && header.extension.hasExtensionMediaData) {
      observer->OnMediaExtensionData(header.extension.extensionMediaData,
                                     kRtpExtensionMediaExtensionData, 8,
                                     header.ssrc);
    }
  }

  // Guards the last payload and the observer here, and the telephone event, comfort noise and
  // energy state of the audio strategy.
  mutable rtc::CriticalSection crit_sect_;
  RtpUtility::PayloadUnion last_payload_;
  // Borrowed and called without a null check, so it must be valid for as long as packets are
  // parsed.
  RtpData* const data_callback_;
  MediaExtensionDataObserver* media_extension_observer_ = nullptr;
};

class RTPReceiverAudio : public RTPReceiverStrategy,
                         public TelephoneEventHandler {
 public:
  explicit RTPReceiverAudio(RtpData* data_callback)
      : RTPReceiverStrategy(data_callback) {
    last_payload_.Audio.channels = 1;
  }

  void SetTelephoneEventForwardToDecoder(bool forward) override {
    rtc::CritScope lock(&crit_sect_);
    telephone_event_forward_to_decoder_ = forward;
  }
  bool TelephoneEventForwardToDecoder() const override {
    rtc::CritScope lock(&crit_sect_);
    return telephone_event_forward_to_decoder_;
  }
  bool TelephoneEventPayloadType(int8_t payload_type) const override {
    rtc::CritScope lock(&crit_sect_);
    return telephone_event_payload_type_ == payload_type;
  }

  TelephoneEventHandler* GetTelephoneEventHandler() override { return this; }

  // A sender in silence sends comfort noise, whose packets are short: a
  // stream last heard that way is quiet, not gone.
  RTPAliveType ProcessDeadOrAlive(uint16_t last_payload_length) const override {
    // 9 bytes still pass for comfort noise; 10 do not.
    return last_payload_length < 10 ? kRtpNoRtp : kRtpDead;
  }

  // Telephone event packets do not touch the CSRC list, so a key press can't make contributors
  // seem to leave or join.
  bool ShouldReportCsrcChanges(uint8_t payload_type) const override {
    return !TelephoneEventPayloadType(static_cast<int8_t>(payload_type));
  }

  // Remembers the payload types that ParseRtpPacket and CheckPayloadChanged treat specially. It
  // runs only when the registry created a new entry, not when a codec is registered again.
  int32_t OnNewPayloadTypeCreated(const CodecInst& audio_codec) override {
    rtc::CritScope lock(&crit_sect_);
    if (StringCompare(audio_codec.plname, "telephone-event", 15)) {
      telephone_event_payload_type_ = static_cast<int8_t>(audio_codec.pltype);
    }
    if (StringCompare(audio_codec.plname, "cn", 2)) {
      const int8_t type = static_cast<int8_t>(audio_codec.pltype);
      // Comfort noise has a payload type of its own for each clock rate. Another rate returns -1,
      // which makes the receiver's RegisterReceivePayload fail.
      switch (audio_codec.plfreq) {
        case 8000:
          cng_nb_payload_type_ = type;
          break;
        case 16000:
          cng_wb_payload_type_ = type;
          break;
        case 32000:
          cng_swb_payload_type_ = type;
          break;
        case 48000:
          cng_fb_payload_type_ = type;
          break;
        default:
          return -1;
      }
    }
    return 0;
  }

  // True for telephone events and comfort noise, which appear in the middle of a speech stream.
  // For the types 111, 13, 111 with 13 as comfort noise, the tracked type stays 111, so the third
  // packet does not set up the decoder again.
  bool CheckPayloadChanged(int8_t payload_type,
                           RtpUtility::PayloadUnion*) override {
    rtc::CritScope lock(&crit_sect_);
    return payload_type == telephone_event_payload_type_ ||
           IsCngLocked(payload_type);
  }

  int32_t InvokeOnInitializeDecoder(
      RtpFeedback* callback,
      int8_t payload_type,
      const char* payload_name,
      const RtpUtility::PayloadUnion& specific) const override {
    if (callback->OnInitializeDecoder(
            payload_type, payload_name,
            static_cast<int>(specific.Audio.frequency), specific.Audio.channels,
            specific.Audio.rate) == -1) {
      RTC_LOG(LS_ERROR) << "<RQSE> Failed to create decoder for payload type: "
                        << payload_name << "/" << int{payload_type};
      return -1;
    }
    return 0;
  }

  int32_t Energy(uint8_t array_of_energy[kRtpCsrcSize]) const override {
    rtc::CritScope lock(&crit_sect_);
    std::memcpy(array_of_energy, current_remote_energy_, num_energy_);
    return num_energy_;
  }

  // Delivers audio, comfort noise and, if forwarding is on, telephone events. The lock is held
  // only around member state and released before the data callback, so the stream may call back
  // into this object.
  int32_t ParseRtpPacket(WebRtcRTPHeader* rtp_header,
                         const RtpUtility::PayloadUnion& specific,
                         bool is_red,
                         const uint8_t* payload,
                         size_t payload_length,
                         int64_t,
                         bool) override {
    RTPHeader& header = rtp_header->header;
    rtp_header->audio.numEnergy = header.numCSRCs;
    {
      rtc::CritScope lock(&crit_sect_);
      num_energy_ = rtp_header->audio.numEnergy;
      if (num_energy_ > 0 && num_energy_ <= kRtpCsrcSize) {
        std::memcpy(current_remote_energy_, rtp_header->audio.arrOfEnergy,
                    num_energy_);
      }
      if (!first_packet_received_) {
        first_packet_received_ = true;
        RTC_LOG(LS_INFO) << "<RQSE> Received first audio RTP packet";
      }
    }
    ReportMediaExtensionData(header);

    // Padding is capped at the payload length, as the subtraction would otherwise wrap: 5 bytes
    // with a padding of 8 give a length of 0.
    const size_t padding = std::min(header.paddingLength, payload_length);
    const size_t length = payload_length - padding;
    // Nothing but padding: the stream still gets the header, with a null payload and frame type 0.
    if (length == 0) {
      rtp_header->audio.isCNG = false;
      rtp_header->frameType = 0;
      return data_callback_->OnReceivedPayloadData(nullptr, 0, rtp_header);
    }

    bool telephone_event;
    bool forward;
    bool cng;
    uint8_t smallest_key = 0;
    {
      rtc::CritScope lock(&crit_sect_);
      telephone_event = static_cast<int8_t>(header.payloadType) ==
                        telephone_event_payload_type_;
      // Each event is 4 bytes: the key first, then a byte whose top bit marks the end of the
      // event. The set holds the keys now pressed and lasts from packet to packet, because one
      // press is sent as a run of updates.
      if (telephone_event) {
        // Also what keeps the reads below within the payload: with whole 4-byte groups, both bytes
        // of each event exist.
        if (length % 4 != 0)
          return -1;
        const size_t events =
            std::min(length / 4, kMaxTelephoneEventsPerPacket);
        for (size_t i = 0; i < events; ++i) {
          const uint8_t key = payload[4 * i];
          const bool end = (payload[4 * i + 1] & 0x80) != 0;
          auto it = telephone_event_reported_.find(key);
          // Key 5 without the end bit is inserted, its repeats change nothing, and its end erases
          // it. An end for a key that is not in the set is ignored, so repeated end packets do no
          // harm.
          if (it != telephone_event_reported_.end()) {
            if (end)
              telephone_event_reported_.erase(it);
          } else if (!end) {
            telephone_event_reported_.insert(key);
          }
        }
        // The set is ordered, so the first entry is the smallest. With no key pressed the value
        // stays 0, which lets the packet that ends the last press through.
        if (!telephone_event_reported_.empty())
          smallest_key = *telephone_event_reported_.begin();
      }
      forward = telephone_event_forward_to_decoder_;
      cng = IsCngLocked(static_cast<int8_t>(header.payloadType));
    }
    rtp_header->audio.isCNG = cng;
    // 2 marks comfort noise and 1 other audio; 0 was used above for an empty payload.
    rtp_header->frameType = cng ? 2 : 1;
    // Returns 0, so the packet counts as received although the stream does not see it. With
    // forwarding on, pressed keys {3, 20} pass because of the 3, while {20} alone is dropped.
    if (telephone_event && (!forward || smallest_key > kMaxForwardedEventKey))
      return 0;
    // In RED a clear top bit marks the last block header, which is one byte long. If it comes
    // first there is a single block: the byte 0x6F means type 111, and the media starts right
    // after it. With the bit set, the packet holds redundant blocks too and goes on whole, still
    // under the RED type.
    if (is_red && !(payload[0] & 0x80)) {
      header.payloadType = payload[0];
      return data_callback_->OnReceivedPayloadData(payload + 1, length - 1,
                                                   rtp_header);
    }
    rtp_header->audio.channel = specific.Audio.channels;
    return data_callback_->OnReceivedPayloadData(payload, length, rtp_header);
  }

 private:
  // The caller holds crit_sect_. Types not registered are stored as -1, so -1 has to be excluded
  // before comparing.
  bool IsCngLocked(int8_t payload_type) const {
    return payload_type != -1 && (payload_type == cng_nb_payload_type_ ||
                                  payload_type == cng_wb_payload_type_ ||
                                  payload_type == cng_swb_payload_type_ ||
                                  payload_type == cng_fb_payload_type_);
  }

  bool telephone_event_forward_to_decoder_ = false;
  int8_t telephone_event_payload_type_ = -1;
  // Keys whose start has been seen but not their end.
  std::set<uint8_t> telephone_event_reported_;
  int8_t cng_nb_payload_type_ = -1;
  int8_t cng_wb_payload_type_ = -1;
  int8_t cng_swb_payload_type_ = -1;
  int8_t cng_fb_payload_type_ = -1;
  uint8_t num_energy_ = 0;
  uint8_t current_remote_energy_[kRtpCsrcSize] = {};
  bool first_packet_received_ = false;
};

// Runs each payload through a depacketizer and copies what it and the header extensions say into
// the packet record. It keeps no state of its own between packets.
class RTPReceiverVideo : public RTPReceiverStrategy {
 public:
  explicit RTPReceiverVideo(RtpData* data_callback)
      : RTPReceiverStrategy(data_callback) {}

  TelephoneEventHandler* GetTelephoneEventHandler() override { return nullptr; }
  RTPAliveType ProcessDeadOrAlive(uint16_t) const override { return kRtpDead; }
  bool ShouldReportCsrcChanges(uint8_t) const override { return true; }
  int32_t OnNewPayloadTypeCreated(const CodecInst&) override { return 0; }
  // A video stream is told of a new decoder only by the SSRC check.
  int32_t InvokeOnInitializeDecoder(
      RtpFeedback*,
      int8_t,
      const char*,
      const RtpUtility::PayloadUnion&) const override {
    return 0;
  }

  int32_t ParseRtpPacket(WebRtcRTPHeader* rtp_header,
                         const RtpUtility::PayloadUnion& specific,
                         bool,
                         const uint8_t* payload,
                         size_t payload_length,
                         int64_t,
                         bool is_first_packet) override {
    const RTPHeader& header = rtp_header->header;
    rtp_header->video.codec = specific.Video.video_codec_type;
    // With no media the stream still gets the header, which carries the sequence number. The test
    // also ensures that the subtraction below can't wrap.
    if (!payload || payload_length <= header.paddingLength) {
      return data_callback_->OnReceivedPayloadData(nullptr, 0, rtp_header) == 0
                 ? 0
                 : -1;
    }
    const size_t length = payload_length - header.paddingLength;
    // Made anew for each packet, so nothing carries over from one packet to the next. It lives
    // until the data callback has returned.
    auto depacketizer =
        RtpDepacketizer::Create(specific.Video.video_codec_type);
    if (!depacketizer) {
      RTC_LOG(LS_ERROR) << "<RQSE> Failed to create depacketizer.";
      return -1;
    }
    // The receiver's own finding from sequence numbers and timestamps, kept apart from
    // frame_begin, which the depacketizer reads from the payload.
    rtp_header->video.is_first_packet_in_frame = is_first_packet;
    const PictureIdForFecH264Info& picture = header.extension.pictureId;
    // Must come before Parse, as it sets how the payload is to be read.
    depacketizer->SetNonStandardRcc(header.extension.hasPictureId &&
                                    picture.non_stand_rcc);
    RtpDepacketizer::ParsedPayload parsed;
    if (!depacketizer->Parse(&parsed, payload, length)) {
      RTC_LOG(LS_ERROR) << "<RQSE> Failed to parse depacketizer length="
                        << length;
      return -1;
    }
    rtp_header->frameType = parsed.frame_type;
    // Replaces the whole struct, so frame_begin has to be set after it.
    rtp_header->video.depacketized = parsed.type;
    // The packet buffer completes frames from this flag.
    rtp_header->video.depacketized.frame_begin = parsed.frame_begin ? 1 : 0;
    rtp_header->video.rotation =
        header.extension.hasVideoRotation ? header.extension.videoRotation : 0;
    rtp_header->video.content_type = header.extension.hasVideoContentType
                                         ? header.extension.videoContentType
                                         : 0;
    rtp_header->video.has_video_timing = header.extension.has_video_timing;
    if (header.extension.has_video_timing)
      rtp_header->video.video_timing = header.extension.video_timing;
    rtp_header->video.playout_delay = header.extension.playout_delay;

    // -1 means absent. The record starts with 0 in these fields, which could be taken for a real
    // value.
    rtp_header->picture_id = -1;
    rtp_header->tid = -1;
    rtp_header->ref_picid_delta = -1;
    if (header.extension.hasPictureId) {
      // Keeping 15 bits leaves the id non-negative, so it can't be mistaken for the -1 above:
      // 0x8005 becomes 5.
      rtp_header->picture_id = static_cast<int16_t>(picture.picid & 0x7FFF);
      if (picture.has_tid)
        rtp_header->tid = picture.tid;
      if (picture.has_refpicid_delta)
        rtp_header->ref_picid_delta = picture.refpicid_delta;
      rtp_header->first_mark = picture.is_hardware_encoder;
      rtp_header->non_stand_scc = picture.non_stand_scc;
      rtp_header->non_stand_rcc = picture.non_stand_rcc;
      rtp_header->keyframe = picture.keyframe ? 1 : 0;
      rtp_header->last_mark = picture.frame_tag;
      if (picture.has_packet_index) {
        rtp_header->has_packet_index = 1;
        rtp_header->packet_index = picture.packet_index;
        rtp_header->remaining_packets = picture.last_packet_index;
      }
      RTC_LOG(LS_VERBOSE) << "<RQSE> ParseRtpPacket(): picture_id="
                          << rtp_header->picture_id
                          << ", tid=" << rtp_header->tid
                          << ", ref_picId_delta=" << rtp_header->ref_picid_delta
                          << ", keyframe=" << int{rtp_header->keyframe}
                          << ", non_stand_scc="
                          << int{rtp_header->non_stand_scc}
                          << ", non_stand_rcc="
                          << int{rtp_header->non_stand_rcc};
    }
    // Reached only for packets that parsed; the observer is told before the stream gets the
    // payload.
    ReportMediaExtensionData(header);
    // Any nonzero answer becomes -1, because IncomingRtpPacket tests for a negative result and
    // would take a positive one for success.
    return data_callback_->OnReceivedPayloadData(
               parsed.payload, parsed.payload_length, rtp_header) == 0
               ? 0
               : -1;
  }
};

class RtpReceiverImpl : public RtpReceiver {
 public:
  RtpReceiverImpl(webrtc::Clock* clock,
                  RtpFeedback* incoming_messages_callback,
                  RTPPayloadRegistry* rtp_payload_registry,
                  std::unique_ptr<RTPReceiverStrategy> rtp_media_receiver)
      : clock_(clock),
        rtp_payload_registry_(rtp_payload_registry),
        rtp_media_receiver_(std::move(rtp_media_receiver)),
        cb_rtp_feedback_(incoming_messages_callback ? incoming_messages_callback
                                                    : NullObjectRtpFeedback()) {
  }

  // Reports the contributors still listed as gone, so the feedback object must outlive the
  // receiver.
  ~RtpReceiverImpl() override {
    for (uint8_t i = 0; i < num_csrcs_; ++i)
      cb_rtp_feedback_->OnIncomingCSRCChanged(current_remote_csrc_[i], false);
  }

  TelephoneEventHandler* GetTelephoneEventHandler() override {
    return rtp_media_receiver_->GetTelephoneEventHandler();
  }

  int32_t RegisterReceivePayload(const CodecInst& audio_codec) override {
    rtc::CritScope lock(&critical_section_rtp_receiver_);
    bool created_new_payload = false;
    const int32_t result = rtp_payload_registry_->RegisterReceivePayload(
        audio_codec, &created_new_payload);
    // The strategy has to learn of new comfort noise and telephone event types, or it would handle
    // their packets as plain audio.
    if (created_new_payload &&
        rtp_media_receiver_->OnNewPayloadTypeCreated(audio_codec) != 0) {
      RTC_LOG(LS_ERROR) << "<RQSE> Failed to register payload: "
                        << audio_codec.plname << "/" << audio_codec.pltype;
      return -1;
    }
    return result;
  }

  int32_t RegisterReceivePayload(const VideoCodec& video_codec) override {
    rtc::CritScope lock(&critical_section_rtp_receiver_);
    return rtp_payload_registry_->RegisterReceivePayload(video_codec);
  }

  int32_t DeRegisterReceivePayload(int8_t payload_type) override {
    rtc::CritScope lock(&critical_section_rtp_receiver_);
    return rtp_payload_registry_->DeRegisterReceivePayload(payload_type);
  }

  // The payload details arrive by value and are filled in by CheckPayloadChanged, so a caller may
  // pass them empty.
  bool IncomingRtpPacket(const RTPHeader& rtp_header,
                         const uint8_t* payload,
                         size_t payload_length,
                         RtpUtility::PayloadUnion payload_specific,
                         bool in_order) override {
    // Has to run before CheckPayloadChanged, which overwrites the last received payload type that
    // this check compares with.
    CheckSSRCChanged(rtp_header);
    const uint8_t first_payload_byte =
        payload && payload_length > 0 ? payload[0] : 0;
    bool is_red = false;
    if (CheckPayloadChanged(rtp_header, first_payload_byte, &is_red,
                            &payload_specific) == -1) {
      // Only for a type that can't be resolved: an empty packet of a known type goes on to the
      // strategy.
      if (payload_length == 0)
        return true;  // a keep-alive
      RTC_LOG(LS_WARNING) << "<RQSE> Receiving invalid payload type.";
      return false;
    }
    WebRtcRTPHeader webrtc_rtp_header;
    webrtc_rtp_header.header = rtp_header;
    // After the payload type check, so a packet of an unknown type leaves the CSRC list alone.
    CheckCSRC(webrtc_rtp_header);

    bool is_first_packet_in_frame;
    {
      rtc::CritScope lock(&critical_section_rtp_receiver_);
      // Compares with the previous in-order packet, so it must precede the update at the end. A
      // frame starts when the sequence number follows on directly and the timestamp differs. The
      // cast handles wrap-around: after 65535 the next number is 0. After a gap the answer is
      // false, since the lost packet may have been the first.
      is_first_packet_in_frame =
          last_received_frame_time_ms_ < 0 ||
          (static_cast<uint16_t>(last_received_sequence_number_ + 1) ==
               rtp_header.sequenceNumber &&
           last_received_timestamp_ != rtp_header.timestamp);
    }
    const int64_t now = clock_->TimeInMilliseconds();
    if (rtp_media_receiver_->ParseRtpPacket(
            &webrtc_rtp_header, payload_specific, is_red, payload,
            payload_length, now, is_first_packet_in_frame) < 0) {
      RTC_LOG(LS_WARNING) << "<RQSE> Parse packet error payload type="
                          << int{rtp_header.payloadType}
                          << ", ssrc=" << rtp_header.ssrc;
      return false;
    }
    rtc::CritScope lock(&critical_section_rtp_receiver_);
    last_receive_time_ = now;
    // Capped like this because padding larger than the payload would wrap the unsigned length.
    last_received_payload_length_ =
        payload_length - std::min(payload_length, rtp_header.paddingLength);
    // A late or repeated packet must not move the reference back, or the next packet would be
    // compared with the wrong neighbour.
    if (in_order) {
      // The time is that of a frame's first in-order packet: three packets with one new timestamp
      // arriving at 10, 12 and 15 ms leave 10.
      if (last_received_timestamp_ != rtp_header.timestamp) {
        last_received_timestamp_ = rtp_header.timestamp;
        last_received_frame_time_ms_ = now;
      }
      last_received_sequence_number_ = rtp_header.sequenceNumber;
    }
    return true;
  }

  bool Timestamp(uint32_t* timestamp) const override {
    rtc::CritScope lock(&critical_section_rtp_receiver_);
    // No frame time is recorded, at the start or after an SSRC change; the output is then left
    // untouched.
    if (last_received_frame_time_ms_ < 0)
      return false;
    *timestamp = last_received_timestamp_;
    return true;
  }

  bool LastReceivedTimeMs(int64_t* receive_time_ms) const override {
    rtc::CritScope lock(&critical_section_rtp_receiver_);
    if (last_received_frame_time_ms_ < 0)
      return false;
    *receive_time_ms = last_received_frame_time_ms_;
    return true;
  }

  uint32_t SSRC() const override {
    rtc::CritScope lock(&critical_section_rtp_receiver_);
    return ssrc_;
  }

  // Returns how many entries were written. The count is capped in CheckCSRC, so an array of
  // kRtpCsrcSize entries is large enough.
  int32_t CSRCs(uint32_t array_of_csrc[kRtpCsrcSize]) const override {
    rtc::CritScope lock(&critical_section_rtp_receiver_);
    std::copy(current_remote_csrc_, current_remote_csrc_ + num_csrcs_,
              array_of_csrc);
    return num_csrcs_;
  }

  int32_t Energy(uint8_t array_of_energy[kRtpCsrcSize]) const override {
    return rtp_media_receiver_->Energy(array_of_energy);
  }

  void SetMediaExtensionDataObserver(
      MediaExtensionDataObserver* observer) override {
    rtp_media_receiver_->SetMediaExtensionDataObserver(observer);
  }

  RTPAliveType DeadOrAliveForTesting() const override {
    size_t length;
    {
      rtc::CritScope lock(&critical_section_rtp_receiver_);
      length = last_received_payload_length_;
    }
    // Capped before narrowing: 65536 would otherwise become 0 and pass for comfort noise.
    return rtp_media_receiver_->ProcessDeadOrAlive(
        static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF)));
  }

 private:
  // Restarts the timing state when the remote SSRC changes and tells the stream. What the
  // callbacks need is copied to locals under the lock, since they run after it is released.
  void CheckSSRCChanged(const RTPHeader& header) {
    bool new_ssrc = false;
    bool re_initialize_decoder = false;
    char payload_name[32] = {};
    size_t channels = 1;
    uint32_t rate = 0;
    {
      rtc::CritScope lock(&critical_section_rtp_receiver_);
      const int8_t last_received_payload_type =
          rtp_payload_registry_->last_received_payload_type();
      // The second half covers a stream whose SSRC is 0: it equals the initial ssrc_, so before
      // any payload type was tracked it is still reported as new.
      if (ssrc_ != header.ssrc ||
          (last_received_payload_type == -1 && ssrc_ == 0)) {
        new_ssrc = true;
        last_received_timestamp_ = 0;
        last_received_sequence_number_ = 0;
        // Makes Timestamp() and LastReceivedTimeMs() return false and the next packet count as the
        // first of a frame.
        last_received_frame_time_ms_ = -1;
        // The same payload type on a new SSRC. CheckPayloadChanged, which runs next, would see no
        // change and leave the old decoder in place. If the type differs as well, that method
        // deals with it. With no type tracked yet, -1 is cast to 255, which no 7-bit payload type
        // equals.
        if (ssrc_ != 0 &&
            header.payloadType ==
                static_cast<uint8_t>(last_received_payload_type)) {
          re_initialize_decoder = true;
          const auto payload =
              rtp_payload_registry_->PayloadTypeToPayload(header.payloadType);
          if (!payload)
            return;
          // Copies 32 bytes, so the registry's name array must be at least that long.
          std::memcpy(payload_name, payload->name, sizeof(payload_name));
          payload_name[sizeof(payload_name) - 1] = '\0';
          // For video the defaults of one channel and rate 0 are passed on.
          if (payload->is_audio) {
            channels = payload->typeSpecific.Audio.channels;
            rate = payload->typeSpecific.Audio.rate;
          }
        }
        ssrc_ = header.ssrc;
      }
    }
    if (!new_ssrc)
      return;
    // The stream hears of the new SSRC before it is asked for a decoder for it.
    cb_rtp_feedback_->OnIncomingSSRCChanged(header.ssrc);
    if (re_initialize_decoder &&
        cb_rtp_feedback_->OnInitializeDecoder(
            static_cast<int8_t>(header.payloadType), payload_name,
            header.payload_type_frequency, channels, rate) == -1) {
      RTC_LOG(LS_ERROR) << "<RQSE> Failed to create decoder for payload type: "
                        << int{header.payloadType};
    }
  }

  // Resolves the payload type to its codec details, looking inside RED, and has a decoder set up
  // when the type is new. Returns 0 with the details in specific, or -1 if the type is unknown or
  // the decoder was refused.
  int32_t CheckPayloadChanged(const RTPHeader& header,
                              uint8_t first_payload_byte,
                              bool* is_red,
                              RtpUtility::PayloadUnion* specific) {
    bool re_initialize_decoder = false;
    char payload_name[32] = {};
    int8_t payload_type = static_cast<int8_t>(header.payloadType);
    {
      rtc::CritScope lock(&critical_section_rtp_receiver_);
      const int8_t last_received_payload_type =
          rtp_payload_registry_->last_received_payload_type();
      // The common case: the details saved at the last change are reused.
      if (payload_type == last_received_payload_type) {
        rtp_media_receiver_->GetLastMediaSpecificPayload(specific);
        *is_red = false;
        return 0;
      }
      RTC_LOG(LS_INFO) << "<RQSE> payload type change ssrc=" << ssrc_
                       << ", last payload type="
                       << int{last_received_payload_type}
                       << ",  new payload type=" << int{payload_type}
                       << ", first payload byte=" << int{first_payload_byte};
      // Negative if RED is not registered, and then no packet is taken for RED.
      const int red_payload_type =
          rtp_payload_registry_->GetPayloadTypeByName("red");
      if (red_payload_type >= 0 && payload_type == red_payload_type) {
        *is_red = true;
        // The low 7 bits of the first RED byte name the type of the first block, so 0xEF and 0x6F
        // both give 111.
        payload_type = static_cast<int8_t>(first_payload_byte & 0x7F);
        if (payload_type == red_payload_type)
          return -1;  // RED inside RED
        // RED around the type already in use needs no new decoder. is_red stays true, as the
        // strategy still has to deal with the RED header.
        if (payload_type == last_received_payload_type) {
          rtp_media_receiver_->GetLastMediaSpecificPayload(specific);
          return 0;
        }
      }
      if (rtp_media_receiver_->CheckPayloadChanged(payload_type, specific)) {
        *is_red = false;
        return 0;
      }
      const auto payload = rtp_payload_registry_->PayloadTypeToPayload(
          static_cast<uint8_t>(payload_type));
      if (!payload)
        return -1;
      // From here on packets of this type take the short way above. For RED this is the inner
      // type, so switching between plain and RED-wrapped packets of one codec is not a change.
      rtp_payload_registry_->set_last_received_payload_type(payload_type);
      rtp_media_receiver_->SetLastMediaSpecificPayload(payload->typeSpecific);
      *specific = payload->typeSpecific;
      std::memcpy(payload_name, payload->name, sizeof(payload_name));
      payload_name[sizeof(payload_name) - 1] = '\0';
      if (payload->is_audio) {
        re_initialize_decoder = true;
      } else {
        // The call also records the type, so it matters even though the video strategy's
        // InvokeOnInitializeDecoder does nothing.
        re_initialize_decoder = !rtp_payload_registry_->ReportMediaPayloadType(
            static_cast<uint8_t>(payload_type));
      }
    }
    // After the lock is released, so that the stream can call SSRC() or CSRCs() while it sets up
    // the decoder.
    if (re_initialize_decoder &&
        rtp_media_receiver_->InvokeOnInitializeDecoder(
            cb_rtp_feedback_, payload_type, payload_name, *specific) == -1) {
      return -1;
    }
    return 0;
  }

  // Stores the packet's CSRC list and reports the differences. Going from {1, 2} to {2, 3} reports
  // 3 as added, then 1 as removed.
  void CheckCSRC(const WebRtcRTPHeader& rtp_header) {
    const RTPHeader& header = rtp_header.header;
    uint8_t old_num_csrcs = 0;
    uint32_t old_remote_csrc[kRtpCsrcSize];
    {
      rtc::CritScope lock(&critical_section_rtp_receiver_);
      if (!rtp_media_receiver_->ShouldReportCsrcChanges(header.payloadType))
        return;
      // The old list is copied before it is overwritten, because the comparison runs after the
      // lock is released.
      old_num_csrcs = num_csrcs_;
      std::copy(current_remote_csrc_, current_remote_csrc_ + kRtpCsrcSize,
                old_remote_csrc);
      const uint8_t num_csrcs =
          std::min<uint8_t>(header.numCSRCs, kRtpCsrcSize);
      if (num_csrcs > 0) {
        std::copy(header.arrOfCSRCs, header.arrOfCSRCs + num_csrcs,
                  current_remote_csrc_);
      }
      if (num_csrcs == 0 && old_num_csrcs == 0)
        return;
      num_csrcs_ = num_csrcs;
    }
    const uint8_t num_csrcs = std::min<uint8_t>(header.numCSRCs, kRtpCsrcSize);
    bool have_called_callback = false;
    for (uint8_t i = 0; i < num_csrcs; ++i) {
      const uint32_t csrc = header.arrOfCSRCs[i];
      // 0 is skipped because the callback uses it below to mean a change of count without a named
      // source.
      if (csrc == 0)
        continue;
      if (std::find(old_remote_csrc, old_remote_csrc + old_num_csrcs, csrc) ==
          old_remote_csrc + old_num_csrcs) {
        have_called_callback = true;
        cb_rtp_feedback_->OnIncomingCSRCChanged(csrc, true);
      }
    }
    for (uint8_t i = 0; i < old_num_csrcs; ++i) {
      const uint32_t csrc = old_remote_csrc[i];
      if (csrc == 0)
        continue;
      if (std::find(header.arrOfCSRCs, header.arrOfCSRCs + num_csrcs, csrc) ==
          header.arrOfCSRCs + num_csrcs) {
        have_called_callback = true;
        cb_rtp_feedback_->OnIncomingCSRCChanged(csrc, false);
      }
    }
    // Lists that differ only by duplicates: report the change of count.
    if (!have_called_callback) {
      if (num_csrcs > old_num_csrcs)
        cb_rtp_feedback_->OnIncomingCSRCChanged(0, true);
      else if (num_csrcs < old_num_csrcs)
        cb_rtp_feedback_->OnIncomingCSRCChanged(0, false);
    }
  }

  // The clock, the registry and the feedback are borrowed and must outlive the receiver; the
  // strategy is owned.
  webrtc::Clock* const clock_;
  RTPPayloadRegistry* const rtp_payload_registry_;
  const std::unique_ptr<RTPReceiverStrategy> rtp_media_receiver_;
  RtpFeedback* const cb_rtp_feedback_;

  // Guards the fields below. It is not held while the strategy parses or while the stream is
  // called.
  mutable rtc::CriticalSection critical_section_rtp_receiver_;
  int64_t last_receive_time_ = 0;
  size_t last_received_payload_length_ = 0;
  uint32_t ssrc_ = 0;
  uint8_t num_csrcs_ = 0;
  uint32_t current_remote_csrc_[kRtpCsrcSize] = {};
  uint32_t last_received_timestamp_ = 0;
  // Negative while no frame has been timed for the current SSRC.
  int64_t last_received_frame_time_ms_ = -1;
  uint16_t last_received_sequence_number_ = 0;
};

}  // namespace

RtpFeedback* NullObjectRtpFeedback() {
  // Created on first use, which the language makes thread-safe, and not deleted, so a receiver
  // destroyed late in the process can still call it.
  static NullRtpFeedback* const feedback = new NullRtpFeedback();
  return feedback;
}

std::unique_ptr<RtpReceiver> RtpReceiver::CreateVideoReceiver(
    webrtc::Clock* clock,
    RtpData* incoming_payload_callback,
    RtpFeedback* incoming_messages_callback,
    RTPPayloadRegistry* rtp_payload_registry) {
  return std::make_unique<RtpReceiverImpl>(
      clock, incoming_messages_callback, rtp_payload_registry,
      std::make_unique<RTPReceiverVideo>(incoming_payload_callback));
}

std::unique_ptr<RtpReceiver> RtpReceiver::CreateAudioReceiver(
    webrtc::Clock* clock,
    RtpData* incoming_payload_callback,
    RtpFeedback* incoming_messages_callback,
    RTPPayloadRegistry* rtp_payload_registry) {
  return std::make_unique<RtpReceiverImpl>(
      clock, incoming_messages_callback, rtp_payload_registry,
      std::make_unique<RTPReceiverAudio>(incoming_payload_callback));
}

}  // namespace webrtc_qos
