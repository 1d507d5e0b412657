// Translation between the network SDK's stream description and the Kolt
// records: request builders with their mini SDPs, the stream description
// of an answer's mini SDP, the extension lists of an answer, and the codec,
// payload-type and result-code mappings. Plain functions without state.
#ifndef NETSDK_SIGNALING_KOLT_SIGNALING_HELPER_H_
#define NETSDK_SIGNALING_KOLT_SIGNALING_HELPER_H_

#include <cstdint>
#include <string>

#include "netsdk/common/stream_param.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"

namespace zephnet {
class StreamPubUpdateMsg;
class StreamSubUpdateMsg;

namespace kolt {

// Network SDK codec numbers the signaling knows.
enum NetsdkCodec : int32_t {
  kNetsdkH264 = 3,
  kNetsdkHevc = 4,
  kNetsdkOpus = 1000,
  kNetsdkG722 = 1001,
  kNetsdkPcma = 1002,
  kNetsdkPcmu = 1003,
  kNetsdkAac = 1006,
};

// Kolt audio codec byte: 1 AAC, 2 opus, 3 G722; 0 (with an error line) for
// a network SDK codec without a Kolt number.
uint8_t GetKoltAudioCodecType(int32_t netsdk_codec);
// The network SDK codec of a Kolt audio codec byte; 0 for any other byte
// (PCMA's 4 included: the network SDK takes no PCMA from signaling).
int32_t GetNetsdkAudioCodecType(uint8_t kolt_codec);
// Kolt video codec: 1 H264, 2 H265, 3 H264 screen content (scc set).
uint8_t GetKoltVideoCodecType(int32_t netsdk_codec, uint8_t scc);
// The network SDK codec and scc flag of a Kolt video codec; 0 when unknown.
int32_t GetNetsdkVideoCodecType(uint8_t kolt_codec, uint8_t* scc);

uint8_t DefaultAudioPayloadType(int32_t netsdk_codec,
                                int32_t sample_rate,
                                int32_t channels);
// Sets codec, sample rate and channels from a static payload type; other
// payload types change nothing.
void AudioCodecFromPayloadType(uint8_t payload_type, AudioTrackParam* track);

// The server's code as a signaling result: 200 -> 0, 404 -> 1, 403 -> 2,
// 611 -> 3, 511 -> 5, 501 -> 7, else 4.
int32_t KoltCodeToSignalingCode(uint16_t code,
                                const std::string& trace,
                                const std::string& url);
constexpr int32_t kSignalOkWithoutStream = 9;
// A successful answer in stream mode 1 that carries no track becomes 9.
void CheckSignalSuccessWithoutStreams(const StreamParam& stream,
                                      const std::string& trace,
                                      int32_t* result);

// AudioSpecificConfig: audio object type - 1, sample rate and channels
// (1 for channel configuration 1, else 2). False when it cannot be read.
struct AacConfig {
  int32_t type = 1;
  int32_t sample_rate = 0;
  int32_t channels = 0;
};
bool ParseAacConfig(const uint8_t* data, size_t size, AacConfig* out);

// The answer's (type, id) pairs as audio and video (id, URI) lists; types
// without a URI are left out.
void BuildRtpHeaderExtentionParam(const ByteBuffer& rtp_ext,
                                  RtpExtensionUriList* audio,
                                  RtpExtensionUriList* video);
bool IsAudioRtpHeaderExtension(int32_t type);
bool IsVideoRtpHeaderExtension(int32_t type);

// Append one track to `sdp`, rewriting the track's first SSRC group's
// payload entries with the defaults of `stream_mode` (0 or 1).
void RtcpAppAddAudioConfig(int32_t stream_mode,
                           AudioTrackParam* track,
                           MiniSdp* sdp);
void RtcpAppAddVideoConfig(int32_t stream_mode,
                           VideoTrackParam* track,
                           MiniSdp* sdp);

void BuildPubParam(PubParam* out,
                   StreamParam* stream,
                   const std::string& cookie,
                   const RtpExtensionList& extensions,
                   const std::string& trace);
void BuildSubParam(SubParam* out,
                   StreamParam* stream,
                   const std::string& cookie,
                   const RtpExtensionList& extensions,
                   const std::string& trace);
void BuildPubUpdParam(PubUpdParam* out,
                      StreamPubUpdateMsg* msg,
                      const std::string& trace);
void BuildSubUpdParam(SubUpdParam* out,
                      StreamSubUpdateMsg* msg,
                      const std::string& trace);

// Fills the tracks of `stream` (reset by the caller, with url, trace id
// and stream mode set) from an answer's mini SDP.
void ParseSdpToStreamParam(const MiniSdp& sdp,
                           StreamParam* stream,
                           const std::string& trace);

}  // namespace kolt
}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_SIGNALING_HELPER_H_
