#include "apm/audio_effect/delay_effects.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_effect/aem_log.h"

using webrtc::Au2Delay;
using webrtc::AuEcho;
using webrtc::AuEchoChannel;
using webrtc::AuReverb;
using webrtc::AuReverbChannel;
using webrtc::EchoStage;
using webrtc::kAu2DelayMax;
using webrtc::kAu2GrSine;
using webrtc::kAuEchoHistory;
using webrtc::kAuEchoMaxDelay;
using webrtc::kAuReverbApMax;
using webrtc::kAuReverbCombMax;
using webrtc::kAuReverbCombs;
using webrtc::kEchoMaxChunk;
using webrtc::kEchoWritePos;

// ---- Plain delay line ------------------------------------------------------

void AU2_delay_clear(Au2Delay* d) {
  if (d != nullptr)
    memset(d->history, 0, sizeof(d->history));
}

namespace {

int SetTao(Au2Delay* d, long tao) {
  if (tao < 0 || tao >= kAu2DelayMax) {
    AEM_LOGF("mDelay->tao<MAXDELAY: %ld refused", tao);
    return -1;
  }
  d->tao = static_cast<int>(tao);
  return 0;
}

}  // namespace

int AU2_delay_cfg(Au2Delay* d) {
  if (d == nullptr)
    return -1;
  return SetTao(d, static_cast<long>(d->channels) * d->delay_per_channel);
}

int AU2_delay_timein_cfg(Au2Delay* d) {
  if (d == nullptr)
    return -1;
  return SetTao(
      d, static_cast<long>(d->rate * d->delay_ms / 1000.0f) * d->channels);
}

void AU2_delay_proc(Au2Delay* d, const int16_t* in, int n, int16_t* out) {
  if (d == nullptr || in == nullptr || out == nullptr || n <= 0)
    return;
  const int tao = d->tao;
  if (tao == 0) {
    if (in != out)
      memmove(out, in, sizeof(int16_t) * n);
    return;
  }
  if (n >= tao) {
    memcpy(d->scratch, in + n - tao, sizeof(int16_t) * tao);
    memmove(out + tao, in, sizeof(int16_t) * (n - tao));
    memcpy(out, d->history, sizeof(int16_t) * tao);
    memcpy(d->history, d->scratch, sizeof(int16_t) * tao);
  } else {
    memcpy(d->scratch, in, sizeof(int16_t) * n);
    memcpy(out, d->history, sizeof(int16_t) * n);
    memmove(d->history, d->history + n, sizeof(int16_t) * (tao - n));
    memcpy(d->history + tao - n, d->scratch, sizeof(int16_t) * n);
  }
}

// ---- Recursive echo --------------------------------------------------------

void EchoStage_Clear(EchoStage* e) {
  if (e == nullptr)
    return;
  memset(e, 0, sizeof(*e));
  e->rate = 44100;
  e->mix = 0.5f;
  e->delay = 13231;
  e->write_pos = kEchoWritePos;
}

int EchoStage_Reset(EchoStage* e, int rate, float seconds, float mix) {
  if (e == nullptr || rate <= 0)
    return -1;
  const long d = static_cast<long>(rate * seconds);
  if (d < 1 || d > kEchoWritePos) {
    AEM_LOGF("echo delay %ld samples refused (1..%d)", d, kEchoWritePos);
    return -1;
  }
  memset(e, 0, sizeof(*e));
  e->rate = rate;
  e->mix = mix;
  e->delay = static_cast<int>(d);
  e->write_pos = kEchoWritePos;
  return 0;
}

int EchoStage_Process(EchoStage* e,
                      const int16_t* in,
                      int n,
                      int16_t* out,
                      int* out_count) {
  if (e == nullptr || in == nullptr || out == nullptr || n <= 0)
    return 0;
  const int dl = e->delay;
  for (int done = 0; done < n;) {
    const int m = std::min(n - done, kEchoMaxChunk);
    memmove(e->history + kEchoWritePos - dl, e->history + e->write_pos - dl,
            sizeof(int16_t) * dl);
    int16_t* y = e->history + kEchoWritePos;
    for (int t = 0; t < m; ++t) {
      const float v = (1.0f - e->mix) * in[done + t] + e->mix * y[t - dl];
      y[t] = static_cast<int16_t>(std::clamp(v, -32767.0f, 32767.0f));
      out[done + t] = y[t];
    }
    e->write_pos = kEchoWritePos + m;
    done += m;
  }
  if (out_count != nullptr)
    *out_count = n;
  return n;
}

// ---- Schroeder reverb ------------------------------------------------------

void AU_reverb_clear(AuReverb* r) {
  if (r != nullptr)
    memset(r->ch, 0, sizeof(r->ch));
}

int AU_reverb_cfg(AuReverb* r) {
  if (r == nullptr || r->rate <= 0 || r->rate > 48000 ||
      r->reverb_time_ms <= 0) {
    AEM_LOGF("reverb settings refused");
    return -1;
  }
  if (!(r->ap1_ms > r->ap2_ms)) {
    AEM_LOGF("mReverb->ap1>mReverb->ap2");
    return -1;
  }
  if (!(r->ap1_ms > 0 && r->ap1_ms <= 5 && r->ap2_ms > 0 && r->ap2_ms <= 5)) {
    AEM_LOGF("all-pass delays must lie in (0, 5] ms");
    return -1;
  }
  static const float kCombMs[kAuReverbCombs] = {30, 35, 40, 45};
  for (int k = 0; k < kAuReverbCombs; ++k) {
    r->comb_delay[k] = r->rate * kCombMs[k] / 1000.0f;
    r->comb_gain[k] =
        static_cast<float>(pow(10.0, -3.0 * kCombMs[k] / r->reverb_time_ms));
  }
  r->ap_delay[0] = r->ap1_ms * r->rate / 1000.0f;
  r->ap_delay[1] = r->ap2_ms * r->rate / 1000.0f;
  r->ap_gain[0] = r->ap_gain[1] = 0.7f;
  return 0;
}

namespace {

// One channel, one sample.
int16_t ReverbSample(AuReverb* r,
                     AuReverbChannel* c,
                     float x,
                     float dry,
                     float wet) {
  constexpr int kCombSize = kAuReverbCombMax + 1;
  constexpr int kApSize = kAuReverbApMax + 1;
  float s = 0;
  for (int k = 0; k < kAuReverbCombs; ++k) {
    const int dk = static_cast<int>(r->comb_delay[k]);
    int& p = c->comb_pos[k];
    const float w =
        x + r->comb_gain[k] * c->comb[k][(p - dk + kCombSize) % kCombSize];
    c->comb[k][p] = w;
    p = (p + 1) % kCombSize;
    s += w;
  }
  float v = s;
  for (int a = 0; a < 2; ++a) {
    const int da = static_cast<int>(r->ap_delay[a]);
    int& p = c->ap_pos[a];
    const int old = (p - da + kApSize) % kApSize;
    const float g = r->ap_gain[a];
    const float y = g * v + c->ap_in[a][old] - g * c->ap_out[a][old];
    c->ap_in[a][p] = v;
    c->ap_out[a][p] = y;
    p = (p + 1) % kApSize;
    v = y;
  }
  const float o = x * dry + v * wet;
  return static_cast<int16_t>(std::clamp(o, -32768.0f, 32767.0f));
}

int ReverbRun(AuReverb* r,
              const int16_t* in,
              int n,
              int16_t* out,
              const float* dry,
              const float* wet) {
  if (r == nullptr || in == nullptr || out == nullptr || n < 0 ||
      (r->channels != 1 && r->channels != 2))
    return -1;
  const int ch = r->channels;
  for (int i = 0; i + ch <= n; i += ch) {
    const int frame = i / ch;
    const float dg = dry != nullptr ? dry[frame] : r->dry;
    const float wg = wet != nullptr ? wet[frame] : r->wet;
    for (int c = 0; c < ch; ++c)
      out[i + c] = ReverbSample(r, &r->ch[c], in[i + c], dg, wg);
  }
  return 0;
}

}  // namespace

int AU_reverb_proc(AuReverb* r, const int16_t* in, int n, int16_t* out) {
  return ReverbRun(r, in, n, out, nullptr, nullptr);
}

int reverbforPLC_proc(AuReverb* r,
                      const int16_t* in,
                      int n,
                      int16_t* out,
                      const float* dry,
                      const float* wet) {
  if (dry == nullptr || wet == nullptr)
    return -1;
  return ReverbRun(r, in, n, out, dry, wet);
}

// ---- Modulated echo --------------------------------------------------------

void AU_echo_clear(AuEcho* e) {
  if (e == nullptr)
    return;
  memset(e->ch, 0, sizeof(e->ch));
  AU2_gr_clear(&e->gen);
}

int AU_echo_cfg(AuEcho* e) {
  if (e == nullptr || e->rate <= 0)
    return -1;
  const long d = static_cast<long>(e->rate * e->delay_ms / 1000.0f);
  if (d < 0 || d > kAuEchoMaxDelay) {
    AEM_LOGF("mEcho->Echo_D<MAXORDER_DELAY: %ld refused", d);
    return -1;
  }
  const float amp = e->rate * e->depth_ms / 1000.0f;
  // The swept delay reaches D + depth (and one more with rounding) samples
  // back; both histories hold 14496.
  if (amp < 0 || d + amp + 1 > kAuEchoHistory || amp > d) {
    AEM_LOGF("echo delay %ld with sweep %.1f does not fit %d samples", d, amp,
             kAuEchoHistory);
    return -1;
  }
  e->delay = static_cast<int>(d);
  e->gen.type = kAu2GrSine;
  e->gen.frequency = e->mod_hz;
  e->gen.start_phase = 0;
  e->gen.rate = e->rate;
  e->gen.channels = 1;
  e->gen.increment = static_cast<float>(2 * M_PI * e->mod_hz / e->rate);
  e->gen.amplitude = amp;
  return 0;
}

int AU_echo_proc(AuEcho* e, const int16_t* in, int n, int16_t* out) {
  if (e == nullptr || in == nullptr || out == nullptr || n < 0 ||
      (e->channels != 1 && e->channels != 2))
    return -1;
  constexpr int kSize = kAuEchoHistory + 1;
  const int ch = e->channels;
  const bool modulated = e->depth_ms != 0.0f;
  const int frames = n / ch;
  for (int done = 0; done < frames;) {
    const int m = std::min(frames - done, 1024);
    int delays[1024];
    if (modulated)
      AU2_gr_sinmono_f_proc(&e->gen, delays, m, static_cast<float>(e->delay));
    else
      std::fill(delays, delays + m, e->delay);
    const float dry = modulated ? e->c : 1.0f;
    for (int c = 0; c < ch; ++c) {
      AuEchoChannel* h = &e->ch[c];
      for (int t = 0; t < m; ++t) {
        const int i = (done + t) * ch + c;
        const float x = in[i];
        const int back = std::clamp(delays[t], 0, kAuEchoHistory);
        const int old = (h->pos - back + kSize) % kSize;
        h->x[h->pos] = x;
        // A zero delay reads the sample just written.
        const float w = h->x[old] + (back == 0 ? 0.0f : e->b * h->w[old]);
        h->w[h->pos] = w;
        h->pos = (h->pos + 1) % kSize;
        out[i] = static_cast<int16_t>(
            std::clamp(dry * x + e->a * w, -32768.0f, 32767.0f));
      }
    }
    done += m;
  }
  return 0;
}
