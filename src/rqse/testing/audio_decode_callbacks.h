// Decode callbacks for tests and tools, registered with the engine through
// rqse_set_audio_decode_callback (user data: the TestAudioDecoders). Each
// SSRC is set up with a codec: interleaved 16-bit PCM as it is, Opus over
// libopus (concealment with a null packet), G.711 and G.722 and AAC (ADTS)
// over libavcodec.
#ifndef RQSE_TESTING_AUDIO_DECODE_CALLBACKS_H_
#define RQSE_TESTING_AUDIO_DECODE_CALLBACKS_H_

#include <stdint.h>

#include <map>
#include <memory>

#include "rqse/rqse.h"

namespace webrtc_qos::testing_neteq {

class TestAudioDecoders {
 public:
  enum class Codec { kPcm16, kOpus, kPcmu, kPcma, kG722, kAac };

  TestAudioDecoders();
  ~TestAudioDecoders();
  TestAudioDecoders(const TestAudioDecoders&) = delete;
  TestAudioDecoders& operator=(const TestAudioDecoders&) = delete;

  // `rate_hz` and `channels` are the output's; false when the codec
  // cannot be opened.
  bool Add(uint32_t ssrc, Codec codec, int rate_hz, int channels);
  // Registers Callback with `handle`.
  void Attach(rqse_handle_s* handle);

  static int64_t Callback(void* user_data,
                          uint32_t ssrc,
                          const rqse_audio_encoded_frame* encoded,
                          rqse_audio_decoded_frame* decoded);

  // Return the PCM in a buffer of the callback's own instead of the one
  // handed in (the decoder copies and releases it).
  bool swap_buffer = false;
  // Reported in every record.
  uint8_t flag_byte = 0;
  int calls = 0;

 private:
  struct Stream;
  std::map<uint32_t, std::unique_ptr<Stream>> streams_;
};

}  // namespace webrtc_qos::testing_neteq

#endif  // RQSE_TESTING_AUDIO_DECODE_CALLBACKS_H_
