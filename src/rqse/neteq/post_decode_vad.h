// Voice activity over decoded audio, so that the background-noise model
// learns only from silence; also the largest VAD level of each block for
// the statistics. Comfort noise stops it; it restarts by itself after 3000
// blocks without.
#ifndef RQSE_NETEQ_POST_DECODE_VAD_H_
#define RQSE_NETEQ_POST_DECODE_VAD_H_

#include <stddef.h>
#include <stdint.h>

struct VadInst;

namespace webrtc_qos {

class PostDecodeVad {
 public:
  // Speech types of decoded audio (comfort noise stops the detector).
  static constexpr int kSpeechTypeComfortNoise = 2;

  PostDecodeVad();
  virtual ~PostDecodeVad();
  PostDecodeVad(const PostDecodeVad&) = delete;
  PostDecodeVad& operator=(const PostDecodeVad&) = delete;

  void Enable();
  void Disable();
  void Init();
  // Decides on `length` samples at `fs_hz` in 30, 20 and 10 ms frames.
  void Update(const int16_t* signal,
              size_t length,
              int speech_type,
              bool sid_frame,
              int fs_hz);

  bool enabled() const { return enabled_; }
  bool running() const { return running_; }
  bool active_speech() const { return active_speech_; }
  int16_t max_vad_level() const { return max_vad_level_; }

 private:
  static constexpr int kVadMode = 0;
  static constexpr int kVadAutoEnable = 3000;

  bool enabled_ = false;
  bool running_ = false;
  bool active_speech_ = true;
  int16_t max_vad_level_ = 0;
  int sid_interval_counter_ = 0;
  VadInst* vad_instance_ = nullptr;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_POST_DECODE_VAD_H_
