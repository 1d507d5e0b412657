// The encoder's own video processing: pixel work on I420 picture maps,
// asked for by method number (Process/Get/Set), so that the preprocessor
// reads as a client of a processing library. Methods not built yet answer
// kVpUnsupported and change nothing.
#ifndef CODEC_H264_ENCODER_VIDEO_PROCESSING_H_
#define CODEC_H264_ENCODER_VIDEO_PROCESSING_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
class CWelsThreadPool;
}  // namespace WelsCommon

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

constexpr int32_t kVpInterfaceVersion = 0x8101;

enum EVpMethod {
  METHOD_DENOISE = 2,
  METHOD_SCENE_CHANGE_DETECTION_VIDEO = 3,
  METHOD_SCENE_CHANGE_DETECTION_SCREEN = 4,
  METHOD_DOWNSAMPLE = 5,
  METHOD_VAA_STATISTICS = 6,
  METHOD_BACKGROUND_DETECTION = 7,
  METHOD_ADAPTIVE_QUANT = 8,
  METHOD_COMPLEXITY_ANALYSIS = 9,
  METHOD_COMPLEXITY_ANALYSIS_SCREEN = 10,
  METHOD_SCROLL_DETECTION = 12,
};

enum EVpResult {
  kVpOk = 0,
  kVpInvalidArg = 1,
  kVpUnsupported = 2,
};

constexpr int32_t kVpFormatI420 = 23;

// A rectangle of an I420 picture: the planes' first samples, their strides
// and the size in luma samples.
struct SPixMap {
  uint8_t* pPixel[3];
  int32_t iStride[3];
  int32_t iRectWidth;
  int32_t iRectHeight;
  int32_t eFormat;
};

class IWelsVP {
 public:
  virtual ~IWelsVP() = default;
  virtual int32_t Process(int32_t method, SPixMap* src, SPixMap* dst) = 0;
  virtual int32_t Get(int32_t method, void* result) = 0;
  virtual int32_t Set(int32_t method, void* param) = 0;
};

// Null for a version other than kVpInterfaceVersion or out of memory.
IWelsVP* CreateVpInterface(int32_t version);
void DestroyVpInterface(IWelsVP* vp, int32_t version);

// Method 5 on its own: scales the src rectangle onto the dst rectangle.
// Each output sample is the bilinear value at the source position of its
// centre, (x + 0.5) * sw / dw - 0.5, in 1/256 steps with edge samples
// repeated; so a constant stays constant and 2:1 lands on the midpoint of
// each pair. Downscaling beyond 2:1 aliases like any two-tap filter.
int32_t DownsampleI420(const SPixMap* src, SPixMap* dst);

// Method 3: how much a camera picture changed against the one before it.
// Designed to tell a cut from motion: each 8x8 luma block of `cur` is
// compared with the co-located block of `ref` and with it shifted by 4
// samples in each of the eight directions (so pans and moving objects of
// up to a few samples a frame still find their match), keeping the
// smallest mean absolute difference. A block counts as changed when even
// that exceeds 12 per sample. Three quarters of the blocks changed is a
// large change (2), a third a medium one (1), else 0. A large change is
// counted again with the picture's global vector (up to 64 samples each
// way) and its eight neighbours as further candidates, so that a fast pan
// the motion search can follow is not taken for a cut.
struct SSceneChangeResult {
  int32_t eSceneChangeIdc;  // 0, 1 or 2
  int32_t iChangedBlocks;
  int32_t iBlocks;
  // The global vector the blocks were counted again with (whole samples),
  // when a large change made it looked for and most of the picture
  // follows it.
  bool bGlobalMv;
  int32_t iGlobalMvX;
  int32_t iGlobalMvY;
};
// `sad8x8` is the 8x8 SAD kernel to run (the function table's); null
// takes the portable one. Given a pool, bands of block rows run on it and
// the caller (the counts do not depend on the cut). `previous`, the result
// for the picture before, lends its global vector as the first guess.
int32_t SceneChangeDetectI420(const SPixMap* cur,
                              const SPixMap* ref,
                              SSceneChangeResult* result,
                              int32_t (*sad8x8)(const uint8_t*,
                                                int32_t,
                                                const uint8_t*,
                                                int32_t) = nullptr,
                              WelsCommon::CWelsThreadPool* pool = nullptr,
                              const SSceneChangeResult* previous = nullptr);

// Method 6: per-macroblock statistics of a picture against the one
// before it, in one pass over both. Designed to feed the mode decision
// and adaptive quantisation without a second look at the samples: for
// each 16x16 luma macroblock the SAD of each of its 8x8 blocks against the
// co-located reference block (which quarters changed, the split the
// partition hint suggests), the sum and the sum of squares of its samples
// (its variance: flat areas show quantisation most), and, when asked, the
// 16x16 squared difference (the change's energy). Macroblocks reaching
// past the rectangle count only their samples inside it.
struct SVaaStatistics {
  // Each but the SADs may be null: not computed.
  int32_t* pSad8x8;            // four per macroblock, raster
  int32_t* pSum16x16;          // one per macroblock
  int32_t* pSumOfSquare16x16;  // one per macroblock
  int32_t* pSsd16x16;          // one per macroblock
};
int32_t VaaStatisticsI420(const SPixMap* cur,
                          const SPixMap* ref,
                          SVaaStatistics* out);

// Method 7: macroblocks where nothing moved. Designed for still
// backgrounds behind a moving subject: a 16x16 luma macroblock is
// background when each of its four 8x8 blocks differs from the co-located
// block of `ref` by at most 2 per sample on average and by no more than 24
// at any sample, and both chroma 8x8 blocks by at most 2 on average. One
// flag byte per macroblock of the rectangle (rounded up) goes to `flags`.
int32_t BackgroundDetectI420(const SPixMap* cur,
                             const SPixMap* ref,
                             uint8_t* flags);

// The analyses the frame driver asks for on a P picture, as calls a test
// can replace with recording fakes.
struct SPictureAnalyses {
  int32_t (*pfVaaStatistics)(const SPixMap*, const SPixMap*, SVaaStatistics*);
  int32_t (*pfBackgroundDetect)(const SPixMap*, const SPixMap*, uint8_t*);
};
inline constexpr SPictureAnalyses kOwnPictureAnalyses = {VaaStatisticsI420,
                                                         BackgroundDetectI420};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_VIDEO_PROCESSING_H_
