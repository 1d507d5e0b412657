// Inter prediction as the decoder forms it: reference pictures with their
// half-sample planes, quarter-sample luma and eighth-sample chroma motion
// compensation, and the motion-vector predictors of 16x16 blocks.
#ifndef CODEC_H264_ENCODER_INTER_PRED_H_
#define CODEC_H264_ENCODER_INTER_PRED_H_

#include <cstdint>
#include <vector>

#include "base/rtc_base/uninitialised_allocator.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
class CWelsThreadPool;
}

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Luma samples of replicated border around every reference plane. Motion
// vectors are kept so that a block and its filter taps stay inside it.
constexpr int32_t kRefPad = 32;

// A reconstructed picture kept for prediction: its planes as coded, the
// luma plane with its border, and the three half-sample planes over the
// same area (horizontal half at x + 1/2, vertical at y + 1/2, centre at
// both), each computed with the picture's edge samples repeated, as the
// decoder clamps its sample positions.
// Motion-compensation kernels. AvgBlock: the rounded average of two
// w x h blocks whose rows are `s` apart. ChromaBlock: the eighth-sample
// bilinear (fx, fy in 0..7) of a w x h block whose (w + 1) x (h + 1)
// source samples are readable at `src`.
using AvgBlockFunc = void (*)(const uint8_t* p,
                              const uint8_t* q,
                              int32_t s,
                              int32_t w,
                              int32_t h,
                              uint8_t* dst,
                              int32_t ds);
using ChromaBlockFunc = void (*)(const uint8_t* src,
                                 int32_t ss,
                                 int32_t fx,
                                 int32_t fy,
                                 int32_t w,
                                 int32_t h,
                                 uint8_t* dst,
                                 int32_t ds);
void AvgBlock(const uint8_t* p,
              const uint8_t* q,
              int32_t s,
              int32_t w,
              int32_t h,
              uint8_t* dst,
              int32_t ds);
void ChromaBlock(const uint8_t* src,
                 int32_t ss,
                 int32_t fx,
                 int32_t fy,
                 int32_t w,
                 int32_t h,
                 uint8_t* dst,
                 int32_t ds);
// SadAvgBlock: the SAD of a w x h source block (rows `ss` apart) against
// the rounded average of p and q, which AvgBlock would write out.
using SadAvgBlockFunc = int32_t (*)(const uint8_t* src,
                                    int32_t ss,
                                    const uint8_t* p,
                                    const uint8_t* q,
                                    int32_t s,
                                    int32_t w,
                                    int32_t h);
int32_t SadAvgBlock(const uint8_t* src,
                    int32_t ss,
                    const uint8_t* p,
                    const uint8_t* q,
                    int32_t s,
                    int32_t w,
                    int32_t h);
// The sub-sample step's four positions in one pass over the source:
// SadFourBlocks gives the SADs of a w x h source block against the blocks
// at refs[0..3] (rows `s` apart), SadAvgFourBlocks against the rounded
// averages of p[k] and q[k]; out[k] is what SAD or SadAvgBlock would give
// for position k.
using SadFourBlocksFunc = void (*)(const uint8_t* src,
                                   int32_t ss,
                                   const uint8_t* const* refs,
                                   int32_t s,
                                   int32_t w,
                                   int32_t h,
                                   int32_t* out);
using SadAvgFourBlocksFunc = void (*)(const uint8_t* src,
                                      int32_t ss,
                                      const uint8_t* const* p,
                                      const uint8_t* const* q,
                                      int32_t s,
                                      int32_t w,
                                      int32_t h,
                                      int32_t* out);
void SadFourBlocks(const uint8_t* src,
                   int32_t ss,
                   const uint8_t* const* refs,
                   int32_t s,
                   int32_t w,
                   int32_t h,
                   int32_t* out);
void SadAvgFourBlocks(const uint8_t* src,
                      int32_t ss,
                      const uint8_t* const* p,
                      const uint8_t* const* q,
                      int32_t s,
                      int32_t w,
                      int32_t h,
                      int32_t* out);
// The same for 16x16 blocks by 8x8 quarter: out[k][q] is position k's SAD
// over quarter q (raster order), so that the four sum to its whole SAD.
using SadFourQuartersFunc = void (*)(const uint8_t* src,
                                     int32_t ss,
                                     const uint8_t* const* refs,
                                     int32_t s,
                                     int32_t (*out)[4]);
using SadAvgFourQuartersFunc = void (*)(const uint8_t* src,
                                        int32_t ss,
                                        const uint8_t* const* p,
                                        const uint8_t* const* q,
                                        int32_t s,
                                        int32_t (*out)[4]);
void SadFourQuarters(const uint8_t* src,
                     int32_t ss,
                     const uint8_t* const* refs,
                     int32_t s,
                     int32_t (*out)[4]);
void SadAvgFourQuarters(const uint8_t* src,
                        int32_t ss,
                        const uint8_t* const* p,
                        const uint8_t* const* q,
                        int32_t s,
                        int32_t (*out)[4]);
// A 16x16 block's SATD against `b` by 8x8 quarter, in raster order: each
// the quarter's own SATD, the four summing to the whole block's.
using SatdQuartersFunc = void (*)(const uint8_t* a,
                                  int32_t as,
                                  const uint8_t* b,
                                  int32_t bs,
                                  int32_t* out);
void SatdQuarters16x16(const uint8_t* a,
                       int32_t as,
                       const uint8_t* b,
                       int32_t bs,
                       int32_t* out);
struct McKernels {
  AvgBlockFunc avg = AvgBlock;
  ChromaBlockFunc chroma = ChromaBlock;
  SadAvgBlockFunc sad_avg = SadAvgBlock;
  SadFourBlocksFunc sad4 = SadFourBlocks;
  SadAvgFourBlocksFunc sad_avg4 = SadAvgFourBlocks;
  SadFourQuartersFunc sad4_quarters = SadFourQuarters;
  SadAvgFourQuartersFunc sad_avg4_quarters = SadAvgFourQuarters;
  SatdQuartersFunc satd_quarters = SatdQuarters16x16;
};
// The best kernels for the CPU described by `cpu_flags`.
McKernels McKernelsFor(uint32_t cpu_flags);

struct RefPicture {
  IntraPlanes planes;
  McKernels mc;         // what predictions from this picture run on
  int32_t iStride = 0;  // of the padded luma planes
  // Written whole by BuildHalfSamplePlanes before any read: no zero fill
  // on the picture's first use.
  using Plane = webrtc::UninitialisedBytes;
  Plane full, half_h, half_v, half_hv;
  int32_t iFrameNum = 0;
  int32_t iPoc = 0;
  int32_t iTemporalId = 0;
  int32_t iId = 0;  // tells pictures apart when deblocking compares them
  // What the next picture's skip check reads of this one: whether it was a
  // P picture, and per macroblock whether it was skipped (1 weighed as a
  // skip, 2 skipped as still background) and at what cost (luma plus
  // chroma SAD; 0 when not skipped or background).
  bool bP = false;
  std::vector<uint8_t> mb_skipped;
  std::vector<int32_t> mb_skip_cost;
  // Per macroblock the QP its samples were coded at (a skip in place keeps
  // its reference's) and whether it was intra; empty when not recorded.
  std::vector<int8_t> mb_ref_qp;
  std::vector<uint8_t> mb_intra;
  // Where each macroblock's 16x16 search ended (x, y, quarter samples);
  // empty for a picture that searched nothing.
  std::vector<int16_t> mb_search_mv;
  // Long-term references: the index, the frame_num at which the picture
  // was marked, and the receiver's answer (0 none yet, 1 confirmed, 2
  // failed).
  bool bIsLongRef = false;
  int32_t iLongTermPicNum = -1;
  int32_t iMarkFrameNum = -1;
  uint8_t uiRecieveConfirmed = 0;

  const uint8_t* At(const Plane& p, int32_t x, int32_t y) const {
    return p.data() + (y + kRefPad) * iStride + x + kRefPad;
  }
};

// Copies `rec` into `ref` and fills the border and the half-sample planes.
// The rows of the 6-tap filter: horizontal intermediates of one row of
// the edge-extended picture (unrounded, they fit 16 bits), and from them
// and the picture one output row of the three half-sample planes. `e`
// points at the row's first output position, with 2 samples before it and
// 3 after each position readable, and rows `ew` apart; `m` likewise with
// rows `pw` apart.
using HalfSampleMidRowFunc = void (*)(const uint8_t* e, int16_t* m, int32_t n);
using HalfSampleOutRowFunc = void (*)(const uint8_t* e,
                                      int32_t ew,
                                      const int16_t* m,
                                      int32_t pw,
                                      int32_t n,
                                      uint8_t* hh,
                                      uint8_t* hv,
                                      uint8_t* hj);
void HalfSampleMidRow(const uint8_t* e, int16_t* m, int32_t n);
void HalfSampleOutRow(const uint8_t* e,
                      int32_t ew,
                      const int16_t* m,
                      int32_t pw,
                      int32_t n,
                      uint8_t* hh,
                      uint8_t* hv,
                      uint8_t* hj);
struct HalfSampleRows {
  HalfSampleMidRowFunc mid = HalfSampleMidRow;
  HalfSampleOutRowFunc out = HalfSampleOutRow;
};
HalfSampleRows HalfSampleRowsFor(uint32_t cpu_flags);
// Working rows of the filter, kept between pictures so that building the
// planes allocates (and clears) nothing once sizes settle.
struct HalfSampleScratch {
  webrtc::UninitialisedBytes ext;
  std::vector<int16_t, webrtc::UninitialisedAllocator<int16_t>> mid;
};

// Given a pool, the rows are shared out in `parts` runs of each of two
// passes (the extended rows with their horizontal intermediates, then the
// planes), queued as one run of pieces.
void BuildHalfSamplePlanes(const IntraPlanes& rec,
                           RefPicture* ref,
                           const HalfSampleRows& rows = {},
                           HalfSampleScratch* scratch = nullptr,
                           WelsCommon::CWelsThreadPool* pool = nullptr,
                           int32_t parts = 1);
// The same from the planes already in `ref` (moved there, not copied).
void BuildHalfSamplePlanesInPlace(RefPicture* ref,
                                  const HalfSampleRows& rows = {},
                                  HalfSampleScratch* scratch = nullptr,
                                  WelsCommon::CWelsThreadPool* pool = nullptr,
                                  int32_t parts = 1);

// The same planes a run of rows at a time, for building them while the
// picture is still being filtered: SizeHalfSamplePlanes sizes `ref`'s planes
// for `rec` (writing no sample), BuildHalfSampleRowRun writes padded rows
// y0..y1-1 of them from `rec`'s luma rows up to HalfSampleRowsReading(y1)
// - 1 alone (its working rows in `scratch`). Runs that cover 0..ph give the
// bytes of BuildHalfSamplePlanes.
void SizeHalfSamplePlanes(const IntraPlanes& rec, RefPicture* ref);
void BuildHalfSampleRowRun(const IntraPlanes& rec,
                           RefPicture* ref,
                           const HalfSampleRows& rows,
                           HalfSampleScratch* scratch,
                           int32_t y0,
                           int32_t y1);
// The padded rows that luma rows 0..final-1 of a picture `height` rows
// high are enough for.
int32_t HalfSampleRowsFrom(int32_t final, int32_t height);

// Whether a w x h block at (x, y) moved by the quarter-sample vector
// (mvx, mvy) reads only inside the padded planes.
inline bool LumaMvInside(const RefPicture& ref,
                         int32_t x,
                         int32_t y,
                         int32_t mvx,
                         int32_t mvy,
                         int32_t w,
                         int32_t h) {
  const int32_t pw = ref.planes.iMbWidth * 16, ph = ref.planes.iMbHeight * 16;
  const int32_t x0 = x + (mvx >> 2), y0 = y + (mvy >> 2);
  // One more sample to the right and below for the quarter positions.
  return x0 >= -kRefPad && y0 >= -kRefPad && x0 + w + 1 <= pw + kRefPad &&
         y0 + h + 1 <= ph + kRefPad;
}

// The two planes (and offsets) whose average gives the quarter-sample
// position (mvx, mvy) of the block at (x, y); a position on a plane takes
// it twice.
inline void LumaPlanePair(const RefPicture& ref,
                          int32_t x,
                          int32_t y,
                          int32_t mvx,
                          int32_t mvy,
                          const uint8_t** pp,
                          const uint8_t** qq) {
  const int32_t x0 = x + (mvx >> 2), y0 = y + (mvy >> 2);
  const int32_t fx = mvx & 3, fy = mvy & 3;
  const int32_t s = ref.iStride;
  const uint8_t* F = ref.At(ref.full, x0, y0);
  const uint8_t* H = ref.At(ref.half_h, x0, y0);
  const uint8_t* V = ref.At(ref.half_v, x0, y0);
  const uint8_t* J = ref.At(ref.half_hv, x0, y0);
  const uint8_t* p = F;
  const uint8_t* q = F;
  switch (fy * 4 + fx) {
    case 0:
      break;
    case 1:
      q = H;
      break;
    case 2:
      p = q = H;
      break;
    case 3:
      p = H, q = F + 1;
      break;
    case 4:
      q = V;
      break;
    case 5:
      p = H, q = V;
      break;
    case 6:
      p = H, q = J;
      break;
    case 7:
      p = H, q = V + 1;
      break;
    case 8:
      p = q = V;
      break;
    case 9:
      p = V, q = J;
      break;
    case 10:
      p = q = J;
      break;
    case 11:
      p = J, q = V + 1;
      break;
    case 12:
      p = V, q = F + s;
      break;
    case 13:
      p = V, q = H + s;
      break;
    case 14:
      p = J, q = H + s;
      break;
    default:
      p = V + 1, q = H + s;
      break;
  }
  *pp = p;
  *qq = q;
}

// The luma prediction of that block (the vector must be inside): full and
// half samples from the planes, quarter samples as the rounded average of
// the two nearest of them.
void PredictLuma(const RefPicture& ref,
                 int32_t x,
                 int32_t y,
                 int32_t mvx,
                 int32_t mvy,
                 int32_t w,
                 int32_t h,
                 uint8_t* dst,
                 int32_t ds);

// The SAD of the source block `src` (rows `ss` apart) against that
// prediction, without writing it out.
int32_t PredictLumaSad(const RefPicture& ref,
                       int32_t x,
                       int32_t y,
                       int32_t mvx,
                       int32_t mvy,
                       int32_t w,
                       int32_t h,
                       const uint8_t* src,
                       int32_t ss);

// Where a vector that lands on one of the planes (whole or half samples in
// both directions) finds its prediction: that plane's block, stride
// ref.iStride, exactly what PredictLuma would copy out. Null for the
// quarter positions, which average two planes.
inline const uint8_t* LumaPlaneBlock(const RefPicture& ref,
                                     int32_t x,
                                     int32_t y,
                                     int32_t mvx,
                                     int32_t mvy) {
  if ((mvx | mvy) & 1)
    return nullptr;
  const int32_t x0 = x + (mvx >> 2), y0 = y + (mvy >> 2);
  const RefPicture::Plane& plane = (mvy & 2)
                                       ? ((mvx & 2) ? ref.half_hv : ref.half_v)
                                       : ((mvx & 2) ? ref.half_h : ref.full);
  return ref.At(plane, x0, y0);
}

// The chroma prediction of a w x h chroma block at (cx, cy), plane 0 (Cb)
// or 1 (Cr), with the luma vector in eighth chroma samples; positions
// outside the picture take its edge samples.
void PredictChroma(const IntraPlanes& ref,
                   int32_t plane,
                   int32_t cx,
                   int32_t cy,
                   int32_t mvx,
                   int32_t mvy,
                   int32_t w,
                   int32_t h,
                   uint8_t* dst,
                   int32_t ds,
                   ChromaBlockFunc kernel = ChromaBlock);

// What a 16x16 block knows of one neighbour: whether it exists in the
// slice, its reference index (-1 intra) and its vector.
struct MvNeighbour {
  bool available = false;
  int32_t ref = -1;
  int32_t mvx = 0, mvy = 0;
};

// The vector predictor of a block or partition with reference index `ref`
// from its left (a), top (b), top-right (c) and top-left (d) neighbours; d
// stands in for a missing c.
void PredMv(const MvNeighbour& a,
            const MvNeighbour& b,
            const MvNeighbour& c,
            const MvNeighbour& d,
            int32_t* mvx,
            int32_t* mvy,
            int32_t ref = 0);

// The vector of a skipped macroblock: zero when the left or top neighbour
// is missing or is a zero vector on reference 0, else the median.
void PredSkipMv(const MvNeighbour& a,
                const MvNeighbour& b,
                const MvNeighbour& c,
                const MvNeighbour& d,
                int32_t* mvx,
                int32_t* mvy);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_INTER_PRED_H_
