// libFuzzer target for the jitter buffer: arbitrary inserts (plain, RED,
// DTMF, comfort noise and unknown payload types, any header values and
// payload bytes) interleaved with pulls, flushes and playout-mode changes.
// Records: an op byte, then for an insert a type selector, sequence number
// (2), timestamp (4), payload length (1) and that many payload bytes. Checked:
// every pull that succeeds hands out exactly one 10 ms block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "rqse/common_types.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/neteq_impl.h"

namespace neteq_fuzz {

// 16-bit little-endian PCM; odd bytes are dropped.
class FuzzFrame : public webrtc_qos::AudioDecoder::EncodedAudioFrame {
 public:
  FuzzFrame(std::vector<uint8_t>&& payload, size_t channels)
      : payload_(std::move(payload)), channels_(channels) {}
  // Samples per channel, rounded down: 640 bytes in mono give 320. The division needs channels_ to
  // be at least 1, which MakeAudioDecoder ensures.
  size_t Duration() const override { return payload_.size() / 2 / channels_; }
  // The payload length picks the outcome: 3 bytes fail, 1 byte gives no samples but sets
  // one_byte_payload, and other lengths decode as PCM.
  std::optional<webrtc_qos::AudioDecoder::DecodeResult> Decode(
      int16_t* decoded,
      size_t max_samples) const override {
    if (payload_.size() == 3)
      return std::nullopt;  // a decoder failure
    webrtc_qos::AudioDecoder::DecodeResult r;
    // Rounds down to whole interleaved groups: 10 bytes in stereo hold 5 samples, of which 4 are
    // used.
    const size_t n =
        std::min(payload_.size() / 2 / channels_ * channels_, max_samples);
    for (size_t i = 0; i < n; ++i)
      decoded[i] =
          static_cast<int16_t>(payload_[2 * i] | payload_[2 * i + 1] << 8);
    r.num_decoded_samples = n;
    r.one_byte_payload = payload_.size() == 1;
    return r;
  }

 private:
  const std::vector<uint8_t> payload_;
  const size_t channels_;
};

class FuzzDecoder : public webrtc_qos::AudioDecoder {
 public:
  FuzzDecoder(int rate, size_t channels) : rate_(rate), channels_(channels) {}
  std::vector<FrameRecord> MakeFrames(std::vector<uint8_t>&& payload,
                                      uint32_t timestamp,
                                      uint32_t) override {
    std::vector<FrameRecord> out(1);
    out[0].timestamp = timestamp;
    out[0].frame = std::make_unique<FuzzFrame>(std::move(payload), channels_);
    return out;
  }
  bool SupportsConcealment() const override { return true; }
  // Writes up to 10 ms of silence and returns the count over all channels: 960 at 48 kHz stereo if
  // max_bytes is at least 1920. A negative max_bytes becomes 0 before the cast, which would
  // otherwise make it a huge size.
  int DecodeConcealment(size_t,
                        int16_t* out,
                        int16_t max_bytes,
                        uint32_t) override {
    const size_t n =
        std::min(static_cast<size_t>(rate_ / 100) * channels_,
                 static_cast<size_t>(max_bytes > 0 ? max_bytes : 0) / 2);
    memset(out, 0, n * sizeof(int16_t));
    return static_cast<int>(n);
  }
  int OutputSampleRate() const override { return rate_; }
  size_t OutputChannels() const override { return channels_; }

 private:
  const int rate_;
  const size_t channels_;
};

class FuzzFactory : public webrtc_qos::AudioDecoderFactory {
 public:
  std::unique_ptr<webrtc_qos::AudioDecoder> MakeAudioDecoder(
      const webrtc_qos::SdpAudioFormat& f) override {
    return std::make_unique<FuzzDecoder>(f.clockrate_hz,
                                         std::max<size_t>(f.num_channels, 1));
  }
};

// 99 is not registered below, so it stands for the unknown type. The selector is taken modulo 6,
// the length of this table.
constexpr uint8_t kTypes[] = {96, 97, 98, 13, 100, 99};

}  // namespace neteq_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtc_qos;
  NetEq::Config config;
  NetEqImpl neteq(config, std::make_shared<neteq_fuzz::FuzzFactory>());
  neteq.RegisterPayloadType(96, {"pcm", 16000, 1, {}});
  neteq.RegisterPayloadType(97, {"red", 16000, 1, {}});
  neteq.RegisterPayloadType(98, {"telephone-event", 16000, 1, {}});
  neteq.RegisterPayloadType(13, {"CN", 16000, 1, {}});
  neteq.RegisterPayloadType(100, {"pcm", 48000, 2, {}});
  auto frame = std::make_unique<AudioFrame>();
  size_t pos = 0;
  while (pos < size) {
    const uint8_t op = data[pos++];
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        // An insert record needs 8 bytes before its payload; a shorter rest ends the input
        // normally.
        if (pos + 8 > size)
          return 0;
        RTPHeader h;
        // One byte gives both the type and, by its top bit, the SSRC: 128 selects type 98 and SSRC
        // 1.
        h.payloadType = neteq_fuzz::kTypes[data[pos] % 6];
        h.ssrc = data[pos] >> 7;
        h.sequenceNumber =
            static_cast<uint16_t>(data[pos + 1] << 8 | data[pos + 2]);
        h.timestamp = uint32_t{data[pos + 3]} << 24 |
                      uint32_t{data[pos + 4]} << 16 |
                      uint32_t{data[pos + 5]} << 8 | data[pos + 6];
        h.payload_type_frequency = 16000;
        // Clipped to the bytes left, so that the copy below stays inside data; the check above
        // keeps the subtraction from wrapping.
        const size_t len = std::min<size_t>(data[pos + 7], size - pos - 8);
        // Lengths up to 255 bytes, stretched by the op's high bits so that
        // 20 ms packets can appear.
        std::vector<uint8_t> payload(data + pos + 8, data + pos + 8 + len);
        // 160 bytes become 640, which is 20 ms of 16 kHz mono. An empty payload stays empty, and
        // its first byte is not read.
        if (op & 0x80)
          payload.resize(payload.size() * 4, payload.empty() ? 0 : payload[0]);
        // Advances by the bytes taken from the input, not by the stretched size.
        pos += 8 + len;
        neteq.InsertPacket(h, payload.data(), payload.size(), h.timestamp);
        break;
      }
      case 3:
      case 4:
      case 5: {
        bool muted = false;
        // A failed pull is not checked. At 16 kHz a block must hold 160 samples per channel;
        // another count aborts, which libFuzzer reports.
        if (neteq.GetAudio(frame.get(), &muted) == 0 &&
            frame->samples_per_channel_ !=
                static_cast<size_t>(frame->sample_rate_hz_ / 100)) {
          abort();
        }
        break;
      }
      case 6:
        neteq.FlushBuffers();
        break;
      case 7:
        neteq.SetPlayoutMode((op >> 3) & 3);
        // With bit 0x40 set, op >> 4 is at least 4, so the list size is never 0, which
        // NackTracker::SetMaxListSize does not accept.
        if (op & 0x40)
          neteq.EnableNack(op >> 4);
        break;
    }
  }
  return 0;
}
