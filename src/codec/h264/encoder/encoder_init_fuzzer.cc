// Random parameter records through InitializeExt and Uninitialize: every
// answer is 0, 1 or 3, and every teardown finds the context's allocator
// empty (the encoder logs what is still live after freeing).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/h264/encoder/testing/fuzz_input.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

using namespace WelsEnc;

namespace {

// Turns one fuzz input into a complete parameter record, drives one encoder through start and
// teardown with it, and aborts when an answer breaks the expected rules. All values come from one
// FuzzInput in a fixed order, so inserting or moving a read can change what a saved input means.
// The encoder reports through its trace callback: Sink receives the FreeCheck as context and takes
// the memory figure out of the log text. The tally is judged after the encoder has gone.
struct FreeCheck {
  int teardowns = 0;
  int leaked = 0;
};

void Sink(void* context, int, const char* message) {
  auto* check = static_cast<FreeCheck*>(context);
  const char* at = std::strstr(message, "verify memory usage (");
  if (!at)
    return;
  ++check->teardowns;
  // atoi reads the digits right behind the bracket: "(0" counts as clean, "(128" as a leak. The
  // search text here and in strstr must match the encoder's log line.
  if (std::atoi(at + std::strlen("verify memory usage (")) != 0)
    ++check->leaked;
}

long FourCores() {
  return 4;
}

void ReadLayer(h264_testing::FuzzInput& in, SSpatialLayerConfig* l) {
  l->iVideoWidth = in.Small(0, 720);
  l->iVideoHeight = in.Small(0, 576);
  l->fFrameRate = in.Bool() ? in.Float() : static_cast<float>(in.Range(1, 60));
  l->iSpatialBitrate = in.Small(0, 5000000);
  l->iMaxSpatialBitrate = in.Small(0, 10000000);
  l->uiProfileIdc = in.Small(0, 110);
  l->uiLevelIdc = in.Small(0, 55);
  SSliceArgument& a = l->sSliceArgument;
  a.uiSliceMode = static_cast<uint32_t>(in.Small(0, 4));
  a.uiSliceNum = static_cast<uint32_t>(in.Small(0, 40));
  for (int i = 0; i < 4; ++i)
    a.uiSliceMbNum[i] = static_cast<uint32_t>(in.Small(0, 400));
  a.uiSliceSizeConstraint = static_cast<uint32_t>(in.Small(0, 3000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iUsageType = in.Small(0, 1);
  p.iPicWidth = in.Small(0, 720);
  p.iPicHeight = in.Small(0, 576);
  p.iTargetBitrate = in.Small(0, 5000000);
  p.iRCMode = in.Small(-1, 3);
  p.fMaxFrameRate =
      in.Bool() ? in.Float() : static_cast<float>(in.Range(1, 90));
  p.iTemporalLayerNum = in.Small(0, 5);
  // Runs one past each end: the option table takes 1 to 4 layers, so 0 and 5 are both drawn.
  p.iSpatialLayerNum = in.Small(0, 5);
  for (SSpatialLayerConfig& l : p.sSpatialLayers)
    ReadLayer(in, &l);
  p.iComplexityMode = in.Small(0, 2);
  p.uiIntraPeriod = static_cast<uint32_t>(in.Small(0, 64));
  p.iNumRefFrame = in.Small(-1, 20);
  p.eSpsPpsIdStrategy = in.Small(0, 7);
  p.bSimulcastAVC = in.Bool();
  p.iEntropyCodingModeFlag = in.Small(0, 1);
  p.iMaxBitrate = in.Small(0, 10000000);
  p.uiMaxNalSize = static_cast<uint32_t>(in.Small(0, 3000));
  p.bEnableLongTermReference = in.Bool();
  p.iLTRRefNum = in.Small(0, 4);
  p.bIsLosslessLink = in.Bool();
  p.iMultipleThreadIdc = static_cast<uint16_t>(in.Small(0, 8));
  p.iLoopFilterDisableIdc = in.Small(0, 6);
  p.bEnableAdaptiveQuant = in.Bool();
  p.bEnableBackgroundDetection = in.Bool();
  p.bEnable8x8Transform = in.Bool();
  p.iSubPelRefine = in.Small(0, 8);
  p.bEnableMemRed = in.Bool();

  FreeCheck check;
  {
    // The inner scope destroys the encoder before the tally is read, while the FreeCheck it
    // reports to still exists.
    CWelsH264SVCEncoder encoder;
    encoder.SetCpuCountQueryForTesting(&FourCores);
    int level = WELS_LOG_INFO;
    WelsTraceCallback sink = &Sink;
    void* context = &check;
    // Context goes in before the callback, because Sink uses it without a null test.
    encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    encoder.SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
    encoder.SetOption(ENCODER_OPTION_TRACE_CALLBACK, &sink);
    const uint32_t fail_at = static_cast<uint32_t>(in.Small(0, 200));
    encoder.FailAllocationAtForTesting(fail_at);
    const int rc = encoder.InitializeExt(&p);
    if (rc != 0 && rc != 1 && rc != 3)
      std::abort();
    // A context must exist exactly when the answer is 0; answers 1 and 3 must leave none.
    if ((rc == 0) != (encoder.Context() != nullptr))
      std::abort();
    // Runs after a failed start as well, so teardown is tried from both states.
    encoder.Uninitialize();
  }
  if (check.leaked != 0)
    std::abort();
  return 0;
}
