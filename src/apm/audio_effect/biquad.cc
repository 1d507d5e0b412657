#include "apm/audio_effect/biquad.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_effect/aem_log.h"

using webrtc::Biquad;
using webrtc::kBiquadFormQ;
using webrtc::kBiquadFormSlope;
using webrtc::kBiquadHighPass;
using webrtc::kBiquadHighShelf;
using webrtc::kBiquadLowPass;
using webrtc::kBiquadLowShelf;
using webrtc::kBiquadPeaking;

namespace {

void ClearHistory(Biquad* bq) {
  memset(bq->x1, 0, sizeof(bq->x1));
  memset(bq->x2, 0, sizeof(bq->x2));
  memset(bq->y1, 0, sizeof(bq->y1));
  memset(bq->y2, 0, sizeof(bq->y2));
}

int FormFor(int type) {
  return (type == kBiquadLowShelf || type == kBiquadHighShelf)
             ? kBiquadFormSlope
             : kBiquadFormQ;
}

}  // namespace

int rtcm_biquad_getopts(Biquad* bq) {
  if (bq == nullptr)
    return -1;
  if (bq->rate <= 0)
    return 4;
  const double a = exp(bq->gain_db / 40.0 * log(10.0));
  const double w0 = 2.0 * M_PI * bq->freq / bq->rate;
  // At Nyquist the section degenerates; refuse it as well as anything above.
  if (w0 >= M_PI) {
    AEM_LOGF("rtcm_biquad_getopts: w0 > M_PI:%lf\n", w0);
    return 5;
  }
  const double cs = cos(w0);
  const double sn = sin(w0);
  double alpha = 0.0;
  if (bq->q != 0.0) {
    if (bq->form == kBiquadFormSlope)
      alpha = sn / 2.0 * sqrt((a + 1.0 / a) * (1.0 / bq->q - 1.0) + 2.0);
    else
      alpha = sn / (2.0 * bq->q);
  }
  const double sa = 2.0 * sqrt(a) * alpha;
  double b0, b1, b2, a0, a1, a2;
  switch (bq->type) {
    case kBiquadLowPass:
      b0 = (1.0 - cs) / 2.0;
      b1 = 1.0 - cs;
      b2 = b0;
      a0 = 1.0 + alpha;
      a1 = -2.0 * cs;
      a2 = 1.0 - alpha;
      break;
    case kBiquadHighPass:
      b0 = (1.0 + cs) / 2.0;
      b1 = -(1.0 + cs);
      b2 = b0;
      a0 = 1.0 + alpha;
      a1 = -2.0 * cs;
      a2 = 1.0 - alpha;
      break;
    case kBiquadPeaking:
      if (a == 1.0) {
        AEM_LOGF("error:A==1\n");
        return 1;
      }
      b0 = 1.0 + alpha * a;
      b1 = -2.0 * cs;
      b2 = 1.0 - alpha * a;
      a0 = 1.0 + alpha / a;
      a1 = -2.0 * cs;
      a2 = 1.0 - alpha / a;
      break;
    case kBiquadLowShelf:
      if (a == 1.0) {
        AEM_LOGF("error:A==1\n");
        return 1;
      }
      b0 = a * ((a + 1.0) - (a - 1.0) * cs + sa);
      b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cs);
      b2 = a * ((a + 1.0) - (a - 1.0) * cs - sa);
      a0 = (a + 1.0) + (a - 1.0) * cs + sa;
      a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cs);
      a2 = (a + 1.0) + (a - 1.0) * cs - sa;
      break;
    case kBiquadHighShelf:
      b0 = a * ((a + 1.0) + (a - 1.0) * cs + sa);
      b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cs);
      b2 = a * ((a + 1.0) + (a - 1.0) * cs - sa);
      a0 = (a + 1.0) - (a - 1.0) * cs + sa;
      a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cs);
      a2 = (a + 1.0) - (a - 1.0) * cs - sa;
      break;
    default:
      return 3;
  }
  bq->a0 = a0;
  bq->b0 = b0 / a0;
  bq->b1 = b1 / a0;
  bq->b2 = b2 / a0;
  bq->a1 = a1 / a0;
  bq->a2 = a2 / a0;
  ClearHistory(bq);
  return 0;
}

int Biquad_Reinit(Biquad* bq,
                  int rate,
                  int channels,
                  int type,
                  double freq,
                  double q,
                  double gain_db) {
  if (bq == nullptr)
    return -1;
  bq->rate = rate;
  bq->channels = std::clamp(channels, 1, 2);
  bq->type = type;
  bq->freq = freq;
  bq->q = q;
  bq->gain_db = gain_db;
  bq->form = FormFor(type);
  return rtcm_biquad_getopts(bq);
}

Biquad* Biquad_Create(int rate,
                      int channels,
                      int type,
                      double freq,
                      double q,
                      double gain_db) {
  if (channels < 1 || channels > 2) {
    AEM_LOGF("Biquad_Create: init fail:%d\n", -2);
    return nullptr;
  }
  Biquad* bq = static_cast<Biquad*>(calloc(1, sizeof(Biquad)));
  if (bq == nullptr) {
    AEM_LOGF("Biquad_Create:malloc fail");
    return nullptr;
  }
  const int rc = Biquad_Reinit(bq, rate, channels, type, freq, q, gain_db);
  if (rc != 0) {
    AEM_LOGF("Biquad_Create: init fail:%d\n", rc);
    free(bq);
    return nullptr;
  }
  return bq;
}

int Biquad_Process(Biquad* bq,
                   const int16_t* in,
                   int frames,
                   int16_t* out,
                   int* out_count) {
  if (in == nullptr || out == nullptr || frames < 0)
    return 0;
  const int channels = bq == nullptr ? 1 : bq->channels;
  if (bq == nullptr) {
    memmove(out, in, sizeof(int16_t) * frames);
  } else {
    for (int c = 0; c < channels; ++c) {
      int x1 = bq->x1[c], x2 = bq->x2[c];
      double y1 = bq->y1[c], y2 = bq->y2[c];
      for (int i = 0; i < frames; ++i) {
        const int x = in[i * channels + c];
        const double y =
            bq->b0 * x + bq->b1 * x1 + bq->b2 * x2 - bq->a1 * y1 - bq->a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out[i * channels + c] =
            static_cast<int16_t>(std::clamp(y, -32767.0, 32767.0));
      }
      bq->x1[c] = x1;
      bq->x2[c] = x2;
      bq->y1[c] = y1;
      bq->y2[c] = y2;
    }
  }
  if (out_count != nullptr)
    *out_count = frames;
  return frames;
}

void Biquad_Free(Biquad* bq) {
  free(bq);
}

void EffectWindow_Build(float* w, int length) {
  for (int i = 0; i < length; ++i) {
    const float x = 4.0f * i / length;
    float t;
    if (x < 1.0f)
      t = x;
    else if (x < 2.0f)
      t = 2.0f - x;
    else if (x < 3.0f)
      t = x - 2.0f;
    else
      t = 4.0f - x;
    const float c = static_cast<float>(
        0.5 - 0.5 * cos(static_cast<double>(t * 1.271903f) * M_PI / 2.0));
    w[i] = (x >= 1.0f && x < 3.0f) ? sqrtf(1.0f - c * c) : c;
  }
}
