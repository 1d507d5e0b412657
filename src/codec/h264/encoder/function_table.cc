/*
 * Fills the encoder's table of function pointers according to the CPU flags and the entropy mode.
 * Each binder first stores the portable functions and then overwrites single entries for the
 * instruction sets present, from the oldest to the newest, so the last match wins and an entry
 * without a faster form keeps its earlier one. InitKernelFunctions runs all the binders, and the
 * code that encodes then calls through the table without testing the CPU again.
 */
#include "codec/h264/encoder/function_table.h"

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/encode_kernels_simd.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using namespace WelsCommon;

void BindIntraPredictors(SWelsFuncPtrList* t, uint32_t cpu_flags) {
  PGetIntraPredFunc* l16 = t->pfGetLumaI16x16Pred;
  l16[0] = I16x16PredV;
  l16[1] = I16x16PredH;
  l16[2] = I16x16PredDc;
  l16[3] = I16x16PredPlane;
  l16[4] = I16x16PredDcLeft;
  l16[5] = I16x16PredDcTop;
  l16[6] = I16x16PredDc128;
  PGetIntraPredFunc* l4 = t->pfGetLumaI4x4Pred;
  l4[0] = I4x4PredV;
  l4[1] = I4x4PredH;
  l4[2] = I4x4PredDc;
  l4[3] = I4x4PredDdl;
  l4[4] = I4x4PredDdr;
  l4[5] = I4x4PredVr;
  l4[6] = I4x4PredHd;
  l4[7] = I4x4PredVl;
  l4[8] = I4x4PredHu;
  l4[9] = I4x4PredDcLeft;
  l4[10] = I4x4PredDcTop;
  l4[11] = I4x4PredDc128;
  l4[12] = I4x4PredDdlTop;
  l4[13] = I4x4PredVlTop;
  // Chroma numbers its modes differently from luma 16x16: DC is 0 and vertical is 2, so an index
  // for one array must not be used with the other.
  PGetIntraPredFunc* c = t->pfGetChromaPred;
  c[0] = IChromaPredDc;
  c[1] = IChromaPredH;
  c[2] = IChromaPredV;
  c[3] = IChromaPredPlane;
  c[4] = IChromaPredDcLeft;
  c[5] = IChromaPredDcTop;
  c[6] = IChromaPredDc128;
  // Plane prediction is slot 3 in both arrays, and it is the only mode here with an SSE2 form.
  if (cpu_flags & WELS_CPU_SSE2) {
    l16[3] = I16x16PredPlaneSse2;
    c[3] = IChromaPredPlaneSse2;
  }
  t->pfI4x4PredAll = I4x4PredAll;
  if (cpu_flags & WELS_CPU_SSSE3)
    t->pfI4x4PredAll = I4x4PredAllSsse3;
}

void BindEncodingKernels(SWelsFuncPtrList* t, uint32_t cpu_flags) {
  // The aligned and unaligned 16x16 entries share one function, but callers should still choose by
  // alignment, since the entries can be bound separately.
  t->pfCopy16x16Aligned = Copy16x16;
  t->pfCopy16x16NotAligned = Copy16x16;
  t->pfCopy8x8Aligned = Copy8x8;
  t->pfCopy16x8NotAligned = Copy16x8;
  t->pfCopy8x16Aligned = Copy8x16;
  t->pfCopy4x4 = Copy4x4;
  t->pfCopy8x4 = Copy8x4;
  t->pfCopy4x8 = Copy4x8;

  t->pfTransformSkip4x4 = ForwardTransformSkip4x4;
  t->pfDctT4 = Dct4x4;
  t->pfDctFourT4 = DctFour4x4;
  t->pfDctFourT8 = DctFour8x8;
  t->pfCalculateSingleCtr4x4 = SingleCoefCost4x4;
  t->pfCalculateSingleCtr8x8 = SingleCoefCost8x8;
  t->pfScan4x4 = ScanZigzag4x4;
  t->pfScan4x4Zigzag = ScanZigzag4x4;
  t->pfScanTransformSkip4x4 = ScanTransformSkip4x4;
  t->pfScan4x4Ac = ScanZigzag4x4Ac;
  t->pfScan8x8 = ScanZigzag8x8;
  t->pfLastNonZero16 = LastNonZero16;
  t->pfLastNonZero15 = LastNonZero15;
  t->pfLastNonZero16Dc = LastNonZero16;
  t->pfLastNonZero4 = LastNonZero4;
  t->pfLastNonZero15Ac = LastNonZero15;
  t->pfLastNonZero64 = LastNonZero64;
  t->pfTrellisCabac4x4 = TrellisCabac4x4;
  t->pfTrellisCabac8x8 = TrellisCabac8x8;

  t->pfQuantizationFlat4x4 = Quant4x4Flat;
  t->pfQuantization4x4 = Quant4x4;
  t->pfQuantizationFour4x4 = QuantFour4x4;
  t->pfQuantizationDc4x4 = QuantDc4x4;
  t->pfQuantizationFour4x4Max = QuantFour4x4Max;
  t->pfQuantizationHadamard2x2 = HadamardQuant2x2;
  t->pfQuantizationHadamard2x2Skip = ChromaDcHasNonZero;
  t->pfQuantization8x8 = Quant8x8;
  t->pfTransformHadamard4x4Dc = HadamardLumaDc4x4;
  t->pfGetNoneZeroCount = CountNonZero16;
  t->pfQuantLevels4x4 = QuantLevels4x4;
  t->pfQuantLevelsFour4x4 = QuantLevelsFour4x4;

  // Each flag is tested on its own, and the order of the blocks matters. With SSE2 and AVX2 both
  // set, pfDctFourT4 ends as the AVX2 form while pfDctT4 stays SSE2; moving this block below the
  // next one would undo the AVX2 choices.
  if (cpu_flags & WELS_CPU_SSE2) {
    t->pfQuantLevels4x4 = QuantLevels4x4Sse2;
    t->pfQuantLevelsFour4x4 = QuantLevelsFour4x4Sse2;
    t->pfDctT4 = Dct4x4Sse2;
    t->pfDctFourT4 = DctFour4x4Sse2;
    t->pfDctFourT8 = DctFour8x8Sse2;
    t->pfQuantization4x4 = Quant4x4Sse2;
    t->pfQuantizationFour4x4 = QuantFour4x4Sse2;
    t->pfQuantizationFour4x4Max = QuantFour4x4MaxSse2;
  }
  if (cpu_flags & WELS_CPU_AVX2) {
    t->pfDctFourT4 = DctFour4x4Avx2;
    t->pfDctFourT8 = DctFour8x8Avx2;
    t->pfQuantLevels4x4 = QuantLevels4x4Avx2;
    t->pfQuantLevelsFour4x4 = QuantLevelsFour4x4Avx2;
  }
}

// Works in the same layers as BindEncodingKernels, with an AVX step between SSE2 and AVX2 that
// replaces just the two 8x8 inverse transforms.
void BindReconstructionKernels(SWelsFuncPtrList* t, uint32_t cpu_flags) {
  t->pfDequantizationFlat4x4 = Dequant4x4Flat;
  t->pfDequantization4x4 = Dequant4x4;
  t->pfDequantizationFour4x4 = DequantFour4x4;
  t->pfDequantization8x8 = Dequant8x8;
  t->pfDequantizationIHadamard4x4 = DequantIHadamard4x4;
  t->pfIDctFourT4 = IdctAddFour4x4;
  t->pfIDctT4 = IdctAdd4x4;
  t->pfReconTransformSkip4x4 = ReconTransformSkip4x4;
  t->pfIDctI16x16Dc = ReconLuma16x16DcOnly;
  t->pfIDctT8 = IdctAdd8x8;
  t->pfIDctFourT8 = IdctAddFour8x8;
  t->pfReconLevelsFour4x4 = ReconLevelsFour4x4;

  if (cpu_flags & WELS_CPU_SSE2) {
    t->pfDequantization4x4 = Dequant4x4Sse2;
    t->pfDequantizationFour4x4 = DequantFour4x4Sse2;
    t->pfIDctT4 = IdctAdd4x4Sse2;
    t->pfIDctFourT4 = IdctAddFour4x4Sse2;
    t->pfIDctT8 = IdctAdd8x8Sse2;
    t->pfIDctFourT8 = IdctAddFour8x8Sse2;
    t->pfReconLevelsFour4x4 = ReconLevelsFour4x4Sse2;
  }
  if (cpu_flags & WELS_CPU_AVX) {
    t->pfIDctT8 = IdctAdd8x8Avx;
    t->pfIDctFourT8 = IdctAddFour8x8Avx;
  }
  // With AVX but not AVX2, this entry keeps the SSE2 form bound above.
  if (cpu_flags & WELS_CPU_AVX2)
    t->pfReconLevelsFour4x4 = ReconLevelsFour4x4Avx2;
}

// The three entries differ by the size and alignment their names promise, yet all hold the same
// function whatever the flags.
void BindBlockClearing(SWelsFuncPtrList* t, uint32_t cpu_flags) {
  t->pfSetMemZeroSize8 = ZeroBytes;
  t->pfSetMemZeroSize64Aligned16 = ZeroBytes;
  t->pfSetMemZeroSize64 = ZeroBytes;
}

void InitSampleCostFuncs(SWelsFuncPtrList* t, uint32_t cpu_flags) {
  t->pfSampleSsd4x4 = Ssd4x4;
  t->pfSsd16x16Four4x4 = Ssd16x16Four4x4;
  t->pfSsd8x8Four4x4 = Ssd8x8Four4x4;
  t->pfSsd8x4Two4x4 = Ssd8x4Two4x4;
  t->pfSsd4x8Two4x4 = Ssd4x8Two4x4;
  t->pfSatd4x4Nine = Satd4x4Nine;
  // The k...Funcs arrays are read with the same index as the table, so their order must match the
  // BLOCK_ values. A new block size needs an entry in each of them.
  for (int i = 0; i < BLOCK_SIZE_ALL; ++i) {
    t->pfSampleSad[i] = kSadFuncs[i];
    t->pfSampleSatd[i] = kSatdFuncs[i];
    t->pfSampleSadCross4[i] = kSadCross4Funcs[i];
    t->pfSample3Sad[i] = kSad3Funcs[i];
    t->pfSample4Sad[i] = kSad4Funcs[i];
  }
  if (cpu_flags & WELS_CPU_SSE2) {
    t->pfSampleSad[BLOCK_16x16] = Sad16x16Sse2;
    t->pfSampleSad[BLOCK_16x8] = Sad16x8Sse2;
    t->pfSampleSad[BLOCK_8x16] = Sad8x16Sse2;
    t->pfSampleSad[BLOCK_8x8] = Sad8x8Sse2;
    t->pfSampleSad[BLOCK_8x4] = Sad8x4Sse2;
    t->pfSampleSad[BLOCK_4x8] = Sad4x8Sse2;
    t->pfSampleSad[BLOCK_4x4] = Sad4x4Sse2;
    // The four-neighbour costs are replaced for every block size at once, unlike the single costs,
    // which are replaced size by size.
    for (int i = 0; i < BLOCK_SIZE_ALL; ++i)
      t->pfSampleSadCross4[i] = kSadCross4Sse2[i];
    t->pfSampleSatd[BLOCK_4x4] = Satd4x4Sse2;
    t->pfSatd4x4Nine = Satd4x4NineSse2;
    t->pfSampleSatd[BLOCK_8x8] = Satd8x8Sse2;
    t->pfSampleSatd[BLOCK_16x8] = Satd16x8Sse2;
    t->pfSampleSatd[BLOCK_8x16] = Satd8x16Sse2;
    t->pfSampleSatd[BLOCK_16x16] = Satd16x16Sse2;
  }
  // Sizes not listed keep their SSE2 form: with both flags set, SATD 16x16 is AVX2 but SATD 16x8
  // is still SSE2.
  if (cpu_flags & WELS_CPU_AVX2) {
    t->pfSampleSad[BLOCK_16x16] = Sad16x16Avx2;
    t->pfSampleSad[BLOCK_16x8] = Sad16x8Avx2;
    t->pfSampleSatd[BLOCK_8x8] = Satd8x8Avx2;
    t->pfSampleSatd[BLOCK_16x16] = Satd16x16Avx2;
  }
  t->pfSatd8x8Transform16x16 = Satd8x8Transform16x16;
  // A null entry means that no combined three-mode function is bound, so a caller must test the
  // pointer and be ready to cost the modes one at a time. The 4x4 entry and both chroma entries
  // below are null for every set of flags.
  t->pfIntra4x4ThreeModeSatd = nullptr;
  t->pfIntra16x16ThreeModeSatd = nullptr;
  // This needs SSE4.1, while the SAD counterpart below is bound from SSE2 on; a CPU with SSE2
  // alone therefore has the SAD entry but a null SATD entry.
  if (cpu_flags & WELS_CPU_SSE41)
    t->pfIntra16x16ThreeModeSatd = Intra16x16ThreeModeSatdSse2;
  if (cpu_flags & WELS_CPU_AVX2)
    t->pfIntra16x16ThreeModeSatd = Intra16x16ThreeModeSatdAvx2;
  t->pfIntra16x16ThreeModeSad = nullptr;
  if (cpu_flags & WELS_CPU_SSE2)
    t->pfIntra16x16ThreeModeSad = Intra16x16ThreeModeSadSse2;
  t->pfChromaThreeModeSatd = nullptr;
  t->pfChromaThreeModeSad = nullptr;
  t->pfSad16x16Four8x8 = Sad16x16Four8x8;
}

void InitEntropyFuncs(SWelsFuncPtrList* t, uint32_t cpu_flags, bool cabac) {
  t->pfCavlcParamCal = CavlcRunLevel;
  // Reset to null on each call, so anything stored here earlier has to be stored again after the
  // entropy mode is rebound.
  t->pfWelsSpatialWriteMbSyn = nullptr;
  t->pfGetBsPosition = cabac ? CabacBitPosition : CavlcBitPosition;
  // Stash and restore must come from the same mode, because each pair fills and reads its own
  // fields of the record; a CABAC restore after a CAVLC stash would load an engine state that was
  // never saved.
  t->pfStashMBStatus = cabac ? StashCabacState : StashCavlcState;
  t->pfStashPopMBStatus = cabac ? RestoreCabacState : RestoreCavlcState;
}

void BindDeblockingKernels(SWelsFuncPtrList* t, uint32_t cpu_flags) {
  t->pfDeblockLumaVerEdge = DeblockLumaVerEdge;
  t->pfDeblockLumaHorEdge = DeblockLumaHorEdge;
  t->pfDeblockChromaVerEdge = DeblockChromaVerEdge;
  t->pfDeblockChromaHorEdge = DeblockChromaHorEdge;
  if (cpu_flags & WelsCommon::WELS_CPU_SSE2) {
    t->pfDeblockLumaVerEdge = DeblockLumaVerEdgeSse2;
    t->pfDeblockLumaHorEdge = DeblockLumaHorEdgeSse2;
    t->pfDeblockChromaVerEdge = DeblockChromaVerEdgeSse2;
    t->pfDeblockChromaHorEdge = DeblockChromaHorEdgeSse2;
  }
  // AVX2 replaces the luma filters only, so chroma stays on SSE2, or on the portable form if that
  // flag is clear.
  if (cpu_flags & WelsCommon::WELS_CPU_AVX2) {
    t->pfDeblockLumaVerEdge = DeblockLumaVerEdgeAvx2;
    t->pfDeblockLumaHorEdge = DeblockLumaHorEdgeAvx2;
  }
}

// The binders write separate entries, so their order does not matter. Passing 0 as cpu_flags gives
// the portable functions throughout, which is useful as a reference in tests.
void InitKernelFunctions(SWelsFuncPtrList* t, uint32_t cpu_flags, bool cabac) {
  BindBlockClearing(t, cpu_flags);
  BindIntraPredictors(t, cpu_flags);
  InitSampleCostFuncs(t, cpu_flags);
  InitEntropyFuncs(t, cpu_flags, cabac);
  BindEncodingKernels(t, cpu_flags);
  BindReconstructionKernels(t, cpu_flags);
  BindDeblockingKernels(t, cpu_flags);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
