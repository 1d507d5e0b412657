// Pictures in CAVLC: intra macroblocks (16x16 and 4x4 luma prediction with
// 8x8 chroma) and, in P slices, skipped and inter macroblocks (16x16, 16x8,
// 8x16, or 8x8 with 8x4, 4x8 and 4x4 sub-partitions) with a diamond or
// hexagon integer search and quarter-sample refinement; the transforms
// (4x4, and 8x8 in High),
// quantisation and the decoder's own reconstruction (so that the encoder's
// reference is exactly what any decoder produces), the slice syntax, and
// the deblocking filter with its edge strengths, run after coding.
#ifndef CODEC_H264_ENCODER_INTRA_CODER_H_
#define CODEC_H264_ENCODER_INTRA_CODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/rtc_base/uninitialised_allocator.h"
#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_mb_writer.h"
#include "codec/h264/encoder/inter_trellis.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
class CWelsThreadPool;
}

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// A planar 4:2:0 picture of whole macroblocks, no margins.
struct IntraPlanes {
  int32_t iMbWidth = 0;
  int32_t iMbHeight = 0;
  // Left unfilled when they grow: see ResizeUnfilled.
  using Plane = webrtc::UninitialisedBytes;
  Plane y, u, v;
  // Black luma, neutral chroma.
  void Resize(int32_t mb_w, int32_t mb_h);
  // Sized only, the samples undefined: for planes whose every sample is
  // written before it is read (the source copied in, the reconstruction),
  // where a fill would be a wasted pass over megabytes.
  void ResizeUnfilled(int32_t mb_w, int32_t mb_h);
  int32_t LumaStride() const { return iMbWidth * 16; }
  int32_t ChromaStride() const { return iMbWidth * 8; }
};

struct SRefPicMarking;

struct IntraSliceHeader {
  int32_t iFirstMb = 0;
  int32_t iPpsId = 0;
  int32_t iLog2MaxFrameNum = 15;
  int32_t iLog2MaxPocLsb = 16;
  int32_t iFrameNum = 0;
  int32_t iPoc = 0;
  bool bIdr = true;
  int32_t iIdrPicId = 0;
  int32_t iPicInitQp = 26;
  bool bDeblockingControl = true;
  int32_t iDeblockIdc = 0;       // 0 on, 1 off, 2 on but not across slices
  int32_t iAlphaOffsetDiv2 = 0;  // -6..6, as the header codes them
  int32_t iBetaOffsetDiv2 = 0;
  // P slices: the list-0 reference is moved to the front by one
  // modification, current frame_num minus its frame_num minus 1 (mod M).
  bool bP = false;
  int32_t iAbsDiffPicNumMinus1 = 0;
  // A long-term reference is named by its index instead.
  bool bLongTermRef = false;
  int32_t iLongTermPicNum = 0;
  int32_t iNalRefIdc = 3;               // 0: no marking syntax
  bool bLongTermReferenceFlag = false;  // an IDR becomes long-term index 0
  // Adaptive marking of a reference P picture; null: sliding window.
  const SRefPicMarking* pMarking = nullptr;
};

struct RefPicture;
struct MvNeighbour;
struct SWelsFuncPtrList;

// Where macroblock QPs come from when they vary within a slice (rate
// control): asked before each macroblock with the bits its slice has taken
// so far, told afterwards what the macroblock cost and the QP it carries.
class MbQpSource {
 public:
  virtual ~MbQpSource() = default;
  virtual int32_t MbQp(int32_t mb, int32_t slice_bits) = 0;
  virtual void MbCoded(int32_t mb, int32_t slice_bits, int32_t qp) = 0;
};

// Screen content: decisions a P macroblock may take before (or instead of)
// its search, from the analysis of the picture against its reference.
// Called from slice threads at once, so it must only read.
struct InterMbAdvice {
  enum Kind : uint8_t { kNone = 0, kSkip = 1, kVector = 2, kParts = 3 };
  Kind eKind = kNone;
  bool bBackground = false;    // a skip of still background
  int32_t iMvX = 0, iMvY = 0;  // kVector: the 16x16 vector, quarter samples
  // kParts: 1 16x8, 2 8x16 or 3 8x8, and the vector of each 8x8 quarter
  // (raster order, quarter samples; equal within a 16x8 or 8x16 part).
  int32_t iPart = 3;
  int32_t iQuarterMv[4][2] = {};
};
class InterMbAdvisor {
 public:
  virtual ~InterMbAdvisor() = default;
  // `skip_mv*` is the macroblock's skip vector (quarter samples).
  virtual InterMbAdvice Advise(int32_t mb,
                               int32_t qp,
                               int32_t skip_mvx,
                               int32_t skip_mvy) const = 0;
  // Up to two further starts of the 16x16 search (quarter samples);
  // returns how many were written.
  virtual int32_t SearchStarts(int32_t mb,
                               int32_t pmx,
                               int32_t pmy,
                               int32_t starts[2][2]) const = 0;
};

// What each macroblock of a picture became.
enum MbKind : uint8_t { kMbIntra = 0, kMbInter = 1, kMbSkip = 2 };

// Coding state of one picture: the macroblock-to-slice map, the QP and
// coefficient counts every macroblock ended with, and the reconstruction.
class IntraPictureCoder {
 public:
  // `slice_of_mb` holds one slice index per macroblock in raster order;
  // slices are runs of consecutive macroblocks.
  void Begin(const IntraPlanes* src,
             IntraPlanes* rec,
             const std::vector<int16_t>* slice_of_mb,
             int32_t chroma_qp_offset);
  // The kernels the coder runs on (the encoder's function table); the
  // portable ones until set. The table must outlive the coder.
  void SetKernels(const SWelsFuncPtrList* kernels);
  // The reference of a P picture, after Begin; null codes intra only.
  void SetReference(const RefPicture* ref) { SetReferences(&ref, 1); }
  // List 0 of a P picture, newest first, as the decoder builds it by
  // default (at most kMaxListRefs; refs[0] is the one skips predict from).
  // With more than one the slices name the count and each inter
  // macroblock picks the reference its 16x16 search finds cheapest; all
  // its parts then use it.
  static constexpr int32_t kMaxListRefs = 6;
  void SetReferences(const RefPicture* const* refs, int32_t n);
  int32_t NumRefs() const { return num_refs_; }
  // Where each macroblock's 16x16 search ended (x, y, quarter samples).
  const std::vector<int16_t>& SearchMvs() const { return search_mv_; }
  // Temporal layers between this picture and its reference: the
  // reference's vectors are halved once per layer before they seed a
  // search, as the pictures of higher layers lie closer together.
  void SetTemporalShift(int32_t shift) { temporal_shift_ = shift; }
  // The list-0 index macroblock `mb` predicts from (0 for skips).
  int32_t RefIdx(int32_t mb) const { return ref_idx_[mb]; }
  // The integer pattern: 8 the hexagon, anything else the diamond. With
  // `fast_path` the pattern always runs; without it a start already below
  // the SAD the neighbours predict ends the search there.
  void SetSearchPattern(int32_t me_method, bool fast_path) {
    me_method_ = me_method;
    fast_path_ = fast_path;
  }
  // Whether macroblocks may split into 16x8, 8x16 and 8x8 parts, and
  // whether the split to try is chosen from the 8x8 SADs at the zero
  // vector (low complexity) rather than by trying the quarters first.
  void SetPartitions(bool on, bool by_hint, bool sub8x8 = false) {
    partitions_ = on;
    by_hint_ = by_hint;
    sub8x8_ = sub8x8;
  }
  // iIntraModeOrder: intra 16x16 is costed right after the 16x16 search
  // and taken at once when below 0.9 times its cost, sparing the
  // partition searches; after them, intra wins ties.
  void SetIntraFirst(bool on) { intra_first_ = on; }
  // The low-complexity intra 4x4 decision: only macroblocks with detail
  // (IsIntraComplex) try 4x4, and a block with all its neighbours tries at
  // most six modes, chosen by whether vertical or horizontal fits better.
  void SetFastIntra4x4(bool on) { fast_intra4x4_ = on; }
  // Intra modes costed in SATD plus lambda times their bits, 4x4 paying
  // its macroblock type's bits (off: SAD, the low-complexity costs).
  void SetIntraSatd(bool on) { intra_satd_ = on; }
  // iSubPelRefine: 0 or 1 one half-sample then one quarter-sample step
  // around the integer vector, above that the rounds SubPelRounds gives.
  // From 2 on the rounds cost in SATD, and so do the skip and intra costs
  // a searched cost is weighed against (SAD stays the cost neighbours
  // predict from and the skip thresholds).
  void SetSubPelRefine(int32_t refine) { sub_pel_refine_ = refine; }
  // Searched results, and the skip and intra costs weighed against them,
  // in SATD at any refinement setting (the rounds of settings 0 and 1
  // stay on SAD).
  void SetSatdDecisions(bool on) { satd_decisions_ = on; }
  bool SatdCosts() const { return sub_pel_refine_ >= 2 || satd_decisions_; }
  // How much of the reference's skip cost a co-located skip may cost and
  // still be taken without looking at its residual.
  void SetSkipThresholdFactor(float f) { skip_threshold_factor_ = f; }
  // Fast QP convergence with a QP ceiling of 51: at QP 51 a macroblock
  // whose skip was tested is skipped when the search does not at least
  // halve the skip's luma cost.
  void SetHighQpSkip(bool on) { high_qp_skip_ = on; }
  int64_t ForcedSkips() const { return forced_skips_; }
  // Whether a skipped macroblock was still background, skipped without
  // weighing (it lends no skip cost to neighbours or the next picture).
  bool IsBackgroundSkip(int32_t mb) const { return bg_skip_[mb] != 0; }
  // Search range in whole samples.
  void SetSearchRange(int32_t range) { mv_range_ = range; }
  // Whether isolated small levels of inter macroblocks are dropped.
  void SetPruning(bool prune) { prune_ = prune; }
  // CABAC slices: the luma levels of inter macroblocks are chosen by the
  // trellis with the function table's kernels (null: off). Its levels are
  // never pruned.
  void SetTrellis(const SWelsFuncPtrList* table) {
    trellis_ = InterTrellis(table);
  }
  // One flag per macroblock, or null: macroblocks where the picture stood
  // still are coded at the zero vector without a search (skipped when
  // their skip vector is zero), and skips beside them are weighed.
  void SetBackground(const uint8_t* flags) { background_ = flags; }
  // Screen decisions for the P macroblocks coded next, or null.
  void SetInterMbAdvisor(const InterMbAdvisor* a) { advisor_ = a; }
  // Four 8x8 SADs per macroblock against the reference at the zero vector
  // from the picture analysis, or null: the partition hint measures them.
  void SetVaaSad8x8(const int32_t* sad8x8) { vaa_sad8x8_ = sad8x8; }
  // The SADs of the motion search by block size (the function table's,
  // which may be SIMD); null keeps the portable ones.
  using SadFunc = int32_t (*)(const uint8_t*, int32_t, const uint8_t*, int32_t);
  void SetSadTable(const SadFunc* sads) { sads_ = sads; }
  // Likewise the SATDs of the refinement and of the costs weighed with it.
  void SetSatdTable(const SadFunc* satds) { satds_ = satds; }
  // The four-position SADs of the diamond's steps by block size, or null:
  // each position costed alone.
  using SadCrossFunc =
      void (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);
  void SetSadCrossTable(const SadCrossFunc* crosses) { crosses_ = crosses; }
  // Whether 8x8 parts take the sub-sample SADs their 16x16 search kept
  // (the same values; off only to compare).
  void SetStepSadReuse(bool on) { reuse_step_sads_ = on; }
  // Intra 16x16 modes in P pictures are costed only where their SAD bound
  // could still beat the inter cost (the decision is the same either way).
  void SetIntraBound(bool on) { intra_bound_ = on; }
  // The PPS allows the 8x8 transform: every I_NxN macroblock carries its
  // transform flag, and inter macroblocks with luma levels use 8x8.
  void SetTransform8x8(bool on) { transform8x8_ = on; }
  bool MbIs8x8Transform(int32_t mb) const { return t8x8_[mb] != 0; }

  // CABAC slices (the PPS's entropy_coding_mode_flag): the same decisions,
  // the macroblocks written by the CABAC writer.
  void SetCabac(bool on) { cabac_ = on; }
  // Block copy, beyond H.264 (CABAC only; the stream needs a decoder that
  // knows it): I-slice macroblocks may copy a finished block of their own
  // slice at an even whole-sample vector, each coded luma 4x4 block of
  // such a macroblock may go without transform, and the macroblock syntax
  // of both slice types takes the block-copy form (see CabacMbSyntax).
  void SetBlockCopy(bool on) { block_copy_ = on; }
  bool IsBlockCopy(int32_t mb) const { return bc_[mb] != 0; }
  // Whether luma 4x4 block `blk` (raster) of a macroblock was coded
  // without transform.
  bool IsTransformSkip(int32_t mb, int32_t blk) const {
    return (ts_[mb] >> blk) & 1;
  }
  int32_t CountBlockCopy() const;
  // Of those, the I-slice copies coded as skips.
  int32_t CountBlockCopySkips() const;
  // Test builds: the CABAC bins of the slices coded from now on.
  void SetCabacTrace(std::vector<CabacTracedBin>* trace) {
    cabac_writer_.SetTrace(trace);
  }

  // Size-limited slicing: a slice ends before the macroblock that takes
  // its data past `constraint` - 100 bytes (unsigned, so a constraint
  // below 100 never cuts). That macroblock is undone and the rest of the
  // picture becomes the next slice in `map` (the map given to Begin); a
  // slice's first macroblock and the picture's last one never move.
  // 0 turns it off.
  // With partitions (slice threads) a cut renumbers only up to the
  // partition's end, which never moves, and the next slice's index is
  // `step` (the partition count) on.
  void SetSizeLimitedSlicing(std::vector<int16_t>* map,
                             uint32_t constraint,
                             int32_t partition_end = 0,
                             int32_t step = 1) {
    dyn_map_ = map;
    dyn_constraint_ = constraint;
    dyn_end_ = partition_end;
    dyn_step_ = step;
  }
  // The slice map the coder reads (a slice thread's own copy).
  void SetSliceMap(const std::vector<int16_t>* map) { slice_of_mb_ = map; }
  // Slices coded in parallel each go through a copy of this coder, made
  // after Begin and the settings, its counters at 0.
  IntraPictureCoder CopyForSlice() const;
  // The same into an existing copy, whose buffers are reused: a slice
  // task's coder lives from picture to picture.
  void AssignForSlice(const IntraPictureCoder& from);
  // Takes back what such a copy decided for macroblocks first..end-1
  // (kinds, modes, vectors, counts, QPs) and adds its counters, so that
  // the filter and the next picture see them.
  void AdoptMacroblocks(const IntraPictureCoder& from,
                        int32_t first,
                        int32_t end);
  // The two halves of that: the macroblocks (copies adopting disjoint runs
  // may do so at the same time) and the counters.
  void TakeMacroblocks(const IntraPictureCoder& from,
                       int32_t first,
                       int32_t end);
  void AddCounters(const IntraPictureCoder& from);

  // Bit positions in the last slice's payload for a late re-labelling as
  // a reference: where dec_ref_pic_marking starts, and the end of the
  // header (CABAC) or of the whole slice with its stop bit (CAVLC).
  int32_t MarkingBitPosition() const { return marking_bit_; }
  int32_t HeaderEndBitPosition() const { return header_end_bit_; }
  // The QP the last slice's header carries.
  int32_t SliceQp() const { return slice_qp_; }
  // The slice index of a macroblock after coding.
  int32_t SliceOf(int32_t mb) const { return (*slice_of_mb_)[mb]; }
  // Slices ended early by the size limit since Begin.
  int32_t SizeLimitedCuts() const { return dyn_cuts_; }

  // Writes one slice (header, macroblocks, trailing bits) to `bs`: 0,
  // ENC_RESULT_BUFFER_OVERFLOW, or ENC_RESULT_VLC_OVERFLOW when a
  // macroblock cannot be coded even at QP 51. `qp` is clipped to 0..51.
  // A macroblock whose levels overflow the code, or that leaves 800 bytes
  // or less of room, is coded again with the QP raised by 2.
  int32_t WelsCodeOneSlice(const IntraSliceHeader& header,
                           int32_t qp,
                           BitStreamWriter* bs);

  // The loop filter over the whole picture, after every slice is coded.
  // Given a pool, the macroblock rows are filtered as a wavefront, each
  // row two macroblocks behind the one above, which leaves every sample
  // as the picture's order of macroblocks does.
  void DeblockPicture(const IntraSliceHeader& header,
                      WelsCommon::CWelsThreadPool* pool = nullptr);
  // The loop filter over macroblocks first..end-1 in picture order, once
  // every macroblock before `first` is filtered and those up to `end`
  // decided; the edges it filtered. Slice threads filter the picture so,
  // one finished slice after the other, and then set the picture's count.
  int32_t DeblockMacroblocks(const IntraSliceHeader& header,
                             int32_t first,
                             int32_t end);
  void SetEdgesFiltered(int32_t edges) { edges_filtered_ = edges; }

  // Per-macroblock QPs for the slices coded next; null: the slice's QP.
  void SetMbQpSource(MbQpSource* source) { mb_qp_source_ = source; }

  // For tests: a QP the next macroblock must take (-1: none).
  void ForceNextMbQp(int32_t mb, int32_t qp) {
    forced_mb_ = mb;
    forced_qp_ = qp;
  }
  int32_t MbQp(int32_t mb) const { return mb_qp_[mb]; }
  int32_t EdgesFiltered() const { return edges_filtered_; }
  // Whether macroblock `mb` was coded with 4x4 prediction.
  bool MbIs4x4(int32_t mb) const { return is4x4_[mb] != 0; }
  // Intra modes an intra macroblock was coded with: 16x16 (0 vertical,
  // 1 horizontal, 2 DC, 3 plane), chroma (0 DC, 1 horizontal, 2 vertical,
  // 3 plane) and its 4x4 blocks (2 throughout for 16x16).
  int32_t Intra16x16Mode(int32_t mb) const { return i16_mode_[mb]; }
  int32_t ChromaMode(int32_t mb) const { return chroma_mode_[mb]; }
  int32_t Intra4x4Mode(int32_t mb, int32_t bx, int32_t by) const {
    return modes_[mb * 16 + by * 4 + bx];
  }
  MbKind Kind(int32_t mb) const { return static_cast<MbKind>(kind_[mb]); }
  // The vector of 4x4 block `blk` (raster) of a macroblock.
  int32_t MvX(int32_t mb, int32_t blk = 0) const {
    return mv_[(mb * 16 + blk) * 2];
  }
  int32_t MvY(int32_t mb, int32_t blk = 0) const {
    return mv_[(mb * 16 + blk) * 2 + 1];
  }
  // How the last inter macroblock was partitioned: 0 16x16, 1 16x8,
  // 2 8x16, 3 8x8, 4 8x8 with a quarter split further (kMbInter only).
  int32_t Partition(int32_t mb) const { return part_[mb]; }
  int32_t CountPartition(int32_t part) const;
  int32_t CountKind(MbKind k) const;
  // Luma plus chroma SAD of a skipped macroblock's prediction, else 0.
  int32_t SkipCost(int32_t mb) const { return skip_cost_[mb]; }
  // Skip decisions taken without quantising the residual: the prediction
  // was exact, cheaper than the skipped neighbours predict, or cheaper
  // than the skipped macroblock at the same place of the reference.
  int64_t SkipsWithoutResidualTest() const { return skips_by_sad_; }
  // Block searches run since Begin (each part of a split counts once).
  int64_t SearchCount() const { return searches_; }
  // The edge strength the filter gives the 4-sample segment `seg` of edge
  // `edge` (0 the macroblock's own left or top edge) in direction `dir`
  // (0 vertical edges, 1 horizontal) of macroblock `mb`.
  int32_t EdgeStrength(int32_t mb,
                       int32_t dir,
                       int32_t edge,
                       int32_t seg) const;
  // The same for the edge's four segments at once.
  void EdgeStrengths(int32_t mb,
                     int32_t dir,
                     int32_t edge,
                     int32_t bs[4]) const;
  // For tests: the vector of one 4x4 block (raster) of a macroblock.
  void SetBlockMvForTesting(int32_t mb, int32_t blk, int32_t mvx, int32_t mvy) {
    SetMbMv(mb, blk % 4, blk / 4, 1, 1, mvx, mvy);
  }
  // For tests: the kind, vector and luma counts of a macroblock, as the
  // filter reads them.
  void SetMbForTesting(int32_t mb,
                       MbKind kind,
                       int32_t mvx,
                       int32_t mvy,
                       const uint8_t* luma_nz16,
                       bool transform8x8 = false);

 private:
  // The loop filter of one macroblock's edges; the edges it filtered.
  int32_t DeblockMb(const IntraSliceHeader& header, int32_t mb);
  struct MbChoice;
  struct SIMbDecision;
  // An I-slice macroblock: the decision, its CAVLC syntax, the CABAC
  // syntax when on, and the reconstruction.
  int32_t CodeMb(int32_t mb, int32_t qp, int32_t* prev_qp, BitStreamWriter* bs);
  // Chooses the intra coding of `mb` (16x16 mode or a mode per 4x4 block,
  // and the chroma mode) and quantises its residual; the 4x4 blocks are
  // reconstructed on the way, as each predicts from those before it. True
  // when a copy from the picture itself wins instead (its vectors in `d`).
  bool MdDecideIMb(int32_t mb, int32_t qp, SIMbDecision* d);
  // Writes the decided macroblock's layer in CAVLC and records its kind and
  // coefficient counts. 0, or the writer's overflow code.
  int32_t WelsSpatialWriteMbSyn(int32_t mb,
                                int32_t qp,
                                const SIMbDecision& d,
                                int32_t* prev_qp,
                                BitStreamWriter* bs);
  bool Available(int32_t mb, int32_t nb) const;
  int32_t LumaNc(int32_t mb, int32_t bx, int32_t by) const;
  int32_t PredictedMode(int32_t mb, int32_t bx, int32_t by) const;
  int32_t ChromaNc(int32_t mb, int32_t c, int32_t bx, int32_t by) const;
  int32_t CodeInterMb(int32_t mb,
                      int32_t qp,
                      int32_t* prev_qp,
                      int32_t* skip_run,
                      BitStreamWriter* bs);
  void Neighbours(int32_t mb, MvNeighbour* n) const;
  // The cheapest intra 16x16 cost. With a `below` bound only whether that
  // cost is below it matters: a mode that cannot get there is not costed,
  // and a result at or above `below` only says none did.
  int32_t Intra16Cost(int32_t mb, int64_t below = INT64_MAX) const;
  // The 4x4 intra cost of macroblock `mb` in a P picture, each block
  // predicted from the source's own neighbours rather than a reconstruction
  // (which only coding would build): near the real cost where the QP keeps
  // the reconstruction near the source. INT32_MAX once it reaches `below`,
  // or where the macroblock has too little detail for 4x4 to pay.
  int32_t Intra4x4CostOnSource(int32_t mb, int32_t qp, int64_t below) const;
  // Whether a still-background macroblock may be skipped without a look at
  // its residual: the co-located reference macroblock was not intra, and
  // its samples were coded below QP 27 or less than 4 above `qp`.
  bool BackgroundMayStay(int32_t mb, int32_t qp) const;
  // Whether a vector the reference's searches found at this macroblock or
  // around it predicts the source `sy` clearly better than the zero
  // vector, whose luma SAD is `in_place_sad`: slow motion (a zoom, a
  // creeping pan) passes the still test picture after picture without
  // being still.
  bool MovesAsItsReferenceFound(int32_t mb,
                                const uint8_t* sy,
                                int32_t in_place_sad) const;
  int32_t MdSearchP16x16(int32_t mb,
                         const MvNeighbour* n,
                         int32_t pmx,
                         int32_t pmy,
                         int32_t lambda,
                         int32_t* mvx,
                         int32_t* mvy,
                         int32_t* pred_sad) const;
  // The vectors of one partitioning (0 16x16, 1 16x8, 2 8x16, 3 8x8) and
  // the predictions their differences are coded against.
  // With 8x8, each quarter's sub-type (0 8x8, 1 8x4, 2 4x8, 3 4x4, as
  // sub_mb_type codes them); the pieces are listed in coding order.
  struct PartMotion {
    struct Piece {
      int32_t x4 = 0, y4 = 0, w4 = 4, h4 = 4;  // in 4x4 blocks
      int32_t mv[2] = {};
      int32_t pmv[2] = {};
    };
    int32_t part = 0;
    int32_t sub[4] = {};
    int32_t n = 1;
    Piece piece[16];
  };
  struct LocalMv;
  MvNeighbour BlockNeighbour(int32_t mb,
                             int32_t x4,
                             int32_t y4,
                             const LocalMv* local) const;
  void PartPred(int32_t mb,
                int32_t part,
                int32_t i,
                int32_t x4,
                int32_t y4,
                int32_t w4,
                const LocalMv* local,
                int32_t* pmx,
                int32_t* pmy,
                int32_t ref = 0) const;
  // The reference index macroblock `nb` predicts from: -1 intra, the
  // list's length for a copy from its own picture in a P slice (the
  // picture itself follows the slice's references), else its index.
  int32_t MbRef(int32_t nb) const {
    return kind_[nb] == kMbIntra       ? -1
           : !i_slice_ && bc_[nb] != 0 ? num_refs_
                                       : ref_idx_[nb];
  }
  // With sub-partitions on, each 8x8 quarter may split further.
  void DecideSubPartitions(int32_t mb,
                           int32_t qp,
                           int32_t pred_sad16,
                           int32_t* cost,
                           PartMotion* pm) const;
  // Searches one piece with the prediction its decided neighbours give.
  int32_t SearchPiece(int32_t mb,
                      int32_t qp,
                      int32_t pred_sad,
                      int32_t mvx16,
                      int32_t mvy16,
                      LocalMv* local,
                      PartMotion::Piece* piece) const;
  // The pieces of one partitioning and their summed cost; INT32_MAX when a
  // piece cannot be searched or when the pieces searched so far already
  // cost `lose_from` or more (the caller turns such a sum down anyway).
  int32_t SearchPartitions(int32_t mb,
                           int32_t part,
                           int32_t qp,
                           int32_t pred_sad16,
                           int32_t mvx16,
                           int32_t mvy16,
                           PartMotion* out,
                           int64_t lose_from = INT64_MAX) const;
  // Replaces the 16x16 choice in `pm` and its cost when a split is cheaper.
  void DecidePartitions(int32_t mb,
                        int32_t qp,
                        int32_t pred_sad16,
                        int32_t* cost,
                        PartMotion* pm) const;

  // A P or block-copy macroblock's CABAC syntax, its luma and header
  // already in place, completed with the chroma levels its pattern codes
  // and written after the QP `qp_before`; on success `*prev_qp` is the
  // last QP coded.
  int32_t WriteInterMbCabac(int32_t mb,
                            const int32_t (*cdc)[4],
                            const int32_t (*cac)[4][16],
                            int32_t qp_before,
                            int32_t* prev_qp);
  // An I-slice macroblock copied from the picture itself at (mvx, mvy),
  // whole samples in quarter units, predicted by (pmx, pmy).
  int32_t CodeBlockCopyMb(int32_t mb,
                          int32_t qp,
                          int32_t* prev_qp,
                          int32_t mvx,
                          int32_t mvy,
                          int32_t pmx,
                          int32_t pmy);
  // The block-copy vector worth taking over intra prediction whose best
  // 16x16 cost is `intra_cost`; false when none is.
  bool FindBlockCopy(int32_t mb,
                     int32_t qp,
                     int32_t intra_cost,
                     int32_t* mvx,
                     int32_t* mvy,
                     int32_t* pmx,
                     int32_t* pmy) const;

  // The CABAC bits of a luma 4x4 block's levels (raster) in the current
  // context states, coded with or without transform.
  int32_t TrialBlockBits(const int32_t* levels, bool transform_skip) const;
  // Each luma 4x4 block of a predicted macroblock with or without
  // transform, whichever costs less: `coef` the transform's levels
  // (raster, coding-order blocks), `levels` the chosen ones, `recon` the
  // luma picture they give (16 wide). Returns the raster mask of blocks
  // coded without transform.
  uint16_t ChooseTransformSkip(const uint8_t* src,
                               int32_t stride,
                               const uint8_t* pred,
                               int32_t qp,
                               const int32_t (*coef)[16],
                               int32_t (*levels)[16],
                               uint8_t* recon,
                               int32_t* cbp_luma) const;
  struct BlockSearch;
  int32_t SearchBlock(const BlockSearch& b, int32_t* mvx, int32_t* mvy) const;

  const IntraPlanes* src_ = nullptr;
  IntraPlanes* rec_ = nullptr;
  const std::vector<int16_t>* slice_of_mb_ = nullptr;
  int32_t chroma_qp_offset_ = 0;
  int32_t slice_qp_ = 0;
  std::vector<int8_t> mb_qp_;
  std::vector<uint8_t> nz_;  // 16 luma then 2 x 4 chroma counts per macroblock
  std::vector<int8_t> modes_;
  std::vector<uint8_t> is4x4_;  // 4x4 modes per macroblock, raster; 2 for 16x16
  std::vector<uint8_t> i16_mode_;
  std::vector<uint8_t> chroma_mode_;
  const RefPicture* ref_ = nullptr;  // refs_[0]
  const RefPicture* refs_[kMaxListRefs] = {};
  int32_t num_refs_ = 1;
  // The reference the macroblock being decided searches; its parts'
  // predictions and starts follow it.
  mutable int32_t cur_ref_ = 0;
  std::vector<uint8_t> ref_idx_;
  const RefPicture& SearchRef() const { return *refs_[cur_ref_]; }
  // The bits of ref_idx_l0 `ref` in CAVLC (te(v) over the list's length).
  int32_t RefIdxBits(int32_t ref) const;
  const SWelsFuncPtrList* k_ = nullptr;  // set from Begin on
  int32_t me_method_ = 1;
  bool fast_path_ = false;
  bool partitions_ = true;
  mutable int64_t searches_ = 0;
  // The sub-sample step's SADs of the last 16x16 search by 8x8 quarter:
  // the macroblock's 8x8 parts searched from the same vector on the same
  // reference take them instead of reading the planes again.
  struct QuarterSads {
    int32_t mb = -1;
    const RefPicture* ref = nullptr;
    bool half = false, quarter = false;
    int32_t half_at[2] = {}, quarter_at[2] = {};
    int32_t half_sads[4][4] = {}, quarter_sads[4][4] = {};
    // The same search's SATDs by quarter at the vectors it costed first,
    // and its diamond steps' SADs by quarter: an 8x8 part costing one of
    // them again takes its quarter's.
    int32_t kept_mb = -1;
    const RefPicture* kept_ref = nullptr;
    int32_t nsatd = 0;
    int32_t satd_at[8][2] = {};
    int32_t satd_q[8][4] = {};
    // And the diamond's steps: the four neighbours of each centre.
    int32_t ncross = 0;
    int32_t cross_at[16][2] = {};
    int32_t cross_q[16][4][4] = {};
  };
  mutable QuarterSads step_sads_;
  bool reuse_step_sads_ = true;
  bool intra_bound_ = true;
  bool by_hint_ = false;
  bool sub8x8_ = false;
  int32_t mv_range_ = 64;
  std::vector<int32_t> mb_cost_;  // luma cost each inter macroblock ended with
  std::vector<int32_t> skip_cost_;
  std::vector<uint8_t> bg_skip_;
  bool high_qp_skip_ = false;
  int64_t forced_skips_ = 0;
  int32_t sub_pel_refine_ = 1;
  bool satd_decisions_ = false;
  float skip_threshold_factor_ = 1.0f;
  int64_t skips_by_sad_ = 0;
  bool prune_ = true;
  InterTrellis trellis_;
  bool intra_first_ = false;
  bool fast_intra4x4_ = false;
  bool intra_satd_ = false;
  const uint8_t* background_ = nullptr;
  const InterMbAdvisor* advisor_ = nullptr;
  const int32_t* vaa_sad8x8_ = nullptr;
  const SadFunc* sads_ = nullptr;
  const SadFunc* satds_ = nullptr;
  const SadCrossFunc* crosses_ = nullptr;
  // Luma SATD (16x16) when SatdCosts(), else SAD: the unit searched costs
  // come in.
  int32_t LumaCost16(const uint8_t* src, const uint8_t* pred) const;
  bool transform8x8_ = false;
  std::vector<uint8_t> t8x8_;  // transform_size_8x8_flag per macroblock
  // Whether the 4x4 block (bx, by) of `mb` has coded luma; an 8x8
  // transform codes its quadrant as one block.
  bool LumaBlockCoded(int32_t mb, int32_t bx, int32_t by) const {
    const uint8_t* nz = &nz_[static_cast<size_t>(mb) * 24];
    if (!t8x8_[mb])
      return nz[by * 4 + bx] != 0;
    const int32_t x0 = bx & ~1, y0 = by & ~1;
    return nz[y0 * 4 + x0] || nz[y0 * 4 + x0 + 1] || nz[(y0 + 1) * 4 + x0] ||
           nz[(y0 + 1) * 4 + x0 + 1];
  }
  int32_t mb_type_offset_ = 0;  // 5 for intra macroblocks of P slices
  std::vector<uint8_t> kind_;
  std::vector<int16_t> mv_;  // x, y per 4x4 block (raster), quarter samples
  // x, y per macroblock: where its 16x16 search ended (quarter samples; 0
  // when none ran). The next picture starts its searches from these.
  mutable std::vector<int16_t> search_mv_;
  int32_t temporal_shift_ = 0;
  std::vector<uint8_t> part_;
  void SetMbMv(int32_t mb,
               int32_t x4,
               int32_t y4,
               int32_t w4,
               int32_t h4,
               int32_t mvx,
               int32_t mvy);
  int32_t forced_mb_ = -1;
  int32_t forced_qp_ = -1;
  // CABAC: the writer and engine of the slice being coded, the record a
  // macroblock is handed over in, and where the CAVLC syntax of the shared
  // decision code goes meanwhile (thrown away).
  bool cabac_ = false;
  bool block_copy_ = false;
  int32_t slice_first_mb_ = 0;  // of the slice being coded
  bool i_slice_ = true;
  std::vector<uint8_t> bc_;   // per macroblock: 1 block copy, 2 as a skip
  std::vector<uint16_t> ts_;  // per macroblock: transform-skip blocks, raster
  CabacMbWriter cabac_writer_;
  CabacEngine cabac_engine_;
  CabacMbSyntax cabac_mb_;
  std::vector<uint8_t> cavlc_scratch_;
  std::vector<int16_t>* dyn_map_ = nullptr;
  uint32_t dyn_constraint_ = 0;
  int32_t dyn_cuts_ = 0;
  int32_t dyn_end_ = 0;
  int32_t dyn_step_ = 1;
  int32_t marking_bit_ = 0;
  int32_t header_end_bit_ = 0;
  MbQpSource* mb_qp_source_ = nullptr;
  int32_t edges_filtered_ = 0;
};

// On the fast path an accepted skip gives way to the searched 16x16 only
// when the skip (luma and chroma SAD) costs more than 1.002 times it.
bool SearchBeatsSkip(int32_t skip_cost, int32_t search_cost);
// An 8x8 block splits below 8x8 only when its cost is above 1.1 times
// that of its four 4x4 blocks: the extra vectors must pay for themselves.
bool SubPartitionsWin(int32_t cost8x8, int32_t cost4x4);

// Coefficient pruning of inter macroblocks. How much a block of scanned
// levels is worth keeping: 9 once any level is above 1, else its single
// ones, each counting less the longer the run of zeros before it (3, 2,
// 2, 1, 1, 1, then 0). Isolated small levels cost more bits than they
// return: a luma 8x8 quadrant worth less than 4 is dropped, all luma when
// the macroblock's quadrants add up to less than 6, and the chroma AC of
// both planes when worth less than 7.
int32_t CoefficientCost(const int32_t* scanned, int32_t n);
// The same of a 4x4 block's raster levels scanned in zigzag order, all 16
// or (`ac_only`, the DC zero) the 15 after the DC.
int32_t CoefficientCostOfBlock(const int32_t* raster, bool ac_only);
bool KeepLumaQuadrant(int32_t quadrant_cost, int32_t macroblock_cost);
bool KeepChromaAc(int32_t chroma_cost);

// mb_qp_delta as the code carries it: ((delta + 26) mod 52) - 26.
int32_t WrapQpDelta(int32_t delta);
// The chroma QP of a luma QP and offset.
int32_t ChromaQp(int32_t qp, int32_t offset);
// Writes mb_qp_delta; I slices carry no skip run.
int32_t WriteMbQpDelta(BitStreamWriter* bs, int32_t delta);
// The room check before a macroblock: 0 with more than 800 bytes left,
// else ENC_RESULT_VLC_OVERFLOW (the caller codes the macroblock again).
int32_t CheckMbRoom(const BitStreamWriter* bs);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_INTRA_CODER_H_
