// Random coding parameters through validation: it answers 0, 2 or 16 only,
// a record it accepts it accepts again unchanged, and the SPS of an
// accepted record is filled and written within its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/parameter_sets.h"
#include "codec/h264/encoder/testing/fuzz_input.h"

using namespace WelsEnc;

namespace {

// Mostly sizes a picture has, else any the field holds.
int32_t Side(h264_testing::FuzzInput& in, int32_t usual) {
  return in.Bool() ? in.Small(0, usual) : in.I32();
}

void ReadLayer(h264_testing::FuzzInput& in,
               SSpatialLayerConfig* l,
               SDependencyLayerState* s) {
  // The mask ~15 clears the low four bits, so 1927 becomes 1920, a whole number of 16-pixel
  // macroblocks; the mask ~0 keeps the size as drawn, so unaligned sizes get through as well.
  l->iVideoWidth = Side(in, 4200) & ~(in.Bool() ? 0 : 15);
  l->iVideoHeight = Side(in, 2400) & ~(in.Bool() ? 0 : 15);
  l->fFrameRate = in.Bool() ? in.Float() : static_cast<float>(in.Range(1, 60));
  l->iSpatialBitrate = in.Small(0, 20000000);
  l->iMaxSpatialBitrate = in.Small(0, 300000000);
  l->uiProfileIdc = in.Small(0, 130);
  l->uiLevelIdc = in.Small(0, 60);
  l->iDLayerQp = in.Small(0, 51);
  SSliceArgument& a = l->sSliceArgument;
  a.uiSliceMode = static_cast<uint32_t>(in.Small(0, 4));
  a.uiSliceNum = static_cast<uint32_t>(in.Small(0, 40));
  // Zeros are drawn on purpose: raster mode with no sizes given asks for one slice per macroblock
  // row, a path that random counts would seldom reach.
  for (uint32_t& n : a.uiSliceMbNum)
    n = in.Bool() ? 0 : static_cast<uint32_t>(in.Small(0, 2000));
  a.uiSliceSizeConstraint = static_cast<uint32_t>(in.Small(0, 3000));
  l->bVideoSignalTypePresent = in.Bool();
  l->bAspectRatioPresent = in.Bool();
  l->eAspectRatio = in.Small(0, 255);
  s->iActualWidth = Side(in, 4200);
  s->iActualHeight = Side(in, 2400);
  s->fInputFrameRate =
      in.Bool() ? in.Float() : static_cast<float>(in.Range(1, 60));
  s->fOutputFrameRate =
      in.Bool() ? in.Float() : static_cast<float>(in.Range(1, 60));
}

}  // namespace

// Entry point that libFuzzer calls for each input. A broken property ends in abort(), which the
// fuzzer reports together with the input; a refused record is a normal outcome and returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  SWelsSvcCodingParam p;
  // Defaults come first so that fields not drawn below, such as bEnableFrameCroppingFlag, still
  // hold defined values when the record is validated and compared.
  FillDefaultCodingParam(&p);
  p.iUsageType = in.Small(0, 4);
  p.iPicWidth = Side(in, 4200);
  p.iPicHeight = Side(in, 2400);
  p.iTargetBitrate = in.Small(0, 50000000);
  p.iRCMode = in.Small(-1, 4);
  p.iTemporalLayerNum = in.Small(0, 5);
  p.iSpatialLayerNum = in.Small(0, 5);
  p.iComplexityMode = in.Small(0, 3);
  p.uiIntraPeriod = static_cast<uint32_t>(in.Small(0, 64));
  p.iNumRefFrame = in.Small(-1, 20);
  p.eSpsPpsIdStrategy = in.Small(0, 7);
  p.bPrefixNalAddingCtrl = in.Bool();
  p.bSimulcastAVC = in.Bool();
  p.iEntropyCodingModeFlag = in.Range(0, 1);
  p.iMaxQp = in.Small(0, 60);
  p.iMinQp = in.Small(0, 60);
  p.uiMaxNalSize = static_cast<uint32_t>(in.Small(0, 2000));
  p.bSccOpt = in.Bool();
  p.iTLWIdx = in.Small(0, 3);
  p.bEnableIBC = in.Bool();
  p.bEnableLongTermReference = in.Bool();
  p.iLTRRefNum = in.Small(0, 5);
  p.bEncInitiativeLTR = in.Bool();
  p.iMultipleThreadIdc = static_cast<uint16_t>(in.Small(0, 8));
  p.iLoopFilterDisableIdc = in.Small(0, 3);
  p.iLoopFilterAlphaC0Offset = in.Small(-7, 7);
  p.iLoopFilterBetaOffset = in.Small(-7, 7);
  p.bEnableBackgroundDetection = in.Bool();
  p.bEnableAdaptiveQuant = in.Bool();
  p.bEnableSceneChangeDetect = in.Bool();
  p.bIsLosslessLink = in.Bool();
  p.bEnable8x8Transform = in.Bool();
  p.iSubPelRefine = in.Small(0, 8);
  p.iChromaQpOffset = in.Small(-13, 13);
  p.bTrellis = in.Bool();
  p.bEnableFrameSkip = in.Bool();
  p.uiGopSize = static_cast<uint32_t>(in.Small(0, 9));
  p.iMaxNumRefFrame = in.Small(-1, 40);
  // Fills the slots beyond iSpatialLayerNum too, so validation also meets leftover values in
  // layers that are not in use.
  for (int i = 0; i < kMaxSpatialLayerNum; ++i) {
    ReadLayer(in, &p.sSpatialLayers[i], &p.sLayerStates[i]);
  }
  // Applied after the draws because a preset overwrites some of them: preset 2, for one, sets
  // iSubPelRefine to 4 whatever was drawn.
  if (in.Bool())
    ApplyEncoderPreset(&p, in.Small(0, 3));

  const int32_t r = ParamValidationExt(nullptr, &p);
  if (r != 0 && r != 2 && r != 16)
    std::abort();
  // A refused record may be corrected halfway, so the properties below hold for accepted records
  // alone.
  if (r != 0)
    return 0;

  SWelsSvcCodingParam again;
  // A byte copy carries the padding along; a plain assignment need not, and the memcmp below could
  // then differ without any field having changed.
  std::memcpy(&again, &p, sizeof p);
  if (ParamValidationExt(nullptr, &again) != 0)
    std::abort();
  if (std::memcmp(&again, &p, sizeof p) != 0)
    std::abort();
  if (p.iMaxNumRefFrame > kMaxRefPicCount ||
      p.iNumRefFrame > p.iMaxNumRefFrame) {
    std::abort();
  }

  for (int i = 0; i < p.iSpatialLayerNum; ++i) {
    SpsRecord sps{};
    FillSps(&sps, &p.sSpatialLayers[i], &p.sLayerStates[i], p.uiIntraPeriod,
            p.iMaxNumRefFrame, 0, p.bEnableFrameCroppingFlag,
            p.iRCMode != RC_OFF_MODE, p.iSpatialLayerNum, i == 0);
    // Exactly 64 bytes on the heap, so that a build with AddressSanitizer stops at the first byte
    // written past the end.
    std::vector<uint8_t> buf(64);
    BitStreamWriter bs;
    InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
    WriteSpsRbsp(&sps, &bs, nullptr);
  }
  return 0;
}
