/*
 * Turns one block of scanned levels into CAVLC bits. A scan splits the coefficients into levels
 * and zero runs, each remaining level's code is worked out into a local array, and only then do
 * bits go out: token with signs, levels, total zeros, runs. The bit writer is the only state
 * carried from block to block.
 */
#include "codec/h264/encoder/cavlc_writer.h"

#include <cstdlib>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/kernel_tables.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

int32_t CavlcRunLevel(const int16_t* coef,
                      int8_t* runs,
                      int16_t* levels,
                      int32_t* count,
                      int32_t last_index) {
  int32_t i = last_index;
  // Zeros above the highest nonzero level belong to no run and stay out of total_zeros; an
  // all-zero block ends here with i at -1 and a count of 0.
  while (i >= 0 && coef[i] == 0)
    --i;
  int32_t n = 0, total_zeros = 0;
  while (i >= 0) {
    levels[n] = coef[i];
    int32_t run = 0;
    --i;
    while (i >= 0 && coef[i] == 0) {
      ++run;
      --i;
    }
    runs[n++] = static_cast<int8_t>(run);
    total_zeros += run;
  }
  *count = n;
  return total_zeros;
}

namespace {

// Written as `prefix` zeros, a one, then `suffix_bits` bits of `suffix`.
struct LevelCode {
  int32_t prefix;
  int32_t suffix_bits;
  uint32_t suffix;
};

int32_t NcColumn(int32_t nc) {
  return nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3));
}

}  // namespace

int32_t WriteCavlcResidualBlock(const SWelsFuncPtrList* table,
                                const int16_t* coef,
                                int32_t last_index,
                                bool has_coefficients,
                                int32_t category,
                                int32_t nc,
                                BitStreamWriter* bs) {
  int8_t runs[16];
  int16_t levels[16];
  int32_t total = 0, total_zeros = 0;
  if (has_coefficients && last_index >= 0) {
    total_zeros = (table && table->pfCavlcParamCal ? table->pfCavlcParamCal
                                                   : CavlcRunLevel)(
        coef, runs, levels, &total, last_index > 15 ? 15 : last_index);
  }
  int32_t trailing = 0;
  uint32_t signs = 0;
  while (trailing < total && trailing < 3 && std::abs(levels[trailing]) == 1) {
    signs = (signs << 1) | (levels[trailing] < 0 ? 1 : 0);
    ++trailing;
  }

  // The levels' codes first: a level beyond the escape leaves the block
  // unwritten, so the caller can code the macroblock again.
  LevelCode codes[16];
  int32_t suffix_length = total > 10 && trailing < 3 ? 1 : 0;
  for (int32_t i = trailing; i < total; ++i) {
    const int32_t level = levels[i];
    int32_t level_code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    // With fewer than three trailing ones this level cannot be 1 or -1, so the codes move down by
    // two: 2 becomes 0 and -2 becomes 1.
    if (i == trailing && trailing < 3)
      level_code -= 2;
    LevelCode& c = codes[i];
    const int32_t prefix = level_code >> suffix_length;
    // Without a suffix, codes 14 to 29 share prefix 14 and a 4-bit offset: 20 gets suffix 6.
    if (suffix_length == 0 && prefix >= 14 && prefix <= 29) {
      c = {14, 4, static_cast<uint32_t>(level_code - 14)};
    } else if (prefix < 15) {
      c = {prefix, suffix_length,
           static_cast<uint32_t>(level_code & ((1 << suffix_length) - 1))};
    } else {
      // At suffix_length 0 the escape range begins at code 30, not 15, hence the further 15 taken
      // off after the limit check.
      const int32_t escape = level_code - (15 << suffix_length);
      if (escape > 2047)
        return ENC_RESULT_VLC_OVERFLOW;
      c = {15, 12,
           static_cast<uint32_t>(escape - (suffix_length == 0 ? 15 : 0))};
    }
    if (suffix_length == 0)
      suffix_length = 1;
    // The thresholds are 3, 6, 12, 24 and 48; a first level above 3 takes the length from 0
    // straight to 2.
    if (std::abs(level) > (3 << (suffix_length - 1)) && suffix_length < 6)
      ++suffix_length;
  }

  int32_t r = 0;
  const uint8_t* token = nc == kCavlcChromaDcNc
                             ? kChromaDcCoeffToken[total][trailing]
                             : kCoeffToken[NcColumn(nc)][4 * total + trailing];
  // Neighbouring codes go to the writer together (token and signs at most
  // 19 bits, a level at most 28), the same bits in fewer calls.
  const uint32_t token_code = token[0] & ((1u << token[1]) - 1);
  r |= BsWriteBits(bs, token[1] + trailing, (token_code << trailing) | signs);
  if (total == 0)
    return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
  for (int32_t i = trailing; i < total; ++i) {
    const int32_t sb = codes[i].suffix_bits;
    const uint32_t suffix = codes[i].suffix & ((1u << sb) - 1);
    // The field width supplies the prefix zeros: prefix 3 with the one-bit suffix 1 is the value 3
    // in 5 bits, 00011.
    r |= BsWriteBits(bs, codes[i].prefix + 1 + sb, (1u << sb) | suffix);
  }
  const int32_t max_coeff = last_index + 1;
  // A block with every position filled has no zeros to report, so the field is left out.
  if (total < max_coeff) {
    const uint8_t* tz = category == kCavlcChromaDcCategory
                            ? kChromaDcTotalZeros[total - 1][total_zeros]
                            : kTotalZeros[total - 1][total_zeros];
    r |= BsWriteBits(bs, tz[1], tz[0]);
  }
  int32_t zeros_left = total_zeros;
  // The lowest-frequency level's run is not written, since it equals the zeros left over. Runs 1,
  // 2, 0 with three zeros write 1, then 2, and stop.
  for (int32_t i = 0; i + 1 < total && zeros_left > 0; ++i) {
    const uint8_t* rb =
        kRunBefore[(zeros_left < 7 ? zeros_left : 7) - 1][runs[i]];
    r |= BsWriteBits(bs, rb[1], rb[0]);
    zeros_left -= runs[i];
  }
  return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
