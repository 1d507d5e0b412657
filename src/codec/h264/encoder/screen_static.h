// Decisions that let screen and background macroblocks skip the motion
// search: background skip, static blocks at the same or the scrolled place,
// the screen partition choice with merging back to 16x8 / 8x16, the scroll
// hint of the search records and the reference-QP update after coding.
// Each takes what the mode decision already knows as plain values, so the
// decisions can be checked without a running encoder.
//
//   if (BackgroundSkipQualifies(bg)) { /* code as zero-vector MB */ }
//   StaticDecision d = DecideStatic8x8(check, skip_mv, ref_qp);
#ifndef CODEC_H264_ENCODER_SCREEN_STATIC_H_
#define CODEC_H264_ENCODER_SCREEN_STATIC_H_

#include <cstddef>
#include <cstdint>

#include "codec/h264/encoder/encoder_picture.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

inline constexpr uint32_t kMbTypeP16x16 = 0x8;
inline constexpr uint32_t kMbTypeP16x8 = 0x10;
inline constexpr uint32_t kMbTypeP8x16 = 0x20;
inline constexpr uint32_t kMbTypeP8x8 = 0x40;
inline constexpr uint32_t kMbTypePSkip = 0x100;
inline constexpr uint32_t kMbTypeBackgroundSkip = 0x10000;

// The "all four skip" flag carried along a macroblock row: kept only while
// neither the left nor the upper neighbour is background, and then the
// inverse of the upper-right neighbour's flag.
bool UpdateAllFourSkip(bool all_four_skip,
                       bool left_background,
                       bool top_background,
                       bool top_right_background);

struct BackgroundSkipInput {
  bool bIPicture = false;
  bool bBackground = false;         // the analysis' flag of this macroblock
  bool bColocatedRefIntra = false;  // co-located reference macroblock
  int32_t iRefQp = 0;               // QP of the co-located reference MB
  int32_t iCurQp = 0;
  int32_t iPredSkipSad = 0;
  int32_t iChromaSadCb = 0;  // 8x8, source against reference, co-located
  int32_t iChromaSadCr = 0;
  // The co-located reference macroblock was P-skip in a P picture, with
  // this stored skip SAD.
  bool bColocatedRefPSkipInP = false;
  int32_t iColocatedRefSkipSad = 0;
};
// True when the macroblock may be coded at its skip vector without a
// search (as P-skip when that vector is zero).
bool BackgroundSkipQualifies(const BackgroundSkipInput& in);

struct RefQpInput {
  uint8_t uiCbp = 0;
  bool bColocatedPred = false;
  bool bIPicture = false;
  bool bBlockCopy = false;  // the layer codes with block copy
  int8_t iRefQp = 0;        // the reference's QP at this macroblock
  uint8_t uiQpLuma = 0;
};
// The QP remembered for a coded macroblock: the reference's when nothing
// was coded on top of a co-located prediction, else its own. A background
// skip is turned into the P-skip it is written as.
int8_t MdUpdateRefQp(const RefQpInput& in, uint32_t* mb_type);

// Block-static classes of the four 8x8 blocks of a macroblock.
enum : int32_t {
  kNotStatic = 0,
  kStaticSamePlace = 1,
  kStaticScrolledPlace = 2,
};

// Reads the four classes (raster order) from the static map, two entries
// per macroblock per row. False, with the classes cleared, when the
// macroblock or the map does not cover it.
bool ReadStaticClasses(const int32_t* static_map,
                       size_t map_entries,
                       int32_t mb_x,
                       int32_t mb_y,
                       int32_t width_mbs,
                       int32_t height_mbs,
                       int32_t classes[4]);

struct ChromaPlanes {
  const uint8_t* pCb = nullptr;
  const uint8_t* pCr = nullptr;
  int32_t iStride = 0;
};

struct StaticCheck {
  bool bIPicture = false;
  bool bSccOpt = false;
  int32_t iQpLuma = 0;
  int32_t iClasses[4] = {};
  int32_t iMbX = 0, iMbY = 0;
  int32_t iWidthMbs = 0, iHeightMbs = 0;
  ChromaPlanes sSrc;                      // the picture being coded
  const ChromaPlanes* pRefSrc = nullptr;  // the reference's source, if kept
  bool bScrollDetected = false;
  int32_t iScrollMvX = 0, iScrollMvY = 0;  // whole luma samples
};

// With the screen option, low QPs keep their full search: a static copy
// would throw away the detail such rates pay for.
bool Static8x8Enabled(bool scc_opt, int32_t qp);
bool IsStaticAtSamePlace(const StaticCheck& c);
bool IsStaticAtScrolledPlace(const StaticCheck& c);

struct StaticDecision {
  bool bDecided = false;
  int32_t iMode = -1;   // 0 same place, 1 scrolled place
  SMVUnitXY sMv{0, 0};  // quarter samples
  bool bSkip = false;   // P-skip, else 16x16 with residual
};
// One static mode (0 same place, 1 scrolled place): false when its check
// fails; else `d` takes the mode, its vector and whether the macroblock is
// skipped, as DecideStatic8x8 describes.
bool MdTryStaticMode(const StaticCheck& c,
                     int32_t mode,
                     SMVUnitXY skip_mv,
                     int32_t ref_qp,
                     StaticDecision* d);
// The static 8x8 decision: same place first, then the scrolled place. The
// macroblock is skipped when its skip vector equals the static vector and
// the reference was coded about as finely (or finely enough).
StaticDecision DecideStatic8x8(const StaticCheck& c,
                               SMVUnitXY skip_mv,
                               int32_t ref_qp);

// The macroblock type after the screen 8x8 partitioning: 16x8 or 8x16 when
// exactly one pairing of the four 8x8 vectors (raster order) is equal, 8x8
// otherwise (all four equal included).
uint32_t TryPartitionMerge(const SMVUnitXY mv[4]);

// Sub-partition of one 8x8 block from its candidate costs: 4x4 (8) only
// when the 8x8 cost is above 1.1 times its own, then 8x4 (2) and 4x8 (4)
// replace it when not costlier; 8x8 (1) otherwise.
struct SubPartition {
  uint8_t uiSubType = 1;
  int32_t iCost = 0;
};
SubPartition ChooseSubPartition(int32_t cost8x8,
                                int32_t cost4x4,
                                int32_t cost8x4,
                                int32_t cost4x8);

// The scroll vector as the search hint (whole samples). Vectors feed
// vector-cost tables as indices, so a hint beyond +-`range` samples (the
// search range the tables cover) is clamped to it.
SMVUnitXY ScrollHint(int32_t scroll_x, int32_t scroll_y, int32_t range);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SCREEN_STATIC_H_
