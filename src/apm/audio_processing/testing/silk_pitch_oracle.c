/* Test helper process: runs libopus's own floating-point LPC front end and
 * pitch analysis core on cases read from a file, so that the tests can
 * compare our pitch search with them without the two sets of symbols ever
 * meeting in one process.
 *
 *   silk_pitch_oracle pitch IN OUT
 *     IN:  int32 count, then per case: float x[512], int32 prev_lag,
 *          float thres1, float thres2, float ltp_corr.
 *     OUT: per case: float residual[512], int32 result, int32 lags[2],
 *          int32 lag_index, int32 contour_index, float ltp_corr.
 *   silk_pitch_oracle vad IN OUT
 *     IN:  int32 count, then count frames of 160 int16 samples at 16 kHz.
 *     OUT: per frame: int32 speech_activity_q8, int32 input_tilt_q15.
 *   silk_pitch_oracle tonality IN OUT
 *     IN:  as for vad.
 *     OUT: per frame: int32 analysed frames so far, then the newest result:
 *          int32 valid, float tonality, float noisiness, float activity,
 *          float music probability, float activity probability,
 *          int32 bandwidth.
 *
 * The voice activity detector and the tonality analysis are only reachable
 * through state records whose layout belongs to one library version: with
 * any other version the helper exits with 77 (the test then skips, or
 * fails when CI is set).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void silk_apply_sine_window_FLP(float* px_win,
                                const float* px,
                                int win_type,
                                int length);
void silk_autocorrelation_FLP(float* results,
                              const float* input,
                              int size,
                              int count);
float silk_schur_FLP(float* refl_coef, const float* auto_corr, int order);
void silk_k2a_FLP(float* a, const float* rc, int32_t order);
void silk_bwexpander_FLP(float* ar, int d, float chirp);
void silk_LPC_analysis_filter_FLP(float* r_lpc,
                                  const float* pred_coef,
                                  const float* s,
                                  int length,
                                  int order);
int silk_pitch_analysis_core_FLP(const float* frame,
                                 int* pitch_out,
                                 int16_t* lag_index,
                                 int8_t* contour_index,
                                 float* ltp_corr,
                                 int prev_lag,
                                 float search_thres1,
                                 float search_thres2,
                                 int fs_khz,
                                 int complexity,
                                 int nb_subfr,
                                 int arch);

const char* opus_get_version_string(void);
void silk_VAD_Init(void* vad_state);
int silk_VAD_GetSA_Q8_c(void* encoder_state, const int16_t* in);

/* Offsets in libopus 1.3.1's encoder state record (x86-64). */
enum {
  kVadState = 0x24,
  kFsKhz = 0x11e0,
  kFrameLength = 0x11e8,
  kSpeechActivityQ8 = 0x11b4,
  kInputTiltQ15 = 0x1278,
  kStateSize = 0x10000
};

typedef void (*DownmixFunc)(const void*, float*, int, int, int, int, int);
void tonality_analysis_init(void* state, int32_t fs);
void run_analysis(void* state,
                  const void* celt_mode,
                  const void* pcm,
                  int analysis_frame_size,
                  int frame_size,
                  int c1,
                  int c2,
                  int channels,
                  int32_t fs,
                  int lsb_depth,
                  DownmixFunc downmix,
                  void* info_out);
const void* opus_custom_mode_create(int32_t fs, int frame_size, int* error);

/* Offsets in libopus 1.3.1's tonality analysis state (x86-64). */
enum {
  kTonalityStateSize = 0x36b4,
  kTonalityWritePos = 0x1d14,
  kTonalityInfo = 0x1db4,
  kInfoSize = 64,
  kInfoRing = 100
};

static void DownmixInt16(const void* x,
                         float* y,
                         int n,
                         int offset,
                         int c1,
                         int c2,
                         int channels) {
  const int16_t* s = (const int16_t*)x;
  (void)c2;
  for (int j = 0; j < n; ++j)
    y[j] = s[(j + offset) * channels + c1];
}

static int RunTonality(FILE* in, FILE* out) {
  if (strcmp(opus_get_version_string(), "libopus 1.3.1") != 0)
    return 77;
  unsigned char* state = calloc(1, kTonalityStateSize);
  unsigned char info_out[kInfoSize];
  int err = 0;
  const void* mode = opus_custom_mode_create(48000, 960, &err);
  if (!state || !mode)
    return 2;
  tonality_analysis_init(state, 16000);
  int32_t count, analysed = 0, last_pos = 0;
  if (fread(&count, 4, 1, in) != 1)
    return 2;
  for (int32_t c = 0; c < count; ++c) {
    int16_t frame[160];
    if (fread(frame, 2, 160, in) != 160)
      return 2;
    run_analysis(state, mode, frame, 160, 160, 0, -1, 1, 16000, 16,
                 DownmixInt16, info_out);
    int32_t pos;
    memcpy(&pos, state + kTonalityWritePos, 4);
    if (pos != last_pos)
      ++analysed;
    last_pos = pos;
    const int newest = (pos + kInfoRing - 1) % kInfoRing;
    const unsigned char* e = state + kTonalityInfo + newest * kInfoSize;
    int32_t rec[7];
    memcpy(&rec[0], e + 0, 4);  /* valid */
    memcpy(&rec[1], e + 4, 4);  /* tonality */
    memcpy(&rec[2], e + 12, 4); /* noisiness */
    memcpy(&rec[3], e + 16, 4); /* activity */
    memcpy(&rec[4], e + 20, 4); /* music probability */
    memcpy(&rec[5], e + 36, 4); /* activity probability */
    memcpy(&rec[6], e + 32, 4); /* bandwidth */
    fwrite(&analysed, 4, 1, out);
    fwrite(rec, 4, 7, out);
  }
  free(state);
  return fclose(out) == 0 ? 0 : 1;
}

static int RunVad(FILE* in, FILE* out) {
  if (strcmp(opus_get_version_string(), "libopus 1.3.1") != 0)
    return 77;
  unsigned char* state = calloc(1, kStateSize);
  if (!state)
    return 2;
  silk_VAD_Init(state + kVadState);
  int32_t v = 16;
  memcpy(state + kFsKhz, &v, 4);
  v = 160;
  memcpy(state + kFrameLength, &v, 4);
  int32_t count;
  if (fread(&count, 4, 1, in) != 1)
    return 2;
  for (int32_t c = 0; c < count; ++c) {
    int16_t frame[160];
    if (fread(frame, 2, 160, in) != 160)
      return 2;
    silk_VAD_GetSA_Q8_c(state, frame);
    int32_t outs[2];
    memcpy(&outs[0], state + kSpeechActivityQ8, 4);
    memcpy(&outs[1], state + kInputTiltQ15, 4);
    fwrite(outs, 4, 2, out);
  }
  free(state);
  return fclose(out) == 0 ? 0 : 1;
}

enum { kLen = 512, kWindow = 224, kTaper = 32, kOrder = 10 };

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  FILE* in = fopen(argv[2], "rb");
  FILE* out = fopen(argv[3], "wb");
  if (!in || !out)
    return 2;
  if (strcmp(argv[1], "vad") == 0)
    return RunVad(in, out);
  if (strcmp(argv[1], "tonality") == 0)
    return RunTonality(in, out);
  if (strcmp(argv[1], "pitch") != 0)
    return 2;
  int32_t count;
  if (fread(&count, 4, 1, in) != 1)
    return 2;
  for (int32_t c = 0; c < count; ++c) {
    float x[kLen], wsig[kWindow], ac[kOrder + 1], rc[kOrder], a[kOrder];
    float res[kLen], thres1, thres2, ltp_corr;
    int32_t prev_lag;
    if (fread(x, sizeof(float), kLen, in) != kLen ||
        fread(&prev_lag, 4, 1, in) != 1 || fread(&thres1, 4, 1, in) != 1 ||
        fread(&thres2, 4, 1, in) != 1 || fread(&ltp_corr, 4, 1, in) != 1)
      return 2;
    const float* src = x + kLen - kWindow;
    silk_apply_sine_window_FLP(wsig, src, 1, kTaper);
    memcpy(wsig + kTaper, src + kTaper, (kWindow - 2 * kTaper) * sizeof(float));
    silk_apply_sine_window_FLP(wsig + kWindow - kTaper, src + kWindow - kTaper,
                               2, kTaper);
    silk_autocorrelation_FLP(ac, wsig, kWindow, kOrder + 1);
    ac[0] += ac[0] * 1e-3f + 1;
    silk_schur_FLP(rc, ac, kOrder);
    silk_k2a_FLP(a, rc, kOrder);
    silk_bwexpander_FLP(a, kOrder, 0.99f);
    silk_LPC_analysis_filter_FLP(res, a, x, kLen, kOrder);
    int lags[4] = {0, 0, 0, 0};
    int16_t lag_index = 0;
    int8_t contour = 0;
    int32_t result =
        silk_pitch_analysis_core_FLP(res, lags, &lag_index, &contour, &ltp_corr,
                                     prev_lag, thres1, thres2, 16, 2, 2, 0);
    int32_t ints[5] = {result, lags[0], lags[1], lag_index, contour};
    fwrite(res, sizeof(float), kLen, out);
    fwrite(ints, 4, 5, out);
    fwrite(&ltp_corr, 4, 1, out);
  }
  return fclose(out) == 0 ? 0 : 1;
}
