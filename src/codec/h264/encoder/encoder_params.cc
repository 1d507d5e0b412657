/*
 * Fills the encoder's parameter records with defaults and tells whether a configuration lets P
 * pictures search several references. FillDefaultCodingParam builds on FillDefaultParams, which
 * knows just the SEncParamExt base, so the encoder's own fields have to be cleared and set around
 * that call.
 */
#include "codec/h264/encoder/encoder_params.h"

#include <cstring>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

void FillDefaultParams(SEncParamExt* p) {
  std::memset(p, 0, sizeof *p);
  p->fMaxFrameRate = 60.0f;
  p->iTemporalLayerNum = 1;
  p->iSpatialLayerNum = 1;
  p->iNumRefFrame = -1;
  p->eSpsPpsIdStrategy = INCREASING_ID;
  p->bEnableFrameSkip = true;
  p->iMaxQp = 51;
  p->bCameraFastPath = true;
  p->iLtrMarkPeriod = 30;
  p->iMultipleThreadIdc = 1;
  p->bUseLoadBalancing = true;
  p->bEnableBackgroundDetection = true;
  p->bEnableAdaptiveQuant = true;
  p->bEnableFrameCroppingFlag = true;
  p->bEnableSceneChangeDetect = true;
  p->iPreset = -1;
  p->iMeMethod = 1;
  p->iSubPelRefine = 1;
  p->fAqStrength = 2.3f;
  p->iAqTuning = 16;
  p->bEnableMemRed = true;
  // Runs after fMaxFrameRate is set, so each spatial layer starts at 60 fps, including those
  // beyond iSpatialLayerNum.
  for (SSpatialLayerConfig& l : p->sSpatialLayers) {
    l.fFrameRate = p->fMaxFrameRate;
    l.iDLayerQp = 26;
    l.sSliceArgument.uiSliceSizeConstraint = 1500;
    l.uiVideoFormat = 5;
    l.uiColorPrimaries = 2;
    l.uiTransferCharacteristics = 2;
    l.uiColorMatrix = 2;
  }
}

bool SearchesSeveralRefs(const SEncParamExt& p) {
  // Both counts are tested with <= 1, so a count of 0 passes like a single layer.
  return (p.iUsageType == CAMERA_VIDEO_REAL_TIME ||
          p.iUsageType == CAMERA_VIDEO_NON_REAL_TIME) &&
         p.iTemporalLayerNum <= 1 && p.iSpatialLayerNum <= 1 &&
         !p.bEnableLongTermReference && !p.bEnableIBC;
}

void FillDefaultCodingParam(SWelsSvcCodingParam* p) {
  std::memset(p, 0, sizeof *p);
  // Clears and fills the base part alone; it must precede the loop below, which reads
  // fMaxFrameRate.
  FillDefaultParams(p);
  p->uiGopSize = 1;
  p->iBitsVaryPercentage = 10;
  p->iMaxNumRefFrame = -1;
  p->iRefSearchNum = 1;
  for (SDependencyLayerState& s : p->sLayerStates) {
    s.fInputFrameRate = p->fMaxFrameRate;
    s.fOutputFrameRate = p->fMaxFrameRate;
  }
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
