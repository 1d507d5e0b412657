// Test support: an independent implementation of fixed-point audio routines
// (Debian's libwebrtc-audio-processing 0.3), loaded into a link namespace of
// its own with dlmopen so that its symbols and ours never bind to each
// other. Tests compare our routines with it bit for bit.
//
//   const test::AudioOracle* o = test::AudioOracle::Get();
//   if (!o) TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
//   EXPECT_EQ(o->sqrt(v), FixedSqrt(v));
#ifndef TESTING_AUDIO_ORACLE_H_
#define TESTING_AUDIO_ORACLE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace test {

struct AudioOracle {
  // Null when the library is not installed (see MissingReason()).
  static const AudioOracle* Get();
  static std::string MissingReason();

  int32_t (*sqrt)(int32_t);
  int32_t (*div_w32_w16)(int32_t, int16_t);
  int16_t (*div_w32_w16_res_w16)(int32_t, int16_t);
  void (*downsample_by2)(const int16_t*, size_t, int16_t*, int32_t*);
  int16_t (*max_abs_value_w16)(const int16_t*, size_t);
  void (*analysis_qmf)(const int16_t*,
                       size_t,
                       int16_t*,
                       int16_t*,
                       int32_t*,
                       int32_t*);
  void (*synthesis_qmf)(const int16_t*,
                        const int16_t*,
                        size_t,
                        int16_t*,
                        int32_t*,
                        int32_t*);
  // Gain control: table, digital state (opaque block), activity measure.
  int32_t (*calculate_gain_table)(int32_t*, int16_t, int16_t, uint8_t, int16_t);
  int32_t (*init_digital)(void*, int16_t);
  int32_t (*process_digital)(void*,
                             const int16_t* const*,
                             size_t,
                             int16_t* const*,
                             uint32_t,
                             int16_t);
  void (*init_vad)(void*);
  int16_t (*process_vad)(void*, const int16_t*, size_t);
  // Ring buffer.
  void* (*create_buffer)(size_t, size_t);
  void (*free_buffer)(void*);
  size_t (*read_buffer)(void*, void**, void*, size_t);
  size_t (*write_buffer)(void*, const void*, size_t);
  int (*move_read_ptr)(void*, int);
  size_t (*available_read)(const void*);
  size_t (*available_write)(const void*);
  // Real DFT (size, direction, data, bit-reversal work area, table).
  void (*rdft)(size_t, int, float*, size_t*, float*);
  // The routine set of the jitter buffer, in the reference's argument order.
  int32_t (*max_abs_value_w32)(const int32_t*, size_t);
  size_t (*max_index_w16)(const int16_t*, size_t);
  size_t (*max_index_w32)(const int32_t*, size_t);
  void (*cross_correlation)(int32_t*,
                            const int16_t*,
                            const int16_t*,
                            size_t,
                            size_t,
                            int,
                            int);
  int32_t (*dot_product_with_scale)(const int16_t*,
                                    const int16_t*,
                                    size_t,
                                    int);
  int (*downsample_fast)(const int16_t*,
                         size_t,
                         int16_t*,
                         size_t,
                         const int16_t*,
                         size_t,
                         int,
                         size_t);
  void (*filter_ar_fast_q12)(const int16_t*,
                             int16_t*,
                             const int16_t*,
                             size_t,
                             size_t);
  size_t (*filter_ar)(const int16_t*,
                      size_t,
                      const int16_t*,
                      size_t,
                      int16_t*,
                      size_t,
                      int16_t*,
                      size_t,
                      int16_t*,
                      int16_t*,
                      size_t);
  void (*filter_ma_fast_q12)(const int16_t*,
                             int16_t*,
                             const int16_t*,
                             size_t,
                             size_t);
  void (
      *affine_transform)(int16_t*, int16_t*, int16_t, int32_t, int16_t, size_t);
  void (*scale_vector)(const int16_t*, int16_t*, int16_t, size_t, int16_t);
  int (*scale_and_add)(const int16_t*,
                       int16_t,
                       const int16_t*,
                       int16_t,
                       int,
                       int16_t*,
                       size_t);
  void (*shift_w16)(int16_t*, size_t, const int16_t*, int16_t);
  void (*shift_w32_to_w16)(int16_t*, size_t, const int32_t*, int);
  int16_t (*levinson_durbin)(const int32_t*, int16_t*, int16_t*, size_t);
  int32_t (*sqrt_floor)(int32_t);
  int16_t (*rand_n)(uint32_t*);
  int32_t (*energy)(int16_t*, size_t, int*);
  size_t (*auto_correlation)(const int16_t*, size_t, size_t, int32_t*, int*);
  // Voice activity detection (opaque detector).
  void* (*vad_create)();
  void (*vad_free)(void*);
  int (*vad_init)(void*);
  int (*vad_set_mode)(void*, int);
  int (*vad_process)(void*, int, const int16_t*, size_t);
  int (*vad_valid_rate_and_frame_length)(int, size_t);
};

// Byte offset of the 32-entry gain table inside the oracle's digital state
// (after the slow level, fast level and gain words).
constexpr size_t kOracleDigitalGainTableOffset = 12;
// Room for the oracle's digital gain state and its activity measures.
constexpr size_t kOracleDigitalStateBytes = 1024;

}  // namespace test

#endif  // TESTING_AUDIO_ORACLE_H_
