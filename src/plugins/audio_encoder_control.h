// What the engine asks of its audio encoder plugin and the record it
// initialises it with. Implemented by AudioEncoderPlugin.
#ifndef PLUGINS_AUDIO_ENCODER_CONTROL_H_
#define PLUGINS_AUDIO_ENCODER_CONTROL_H_

#include <cstdint>

namespace avcore {

// The AAC encoding the engine asks for; the plugin fills the rest of its
// encoder's configuration itself.
struct AudioEncoderParams {
  int32_t codec = 1006;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bitrate = 0;  // bit/s
  int32_t object_type = 2;
  bool sbr_flag = false;
  int32_t bitstream_type = 0;  // 0 raw, 1 ADTS
};

class AudioEncoderControl {
 public:
  virtual ~AudioEncoderControl() = default;
  // 0 on success.
  virtual int InitEncoder(const AudioEncoderParams& params) = 0;
  virtual int UnInitEnc() = 0;
  // Info 0: the configured bitrate × 1000; info 1: packets per second.
  // Negative: unknown.
  virtual int64_t getAudioEncoderInfo(int32_t info) = 0;
};

}  // namespace avcore

#endif  // PLUGINS_AUDIO_ENCODER_CONTROL_H_
