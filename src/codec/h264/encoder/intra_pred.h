// Intra predictors: the predictions of clause 8.3 on fully available
// neighbours, plus the reduced variants the caller picks when neighbours
// are missing. Each reads the picture at `ref` (the block's top-left
// sample; neighbours above, left and above-left of it) with line size
// `stride`, touches only the neighbours its mode uses, and writes the
// prediction contiguously: 16 bytes (4x4), 256 (16x16) or 64 (chroma).
#ifndef CODEC_H264_ENCODER_INTRA_PRED_H_
#define CODEC_H264_ENCODER_INTRA_PRED_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using PGetIntraPredFunc = void (*)(uint8_t* pred, uint8_t* ref, int32_t stride);

void I4x4PredV(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredH(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredDc(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredDdl(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredDdr(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredVr(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredHd(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredVl(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredHu(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredDcLeft(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredDcTop(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredDc128(uint8_t* pred, uint8_t* ref, int32_t stride);
// Diagonal down-left and vertical-left with the above-right samples taken
// equal to the fourth sample above.
void I4x4PredDdlTop(uint8_t* pred, uint8_t* ref, int32_t stride);
void I4x4PredVlTop(uint8_t* pred, uint8_t* ref, int32_t stride);

// Which neighbours of a 4x4 block may be read.
struct I4x4Neighbours {
  bool top = false, left = false, top_left = false, top_right = false;
};
// The nine 4x4 predictions from one read of the neighbours, `pred[mode]`
// in the order of the mode numbers: DC in the variant the neighbours allow,
// diagonal down-left and vertical-left from the repeated fourth sample when
// the above-right ones are missing. Every mode the present neighbours allow
// equals its own predictor above; the others hold defined but meaningless
// bytes. Neighbours that are missing are never read.
void I4x4PredAll(uint8_t pred[9][16],
                 const uint8_t* ref,
                 int32_t stride,
                 I4x4Neighbours n);
using PI4x4PredAllFunc = void (*)(uint8_t pred[9][16],
                                  const uint8_t* ref,
                                  int32_t stride,
                                  I4x4Neighbours n);

void I16x16PredV(uint8_t* pred, uint8_t* ref, int32_t stride);
void I16x16PredH(uint8_t* pred, uint8_t* ref, int32_t stride);
void I16x16PredDc(uint8_t* pred, uint8_t* ref, int32_t stride);
void I16x16PredPlane(uint8_t* pred, uint8_t* ref, int32_t stride);
void I16x16PredDcLeft(uint8_t* pred, uint8_t* ref, int32_t stride);
void I16x16PredDcTop(uint8_t* pred, uint8_t* ref, int32_t stride);
void I16x16PredDc128(uint8_t* pred, uint8_t* ref, int32_t stride);

void IChromaPredDc(uint8_t* pred, uint8_t* ref, int32_t stride);
void IChromaPredH(uint8_t* pred, uint8_t* ref, int32_t stride);
void IChromaPredV(uint8_t* pred, uint8_t* ref, int32_t stride);
void IChromaPredPlane(uint8_t* pred, uint8_t* ref, int32_t stride);
void IChromaPredDcLeft(uint8_t* pred, uint8_t* ref, int32_t stride);
void IChromaPredDcTop(uint8_t* pred, uint8_t* ref, int32_t stride);
void IChromaPredDc128(uint8_t* pred, uint8_t* ref, int32_t stride);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_INTRA_PRED_H_
