// The audio device plugin's view of its consumer (the audio process plugin):
// where recorded blocks go and where playout blocks come from.
#ifndef PLUGINS_DUV_AUDIO_TRANSPORT_H_
#define PLUGINS_DUV_AUDIO_TRANSPORT_H_

#include <memory>

namespace duv {
class DUVAudioFrame;
}

namespace avcore {

class DUVAudioTransport {
 public:
  virtual ~DUVAudioTransport() = default;
  // Fills `bytes` of `buffer` with playout audio; returns the byte count.
  virtual int NeedMorePlayData(int channels,
                               int sample_rate,
                               void* buffer,
                               int bytes) = 0;
  virtual int RecordedDataIsAvailable(
      std::shared_ptr<duv::DUVAudioFrame> frame) = 0;
  // While either is set the consumer mixes by the clock instead of by the
  // arrival of recorded blocks.
  virtual void SetCaptureInterrupted(bool interrupted) = 0;
  virtual void SetAuxInterrupted(bool interrupted) = 0;
};

}  // namespace avcore

#endif  // PLUGINS_DUV_AUDIO_TRANSPORT_H_
