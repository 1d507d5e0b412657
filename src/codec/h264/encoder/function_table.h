// The kernel entries of the encoder's function table (SWelsFuncPtrList):
// block copies and clearing, intra predictors, residual kernels and the
// CAVLC run/level routine. Binding stores every portable routine first and
// then replaces entries by SIMD kernels, feature by feature in increasing
// order; a SIMD kernel returns exactly what the portable one does. The
// comments give each entry's position in the whole table.
#ifndef CODEC_H264_ENCODER_FUNCTION_TABLE_H_
#define CODEC_H264_ENCODER_FUNCTION_TABLE_H_

#include <cstdint>

#include "codec/h264/encoder/deblock_filter.h"
#include "codec/h264/encoder/encode_kernels.h"
#include "codec/h264/encoder/entropy_state.h"
#include "codec/h264/encoder/intra_pred.h"
#include "codec/h264/encoder/sample_costs.h"
#include "codec/h264/encoder/trellis_cabac.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using PDctFunc =
    void (*)(int16_t*, const uint8_t*, int32_t, const uint8_t*, int32_t);
using PDctFour8x8Func = void (*)(int16_t*, const uint8_t*, const uint8_t*);
using PCoefCostFunc = int32_t (*)(const int16_t*);
using PScanFunc = void (*)(int16_t*, const int16_t*);
using PGetNoneZeroCountFunc = int32_t (*)(const int16_t*);
using PQuantFunc = void (*)(int16_t*, const int16_t*, const int16_t*);
using PQuantDcFunc = void (*)(int16_t*, int16_t, int16_t);
using PQuantMaxFunc = void (*)(int16_t*,
                               const int16_t*,
                               const int16_t*,
                               int16_t*);
using PQuantLevelsFunc =
    void (*)(int32_t*, const int16_t*, const int16_t*, int32_t, int32_t);
using PQuantLevelsFourFunc =
    uint32_t (*)(int32_t*, const int16_t*, const int16_t*, int32_t, int32_t);
using PQuant8x8Func = int32_t (*)(int16_t*, const int16_t*, const int16_t*);
using PHadamardQuant2x2Func =
    int32_t (*)(int16_t*, int16_t, int16_t, int16_t*, int16_t*);
using PChromaDcNonZeroFunc = bool (*)(const int16_t*, int16_t, int16_t);
using PHadamardLumaDcFunc = void (*)(int16_t*, const int16_t*);
using PDequantFunc = void (*)(int16_t*, const uint16_t*);
using PDequant8x8Func = void (*)(int16_t*, const int32_t (*)[64], int32_t);
using PDequantIHadamardFunc = void (*)(int16_t*, uint16_t);
using PZeroFunc = void (*)(void*, int32_t);
using PCavlcRunLevelFunc =
    int32_t (*)(const int16_t*, int8_t*, int16_t*, int32_t*, int32_t);

struct SWelsFuncPtrList {
  // 24-79: sample costs (26, 27, 29 and 47-52 belong to no routine).
  PSampleCostFunc pfSampleSsd4x4;
  PSampleCostsFunc pfSsd16x16Four4x4;
  PSampleCostsFunc pfSsd8x8Four4x4;
  PSampleCostsFunc pfSsd8x4Two4x4;
  PSampleCostsFunc pfSsd4x8Two4x4;
  PSampleCostFunc pfSampleSad[BLOCK_SIZE_ALL];
  PSampleCostFunc pfSampleSatd[BLOCK_SIZE_ALL];
  PSampleCostFunc pfSatd8x8Transform16x16;
  PSadCross4Func pfSampleSadCross4[BLOCK_SIZE_ALL];
  PSadMultiFunc pfSample3Sad[BLOCK_SIZE_ALL];
  PSadMultiFunc pfSample4Sad[BLOCK_SIZE_ALL];
  // 74-78: no portable routine; empty until a SIMD kernel exists.
  PIntraThreeModeFunc pfIntra4x4ThreeModeSatd;
  PIntraThreeModeFunc pfIntra16x16ThreeModeSatd;
  PIntraThreeModeFunc pfIntra16x16ThreeModeSad;
  PIntraThreeModeFunc pfChromaThreeModeSatd;
  PIntraThreeModeFunc pfChromaThreeModeSad;
  PSampleCostsFunc pfSad16x16Four8x8;  // 79

  // 85-91, 92-105, 106-112: by the mode numbers of intra_pred.h.
  PGetIntraPredFunc pfGetLumaI16x16Pred[7];
  PGetIntraPredFunc pfGetLumaI4x4Pred[14];
  PGetIntraPredFunc pfGetChromaPred[7];
  // All nine 4x4 predictions at once (intra_pred.h).
  PI4x4PredAllFunc pfI4x4PredAll;
  // The nine predictions' 4x4 SATDs, as pfSampleSatd[BLOCK_4x4] gives each.
  PSatd4x4NineFunc pfSatd4x4Nine;

  // 136-143
  PCopyFunc pfCopy16x16Aligned;
  PCopyFunc pfCopy16x16NotAligned;
  PCopyFunc pfCopy8x8Aligned;
  PCopyFunc pfCopy16x8NotAligned;
  PCopyFunc pfCopy8x16Aligned;
  PCopyFunc pfCopy4x4;
  PCopyFunc pfCopy8x4;
  PCopyFunc pfCopy4x8;
  // 144-160
  PDctFunc pfTransformSkip4x4;
  PDctFunc pfDctT4;
  PDctFunc pfDctFourT4;
  PDctFour8x8Func pfDctFourT8;
  PCoefCostFunc pfCalculateSingleCtr4x4;
  PCoefCostFunc pfCalculateSingleCtr8x8;
  PScanFunc pfScan4x4;
  PScanFunc pfScan4x4Zigzag;
  PScanFunc pfScanTransformSkip4x4;
  PScanFunc pfScan4x4Ac;
  PScanFunc pfScan8x8;
  PGetNoneZeroCountFunc pfLastNonZero16;
  PGetNoneZeroCountFunc pfLastNonZero15;
  PGetNoneZeroCountFunc pfLastNonZero16Dc;
  PGetNoneZeroCountFunc pfLastNonZero4;
  PGetNoneZeroCountFunc pfLastNonZero15Ac;
  PGetNoneZeroCountFunc pfLastNonZero64;
  // 161-162: the trellis kernels, ours at every level.
  PTrellisFunc pfTrellisCabac4x4;
  PTrellisFunc pfTrellisCabac8x8;
  // 167-176
  PQuantFunc pfQuantizationFlat4x4;
  PQuantFunc pfQuantization4x4;
  PQuantFunc pfQuantizationFour4x4;
  PQuantDcFunc pfQuantizationDc4x4;
  PQuantMaxFunc pfQuantizationFour4x4Max;
  PHadamardQuant2x2Func pfQuantizationHadamard2x2;
  PChromaDcNonZeroFunc pfQuantizationHadamard2x2Skip;
  PQuant8x8Func pfQuantization8x8;
  PHadamardLumaDcFunc pfTransformHadamard4x4Dc;
  PGetNoneZeroCountFunc pfGetNoneZeroCount;
  PQuantLevelsFunc pfQuantLevels4x4;          // the picture coder's 32-bit form
  PQuantLevelsFourFunc pfQuantLevelsFour4x4;  // and over four blocks
  // 177-187
  PDequantFunc pfDequantizationFlat4x4;
  PDequantFunc pfDequantization4x4;
  PDequantFunc pfDequantizationFour4x4;
  PDequant8x8Func pfDequantization8x8;
  PDequantIHadamardFunc pfDequantizationIHadamard4x4;
  PIdctFunc pfIDctFourT4;
  PIdctFunc pfIDctT4;
  PIdctFunc pfReconTransformSkip4x4;
  PIdctFunc pfIDctI16x16Dc;
  PIdct8x8Func pfIDctT8;
  PIdct8x8Func pfIDctFourT8;
  // Scaling, inverse transform and reconstruction of four blocks at once.
  PReconLevelsFunc pfReconLevelsFour4x4;
  // 211-213
  PZeroFunc pfSetMemZeroSize8;
  PZeroFunc pfSetMemZeroSize64Aligned16;
  PZeroFunc pfSetMemZeroSize64;
  // 214-218
  PCavlcRunLevelFunc pfCavlcParamCal;
  void* pfWelsSpatialWriteMbSyn;  // the macroblock writer: not yet built
  PBitPositionFunc pfGetBsPosition;
  PStashFunc pfStashMBStatus;
  PRestoreFunc pfStashPopMBStatus;
  // The loop filter's edges.
  PDeblockEdgeFunc pfDeblockLumaVerEdge;
  PDeblockEdgeFunc pfDeblockLumaHorEdge;
  PDeblockEdgeFunc pfDeblockChromaVerEdge;
  PDeblockEdgeFunc pfDeblockChromaHorEdge;
};

// Each fills its entries for the CPU described by `cpu_flags`.
void BindIntraPredictors(SWelsFuncPtrList* table, uint32_t cpu_flags);
void BindEncodingKernels(SWelsFuncPtrList* table, uint32_t cpu_flags);
void BindReconstructionKernels(SWelsFuncPtrList* table, uint32_t cpu_flags);
void BindBlockClearing(SWelsFuncPtrList* table, uint32_t cpu_flags);
void InitSampleCostFuncs(SWelsFuncPtrList* table, uint32_t cpu_flags);
void BindDeblockingKernels(SWelsFuncPtrList* table, uint32_t cpu_flags);
// Entries 214-218 for CAVLC or CABAC slices.
void InitEntropyFuncs(SWelsFuncPtrList* table, uint32_t cpu_flags, bool cabac);
// All of the above, in the table's binding order.
void InitKernelFunctions(SWelsFuncPtrList* table,
                         uint32_t cpu_flags,
                         bool cabac = false);

struct EncoderContext;
struct SWelsSvcCodingParam;
// The encoder's whole table: the kernels above for `cpu_flags` (entropy
// entries by the parameters' entropy mode), then the parameter-set strategy
// object for the parameters. 0, or 1 when that object cannot be made.
int32_t InitFunctionTable(EncoderContext* ctx,
                          const SWelsSvcCodingParam* param,
                          uint32_t cpu_flags);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_FUNCTION_TABLE_H_
