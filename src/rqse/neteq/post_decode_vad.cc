/*
 * Runs a voice activity detector over blocks of decoded audio and keeps the verdict and peak level
 * of the latest one. Enable creates the instance on first use, Disable keeps it for later, and the
 * destructor frees it. Comfort noise pauses detection, and speech is reported as active until it
 * resumes.
 */
#include "rqse/neteq/post_decode_vad.h"

#include <initializer_list>

#include "base/audio/vad.h"

namespace webrtc_qos {

PostDecodeVad::PostDecodeVad() = default;

PostDecodeVad::~PostDecodeVad() {
  if (vad_instance_)
    VadFree(vad_instance_);
}

void PostDecodeVad::Enable() {
  if (!vad_instance_) {
    vad_instance_ = VadCreate();
    if (!vad_instance_) {
      enabled_ = false;
      running_ = false;
      return;
    }
  }
  Init();
  enabled_ = true;
}

void PostDecodeVad::Disable() {
  enabled_ = false;
  running_ = false;
}

void PostDecodeVad::Init() {
  running_ = false;
  if (vad_instance_) {
    VadInit(vad_instance_);
    VadSetMode(vad_instance_, kVadMode);
    running_ = true;
  }
}

void PostDecodeVad::Update(const int16_t* signal,
                           size_t length,
                           int speech_type,
                           bool sid_frame,
                           int fs_hz) {
  max_vad_level_ = 0;
  if (!vad_instance_ || !enabled_)
    return;
  if (speech_type == kSpeechTypeComfortNoise || sid_frame) {
    running_ = false;
    active_speech_ = true;
    sid_interval_counter_ = 0;
  } else if (!running_) {
    // Counts blocks, not time. The block that reaches the threshold restarts the detector and is
    // itself analysed below.
    if (++sid_interval_counter_ >= kVadAutoEnable)
      Init();
  }
  if (length == 0 || !running_ || fs_hz <= 0)
    return;
  active_speech_ = false;
  size_t position = 0;
  // Longest frames go first: 400 samples at 8 kHz split into 240 and 160. A remainder under 10 ms
  // is ignored.
  for (int ms : {30, 20, 10}) {
    const size_t frame = static_cast<size_t>(fs_hz) * ms / 1000;
    while (frame > 0 && length - position >= frame) {
      int16_t level = 0;
      const int r =
          VadProcess(vad_instance_, fs_hz, signal + position, frame, &level);
      if (r == 1)
        active_speech_ = true;
      if (level > max_vad_level_)
        max_vad_level_ = level;
      position += frame;
    }
  }
}

}  // namespace webrtc_qos
