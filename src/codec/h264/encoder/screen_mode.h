// Screen content in the frame path: at frame set-up the picture is compared
// with its reference's source (a vertical scroll, the static 8x8 map), the
// reference's block features are prepared once, and the P macroblocks then
// ask this advisor before their search: still background and static
// blocks are skipped or coded at the static vector, scrolled blocks take
// the scroll vector, and the search gets the scroll hint and the feature
// search's best position as extra starts. After coding, the reference keeps
// its source, its per-macroblock QPs and kinds for the next picture.
//
//   ScreenMode* sm = ScreenModeFor(&owner, param);       // null: not screen
//   coder.SetInterMbAdvisor(sm->BeginPicture(args));
//   ... slices ...
//   sm->EndPicture(coder, src, new_ref, live_ids);
#ifndef CODEC_H264_ENCODER_SCREEN_MODE_H_
#define CODEC_H264_ENCODER_SCREEN_MODE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/h264/encoder/block_features.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct RefPicture;
struct SWelsSvcCodingParam;

// A vertical scroll in whole samples: the picture at (x, y) shows what the
// reference's source showed at (x, y + iMvY).
struct ScreenScroll {
  bool bDetected = false;
  int32_t iMvX = 0;
  int32_t iMvY = 0;
};
// Finds the shift (1..max_shift lines either way) under which the most
// rows of `cur` equal rows of `ref`; detected when they are at least a
// quarter of the rows and more than stay in place unchanged.
ScreenScroll DetectScreenScroll(const uint8_t* cur,
                                const uint8_t* ref,
                                int32_t stride,
                                int32_t width,
                                int32_t height,
                                int32_t max_shift);

// The static map: per 8x8 luma block (two per macroblock per row, as
// ReadStaticClasses reads it) kStaticSamePlace when it equals the
// reference's source there, else kStaticScrolledPlace when it equals it at
// the scrolled place, else kNotStatic. `scroll_match`, when given, marks
// every block equal at the scrolled place, those equal in place too.
void BuildScreenStaticMap(const uint8_t* cur,
                          const uint8_t* ref,
                          int32_t stride,
                          int32_t width_mbs,
                          int32_t height_mbs,
                          const ScreenScroll& scroll,
                          std::vector<int32_t>* map,
                          std::vector<uint8_t>* scroll_match = nullptr);

// The screen complexity of a P picture: the 8x8 luma SADs of the blocks
// the static map leaves changed, each at the better of the same and the
// scrolled place; static blocks cost nothing. `changed` receives their
// count.
int64_t ScreenComplexity(const uint8_t* cur,
                         const uint8_t* ref,
                         int32_t stride,
                         int32_t width_mbs,
                         int32_t height_mbs,
                         const ScreenScroll& scroll,
                         const std::vector<int32_t>& map,
                         int32_t* changed);

// Best-reference selection among candidate references, in list order.
struct ScreenRefMeasure {
  int64_t iComplexity = 0;  // ScreenComplexity against the candidate
  int32_t iChanged = 0;     // its changed 8x8 blocks
  int32_t iAvgQp = 0;       // the candidate's mean macroblock QP
  bool bPreferred = false;  // the long-term picture last marked for the layer
};
struct ScreenRefChoice {
  int32_t iResult = 0;    // 0, or 2 (treat as a scene change)
  int32_t iIndex = -1;    // the chosen candidate
  int32_t iExamined = 0;  // candidates measured
};
// 2 with more than one spatial layer or no measurable candidate. A
// candidate becomes the best when it is the preferred one and below the
// high bound, or another one below the low bound or within the high bound
// at a lower mean QP; the bounds then become 0.8 and 1.1 times its
// complexity. A candidate leaving at most 1 % of the 8x8 blocks changed
// ends the search. `measure` false: the candidate is passed over.
ScreenRefChoice SelectScreenReference(
    int32_t candidates,
    int32_t spatial_layers,
    int32_t width,
    int32_t height,
    const std::function<bool(int32_t, ScreenRefMeasure*)>& measure);

// What the advisor counts of one picture (for the tests and the log).
struct ScreenModeCounts {
  int32_t iBackgroundSkips = 0;
  int32_t iStaticSkips = 0;
  int32_t iStaticVectors = 0;
  int32_t iMergedParts = 0;  // mixed in-place and scrolled 8x8 blocks
  int32_t iFeatureStarts = 0;
};

struct ScreenPictureArgs {
  const IntraPlanes* pSrc = nullptr;
  const RefPicture* pRef = nullptr;  // null: an IDR, nothing to advise
  int32_t iMvRange = 64;             // whole samples
  bool bSccOpt = false;
  bool bFeatureSearch = true;
  int32_t iMaxScroll = 64;  // lines
};

class ScreenMode final : public InterMbAdvisor {
 public:
  ScreenMode();
  ~ScreenMode() override;
  ScreenMode(const ScreenMode&) = delete;
  ScreenMode& operator=(const ScreenMode&) = delete;

  // Frame set-up: the scroll, the static map and the complexity. Returns
  // the advisor for the picture coder, or null when the reference's source
  // is not held (the picture is coded as camera content would be).
  const InterMbAdvisor* BeginPicture(const ScreenPictureArgs& args);
  // Once the frame QP is known: the reference's block features and the
  // vector costs of the feature search.
  void PrepareSearch(int32_t frame_qp);
  // What rate control weighs the picture by, and how many 8x8 blocks
  // changed.
  int64_t FrameComplexity() const { return complexity_; }
  int32_t ChangedBlocks() const { return changed_; }

  InterMbAdvice Advise(int32_t mb,
                       int32_t qp,
                       int32_t skip_mvx,
                       int32_t skip_mvy) const override;
  int32_t SearchStarts(int32_t mb,
                       int32_t pmx,
                       int32_t pmy,
                       int32_t starts[2][2]) const override;

  // After the picture: a new reference (null when the picture is not one)
  // keeps the source, the QP each macroblock leaves for the next picture
  // and which were intra; records of pictures no longer referenced
  // (`live_ids`) go. The feature switch moves on the picture's savings.
  void EndPicture(const IntraPictureCoder& coder,
                  const IntraPlanes& src,
                  const RefPicture* new_ref,
                  const std::vector<int32_t>& live_ids);

  // The screen best reference for `src` among `refs` (in list order);
  // candidates without a kept source are passed over.
  ScreenRefChoice ChooseReference(const IntraPlanes& src,
                                  const std::vector<const RefPicture*>& refs,
                                  int32_t spatial_layers,
                                  int32_t preferred_long_term_num) const;

  const ScreenScroll& Scroll() const { return scroll_; }
  const std::vector<int32_t>& StaticMap() const { return map_; }
  ScreenModeCounts Counts() const;
  bool FeatureSwitch() const { return prep_.bFMESwitchFlag; }
  int32_t RecordCount() const { return static_cast<int32_t>(records_.size()); }

 private:
  struct RefRecord;
  const InterMbAdvisor* Analyse(const ScreenPictureArgs& args);
  RefRecord* Find(int32_t id) const;
  bool PrepareFeatures(RefRecord* r, const RefPicture& ref, int32_t qp);

  CMemoryAlign mem_;
  SFeatureSearchPreparation prep_{};
  int32_t prep_w_ = 0, prep_h_ = 0;
  std::vector<std::unique_ptr<RefRecord>> records_;
  const RefRecord* cur_ = nullptr;
  const IntraPlanes* src_ = nullptr;
  const RefPicture* ref_ = nullptr;
  ScreenPictureArgs args_;
  ScreenScroll scroll_;
  std::vector<int32_t> map_;
  std::vector<uint8_t> scroll_match_;
  std::unique_ptr<MvdCostTable> mvd_cost_;
  int32_t mvd_cost_qp_ = -1;
  bool features_ = false;
  int64_t complexity_ = 0;
  int32_t changed_ = 0;
  // Written from slice threads.
  mutable std::atomic<int32_t> bg_skips_{0}, static_skips_{0},
      static_vectors_{0}, merged_parts_{0}, feature_starts_{0};
  mutable std::atomic<uint32_t> cost_down_{0};
};

// The screen advisor of a layer, made on first use; null when the encoder
// does not code screen content.
ScreenMode* ScreenModeFor(std::unique_ptr<ScreenMode>* owner,
                          const SWelsSvcCodingParam* param);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SCREEN_MODE_H_
