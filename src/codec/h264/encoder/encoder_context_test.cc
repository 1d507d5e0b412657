/*
 * Checks what encoder set-up leaves behind: thread and slice counts, buffer sizes, reference
 * limits, per-layer tables, and the slice records that grow later. Most tests fill a parameter
 * struct, pass it to InitializeExt through an EncoderRig, then read the resulting EncoderContext
 * directly; a few call the sizing and clipping helpers alone. The rig also captures the log, and
 * several tests rely on its text. Memory is judged by the byte count logged when a context is
 * freed, so a failed set-up or a failed growth must still end at zero.
 */
#include "codec/h264/encoder/encoder_context.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encode_kernels.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "codec/h264/encoder/testing/log_capture.h"

namespace {

using namespace WelsEnc;
using h264_testing::EncoderRig;

// A fixed core count in place of the machine's own, so that the automatic thread choice gives the
// same result wherever the tests run.
long EightCores() {
  return 8;
}

// The whole log line, zero included: a single byte still accounted for changes the text, so
// finding this line doubles as a leak check.
const char kFreedAll[] =
    "Info:FreeMemorySvc(), verify memory usage (0 bytes) after free..";

TEST(EncoderContextTest, ThreadCountsFollowSlicesAndCores) {
  {
    // Automatic threads on 8 cores: 4, then 1 for a single slice.
    SWelsSvcCodingParam p;
    FillDefaultCodingParam(&p);
    p.iMultipleThreadIdc = 0;
    // The slice count, line size and flags are passed by pointer and may be rewritten by the call;
    // the checks below read them back.
    int16_t slices = 1;
    int32_t line = 16;
    uint32_t flags = 0;
    ASSERT_EQ(
        GetMultipleThreadIdc(nullptr, &p, &slices, &line, &flags, &EightCores),
        0);
    EXPECT_EQ(p.iMultipleThreadIdc, 1);
    EXPECT_EQ(p.iLoopFilterDisableIdc, 0);
    EXPECT_GE(line, 32);
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    // The call above stored its answer, 1, in this field. Without the reset to 0 (automatic) the
    // second call would take that 1 as a request for one thread.
    p.iMultipleThreadIdc = 0;
    ASSERT_EQ(
        GetMultipleThreadIdc(nullptr, &p, &slices, &line, &flags, &EightCores),
        0);
    EXPECT_EQ(p.iMultipleThreadIdc, 4);
    // Size-limited slicing cannot know its slice count in advance, so the 1 passed in is replaced
    // by a starting capacity of 35, the same figure the single-threaded growth test starts from.
    EXPECT_EQ(slices, 35);
  }
  // Four fixed slices on two threads: no deblocking across slice edges.
  EncoderRig rig;
  rig.encoder().SetCpuCountQueryForTesting(&EightCores);
  SEncParamExt p = EncoderRig::Camera(640, 480);
  p.iMultipleThreadIdc = 2;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
  EncoderContext* ctx = rig.ctx();
  EXPECT_EQ(ctx->iMultipleThreadIdc, 2);
  // With filtering stopped at slice edges, no slice's filter needs samples of another slice, so
  // the slices can be deblocked in parallel.
  EXPECT_EQ(ctx->pSvcParam->iLoopFilterDisableIdc, 2);
  EXPECT_EQ(ctx->ppDqLayerList[0]->iLoopFilterDisableIdc, 2);
  EXPECT_TRUE(ctx->ppDqLayerList[0]->bDeblockingParallelFlag);
  EXPECT_EQ(ctx->ppDqLayerList[0]->iLayerSliceCapacity, 4);
  // Each slice writes its own bitstream when threads share a layer.
  EXPECT_TRUE(ctx->ppDqLayerList[0]->bSliceOwnsBitstream);
  EXPECT_NE(ctx->ppDqLayerList[0]->ppSliceInLayer[3]->sSliceBs.pBs, nullptr);
  // 640x480 is 40x30 = 1200 macroblocks; four equal slices take 300 each, so slice 3 starts at 3 *
  // 300 = 900.
  EXPECT_EQ(ctx->ppDqLayerList[0]->pFirstMbIdxOfSlice[3], 900);
  EXPECT_EQ(rig.encoder().Uninitialize(), 0);
  EXPECT_TRUE(rig.Has(kFreedAll)) << rig.All();
}

TEST(EncoderContextTest, BuffersAndReferenceCounts) {
  // 1280 * 720 * 3 / 2 = 1382400 bytes, the size of the raw 4:2:0 picture, plus 800.
  EXPECT_EQ(FrameBsEstimate(1280, 720), 1383200);
  EXPECT_EQ(ScratchBufferSize(1280), 5376);  // 5436 down to 64
  {
    EncoderRig rig;
    SEncParamExt p = EncoderRig::Camera(1280, 720);
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
    EncoderContext* ctx = rig.ctx();
    // Twice the frame estimate plus 800: 2 * 1383200 + 800 = 2767200.
    EXPECT_EQ(ctx->iSliceBufferSize[0], 2767200);
    EXPECT_EQ(ctx->pScratchBuf, nullptr);
    EXPECT_EQ(ctx->pDecPic, ctx->ppRefPicListExt[0]->pRef[0]);
    EXPECT_EQ(rig.CountPrefix("Info:WelsInitEncoderExt() exit, overall memory "
                              "usage: "),
              1);
  }
  struct RefCase {
    int usage;
    int num, max;  // what validation left
    int want_num, want_max;
  };
  // A count of -1 asks for an automatic choice, which ends as one reference. Explicit counts are
  // clipped by usage: 9 becomes 6 for camera video and 8 for screen content, while the maximum
  // stays at 9.
  const RefCase cases[] = {
      {CAMERA_VIDEO_REAL_TIME, -1, -1, 1, 1},
      {CAMERA_VIDEO_REAL_TIME, 9, 9, 6, 9},
      {SCREEN_CONTENT_REAL_TIME, 9, 9, 8, 9},
      {CAMERA_VIDEO_REAL_TIME, 4, 100, 4, 16},  // the pool has 17 slots
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usage << " " << c.num);
    SWelsSvcCodingParam p;
    FillDefaultCodingParam(&p);
    p.iUsageType = c.usage;
    p.iNumRefFrame = c.num;
    p.iMaxNumRefFrame = c.max;
    ClipRefFrameCounts(nullptr, &p);
    EXPECT_EQ(p.iNumRefFrame, c.want_num);
    EXPECT_EQ(p.iMaxNumRefFrame, c.want_max);
  }
}

TEST(EncoderContextTest, NullArgumentsAreRefused) {
  h264_testing::LogCapture log;
  SWelsSvcCodingParam p;
  FillDefaultCodingParam(&p);
  EncoderContext* ctx = nullptr;
  EXPECT_EQ(WelsInitEncoderExt(nullptr, &p, log.log()), 1);
  EXPECT_EQ(WelsInitEncoderExt(&ctx, nullptr, log.log()), 1);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(log.lines().size(), 2u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // pointer value after 0x varies between runs.
  EXPECT_EQ(
      log.lines()[1].rfind("Error:WelsInitEncoderExt(), NULL == ppCtx(0x", 0),
      0u);
  WelsUninitEncoderExt(nullptr);
  // Uninitialising accepts both a null argument and a pointer to a null context, so a caller can
  // clean up after a refused set-up without checking.
  WelsUninitEncoderExt(&ctx);
  EXPECT_EQ(ForceCodingIDR(nullptr, 0), 1);
}

TEST(EncoderContextTest, SliceBudgetAboveTheFrameIsCapped) {
  EncoderRig rig;
  SEncParamExt p = EncoderRig::Camera(176, 144);
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  // The largest int32_t. Adding any overhead to it unclipped would overflow, so the buffer size
  // must come from the frame estimate instead.
  p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 0x7fffffff;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
  EXPECT_EQ(rig.ctx()->iSliceBufferSize[0],
            2 * FrameBsEstimate(176, 144) + 800);
}

TEST(EncoderContextTest, HugeReferenceCountStaysInsideThePool) {
  EncoderRig rig;
  SEncParamExt p = EncoderRig::Camera(176, 144);
  p.iNumRefFrame = 100;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
  const EncoderContext* ctx = rig.ctx();
  EXPECT_LE(ctx->pSvcParam->iMaxNumRefFrame, kMaxRefPicCount);
  // The pool has one picture more than the references, for the picture being coded: 16 references
  // make 17 slots.
  EXPECT_EQ(ctx->ppRefPicListExt[0]->iPicCount,
            ctx->pSvcParam->iMaxNumRefFrame + 1);
  EXPECT_GE(ctx->pSvcParam->iNumRefFrame, 1);
  EXPECT_LE(ctx->pSvcParam->iNumRefFrame, 6);
  EXPECT_GE(rig.CountPrefix("Warning:iMaxNumRefFrame(100) adjusted to 16"), 1)
      << rig.All();
}

TEST(EncoderContextTest, LayersShareMotionArraysByHalves) {
  EncoderRig rig;
  SEncParamExt p = EncoderRig::Camera(352, 288);
  p.iSpatialLayerNum = 2;
  p.sSpatialLayers[0] = p.sSpatialLayers[0];
  p.sSpatialLayers[0].iVideoWidth = 176;
  p.sSpatialLayers[0].iVideoHeight = 144;
  p.sSpatialLayers[1] = p.sSpatialLayers[0];
  p.sSpatialLayers[1].iVideoWidth = 352;
  p.sSpatialLayers[1].iVideoHeight = 288;
  p.sSpatialLayers[0].iSpatialBitrate = 200000;
  p.sSpatialLayers[1].iSpatialBitrate = 300000;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
  const EncoderContext* ctx = rig.ctx();
  const int n = 22 * 18;  // macroblocks of the top layer
  EXPECT_EQ(ctx->ppMbListD[0][0].sMv, ctx->pMvUnitBlock4x4);
  // The second half begins at a distance set by the top layer's size, not by the layer before: n
  // is 396, so 396 * 16 = 6336 vectors in, and 396 * 4 reference indices in.
  EXPECT_EQ(ctx->ppMbListD[1][0].sMv, ctx->pMvUnitBlock4x4 + n * 16);
  EXPECT_EQ(ctx->ppMbListD[1][0].pRefIndex, ctx->pRefIndexBlock4x4 + n * 4);
  // The macroblock records, unlike the motion arrays, are packed end to end: 176x144 is 11x9 = 99
  // macroblocks.
  EXPECT_EQ(ctx->ppMbListD[1], ctx->ppMbListD[0] + 99);
  const SMbRecord& mb = ctx->ppMbListD[1][23];  // column 1 of row 1
  EXPECT_EQ(mb.iMbX, 1);
  EXPECT_EQ(mb.iMbY, 1);
  // One bit for each of four neighbours. Inside the picture all four are set, macroblock 0 has
  // none, and the last of row 0 has only its left one.
  EXPECT_EQ(mb.uiNeighbourFlags, 0x0f);
  EXPECT_EQ(ctx->ppMbListD[1][0].uiNeighbourFlags, 0);
  EXPECT_EQ(ctx->ppMbListD[1][21].uiNeighbourFlags, 0x01);  // end of row 0
  // Coordinates and block offsets per layer; the strides differ, so do the
  // offset tables.
  EXPECT_EQ(ctx->pStrideTab->pMbIndexX[1][23], 1);
  EXPECT_EQ(ctx->pStrideTab->pMbIndexY[1][23], 1);
  // Layer 0 is 11 macroblocks wide, so its last one, 98 = 8 * 11 + 10, lies in row 8.
  EXPECT_EQ(ctx->pStrideTab->pMbIndexY[0][98], 8);
  const SBlockOffsets* low = ctx->pStrideTab->pStrideDecBlockOffset[0][0];
  const SBlockOffsets* top = ctx->pStrideTab->pStrideDecBlockOffset[1][0];
  EXPECT_NE(low, top);
  EXPECT_EQ(top, ctx->pStrideTab->pStrideDecBlockOffset[1][1]);
  SBlockOffsets want;
  FillBlockOffsets(&want, ctx->ppRefPicListExt[1]->pRef[0]->iPlaneStride[0],
                   ctx->ppRefPicListExt[1]->pRef[0]->iPlaneStride[1]);
  EXPECT_EQ(std::memcmp(&want, top, sizeof want), 0);
  EXPECT_EQ(ctx->iSpsNum, 1);
  // Scalable layers share one stream: a plain SPS for the base, a subset SPS for the layer above
  // it, and a PPS for each.
  EXPECT_EQ(ctx->iSubsetSpsNum, 1);
  EXPECT_EQ(ctx->iPpsNum, 2);
}

TEST(EncoderContextTest, ScreenScratchBufferOnlyForFineRefinement) {
  for (int refine : {1, 4}) {
    SCOPED_TRACE(refine);
    EncoderRig rig;
    SEncParamExt p = EncoderRig::Camera(640, 368);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iComplexityMode = HIGH_COMPLEXITY;  // low complexity forces 1
    p.iSubPelRefine = refine;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
    const EncoderContext* ctx = rig.ctx();
    EXPECT_EQ(ctx->pScratchBuf != nullptr, refine > 1);
    EXPECT_EQ(ctx->ppRefPicListExt[0]->pRef[0]->pSubPelBuf != nullptr,
              refine > 1);
    EXPECT_NE(ctx->pVaa->pVaaBlockStaticIdc[0], nullptr);
  }
}

TEST(EncoderContextTest, EveryFailedAllocationReleasesEverything) {
  struct FaultCase {
    int w, h, layers;
  };
  const FaultCase cases[] = {
      {176, 144, 1}, {352, 288, 1}, {176, 144, 2}, {352, 288, 2}};
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.layers);
    SEncParamExt p = EncoderRig::Camera(c.w, c.h);
    p.iSpatialLayerNum = c.layers;
    if (c.layers == 2) {
      p.sSpatialLayers[1] = p.sSpatialLayers[0];
      p.sSpatialLayers[0].iVideoWidth = c.w / 2;
      p.sSpatialLayers[0].iVideoHeight = c.h / 2;
      p.sSpatialLayers[0].iSpatialBitrate = 200000;
      p.sSpatialLayers[1].iSpatialBitrate = 300000;
    }
    bool done = false;
    // Each pass uses a fresh rig and fails one allocation later than the pass before, so every
    // allocation of the set-up is hit in turn. The first success means k has passed the last one;
    // the limit of 1000 only stops a set-up that never succeeds.
    for (uint32_t k = 1; k < 1000 && !done; ++k) {
      EncoderRig rig;
      rig.encoder().FailAllocationAtForTesting(k);
      const int rc = rig.encoder().InitializeExt(&p);
      if (rc == 0) {
        done = true;  // k is beyond the allocations one set-up makes
        EXPECT_GT(k, 20u);
      } else {
        ASSERT_EQ(rc, 1) << k;
        ASSERT_EQ(rig.ctx(), nullptr);
        // Checked before Uninitialize: the failed set-up must have freed everything itself, and
        // exactly once.
        ASSERT_EQ(rig.Count(kFreedAll), 1) << k << "\n" << rig.All();
      }
      rig.encoder().Uninitialize();
    }
    EXPECT_TRUE(done);
  }
}

TEST(SliceBufferTest, PerThreadBuffersAndGrowth) {
  {
    EncoderRig rig;
    rig.encoder().SetCpuCountQueryForTesting(&EightCores);
    SEncParamExt p = EncoderRig::Camera(640, 480);
    p.iMultipleThreadIdc = 2;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
    const DqLayer* layer = rig.ctx()->ppDqLayerList[0];
    EXPECT_TRUE(layer->bSliceBufferPerThread);
    EXPECT_EQ(layer->sSliceBufferInfo[0].iMaxSliceNum, 18);
    EXPECT_EQ(layer->sSliceBufferInfo[1].iMaxSliceNum, 18);
    EXPECT_EQ(layer->sSliceBufferInfo[2].pSliceBuffer, nullptr);
    EXPECT_EQ(layer->iLayerSliceCapacity, 36);
    // The layer's list joins the threads' buffers in order: entries 0 to 17 are thread 0's, and
    // entry 18 is the first record of thread 1.
    EXPECT_EQ(layer->ppSliceInLayer[18],
              &layer->sSliceBufferInfo[1].pSliceBuffer[0]);
  }
  // A partition of macroblocks 0..99 that coded up to 49 with 10 records.
  EXPECT_EQ(GrownSliceCount(10, 2, 0, 99, 49), 15);
  EXPECT_EQ(GrownSliceCount(35, 1, 0, 0, 0), 70);
  EXPECT_EQ(GrownSliceCount(0, 1, 0, 0, 0), 0);

  EncoderRig rig;
  SEncParamExt p = EncoderRig::Camera(640, 480);
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
  EncoderContext* ctx = rig.ctx();
  DqLayer* layer = ctx->ppDqLayerList[0];
  EXPECT_EQ(layer->iLayerSliceCapacity, 35);
  // A marker value, to show that growing the lists carries their old contents over.
  layer->pFirstMbIdxOfSlice[34] = 1234;
  for (int want : {70, 140}) {
    ASSERT_EQ(DynSliceRealloc(ctx, layer), 0);
    EXPECT_EQ(layer->sSliceBufferInfo[0].iMaxSliceNum, want);
    EXPECT_EQ(layer->iLayerSliceCapacity, want);
    // Growth moves the records, so the list must point into the new buffer; the records added
    // start with index -1.
    EXPECT_EQ(layer->ppSliceInLayer[want - 1],
              &layer->sSliceBufferInfo[0].pSliceBuffer[want - 1]);
    EXPECT_EQ(layer->ppSliceInLayer[want - 1]->iSliceIdx, -1);
    EXPECT_EQ(layer->pFirstMbIdxOfSlice[34], 1234);  // kept
  }
  // A failed growth leaves the buffer as it was.
  ctx->pMemAlign->FailAllocationAt(1);
  EXPECT_EQ(DynSliceRealloc(ctx, layer), 1);
  EXPECT_EQ(layer->sSliceBufferInfo[0].iMaxSliceNum, 140);
  EXPECT_TRUE(
      rig.Has("Error:CWelsH264SVCEncoder::ReallocateSliceList: "
              "pNewSliceList is NULL"));
  // The buffer grows but the lists cannot: the list still points at live
  // records (ASan would tell).
  ctx->pMemAlign->FailAllocationAt(2);
  EXPECT_EQ(DynSliceRealloc(ctx, layer), 1);
  EXPECT_EQ(layer->sSliceBufferInfo[0].iMaxSliceNum, 280);
  // After a half-finished growth the two counts differ: 280 records exist but the list still has
  // 140 entries, so only iLayerSliceCapacity bounds an index into it.
  EXPECT_EQ(layer->iLayerSliceCapacity, 140);
  EXPECT_EQ(layer->ppSliceInLayer[139]->iSliceIdx, -1);
  // A null context gives a code of its own, distinct from the 1 of a failed allocation.
  EXPECT_EQ(DynSliceRealloc(nullptr, layer), 16);
  rig.encoder().Uninitialize();
  EXPECT_TRUE(rig.Has(kFreedAll)) << rig.All();
}

}  // namespace
