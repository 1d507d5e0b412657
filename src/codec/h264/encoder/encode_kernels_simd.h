// x86 kernels that replace portable entries of the function table; each
// returns exactly what its portable routine (encode_kernels.h) returns for
// the same arguments. Quantiser offsets and multipliers are the tables'
// non-negative values.
#ifndef CODEC_H264_ENCODER_ENCODE_KERNELS_SIMD_H_
#define CODEC_H264_ENCODER_ENCODE_KERNELS_SIMD_H_

#include <cstdint>

#include "codec/h264/encoder/sample_costs.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// SSE2
void Dct4x4Sse2(int16_t* coef,
                const uint8_t* src,
                int32_t src_stride,
                const uint8_t* pred,
                int32_t pred_stride);
void DctFour4x4Sse2(int16_t* coef,
                    const uint8_t* src,
                    int32_t src_stride,
                    const uint8_t* pred,
                    int32_t pred_stride);
void DctFour4x4Avx2(int16_t* coef,
                    const uint8_t* src,
                    int32_t src_stride,
                    const uint8_t* pred,
                    int32_t pred_stride);
void IdctAdd4x4Sse2(uint8_t* dst,
                    int32_t dst_stride,
                    const uint8_t* pred,
                    int32_t pred_stride,
                    int16_t* coef);
void IdctAddFour4x4Sse2(uint8_t* dst,
                        int32_t dst_stride,
                        const uint8_t* pred,
                        int32_t pred_stride,
                        int16_t* coef);
void ReconLevelsFour4x4Sse2(uint8_t* dst,
                            int32_t dst_stride,
                            const uint8_t* pred,
                            int32_t pred_stride,
                            const int32_t* levels,
                            const int32_t* scale,
                            int32_t shift,
                            const int32_t* dc);
void ReconLevelsFour4x4Avx2(uint8_t* dst,
                            int32_t dst_stride,
                            const uint8_t* pred,
                            int32_t pred_stride,
                            const int32_t* levels,
                            const int32_t* scale,
                            int32_t shift,
                            const int32_t* dc);
void Quant4x4Sse2(int16_t* coef, const int16_t* ff, const int16_t* mf);
void QuantLevels4x4Sse2(int32_t* levels,
                        const int16_t* coef,
                        const int16_t* mf,
                        int32_t f,
                        int32_t bits);
void QuantLevels4x4Avx2(int32_t* levels,
                        const int16_t* coef,
                        const int16_t* mf,
                        int32_t f,
                        int32_t bits);
uint32_t QuantLevelsFour4x4Sse2(int32_t* levels,
                                const int16_t* coef,
                                const int16_t* mf,
                                int32_t f,
                                int32_t bits);
uint32_t QuantLevelsFour4x4Avx2(int32_t* levels,
                                const int16_t* coef,
                                const int16_t* mf,
                                int32_t f,
                                int32_t bits);
void QuantFour4x4Sse2(int16_t* coef, const int16_t* ff, const int16_t* mf);
void QuantFour4x4MaxSse2(int16_t* coef,
                         const int16_t* ff,
                         const int16_t* mf,
                         int16_t* max);
void Dequant4x4Sse2(int16_t* coef, const uint16_t* dq);
void DequantFour4x4Sse2(int16_t* coef, const uint16_t* dq);
void DctFour8x8Sse2(int16_t* coef, const uint8_t* src, const uint8_t* pred);
void IdctAdd8x8Sse2(uint8_t* rec, int16_t* coef);
void IdctAddFour8x8Sse2(uint8_t* rec, int16_t* coef);
// AVX (VEX-encoded 128-bit) inverse, AVX2 forward of two blocks at once.
void IdctAdd8x8Avx(uint8_t* rec, int16_t* coef);
void IdctAddFour8x8Avx(uint8_t* rec, int16_t* coef);
void DctFour8x8Avx2(int16_t* coef, const uint8_t* src, const uint8_t* pred);

// Sums of absolute differences of 16x16, 16x8, 8x16, 8x8, 8x4, 4x8 and
// 4x4 blocks.
int32_t Sad16x16Sse2(const uint8_t* a,
                     int32_t a_stride,
                     const uint8_t* b,
                     int32_t b_stride);
int32_t Sad16x8Sse2(const uint8_t* a,
                    int32_t a_stride,
                    const uint8_t* b,
                    int32_t b_stride);
// 16-wide SADs in AVX2.
int32_t Sad16x16Avx2(const uint8_t* a,
                     int32_t a_stride,
                     const uint8_t* b,
                     int32_t b_stride);
int32_t Sad16x8Avx2(const uint8_t* a,
                    int32_t a_stride,
                    const uint8_t* b,
                    int32_t b_stride);
int32_t Sad8x16Sse2(const uint8_t* a,
                    int32_t a_stride,
                    const uint8_t* b,
                    int32_t b_stride);
int32_t Sad8x8Sse2(const uint8_t* a,
                   int32_t a_stride,
                   const uint8_t* b,
                   int32_t b_stride);
int32_t Sad8x4Sse2(const uint8_t* a,
                   int32_t a_stride,
                   const uint8_t* b,
                   int32_t b_stride);
int32_t Sad4x8Sse2(const uint8_t* a,
                   int32_t a_stride,
                   const uint8_t* b,
                   int32_t b_stride);
int32_t Sad4x4Sse2(const uint8_t* a,
                   int32_t a_stride,
                   const uint8_t* b,
                   int32_t b_stride);
// SADs at the four positions around a vector (PSadCross4Func), by block
// size.
extern const PSadCross4Func kSadCross4Sse2[BLOCK_SIZE_ALL];

// SATD (sum of the 4x4 Hadamard costs) of 4x4, 8x8, 16x8, 8x16 and 16x16
// blocks.
int32_t Satd4x4Sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs);
int32_t Satd8x8Sse2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs);
int32_t Satd8x8Avx2(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs);
int32_t Satd16x16Avx2(const uint8_t* a,
                      int32_t as,
                      const uint8_t* b,
                      int32_t bs);
// A 16x16 block's SATD by 8x8 quarter (raster order): each is the
// quarter's own SATD, and the four sum to the whole block's.
void SatdQuarters16x16Sse2(const uint8_t* a,
                           int32_t as,
                           const uint8_t* b,
                           int32_t bs,
                           int32_t* out);
void SatdQuarters16x16Avx2(const uint8_t* a,
                           int32_t as,
                           const uint8_t* b,
                           int32_t bs,
                           int32_t* out);
int32_t Satd16x8Sse2(const uint8_t* a,
                     int32_t as,
                     const uint8_t* b,
                     int32_t bs);
int32_t Satd8x16Sse2(const uint8_t* a,
                     int32_t as,
                     const uint8_t* b,
                     int32_t bs);
int32_t Satd16x16Sse2(const uint8_t* a,
                      int32_t as,
                      const uint8_t* b,
                      int32_t bs);
// Intra 16x16 vertical, horizontal and DC costed together (the
// pfIntra16x16ThreeModeSatd entry): `dec` is the macroblock in the
// reconstruction (its top row and left column are read), `enc` the source.
// Returns the cheapest of SATD (vertical), SATD + 2 lambda (horizontal,
// DC), ties to the earlier, and names it in `best_mode` (0, 1, 2). `dst` is
// not written: the caller predicts the mode it takes.
int32_t Intra16x16ThreeModeSatdSse2(uint8_t* dec,
                                    int32_t dec_stride,
                                    uint8_t* enc,
                                    int32_t enc_stride,
                                    uint8_t* dst,
                                    int32_t* best_mode,
                                    int32_t lambda);
int32_t Intra16x16ThreeModeSatdAvx2(uint8_t* dec,
                                    int32_t dec_stride,
                                    uint8_t* enc,
                                    int32_t enc_stride,
                                    uint8_t* dst,
                                    int32_t* best_mode,
                                    int32_t lambda);

void Satd4x4NineSse2(const uint8_t* src,
                     int32_t src_stride,
                     const uint8_t pred[9][16],
                     int32_t* out);
// The same three modes weighed by SAD (the pfIntra16x16ThreeModeSad
// entry): each row against the top row, its left sample and the DC.
int32_t Intra16x16ThreeModeSadSse2(uint8_t* dec,
                                   int32_t dec_stride,
                                   uint8_t* enc,
                                   int32_t enc_stride,
                                   uint8_t* dst,
                                   int32_t* best_mode,
                                   int32_t lambda);
// All nine 4x4 predictions (the pfI4x4PredAll entry): the filtered edge
// in two vector averages, each mode gathered from it by byte shuffles.
void I4x4PredAllSsse3(uint8_t pred[9][16],
                      const uint8_t* ref,
                      int32_t stride,
                      I4x4Neighbours n);

// The 6-tap rows of the half-sample planes (inter_pred.h), SSE2 and AVX2.
void HalfSampleMidRowSse2(const uint8_t* e, int16_t* m, int32_t n);
void HalfSampleOutRowSse2(const uint8_t* e,
                          int32_t ew,
                          const int16_t* m,
                          int32_t pw,
                          int32_t n,
                          uint8_t* hh,
                          uint8_t* hv,
                          uint8_t* hj);
void HalfSampleMidRowAvx2(const uint8_t* e, int16_t* m, int32_t n);
void HalfSampleOutRowAvx2(const uint8_t* e,
                          int32_t ew,
                          const int16_t* m,
                          int32_t pw,
                          int32_t n,
                          uint8_t* hh,
                          uint8_t* hv,
                          uint8_t* hj);

// Motion compensation (inter_pred.h): SSE2, and AVX2 for the average.
void AvgBlockSse2(const uint8_t* p,
                  const uint8_t* q,
                  int32_t s,
                  int32_t w,
                  int32_t h,
                  uint8_t* dst,
                  int32_t ds);
void AvgBlockAvx2(const uint8_t* p,
                  const uint8_t* q,
                  int32_t s,
                  int32_t w,
                  int32_t h,
                  uint8_t* dst,
                  int32_t ds);
int32_t SadAvgBlockSse2(const uint8_t* src,
                        int32_t ss,
                        const uint8_t* p,
                        const uint8_t* q,
                        int32_t s,
                        int32_t w,
                        int32_t h);
int32_t SadAvgBlockAvx2(const uint8_t* src,
                        int32_t ss,
                        const uint8_t* p,
                        const uint8_t* q,
                        int32_t s,
                        int32_t w,
                        int32_t h);
// The four-position SADs of inter_pred.h (SadFourBlocks,
// SadAvgFourBlocks); AVX2 takes 16-wide blocks two rows a step.
void SadFourBlocksSse2(const uint8_t* src,
                       int32_t ss,
                       const uint8_t* const* refs,
                       int32_t s,
                       int32_t w,
                       int32_t h,
                       int32_t* out);
void SadFourBlocksAvx2(const uint8_t* src,
                       int32_t ss,
                       const uint8_t* const* refs,
                       int32_t s,
                       int32_t w,
                       int32_t h,
                       int32_t* out);
void SadAvgFourBlocksSse2(const uint8_t* src,
                          int32_t ss,
                          const uint8_t* const* p,
                          const uint8_t* const* q,
                          int32_t s,
                          int32_t w,
                          int32_t h,
                          int32_t* out);
void SadAvgFourBlocksAvx2(const uint8_t* src,
                          int32_t ss,
                          const uint8_t* const* p,
                          const uint8_t* const* q,
                          int32_t s,
                          int32_t w,
                          int32_t h,
                          int32_t* out);
void SadFourQuartersSse2(const uint8_t* src,
                         int32_t ss,
                         const uint8_t* const* refs,
                         int32_t s,
                         int32_t (*out)[4]);
void SadAvgFourQuartersSse2(const uint8_t* src,
                            int32_t ss,
                            const uint8_t* const* p,
                            const uint8_t* const* q,
                            int32_t s,
                            int32_t (*out)[4]);
void SadFourQuartersAvx2(const uint8_t* src,
                         int32_t ss,
                         const uint8_t* const* refs,
                         int32_t s,
                         int32_t (*out)[4]);
void SadAvgFourQuartersAvx2(const uint8_t* src,
                            int32_t ss,
                            const uint8_t* const* p,
                            const uint8_t* const* q,
                            int32_t s,
                            int32_t (*out)[4]);
// Intra plane prediction (16x16 luma, 8x8 chroma), as the portable
// predictors of intra_pred.h.
void I16x16PredPlaneSse2(uint8_t* pred, uint8_t* ref, int32_t stride);
void IChromaPredPlaneSse2(uint8_t* pred, uint8_t* ref, int32_t stride);
void ChromaBlockAvx2(const uint8_t* src,
                     int32_t ss,
                     int32_t fx,
                     int32_t fy,
                     int32_t w,
                     int32_t h,
                     uint8_t* dst,
                     int32_t ds);
void ChromaBlockSse2(const uint8_t* src,
                     int32_t ss,
                     int32_t fx,
                     int32_t fy,
                     int32_t w,
                     int32_t h,
                     uint8_t* dst,
                     int32_t ds);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENCODE_KERNELS_SIMD_H_
