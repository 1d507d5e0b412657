// The contract between the audio encoder plugin and the audio encoders (AAC,
// G.711, Opus): the configuration record, the encoder with its fifteen
// operations, the handler that receives encoded frames, the codec extension
// that Opus encoders drive, and the factory.
//
// Encoders own no threads: every call runs on the caller's thread and
// results reach the handler inside the call.
#ifndef ENCODERS_AUDIO_ENCODER_H_
#define ENCODERS_AUDIO_ENCODER_H_

#include <cstdint>
#include <memory>

#include "core/audio_frame.h"

namespace avbase {

// Codec numbers of the configuration and of encoded frames.
inline constexpr int32_t kAudioCodecOpus = 1000;
inline constexpr int32_t kAudioCodecPcma = 1002;  // G.711 A-law
inline constexpr int32_t kAudioCodecPcmu = 1003;  // G.711 μ-law
inline constexpr int32_t kAudioCodecAac = 1006;

// Result codes (shared with the plugin's state codes).
inline constexpr int kAudioEncoderErrOpen = 0x10003203;
inline constexpr int kAudioEncoderErrNotPrepared = 0x10003204;
inline constexpr int kAudioEncoderErrEncode = 0x10003206;
inline constexpr int kAudioEncoderErrNoHandler = 0x10003207;

struct AudioEncoderConfig {
  int32_t codec = kAudioCodecOpus;
  int32_t mode = 1;  // Opus: selects the default bitrate
  int32_t sample_rate = 48000;
  int32_t channels = 1;
  int32_t bitrate = 0;              // bits per second
  int32_t application = 0;          // Opus
  int32_t max_sample_rate = 48000;  // Opus
  int32_t complexity = 5;           // Opus
  uint8_t dtx = 0;                  // Opus
  uint8_t inband_fec = 0;           // Opus
  uint8_t cbr = 0;                  // Opus
  // AAC object type: 2 AAC-LC, 5 HE-AAC, 29 HE-AAC v2, 39 ER AAC-ELD.
  int32_t aot = 2;
  uint8_t eld_sbr = 0;  // object type 39: switch SBR on
  uint8_t reserved_a = 0;
  // AAC bitstream: 0 raw, 1 ADTS, 2 LATM; other values are refused.
  int32_t transport = 0;
  // AAC: start the time stamps earlier by the encoder delay.
  uint8_t compensate_delay = 0;
  // AAC: gather input until a whole frame is there.
  uint8_t accumulate = 1;
  uint8_t reserved_b = 0;
};

// Receives what an encoder produces, inside the encoder's call.
class AudioEncoderHandler {
 public:
  virtual ~AudioEncoderHandler() = default;
  // -1 when the frame was not taken.
  virtual int OnEncodedFrame(std::shared_ptr<EncodedAudioFrame> frame) = 0;
  virtual int OnEncoderState(int code) = 0;
};

// Operations an encoder does not offer answer -1.
class AudioEncoder {
 public:
  virtual ~AudioEncoder();

  virtual int Init(const AudioEncoderConfig& config);
  virtual int Close();
  // Block encoders: `out` receives a finished frame, or null while the block
  // is not full. A set `silence` byte asks for a silence frame.
  virtual int EncodeDirect(const std::shared_ptr<AudioFrame>& frame,
                           std::unique_ptr<EncodedAudioFrame>* out,
                           const uint8_t* silence = nullptr);
  // Frame encoders: results go to the handler.
  virtual int Encode(const std::shared_ptr<AudioFrame>& frame);
  // The handler is not owned and must outlive its registration.
  virtual int RegisterHandler(AudioEncoderHandler* handler);
  virtual int Flush();
  virtual int SetBitrate(int bps);
  virtual int SetDtx(bool on);
  virtual int SetInbandFec(bool on);
  virtual int SetCbr(bool on);
  virtual int SetMaxSampleRate(int rate);
  virtual int SetComplexity(int complexity);
  virtual int GetBitrate(int* bps);
};

// Parameters of a codec instance (sample rate, channels, application kind
// 1 for audio or 0 for voice, and one further value the encoders set to 1).
struct AudioCodecParams {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t application = 0;
  int32_t reserved = 1;
};

// One block in for AudioCodecInstance::Encode.
struct AudioCodecInput {
  int64_t size = 0;  // bytes
  const uint8_t* data = nullptr;
  uint8_t unused[8];  // not set by the encoders
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t reserved = 1;
};

struct AudioCodecOutput {
  int64_t capacity = 0;  // bytes
  uint8_t* data = nullptr;
  int32_t reserved = 1;
};

// Passed in as {1, block size, 320, 0, 0, 0}; the instance writes the
// encoded byte count, its two values and the samples per channel.
struct AudioCodecResult {
  int32_t reserved = 1;
  int32_t block_size = 0;
  int32_t encoded_bytes = 320;
  float value_a = 0;
  float value_b = 0;
  int32_t samples_per_channel = 0;
};

// A codec instance made by an AudioCodecExtension. Control ids (Opus):
// 2000 bitrate, 2002 maximum sample rate, 2004/2005 in-band FEC on/off,
// 2006/2007 DTX on/off, 2008/2009 constant bitrate on/off, 2010 complexity;
// query 2000 reads the bitrate.
class AudioCodecInstance {
 public:
  virtual ~AudioCodecInstance() = default;
  // `value` is null for the on/off controls.
  virtual int Control(int id, const int32_t* value) = 0;
  virtual int Query(int id, int32_t* value) = 0;
  // Status 0 or 1 on success.
  virtual int Encode(const AudioCodecInput& input,
                     AudioCodecOutput& output,
                     AudioCodecResult& result) = 0;
};

// Codec provider handed to the factory from outside (none in the push
// pipeline). It keeps ownership of the instances it makes until
// DestroyInstance.
class AudioCodecExtension {
 public:
  virtual ~AudioCodecExtension() = default;
  // Null when no instance can be made.
  virtual AudioCodecInstance* CreateInstance(const char* name,
                                             const char* implementation,
                                             int32_t version,
                                             int32_t flags,
                                             const AudioCodecParams& params,
                                             int32_t count) = 0;
  virtual void DestroyInstance(AudioCodecInstance* instance) = 0;
};

class AudioEncoderFactory {
 public:
  // `extension` (may be null) is not owned; it must outlive the Opus
  // encoders made here.
  explicit AudioEncoderFactory(AudioCodecExtension* extension);

  // AAC (1006, not initialised), G.711 A-law (1002) and μ-law (1003, ready),
  // Opus (1000, initialised by construction); null for other codecs.
  std::unique_ptr<AudioEncoder> CreateAudioEncoder(
      const AudioEncoderConfig& config) const;

  AudioCodecExtension* extension() const { return extension_; }

 private:
  AudioCodecExtension* const extension_;
};

}  // namespace avbase

#endif  // ENCODERS_AUDIO_ENCODER_H_
