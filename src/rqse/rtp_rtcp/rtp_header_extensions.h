#ifndef RQSE_RTP_RTCP_RTP_HEADER_EXTENSIONS_H_
#define RQSE_RTP_RTCP_RTP_HEADER_EXTENSIONS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "rqse/common_types.h"

namespace webrtc_qos {

// The media stack's extension types. The signaling's extension types are a
// different numbering with an enum of their own; the two never mix.
enum RTPExtensionType : int32_t {
  kRtpExtensionNone = 0,
  kRtpExtensionTransmissionTimeOffset = 1,
  kRtpExtensionAudioLevel = 2,
  kRtpExtensionAbsoluteSendTime = 3,
  kRtpExtensionVideoRotation = 4,
  kRtpExtensionTransportSequenceNumber = 5,
  kRtpExtensionPlayoutDelay = 6,
  kRtpExtensionVideoContentType = 7,
  kRtpExtensionVideoTiming = 8,
  kRtpExtensionRtpStreamId = 9,
  kRtpExtensionRepairedRtpStreamId = 10,
  kRtpExtensionAudioRankingLevel = 11,
  kRtpExtensionPictureId = 12,
  kRtpExtensionMediaExtensionData = 13,
  kRtpExtensionNumberOfExtensions = 14,
};

// The URI of a type (1 to 13), or null.
const char* RtpExtensionUri(int type);

using ExtensionView = std::span<const uint8_t>;
using MutableExtensionView = std::span<uint8_t>;

// One class per extension: its type, value size and URI, a reader that
// refuses a value of the wrong size without touching its output, and a
// writer that fills exactly the value size.
class TransmissionOffset {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionTransmissionTimeOffset;
  static constexpr size_t kValueSizeBytes = 3;
  static bool Parse(ExtensionView data, int32_t* offset);
  static bool Write(MutableExtensionView data, int32_t offset);
};

class AudioLevel {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionAudioLevel;
  static constexpr size_t kValueSizeBytes = 1;
  static bool Parse(ExtensionView data,
                    bool* voice_activity,
                    uint8_t* audio_level);
  static bool Write(MutableExtensionView data,
                    bool voice_activity,
                    uint8_t audio_level);
};

class AbsoluteSendTime {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionAbsoluteSendTime;
  static constexpr size_t kValueSizeBytes = 3;
  static bool Parse(ExtensionView data, uint32_t* time_24bits);
  static bool Write(MutableExtensionView data, uint32_t time_24bits);
};

class VideoOrientation {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionVideoRotation;
  static constexpr size_t kValueSizeBytes = 1;
  // Degrees: 0, 90, 180 or 270.
  static bool Parse(ExtensionView data, int32_t* rotation);
  static bool Write(MutableExtensionView data, int32_t rotation);
};

class TransportSequenceNumber {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionTransportSequenceNumber;
  static constexpr size_t kValueSizeBytes = 2;
  static bool Parse(ExtensionView data, uint16_t* transport_sequence_number);
  static bool Write(MutableExtensionView data,
                    uint16_t transport_sequence_number);
};

class PlayoutDelayLimits {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionPlayoutDelay;
  static constexpr size_t kValueSizeBytes = 3;
  // Both limits in units of 10 ms, 12 bits each.
  static constexpr int kGranularityMs = 10;
  static bool Parse(ExtensionView data, PlayoutDelay* playout_delay);
  // Callers hold both limits within 0 to 40950 ms.
  static bool Write(MutableExtensionView data,
                    const PlayoutDelay& playout_delay);
};

class VideoContentTypeExtension {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionVideoContentType;
  static constexpr size_t kValueSizeBytes = 1;
  // 0 unspecified, 1 screen share.
  static bool Parse(ExtensionView data, uint8_t* content_type);
  static bool Write(MutableExtensionView data, uint8_t content_type);
};

class VideoTimingExtension {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionVideoTiming;
  static constexpr size_t kValueSizeBytes = 12;
  static bool Parse(ExtensionView data, VideoSendTiming* timing);
  // The first four deltas, then four zero bytes.
  static bool Write(MutableExtensionView data, const VideoSendTiming& timing);
  // One delta (index 0 to 5) into an already reserved value.
  static bool Write(MutableExtensionView data,
                    uint16_t time_delta_ms,
                    int index);
};

class BaseRtpStringExtension {
 public:
  static constexpr size_t kMaxValueSizeBytes = kStreamIdMaxSize;
  // `str` holds 17 bytes: the id and a terminator.
  static bool Parse(ExtensionView data, std::string* str);
  static bool Write(MutableExtensionView data, const std::string& str);
};

class RtpStreamId : public BaseRtpStringExtension {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionRtpStreamId;
};

class RepairedRtpStreamId : public BaseRtpStringExtension {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionRepairedRtpStreamId;
};

class AudioRankingLevel {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionAudioRankingLevel;
  static constexpr size_t kValueSizeBytes = 1;
  static bool Parse(ExtensionView data, bool* flag, uint8_t* level);
  static bool Write(MutableExtensionView data, bool flag, uint8_t level);
};

class PictureIdForFecH264 {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionPictureId;
  static constexpr size_t kValueSizeBytes = 6;
  static constexpr size_t kExtendedValueSizeBytes = 8;
  static size_t ValueSize(int header_mode);
  static bool Parse(ExtensionView data,
                    int header_mode,
                    PictureIdForFecH264Info* info);
  static bool Write(MutableExtensionView data,
                    int header_mode,
                    const PictureIdForFecH264Info& info);
};

class MediaExtensionData {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionMediaExtensionData;
  static constexpr size_t kValueSizeBytes = 8;
  // The bytes as they stand; this system never writes the extension.
  static bool Parse(ExtensionView data, uint8_t value[8]);
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_HEADER_EXTENSIONS_H_
