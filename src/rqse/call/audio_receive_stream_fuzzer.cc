// libFuzzer target for the audio receive stream's packet entry: arbitrary
// bytes as RTP packets through OnRtpPacket (plain media, redundancy payloads
// split into their blocks, RTX packets restored), interleaved with 10 ms
// pulls, RTCP and the NACK pass. The stream has a PCM type, its redundancy
// type, an RTX SSRC with a mapped RTX type and NACK on.
//
// Records: an op byte, then for a packet or RTCP a length (1 byte) and that
// many bytes, copied to an exact-size buffer so that ASan sees any
// over-read. For a packet, op bits 3-4 choose whether the SSRC is forced to
// the media SSRC, the RTX SSRC or left as given, so that most inputs reach
// the stream. Checked: every pull hands out one 10 ms block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/audio/audio_frame.h"
#include "base/rtc_base/logging.h"
#include "rqse/call/audio_receive_stream_impl.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace audio_receive_stream_fuzz {

using namespace webrtc_qos;

constexpr uint32_t kMediaSsrc = 0x1234;
constexpr uint32_t kRtxSsrc = 0x4321;

// 16-bit little-endian PCM; odd bytes are dropped.
class PcmFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  explicit PcmFrame(std::vector<uint8_t>&& payload)
      : payload_(std::move(payload)) {}
  size_t Duration() const override { return payload_.size() / 2; }
  std::optional<AudioDecoder::DecodeResult> Decode(
      int16_t* decoded,
      size_t max_samples) const override {
    AudioDecoder::DecodeResult r;
    const size_t n = std::min(payload_.size() / 2, max_samples);
    for (size_t i = 0; i < n; ++i)
      decoded[i] =
          static_cast<int16_t>(payload_[2 * i] | payload_[2 * i + 1] << 8);
    r.num_decoded_samples = n;
    return r;
  }

 private:
  const std::vector<uint8_t> payload_;
};

class PcmDecoder : public AudioDecoder {
 public:
  explicit PcmDecoder(int rate) : rate_(rate) {}
  std::vector<FrameRecord> MakeFrames(std::vector<uint8_t>&& payload,
                                      uint32_t timestamp,
                                      uint32_t) override {
    std::vector<FrameRecord> out(1);
    out[0].timestamp = timestamp;
    out[0].frame = std::make_unique<PcmFrame>(std::move(payload));
    return out;
  }
  int OutputSampleRate() const override { return rate_; }
  size_t OutputChannels() const override { return 1; }

 private:
  const int rate_;
};

class PcmFactory : public AudioDecoderFactory {
 public:
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& f) override {
    return std::make_unique<PcmDecoder>(f.clockrate_hz);
  }
};

}  // namespace audio_receive_stream_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtc_qos;
  using namespace audio_receive_stream_fuzz;
  static bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  static rqse_context context;
  context.rtt_override_ms = 100;

  AudioReceiveStreamConfig config;
  config.ssrc = kMediaSsrc;
  config.pt = 96;
  config.spl_rt = 16000;
  config.chn_cnt = 1;
  config.decoder_name = "pcm";
  config.context = &context;
  config.nack_history_ms = 200;
  config.rtx_ssrc = kRtxSsrc;
  config.rtx_payload_types[110] = 96;
  config.extensions = {{kAudioRankingLevelUri, 1},
                       {kTransportSequenceNumberUri, 5}};
  AudioReceiveStreamImpl stream(nullptr, config,
                                std::make_shared<PcmFactory>());
  RtpHeaderExtensionMap extensions;
  extensions.RegisterByType(1, kRtpExtensionAudioRankingLevel);
  extensions.RegisterByType(5, kRtpExtensionTransportSequenceNumber);

  auto frame = std::make_unique<webrtc::AudioFrame>();
  size_t pos = 0;
  while (pos < size) {
    const uint8_t op = data[pos++];
    switch (op & 3) {
      case 0:
      case 1: {
        if (pos >= size)
          return 0;
        const size_t want = data[pos++];
        const size_t n = std::min(want, size - pos);
        std::vector<uint8_t> bytes(data + pos, data + pos + n);
        pos += n;
        if (n >= 12 && (op & 0x18) != 0x18)
          WriteBE32(&bytes[8], (op & 0x08) ? kRtxSsrc : kMediaSsrc);
        if ((op & 3) == 1) {
          std::vector<uint8_t> exact(bytes);
          stream.DeliverRtcp(exact.data(), exact.size());
          break;
        }
        RtpPacketReceived packet(&extensions);
        if (!packet.Parse(bytes.data(), bytes.size()))
          break;
        stream.OnRtpPacket(packet);
        break;
      }
      case 2: {
        bool muted = false;
        if (stream.GetAudioFrameWithInfo(frame.get(), &muted) == 0 &&
            frame->samples_per_channel_ * frame->num_channels_ % 160 != 0) {
          abort();
        }
        break;
      }
      case 3:
        stream.Process();
        break;
    }
  }
  return 0;
}
