#ifndef RQSE_RTP_RTCP_RTP_EXTENSION_URIS_H_
#define RQSE_RTP_RTCP_RTP_EXTENSION_URIS_H_

// The URIs by which stream descriptions name the RTP header extensions.
// The three extensions of this system's own live under one host; the
// sender, the receiver, the extension map and the signaling that builds
// stream descriptions all use these strings, and URIs compare whole and
// case-sensitively, so this is the only place they are spelled out.

#define TAVO_RTP_EXTENSION_HOST "http://rtc.tavo.dev"

namespace webrtc_qos {

inline constexpr char kRtpExtensionHost[] = TAVO_RTP_EXTENSION_HOST;

inline constexpr char kTimestampOffsetUri[] =
    "urn:ietf:params:rtp-hdrext:toffset";
inline constexpr char kAudioLevelUri[] =
    "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr char kAbsSendTimeUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr char kVideoRotationUri[] = "urn:3gpp:video-orientation";
inline constexpr char kTransportSequenceNumberUri[] =
    "http://www.ietf.org/id/"
    "draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr char kPlayoutDelayUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr char kVideoContentTypeUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type";
inline constexpr char kVideoTimingUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/video-timing";
inline constexpr char kRtpStreamIdUri[] =
    "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr char kRepairedRtpStreamIdUri[] =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

// This system's own.
inline constexpr char kAudioRankingLevelUri[] =
    TAVO_RTP_EXTENSION_HOST "/experiments/rtp-hdrext/audio_ranking_level_id";
inline constexpr char kPictureIdUri[] =
    TAVO_RTP_EXTENSION_HOST "/experiments/rtp-hdrext/picture_id";
inline constexpr char kMediaExtensionDataUri[] =
    TAVO_RTP_EXTENSION_HOST "/experiments/rtp-hdrext/media_extension_data";

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_EXTENSION_URIS_H_
