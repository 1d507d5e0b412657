/*
 * Runs blocks of 16-bit samples through a chain of optional voice effects kept on one handle.
 * Creation builds a full set of stages for each channel up front, so the setters work on stages
 * that already exist and mostly flip switches. Processing splits the interleaved input into
 * per-channel buffers, passes them from one switched-on stage to the next, applies the gain and
 * interleaves again. A voice changer preset rewrites the tempo and reverb switches, so separate
 * tempo or reverb settings must come after it to last. Beautify and the gain are left alone by
 * those presets.
 */
#include "apm/audio_effect/sound_effect_interface.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "apm/audio_effect/aem_log.h"
#include "apm/audio_effect/beautify.h"
#include "apm/audio_effect/delay_effects.h"
#include "apm/audio_effect/phaser.h"
#include "apm/audio_effect/preset_reverb.h"
#include "apm/audio_effect/tempo_pitch.h"
#include "apm/audio_effect/tremolo.h"
#include "apm/audio_effect/voice_changer.h"

using webrtc::Beautify;
using webrtc::EchoStage;
using webrtc::kBeautifyBands;
using webrtc::kStMaxBlock;
using webrtc::Phaser;
using webrtc::PresetReverb;
using webrtc::SoundEffectHandle;
using webrtc::SoundEffectState;
using webrtc::TempoPitchParams;
using webrtc::TempoPitchStage;
using webrtc::Tremolo;
using webrtc::vc_channel_memory;

namespace {

// Counts the samples of all channels together: a mono block may put all 2048 into one channel, a
// stereo block at most 1024 into each.
constexpr int kMaxIn = 2048;
// Room for a double block and the voice changer's carried-over piece.
constexpr int kWork = 2 * kMaxIn + 2 * kStMaxBlock;

struct BeautifyBand {
  float gain, q;
};
// The row is mode - 1, the column is the band number given to Beautify_SetBand, and gains are in
// dB. Mode 5 reads row 4, where band 2 holds {8, 2}: 8 dB up with a q of 2. The setter loops to
// kBeautifyBands, so the columns must cover that many bands.
const BeautifyBand kBeautifyPresets[11][10] = {
    {{10, 2},
     {6, 2},
     {5, 2},
     {6, 2},
     {-6, 2},
     {-0.5, 2},
     {0, 2},
     {1, 3},
     {3, 2},
     {-1.5, 2}},
    {{-10, 1},
     {-5, 1},
     {0, 2},
     {1, 2},
     {-8, 3},
     {1.5, 6},
     {-5, 2.5},
     {3, 1},
     {-4, 1},
     {0, 1}},
    {{-60, 2},
     {15, 1},
     {12, 2},
     {7, 1.2},
     {-3, 3},
     {4, 2},
     {-2, 2},
     {4.5, 2},
     {6, 2.5},
     {-9, 1}},
    {{-58, 4},
     {1, 3},
     {3, 3},
     {6, 2},
     {0, 1},
     {-1, 2},
     {-2, 1},
     {-2, 1},
     {-14, 1.5},
     {-15, 1.5}},
    {{0, 3},
     {7, 3},
     {8, 2},
     {0, 2},
     {-3, 2},
     {-2, 2},
     {-2, 2},
     {-3, 2},
     {-0.5, 1},
     {3, 0.8}},
    {{-40, 3},
     {-4, 3},
     {2, 1},
     {2, 2},
     {0, 2},
     {0, 1},
     {-4, 2},
     {-8, 2},
     {-10, 1.2},
     {-9, 1.5}},
    {{-16, 3},
     {-10, 3},
     {2, 2},
     {-1, 2},
     {0, 2},
     {-5, 2},
     {-4.5, 2},
     {4, 2},
     {4, 1},
     {-3, 1}},
    {{-75, 2},
     {0, 2},
     {2, 1},
     {10, 2},
     {10, 2},
     {7, 1},
     {4, 2},
     {-4, 2},
     {-12.5, 1.5},
     {-38, 1}},
    {{-18, 2},
     {-5, 2},
     {1, 2},
     {0, 2},
     {-5, 2},
     {-6.5, 1},
     {-3, 2},
     {1, 1},
     {3, 2},
     {-1, 2}},
    {{-8, 1},
     {-10, 1},
     {-9, 1},
     {-4, 2},
     {-6, 2},
     {6, 1},
     {0, 2},
     {6, 1},
     {2, 1},
     {-9, 1}},
    {{-13.5, 1},
     {-8, 2},
     {-3, 1},
     {2, 2},
     {-4, 2},
     {2.5, 1},
     {-1, 2},
     {1.5, 1},
     {2, 1.5},
     {-3, 1}},
};

bool SupportedRate(int rate) {
  return rate == 8000 || rate == 16000 || rate == 24000 || rate == 32000 ||
         rate == 44100 || rate == 48000;
}

}  // namespace

namespace webrtc {

// Owns the stages it points to. The second slots stay null on a mono handle, so teardown can walk
// both slots while the other loops stop at channels. Nothing here is locked, so calls on one
// handle must not overlap.
struct SoundEffectHandle {
  TempoPitchStage* tempo[2];
  PresetReverb* reverb[2];
  Phaser* phaser[2];
  Tremolo* tremolo[2];
  EchoStage* echo[2];
  Beautify* beautify[2];
  vc_channel_memory* voice_changer[2];
  uint16_t voice_changer_on;
  int32_t rate;
  int32_t channels;
  // Each is 0 or 1 and is read anew for every block. Switching a stage off keeps it allocated,
  // with its settings.
  uint16_t tempo_on, reverb_on, echo_on, phaser_on, tremolo_on, beautify_on;
  float gain;
  TempoPitchParams params[2];
  // A stage reads one half and writes the other, and its output may be longer than its input.
  int16_t work[2][2][kWork];  // per channel, ping-pong
};

}  // namespace webrtc

namespace {

// Replaces the whole parameter set, so earlier tempo and rate changes go back to 0 percent and
// only the pitch remains. Mode 1, for example, cancels a previous SoundEffect_SetTempoChange.
void SetParams(SoundEffectHandle* h, float pitch) {
  for (int c = 0; c < h->channels; ++c) {
    h->params[c] = {0, pitch, 0};
    TempoPitch_SetParams(h->tempo[c], &h->params[c]);
  }
}

// Creates the phaser's inner state and gives it the single configuration used here; the && keeps
// Phaser_Config away from a phaser whose creation failed. On a phaser already in use, Phaser_Free
// comes first, as in mode 4.
bool ResetPhaser(SoundEffectHandle* h, int c) {
  return Phaser_Create(h->phaser[c]) == 0 &&
         Phaser_Config(h->phaser[c], h->rate, 0.013f, 0.0f, 2.0f, 0.8f) == 0;
}

}  // namespace

// Also cleans up after a SoundEffect_Create that stopped half way, so any slot may still be null.
int SoundEffect_Destroy(SoundEffectHandle* h) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_Destroy handle is NULL \n");
    return -1;
  }
  for (int c = 0; c < 2; ++c) {
    TempoPitch_Free(h->tempo[c]);
    if (h->reverb[c] != nullptr)
      PresetReverb_Free(h->reverb[c]);
    // Phaser_Free needs the object, so it runs before the delete. Beautify follows the same order.
    if (h->phaser[c] != nullptr) {
      Phaser_Free(h->phaser[c]);
      delete h->phaser[c];
    }
    delete h->tremolo[c];
    delete h->echo[c];
    if (h->beautify[c] != nullptr) {
      Beautify_Free(h->beautify[c]);
      delete h->beautify[c];
    }
    if (h->voice_changer[c] != nullptr)
      audio_voicechange_free(h->voice_changer[c]);
  }
  AEM_LOGF("SoundEffect_Destroy \n");
  delete h;
  return 0;
}

// The flag ok carries the first failure forward: later stages are skipped or set to null, the loop
// ends, and a single exit hands the partial handle to SoundEffect_Destroy. Switches start at 0 and
// the gain at 1.0, so a new handle passes samples through unchanged.
SoundEffectHandle* SoundEffect_Create(int rate, int channels) {
  if ((channels != 1 && channels != 2) || !SupportedRate(rate)) {
    AEM_LOGF("SoundEffect_Create: rate %d channels %d not supported \n", rate,
             channels);
    return nullptr;
  }
  // The empty parentheses zero all pointers and switches, which the partial teardown relies on.
  // With nothrow a failed allocation gives null instead of an exception.
  SoundEffectHandle* h = new (std::nothrow) SoundEffectHandle();
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_Create: malloc failed \n");
    return nullptr;
  }
  AEM_LOGF("SoundEffect_Create \n");
  h->rate = rate;
  h->channels = channels;
  h->gain = 1.0f;
  bool ok = true;
  for (int c = 0; c < channels && ok; ++c) {
    h->tempo[c] = TempoPitch_Create(rate, 1);
    h->params[c] = {0, 1.0f, 0};
    ok = h->tempo[c] != nullptr &&
         TempoPitch_SetParams(h->tempo[c], &h->params[c]) == 0;
    h->reverb[c] = ok ? PresetReverb_Create(1, rate) : nullptr;
    ok = ok && h->reverb[c] != nullptr;
    h->phaser[c] = ok ? new (std::nothrow) Phaser : nullptr;
    ok = ok && h->phaser[c] != nullptr && ResetPhaser(h, c);
    h->tremolo[c] = ok ? new (std::nothrow) Tremolo : nullptr;
    ok = ok && h->tremolo[c] != nullptr;
    if (ok) {
      Tremolo_Init(h->tremolo[c]);
      Tremolo_Config(h->tremolo[c], rate, 40, 0.5f);
    }
    // Echo is only cleared here. Its delay settings come from mode 7, the one place that switches
    // it on.
    h->echo[c] = ok ? new (std::nothrow) EchoStage : nullptr;
    ok = ok && h->echo[c] != nullptr;
    if (ok)
      EchoStage_Clear(h->echo[c]);
    h->beautify[c] = ok ? new (std::nothrow) Beautify : nullptr;
    ok = ok && h->beautify[c] != nullptr &&
         Beautify_Create(h->beautify[c], rate) == 0;
    ok = ok && audio_voicechange_create(&h->voice_changer[c]) == 0 &&
         audio_voicechange_init(h->voice_changer[c], 1, rate, 1, 0, -7, 0) == 0;
  }
  if (!ok) {
    AEM_LOGF("SoundEffect_Create: stage allocation failed \n");
    SoundEffect_Destroy(h);
    return nullptr;
  }
  return h;
}

// Channels run one after the other, and out is written only when both are done, so input is not
// overwritten before it is read even if in and out are the same buffer.
int SoundEffect_Process(SoundEffectHandle* h,
                        const int16_t* in,
                        int in_count,
                        int16_t* out,
                        int* out_count) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_Process handle is NULL \n");
    return -1;
  }
  if (in == nullptr || out == nullptr || out_count == nullptr) {
    AEM_LOGF("SoundEffect_Process: input is erro in %p,out %p\n",
             static_cast<const void*>(in), static_cast<void*>(out));
    return -2;
  }
  // Keeps the split below inside the work buffers. A refused call leaves *out_count as it was; an
  // accepted one sets it to 0 first.
  if (in_count < 0 || in_count > kMaxIn) {
    AEM_LOGF("SoundEffect_Process: %d samples refused (at most %d)\n", in_count,
             kMaxIn);
    return -2;
  }
  const int ch = h->channels;
  // Samples per channel: 960 stereo samples give 480. The division leaves out an odd last sample
  // of a stereo block.
  const int n = in_count / ch;
  *out_count = 0;
  int final_count[2] = {0, 0};
  const int16_t* final_buf[2] = {nullptr, nullptr};
  for (int c = 0; c < ch; ++c) {
    int16_t* a = h->work[c][0];
    int16_t* b = h->work[c][1];
    for (int i = 0; i < n; ++i)
      a[i] = in[i * ch + c];
    int count = n;
    // Called once a stage has filled b: the swap makes that output the next input, and count
    // follows because a stage may return fewer or more samples than it took. The capture by
    // reference is what changes the outer a and b.
    auto next = [&](int produced) {
      std::swap(a, b);
      count = produced;
    };
    if (h->reverb_on) {
      int m = 0;
      PresetReverb_Process(h->reverb[c], a, count, b, &m);
      next(m);
    }
    // On failure the swap is skipped, so a still holds this stage's input and the chain goes on
    // with it. Success with m = 0 means no output for this block, and the count > 0 guards then
    // skip the later stages.
    if (h->tempo_on) {
      int m = 0;
      if (TempoPitch_Process(h->tempo[c], a, count, b, &m) == 0)
        next(m);
    }
    if (h->beautify_on) {
      int m = 0;
      Beautify_Process(h->beautify[c], a, count, b, &m);
      next(m);
    }
    if (h->echo_on && count > 0) {
      int m = 0;
      EchoStage_Process(h->echo[c], a, count, b, &m);
      next(m);
    }
    if (h->phaser_on && count > 0) {
      int m = 0;
      Phaser_Process(h->phaser[c], a, count, b, &m);
      next(m);
    }
    if (h->tremolo_on && count > 0) {
      int m = 0;
      Tremolo_Process(h->tremolo[c], a, count, b, &m);
      next(m);
    }
    if (h->voice_changer_on && count > 0) {
      int m = 0;
      if (audio_voicechange_proc(h->voice_changer[c], a, count, b, &m) == 0)
        next(std::min(m, kWork));
    }
    // The caller's out holds twice the input.
    if (count > 2 * n) {
      AEM_LOGF("SoundEffect_Process: %d samples cut to %d\n", count, 2 * n);
      count = 2 * n;
    }
    // At exactly 1.0 the loop is skipped and -32768 survives. Otherwise the clamp must precede the
    // cast, as the product can leave the int16 range: 30000 * 1.6 is 48000 and becomes 32767.
    if (h->gain != 1.0f) {
      for (int i = 0; i < count; ++i)
        a[i] = static_cast<int16_t>(
            std::clamp(a[i] * h->gain, -32767.0f, 32767.0f));
    }
    // Which half a points to depends on how many stages swapped. Each channel has its own pair, so
    // the first result stays intact while the second channel runs.
    final_count[c] = count;
    final_buf[c] = a;
  }
  if (ch == 2) {
    // Both channels run the same stages on the same counts; guard anyway.
    const int frames = std::min(final_count[0], final_count[1]);
    for (int j = 0; j < frames; ++j) {
      out[2 * j] = final_buf[0][j];
      out[2 * j + 1] = final_buf[1][j];
    }
    *out_count = 2 * frames;
  } else {
    memcpy(out, final_buf[0], sizeof(int16_t) * final_count[0]);
    *out_count = final_count[0];
  }
  return 0;
}

// The stage stays on, even for 0 percent, until a voice changer preset without tempo turns it off.
// The log shows the value before limiting.
int SoundEffect_SetTempoChange(SoundEffectHandle* h, float percent) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_SetTempoChange handle is NULL \n");
    return -1;
  }
  AEM_LOGF("SoundEffect_SetTempoChange,value %1.0f \n", percent);
  h->tempo_on = 1;
  const float v = std::clamp(percent, -50.0f, 100.0f);
  for (int c = 0; c < h->channels; ++c) {
    h->params[c].tempo_change = v;
    TempoPitch_SetTempoChange(h->tempo[c], v);
  }
  return 0;
}

// Rate and tempo multiply in the reported ratio: -50 for both gives 1 / (0.5 * 0.5) = 4.
int SoundEffect_SetRateChange(SoundEffectHandle* h, float percent) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_SetRateChange handle is NULL \n");
    return -1;
  }
  AEM_LOGF("SoundEffect_SetRateChange,value %1.0f \n", percent);
  h->tempo_on = 1;
  const float v = std::clamp(percent, -50.0f, 100.0f);
  for (int c = 0; c < h->channels; ++c) {
    h->params[c].rate_change = v;
    TempoPitch_SetRateChange(h->tempo[c], v);
  }
  return 0;
}

// All six switches start at 0 and are all written back at the end, so a preset replaces the
// previous one instead of adding to it. Mode 0 therefore turns them all off.
int SoundEffect_SetVoiceChangerPreMode(SoundEffectHandle* h, int mode) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect SetVoiceChangerPreMode handle is NULL \n");
    return -1;
  }
  // The cast turns a negative mode into a huge number, so one comparison covers both ends of the
  // range.
  if (static_cast<unsigned>(mode) > 9) {
    AEM_LOGF("SoundEffect SetVoiceChangerPreMode:mode is erro!!! mode %d\n",
             mode);
    return -2;
  }
  AEM_LOGF("SoundEffect_SetVoiceChangerPreMode:mode %d\n", mode);
  uint16_t tempo = 0, reverb = 0, echo = 0, phaser = 0, tremolo = 0, vc = 0;
  switch (mode) {
    case 1:
      SetParams(h, 0.75f);
      tempo = 1;
      break;
    case 2:
      SetParams(h, 1.414f);
      tempo = 1;
      break;
    case 3:
      SetParams(h, 1.6f);
      tempo = 1;
      break;
    case 4:
      for (int c = 0; c < h->channels; ++c) {
        Phaser_Free(h->phaser[c]);
        ResetPhaser(h, c);
      }
      phaser = 1;
      break;
    case 5:
      SetParams(h, 0.75f);
      for (int c = 0; c < h->channels; ++c) {
        Tremolo_Init(h->tremolo[c]);
        Tremolo_Config(h->tremolo[c], h->rate, 40, 0.5f);
      }
      tempo = phaser = tremolo = 1;
      break;
    case 6:
      for (int c = 0; c < h->channels; ++c)
        PresetReverb_Reset(h->reverb[c], 7);
      reverb = 1;
      break;
    case 7:
      for (int c = 0; c < h->channels; ++c) {
        EchoStage_Clear(h->echo[c]);
        EchoStage_Reset(h->echo[c], h->rate, 0.2f, 0.5f);
      }
      echo = 1;
      break;
    case 8:
      // The tempo stage stays off in this mode, but resetting its parameters brings the reported
      // sample ratio back to 1.0.
      SetParams(h, 1.0f);
      for (int c = 0; c < h->channels; ++c)
        audio_voicechange_set(h->voice_changer[c], "key", 5, nullptr);
      vc = 1;
      break;
    case 9:
      SetParams(h, 0.75f);
      for (int c = 0; c < h->channels; ++c)
        PresetReverb_Reset(h->reverb[c], 6);
      tempo = reverb = 1;
      break;
    default:
      break;
  }
  h->tempo_on = tempo;
  h->reverb_on = reverb;
  h->echo_on = echo;
  h->phaser_on = phaser;
  h->tremolo_on = tremolo;
  h->voice_changer_on = vc;
  return 0;
}

// Voice changer presets write reverb_on too, so whichever of the two calls comes last decides.
int SoundEffect_SetReverbPreMode(SoundEffectHandle* h, int mode) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_SetReverbPreMode handle is NULL \n");
    return -1;
  }
  if (static_cast<unsigned>(mode) > 8) {
    AEM_LOGF("Reverb Reset PreMode:mode is erro!!! mode %d\n", mode);
    return -2;
  }
  AEM_LOGF("SoundEffect_SetReverbPreMode:mode %d\n", mode);
  for (int c = 0; c < h->channels; ++c)
    PresetReverb_Reset(h->reverb[c], mode);  // 0 is refused there and logged
  h->reverb_on = mode != 0;
  return 0;
}

int SoundEffect_SetBeautifyPreMode(SoundEffectHandle* h, int mode) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_SetBeautifyPreMode handle is NULL \n");
    return -1;
  }
  if (mode < 1 || mode > 11) {
    AEM_LOGF("VoiceBeautify PreMode:mode is erro!!! mode %d\n", mode);
    return -2;
  }
  AEM_LOGF("SoundEffect_SetBeautifyPreMode:mode %d\n", mode);
  for (int c = 0; c < h->channels; ++c)
    for (int b = 0; b < kBeautifyBands; ++b)
      Beautify_SetBand(h->beautify[c], b, kBeautifyPresets[mode - 1][b].gain,
                       kBeautifyPresets[mode - 1][b].q);
  // Written for every mode, so the boost of mode 1 or 2 does not carry over into a later mode.
  h->gain = mode == 1 ? 1.1f : mode == 2 ? 1.6f : 1.0f;
  h->beautify_on = 1;
  return 0;
}

// Reverb, echo and the other stages are not touched, and the switches stay as they are.
int SoundEffect_Clear(SoundEffectHandle* h) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_Clear handle is NULL \n");
    return -1;
  }
  for (int c = 0; c < h->channels; ++c)
    TempoPitch_Clear(h->tempo[c]);
  return 0;
}

// Channels get the same settings, so the last one speaks for all. The stage is asked even while
// its switch is off.
float SoundEffect_GetInputOutputSampleRatio(SoundEffectHandle* h) {
  if (h == nullptr) {
    AEM_LOGF("SoundEffect_GetInputOutputSampleRatio handle is NULL \n");
    return 1.0f;
  }
  float r = 1.0f;
  for (int c = 0; c < h->channels; ++c)
    r = TempoPitch_Ratio(h->tempo[c]);
  return r;
}

// The list below is positional and must follow the field order of SoundEffectState. A null handle
// is not logged here.
int SoundEffect_GetState(const SoundEffectHandle* h, SoundEffectState* s) {
  if (h == nullptr)
    return -1;
  if (s == nullptr)
    return -2;
  *s = {h->tempo_on,   h->reverb_on,   h->echo_on,          h->phaser_on,
        h->tremolo_on, h->beautify_on, h->voice_changer_on, h->gain};
  return 0;
}
