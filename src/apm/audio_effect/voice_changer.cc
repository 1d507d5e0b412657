/*
 * Changes the pitch, tempo or rate of speech and then optionally applies one effect.
 * audio_voicechange_proc cuts the input into pieces of at most 20 ms; AU_vc_proc runs each through
 * the stretcher, re-frames the result into equal blocks and passes those to the chosen effect.
 * voice_type selects how the stretcher is driven and effect_type what follows it. Both are read
 * during processing, but their settings are applied only by AU_vc_cfg, so a handle must be
 * initialised first and reconfigured after a change.
 */
#include "apm/audio_effect/voice_changer.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "apm/audio_effect/aem_log.h"

using webrtc::Au2Gr;
using webrtc::kAu2GrSine;
using webrtc::kStMaxBlock;
using webrtc::kStOverlapMs;
using webrtc::kStSeekWindowMs;
using webrtc::kStSequenceMs;
using webrtc::kStUseAaFilter;
using webrtc::kStUseQuickSeek;
using webrtc::vc_channel_memory;
using webrtc::VoiceChangerBySoundTouch_channel_memory;

namespace {

// Each accepted rate gives a whole number of frames in 20 ms, from 160 at 8000 Hz to 960 at 48000
// Hz, so the truncating casts further down lose nothing.
bool VoiceChangerSupportedRate(int rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      return true;
    default:
      return false;
  }
}

// For these types AU_vc_cfg leaves the stretcher at zero shift and AU_vc_proc sets the pitch while
// running. Both ask this function, so they can't disagree.
bool PerFramePitch(int type) {
  return type == 4 || type == 5 || type == 6 || type == 10 || type == 13;
}

void RingGenSettings(vc_channel_memory* vc, Au2Gr* g) {
  g->type = kAu2GrSine;
  g->level_db = -90.309f;
  g->frequency = 16.741497f;
  g->start_phase = 0;
  g->rate = vc->rate;
  g->channels = vc->channels;
  g->multiply = 1;
  AU2_gr_cfg(g);
}

}  // namespace

void AU_st_cfg(VoiceChangerBySoundTouch_channel_memory* m) {
  m->st.setSampleRate(m->rate);
  m->st.setChannels(m->channels);
  m->st.setTempoChange(m->tempo_change);
  m->st.setPitchSemiTones(m->pitch_semitones);
  m->st.setRateChange(m->rate_change);
  m->st.setSetting(kStUseQuickSeek, 0);
  m->st.setSetting(kStUseAaFilter, 1);
  // Without quick, the three window settings keep whatever values the stretcher already had.
  if (m->quick) {
    m->st.setSetting(kStSequenceMs, 40);
    m->st.setSetting(kStSeekWindowMs, 15);
    m->st.setSetting(kStOverlapMs, 8);
  }
}

void AU_st_init(VoiceChangerBySoundTouch_channel_memory* m,
                int channels,
                int rate,
                int quick,
                float tempo,
                float pitch_semitones,
                float rate_change) {
  m->channels = channels;
  m->rate = rate;
  m->quick = quick;
  m->tempo_change = tempo;
  m->pitch_semitones = pitch_semitones;
  m->rate_change = rate_change;
  AU_st_cfg(m);
}

void AU_st_clear(VoiceChangerBySoundTouch_channel_memory*) {}

// Returns a negative value on bad arguments. out must hold 2n samples, because a slowed tempo or
// rate can return up to twice the input.
int AU_st_proc(VoiceChangerBySoundTouch_channel_memory* m,
               const int16_t* in,
               int n,
               int16_t* out,
               int* out_count) {
  if (m == nullptr || in == nullptr || out == nullptr || out_count == nullptr ||
      n < 0 || n > kStMaxBlock || m->channels < 1 || m->channels > 2)
    return -1;
  const int ch = m->channels;
  int16_t local[kStMaxBlock];
  memcpy(local, in, sizeof(int16_t) * n);
  m->st.putSamples(local, n / ch);
  // The adapter reports 0 channels until AU_st_cfg has run, so an unconfigured stage copies its
  // input through unchanged.
  if ((m->st.getTransposerBaseChannel() != 1 &&
       m->st.getTransposerBaseChannel() != 2) ||
      m->st.getTransposerBaseSderror() != 0) {
    *out_count = n;
    if (in != out)
      memmove(out, in, sizeof(int16_t) * n);
    return 0;
  }
  int16_t got[kStMaxBlock];
  // A pure pitch change keeps the duration, so everything ready goes into m->out and one block of
  // n is taken from it. The count is n even when the stretcher has released less.
  if (m->tempo_change == 0.0f && m->rate_change == 0.0f) {
    for (;;) {
      const int frames = m->st.receiveSamples(got, n / ch);
      if (frames <= 0)
        break;
      putinbuf2(&m->out, got, frames * ch);
    }
    *out_count = n;
    return putoutbuf2(&m->out, out, n);
  }
  // Bounded by twice the block; the stretcher keeps the rest.
  int total = 0;
  for (;;) {
    // For mono n of 960 the room starts at 1920 frames, and each pass takes at most 960, so no
    // pass can overrun got or out.
    const int room_frames = (2 * n - total) / ch;
    if (room_frames <= 0)
      break;
    const int frames = m->st.receiveSamples(got, std::min(room_frames, n / ch));
    if (frames <= 0)
      break;
    memcpy(out + total, got, sizeof(int16_t) * frames * ch);
    total += frames * ch;
  }
  *out_count = total;
  return 0;
}

// Resets the effects and both re-frame buffers so that old audio doesn't leak into a new setting.
// The stretcher and its own output buffer are not touched.
void AU_vc_clear(vc_channel_memory* vc) {
  AU_reverb_clear(&vc->reverb);
  AU_echo_clear(&vc->echo);
  AU2_gr_clear(&vc->ring_gen);
  AU2_gr_clear(&vc->ring_gen2);
  bufclear2(&vc->out_reframe);
  bufclear2(&vc->in_reframe);
  vc->out_reframe.count = 0;
  vc->in_reframe.count = 0;
}

// Copies the handle's settings to the stretcher and prepares the selected effect. An unknown voice
// or effect type gives -1, and by the time an effect type is refused the stretcher has already
// been reconfigured.
int AU_vc_cfg(vc_channel_memory* vc) {
  VoiceChangerBySoundTouch_channel_memory* st = &vc->st;
  st->rate = vc->rate;
  st->channels = vc->channels;
  st->quick = 1;
  if (vc->voice_type == -1 || PerFramePitch(vc->voice_type)) {
    // Type -1 bypasses the stretcher in AU_vc_proc, and the per-frame types get their pitch there,
    // so zero is the right start for both.
    st->pitch_semitones = 0;
    st->tempo_change = 0;
    st->rate_change = 0;
  } else if (vc->voice_type == 0) {
    // Only type 0 takes the caller's own tempo, pitch, rate and quick values.
    st->quick = vc->quick;
    st->tempo_change = vc->tempo_change;
    st->pitch_semitones = vc->pitch_semitones;
    st->rate_change = vc->rate_change;
  } else {
    AEM_LOGF("voice type %d is not supported\n", vc->voice_type);
    return -1;
  }
  AU_st_cfg(st);
  RingGenSettings(vc, &vc->ring_gen);
  switch (vc->effect_type) {
    case -1:
    case 0:
      break;
    case 1:
      // The effect's channels and rate must be filled in before its cfg call, which works from
      // this record.
      vc->reverb.channels = vc->channels;
      vc->reverb.rate = vc->rate;
      vc->reverb.dry = 0.38f;
      vc->reverb.wet = 0.09f;
      vc->reverb.ap1_ms = 2.3f;
      vc->reverb.ap2_ms = 1.2f;
      vc->reverb.reverb_time_ms = 1300;
      vc->reverb.comb_form = 0;
      if (AU_reverb_cfg(&vc->reverb) != 0)
        return -1;
      break;
    case 4:
      RingGenSettings(vc, &vc->ring_gen2);
      break;
    case 5:
      vc->echo.channels = vc->channels;
      vc->echo.rate = vc->rate;
      vc->echo.a = 1.0f;
      vc->echo.b = 0.0f;
      vc->echo.c = 0.0f;
      vc->echo.delay_ms = 13;
      vc->echo.depth_ms = 11;
      vc->echo.mod_hz = 2.461f;
      if (AU_echo_cfg(&vc->echo) != 0)
        return -1;
      break;
    default:
      AEM_LOGF("effect type %d is not supported\n", vc->effect_type);
      return -1;
  }
  return 0;
}

// Processes one piece of at most 20 ms and writes 0, n or 2n samples. vc->channels must already be
// 1 or 2, since it is used as a divisor here; audio_voicechange_proc checks that.
int AU_vc_proc(vc_channel_memory* vc,
               const int16_t* in,
               int n,
               int16_t* out,
               int* out_count) {
  if (vc == nullptr || in == nullptr || out == nullptr ||
      out_count == nullptr || n <= 0 ||
      n / vc->channels > static_cast<int>(0.02 * vc->rate))
    return -1;
  *out_count = n;
  int16_t staged[2 * kStMaxBlock];
  const int16_t* src = in;
  int m = n;
  if (vc->voice_type == 0 || PerFramePitch(vc->voice_type)) {
    if (PerFramePitch(vc->voice_type)) {
      int16_t left[kStMaxBlock];
      const int frames = n / vc->channels;
      // Only the first channel is kept, so the 20 ms frame below is counted in mono samples
      // whatever the channel count.
      for (int i = 0; i < frames; ++i)
        left[i] = in[i * vc->channels];
      putinbuf2(&vc->in_reframe, left, frames);
      const int frame = static_cast<int>(0.02 * vc->rate);
      int16_t piece[kStMaxBlock];
      // The pitch is set once for each completed 20 ms frame; the contents of piece are not read.
      // Until the first frame is complete, the stretcher keeps the zero shift from AU_vc_cfg.
      while (putoutAPI_ForReframe2(&vc->in_reframe, piece, frame) == 1)
        vc->st.st.setPitchSemiTones(vc->pitch_semitones);
    }
    // m becomes the number of samples produced, which can differ from n when tempo or rate is
    // changed.
    if (AU_st_proc(&vc->st, in, n, staged, &m) < 0)
      return -1;
    src = staged;
  } else if (vc->voice_type != -1) {
    return -1;
  }
  // Effects are always given exactly n samples. If m is 1920 for n of 960, the loop below runs
  // twice; a remainder shorter than n waits for the next call.
  putinbuf2(&vc->out_reframe, src, m);
  int pos = 0;
  int16_t block[kStMaxBlock];
  // `out` holds 2n: the re-frame buffer never holds 2n before this call's
  // samples are taken.
  while (pos + n <= 2 * n &&
         putoutAPI_ForReframe2(&vc->out_reframe, block, n) == 1) {
    switch (vc->effect_type) {
      case 1:
        AU_reverb_proc(&vc->reverb, block, n, out + pos);
        break;
      case 4:
        AU2_gr_proc(&vc->ring_gen, block, n, out + pos);
        break;
      case 5:
        AU_echo_proc(&vc->echo, block, n, out + pos);
        break;
      default:
        memcpy(out + pos, block, sizeof(int16_t) * n);
    }
    pos += n;
  }
  *out_count = pos;
  return 0;
}

// Returns -2 for a null argument and 6 when memory runs out, in which case the handle is set to
// null.
int audio_voicechange_create(vc_channel_memory** handle) {
  if (handle == nullptr)
    return -2;
  vc_channel_memory* vc = new (std::nothrow) vc_channel_memory();
  if (vc == nullptr) {
    *handle = nullptr;
    return 6;
  }
  *handle = vc;
  return 0;
}

int audio_voicechange_free(vc_channel_memory* handle) {
  if (handle == nullptr) {
    AEM_LOGF("audio_voicechange_free: handle is NULL\n");
    return -1;
  }
  delete handle;
  return 0;
}

// Starts with voice type 0 and no effect, so the caller's tempo, pitch and rate apply directly.
// The fields must be stored before AU_vc_cfg, which reads them.
int audio_voicechange_init(vc_channel_memory* vc,
                           int channels,
                           int rate,
                           int quick,
                           float tempo,
                           float pitch_semitones,
                           float rate_change) {
  if (vc == nullptr || channels < 1 || channels > 2 ||
      !VoiceChangerSupportedRate(rate)) {
    AEM_LOGF("audio_voicechange_init: channels %d rate %d refused\n", channels,
             rate);
    return -2;
  }
  vc->channels = channels;
  vc->rate = rate;
  vc->voice_type = 0;
  vc->effect_type = -1;
  vc->quick = quick;
  vc->tempo_change = tempo;
  vc->pitch_semitones = pitch_semitones;
  vc->rate_change = rate_change;
  AU_vc_clear(vc);
  return AU_vc_cfg(vc) == 0 ? 0 : -2;
}

// Accepts any length that is a multiple of the channel count. out needs room for 2n samples, as
// each piece can double.
int audio_voicechange_proc(vc_channel_memory* vc,
                           const int16_t* in,
                           int n,
                           int16_t* out,
                           int* out_count) {
  if (out_count != nullptr)
    *out_count = 0;
  if (vc == nullptr || in == nullptr || out == nullptr ||
      out_count == nullptr || vc->channels < 1 || vc->channels > 2 ||
      !VoiceChangerSupportedRate(vc->rate) || n < 0 || n % vc->channels != 0) {
    AEM_LOGF("audio_voicechange_proc: bad call (n %d)\n", n);
    return -2;
  }
  // 20 ms in samples over all channels: 1920 at 48000 Hz stereo, so n of 4800 is processed as
  // 1920, 1920 and 960.
  const int d = static_cast<int>(vc->rate * 0.02) * vc->channels;
  // Every piece may release one more block than it carried.
  const size_t cap = static_cast<size_t>(5 * n + 2 * d);
  // Output is collected here and copied at the end, so in and out may overlap without later input
  // being overwritten.
  int16_t* scratch = static_cast<int16_t*>(malloc(sizeof(int16_t) * (cap + 1)));
  if (scratch == nullptr)
    return 6;
  int total = 0;
  int done = 0;
  int16_t piece_out[2 * kStMaxBlock];
  while (done < n) {
    const int piece = std::min(d, n - done);
    int got = 0;
    // A piece that fails adds nothing to the output, and the call still goes on and returns 0.
    if (AU_vc_proc(vc, in + done, piece, piece_out, &got) == 0) {
      got = std::min<int>(got, static_cast<int>(cap) - total);
      memcpy(scratch + total, piece_out, sizeof(int16_t) * got);
      total += got;
    }
    done += piece;
  }
  memcpy(out, scratch, sizeof(int16_t) * total);
  *out_count = total;
  free(scratch);
  return 0;
}

// Returns 0 on success and 10 for a null argument, an unknown key, a value out of range or a
// failed configuration. out is used only by "getversion".
int audio_voicechange_set(vc_channel_memory* vc,
                          const char* key,
                          int value,
                          int* out) {
  if (vc == nullptr || key == nullptr)
    return 10;
  struct Preset {
    int voice_type, effect_type;
    float pitch;
  };
  Preset p;
  if (strcmp(key, "getversion") == 0) {
    if (out == nullptr)
      return 10;
    *out = 5;
    return 0;
  }
  if (strcmp(key, "vt") == 0) {
    // This and "et" only store the number. Processing sees it at once, but the stretcher and
    // effects are not set up for it until "set" is sent.
    vc->voice_type = value;
    return 0;
  }
  if (strcmp(key, "et") == 0) {
    vc->effect_type = value;
    return 0;
  }
  if (strcmp(key, "set") == 0) {
    AU_vc_clear(vc);
    return AU_vc_cfg(vc) == 0 ? 0 : 10;
  }
  if (strcmp(key, "robot_AlphaGo") == 0) {
    // Same pitch and effect as the first entry of kKeys, but type 0 hands the pitch to the
    // stretcher once, at configuration.
    p = {0, 4, -6.7f};
  } else if (strcmp(key, "key") == 0) {
    // Values 1 to 6 pick an entry. Value 2, for example, gives type 4 with no effect and a shift
    // of 7 semitones, a frequency ratio of about 1.5.
    static const Preset kKeys[] = {{10, 4, -6.7f}, {4, -1, 7.0f},
                                   {5, -1, 7.0f},  {13, 1, 0.0f},
                                   {-1, 5, 0.0f},  {-1, 1, 0.0f}};
    if (value < 1 || value > 6)
      return 10;
    p = kKeys[value - 1];
  } else {
    return 10;
  }
  vc->voice_type = p.voice_type;
  vc->effect_type = p.effect_type;
  vc->quick = 1;
  // Zero tempo and rate override earlier settings and put AU_st_proc on its equal-length path.
  vc->tempo_change = 0;
  vc->pitch_semitones = p.pitch;
  vc->rate_change = 0;
  AU_vc_clear(vc);
  return AU_vc_cfg(vc) == 0 ? 0 : 10;
}
