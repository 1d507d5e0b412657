/*
 * Finds what stayed in place or only scrolled between a screen picture and its reference, and
 * turns that into macroblock advice and extra motion search starts. BeginPicture comes first and
 * builds the scroll, the static map and the complexity; PrepareSearch then readies the feature
 * search, Advise and SearchStarts answer for single macroblocks, and EndPicture records the new
 * reference and clears the picture's pointers. Change detection compares source with source, as
 * unchanged content is bit-equal there while a reconstruction carries coding loss.
 */
#include "codec/h264/encoder/screen_mode.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/inter_pred.h"
#include "codec/h264/encoder/sample_costs.h"
#include "codec/h264/encoder/screen_static.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace screen_mode {

// Features on 16x16 blocks: the macroblock search looks for whole
// macroblocks.
constexpr int32_t kScreenModeFeatureFlags = kFeatureSearchMode << 8;
constexpr int32_t kScrollStrip = 16;

// Full 16-sample strips are hashed as two 8-byte words, narrower ones byte by byte. The two forms
// are never compared with each other, because a strip has the same width in both pictures. A
// collision can only sway the scroll vote: blocks are later compared sample by sample.
uint64_t ScreenRowHash(const uint8_t* p, int32_t n) {
  if (n == kScrollStrip) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    uint64_t h = a * 0x9E3779B97F4A7C15ull;
    h ^= (b * 0xC2B2AE3D27D4EB4Full) >> 7 | (b * 0xC2B2AE3D27D4EB4Full) << 57;
    return h ^ (h >> 32);
  }
  uint64_t h = 1469598103934665603ull;
  for (int32_t i = 0; i < n; ++i)
    h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Rows the shift vote looks at: one in four; the winner is counted on all.
constexpr int32_t kScrollVoteRowStep = 4;

bool Block8x8Equal(const uint8_t* a, const uint8_t* b, int32_t stride) {
  for (int32_t j = 0; j < 8; ++j)
    if (std::memcmp(a + j * stride, b + j * stride, 8) != 0)
      return false;
  return true;
}

ChromaPlanes ChromaOf(const IntraPlanes& p) {
  return {p.u.data(), p.v.data(), p.ChromaStride()};
}

}  // namespace screen_mode

// Hashes each strip of both pictures, then tries each vertical shift and keeps the one with the
// most matching strips. A shift k means row y of cur equals row y + k of ref, so a page that moved
// up by 20 rows gives iMvY = 20. Horizontal scrolls are not looked for.
ScreenScroll DetectScreenScroll(const uint8_t* cur,
                                const uint8_t* ref,
                                int32_t stride,
                                int32_t width,
                                int32_t height,
                                int32_t max_shift) {
  using namespace screen_mode;
  ScreenScroll s;
  if (!cur || !ref || width <= 0 || height <= 1 || stride < width)
    return s;
  max_shift = std::clamp(max_shift, 0, height - 1);
  // Rows are compared in strips of 16 samples, so that a still sidebar or
  // a moving pointer does not hide the scroll of the rest.
  const int32_t strips = (width + kScrollStrip - 1) / kScrollStrip;
  const size_t units = static_cast<size_t>(strips) * height;
  std::vector<uint64_t> hc(units), hr(units);
  std::vector<uint8_t> flat(units);
  int32_t in_place = 0, textured = 0;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t k = 0; k < strips; ++k) {
      const int32_t x = k * kScrollStrip;
      const int32_t n = std::min(kScrollStrip, width - x);
      const uint8_t* c = cur + static_cast<ptrdiff_t>(y) * stride + x;
      const size_t u = static_cast<size_t>(y) * strips + k;
      hc[u] = ScreenRowHash(c, n);
      hr[u] = ScreenRowHash(ref + static_cast<ptrdiff_t>(y) * stride + x, n);
      // Strips of one colour match under every shift; only strips that
      // tell shifts apart count.
      flat[u] = n < 2 || std::memcmp(c, c + 1, static_cast<size_t>(n - 1)) == 0;
      textured += !flat[u];
      // This is the score of shift 0, which a scroll has to beat.
      in_place += !flat[u] && hc[u] == hr[u];
    }
  }
  const auto matches = [&](int32_t k, int32_t step) {
    int32_t n = 0;
    // Only rows with a partner in ref are visited: for k = -5 they start at row 5, for k = 5 they
    // end 5 rows before the bottom.
    for (int32_t y = std::max(0, -k); y < height && y + k < height; y += step) {
      const size_t u = static_cast<size_t>(y) * strips;
      const size_t r = static_cast<size_t>(y + k) * strips;
      for (int32_t i = 0; i < strips; ++i)
        n += !flat[u + i] && hc[u + i] == hr[r + i];
    }
    return n;
  };
  int32_t voted = 0, best_k = 0;
  for (int32_t k = -max_shift; k <= max_shift; ++k) {
    if (k == 0)
      continue;
    const int32_t n = matches(k, kScrollVoteRowStep);
    if (n > voted) {
      voted = n;
      best_k = k;
    }
  }
  const int32_t best = best_k != 0 ? matches(best_k, 1) : 0;
  // The shift must explain more strips than standing still does, and at least a quarter of the
  // textured ones: with 400 textured and 90 in place, 100 matches pass and 99 do not.
  if (best_k != 0 && best > in_place && 4 * best >= textured) {
    s.bDetected = true;
    s.iMvY = best_k;
  }
  return s;
}

void BuildScreenStaticMap(const uint8_t* cur,
                          const uint8_t* ref,
                          int32_t stride,
                          int32_t width_mbs,
                          int32_t height_mbs,
                          const ScreenScroll& scroll,
                          std::vector<int32_t>* map,
                          std::vector<uint8_t>* scroll_match) {
  using namespace screen_mode;
  const int32_t bw = 2 * std::max(width_mbs, 0),
                bh = 2 * std::max(height_mbs, 0);
  // Four entries per macroblock, two in each direction, in raster order over the whole picture.
  // Both outputs are sized before the null check, so callers can index them even when nothing was
  // compared.
  map->assign(static_cast<size_t>(bw) * bh, kNotStatic);
  if (scroll_match)
    scroll_match->assign(map->size(), 0);
  if (!cur || !ref)
    return;
  for (int32_t by = 0; by < bh; ++by) {
    for (int32_t bx = 0; bx < bw; ++bx) {
      const ptrdiff_t at = static_cast<ptrdiff_t>(by) * 8 * stride + bx * 8;
      const bool same = Block8x8Equal(cur + at, ref + at, stride);
      bool scrolled = false;
      // Blocks equal in place are checked at the scrolled place too only
      // when the caller asks: plain areas of a scrolling page match both.
      if (scroll.bDetected && (!same || scroll_match)) {
        const int64_t sx = int64_t{bx} * 8 + scroll.iMvX;
        const int64_t sy = int64_t{by} * 8 + scroll.iMvY;
        // The scrolled block must lie wholly inside the macroblock area: with 64 rows, the block
        // at row 56 and a scroll of 16 would end at row 80, so it is not compared.
        scrolled = sx >= 0 && sy >= 0 && sx + 8 <= int64_t{bw} * 8 &&
                   sy + 8 <= int64_t{bh} * 8 &&
                   Block8x8Equal(cur + at,
                                 ref + static_cast<ptrdiff_t>(sy) * stride + sx,
                                 stride);
      }
      const size_t i = static_cast<size_t>(by) * bw + bx;
      (*map)[i] = same       ? kStaticSamePlace
                  : scrolled ? kStaticScrolledPlace
                             : kNotStatic;
      if (scroll_match)
        (*scroll_match)[i] = scrolled;
    }
  }
}

namespace screen_mode {

// Every 8x8 block static, some in place and some scrolled: each takes its
// own static vector, merged into 16x8 or 8x16 where the pairs agree.
InterMbAdvice MixedStaticParts(const StaticCheck& c, const ScreenScroll& s) {
  InterMbAdvice a;
  if (!s.bDetected || !Static8x8Enabled(c.bSccOpt, c.iQpLuma))
    return a;
  SMVUnitXY mv[4];
  bool same = false, scrolled = false;
  for (int32_t q = 0; q < 4; ++q) {
    if (c.iClasses[q] == kStaticSamePlace) {
      mv[q] = {0, 0};
      same = true;
    } else if (c.iClasses[q] == kStaticScrolledPlace) {
      // The scroll is in whole samples and block vectors are in quarter samples, so 16 becomes 64.
      mv[q] = {static_cast<int16_t>(4 * s.iMvX),
               static_cast<int16_t>(4 * s.iMvY)};
      scrolled = true;
    } else {
      return a;
    }
  }
  if (!same || !scrolled)
    return a;
  const uint32_t type = TryPartitionMerge(mv);
  a.eKind = InterMbAdvice::kParts;
  a.iPart = type == kMbTypeP16x8 ? 1 : type == kMbTypeP8x16 ? 2 : 3;
  for (int32_t q = 0; q < 4; ++q) {
    a.iQuarterMv[q][0] = mv[q].iMvX;
    a.iQuarterMv[q][1] = mv[q].iMvY;
  }
  return a;
}

}  // namespace screen_mode

// Adds up the luma SAD of the blocks that are not static, each at the cheaper of the same place
// and the scrolled place: 900 and 300 add 300. The number of those blocks, in 8x8 units, goes to
// changed. A map of another picture size gives 0.
int64_t ScreenComplexity(const uint8_t* cur,
                         const uint8_t* ref,
                         int32_t stride,
                         int32_t width_mbs,
                         int32_t height_mbs,
                         const ScreenScroll& scroll,
                         const std::vector<int32_t>& map,
                         int32_t* changed) {
  const int32_t bw = 2 * std::max(width_mbs, 0),
                bh = 2 * std::max(height_mbs, 0);
  int64_t total = 0;
  int32_t n = 0;
  if (!cur || !ref || map.size() != static_cast<size_t>(bw) * bh) {
    if (changed)
      *changed = 0;
    return 0;
  }
  for (int32_t by = 0; by < bh; ++by) {
    for (int32_t bx = 0; bx < bw; ++bx) {
      if (map[static_cast<size_t>(by) * bw + bx] != kNotStatic)
        continue;
      ++n;
      const ptrdiff_t at = static_cast<ptrdiff_t>(by) * 8 * stride + bx * 8;
      int32_t sad = kSadFuncs[BLOCK_8x8](cur + at, stride, ref + at, stride);
      const int64_t sy = int64_t{by} * 8 + scroll.iMvY;
      const int64_t sx = int64_t{bx} * 8 + scroll.iMvX;
      if (scroll.bDetected && sx >= 0 && sy >= 0 && sx + 8 <= int64_t{bw} * 8 &&
          sy + 8 <= int64_t{bh} * 8)
        sad = std::min(
            sad, kSadFuncs[BLOCK_8x8](
                     cur + at, stride,
                     ref + static_cast<ptrdiff_t>(sy) * stride + sx, stride));
      total += sad;
    }
  }
  if (changed)
    *changed = n;
  return total;
}

// What is remembered of one reference picture, found by its id. It holds its own copy of the
// source, so it does not depend on the caller's planes. Feature storage comes from mem_ and is not
// freed by the record, so whoever drops a record must first release it when bHasStorage is set.
struct ScreenMode::RefRecord {
  int32_t iId = -1;
  IntraPlanes src;
  std::vector<int8_t> qp;      // what the next picture compares its QP with
  std::vector<uint8_t> intra;  // 1 where the macroblock was intra
  SScreenBlockFeatureStorage features{};
  bool bHasStorage = false;
};

ScreenMode::ScreenMode() : mem_(16) {}

ScreenMode::~ScreenMode() {
  for (auto& r : records_)
    if (r->bHasStorage)
      ReleaseScreenBlockFeatureStorage(&mem_, &r->features);
  if (prep_.pFeatureOfBlock)
    ReleaseFeatureSearchPreparation(&mem_, prep_.pFeatureOfBlock);
}

// The pointer stays valid while records_ grows, because the vector holds unique_ptrs, and dies
// when EndPicture erases the record.
ScreenMode::RefRecord* ScreenMode::Find(int32_t id) const {
  for (const auto& r : records_)
    if (r->iId == id)
      return r.get();
  return nullptr;
}

// Creates the shared work buffer and the record's feature storage when they are missing, then
// computes the features once per record, so the QP counts only on the call that computes them.
// False costs the picture its feature search but leaves the static decisions untouched.
bool ScreenMode::PrepareFeatures(RefRecord* r,
                                 const RefPicture& ref,
                                 int32_t qp) {
  using namespace screen_mode;
  const int32_t w = ref.planes.LumaStride(), h = ref.planes.iMbHeight * 16;
  if (!prep_.pFeatureOfBlock || prep_w_ != w || prep_h_ != h) {
    if (prep_.pFeatureOfBlock)
      ReleaseFeatureSearchPreparation(&mem_, prep_.pFeatureOfBlock);
    prep_ = SFeatureSearchPreparation{};
    if (RequestFeatureSearchPreparation(&mem_, w, h, kScreenModeFeatureFlags,
                                        &prep_) != 0)
      return false;
    prep_w_ = w;
    prep_h_ = h;
  }
  if (!r->bHasStorage) {
    if (RequestScreenBlockFeatureStorage(&mem_, w, h, kScreenModeFeatureFlags,
                                         &r->features) != 0) {
      // Gives back whatever a failed request obtained. bHasStorage is still false, so nothing
      // releases it again later.
      ReleaseScreenBlockFeatureStorage(&mem_, &r->features);
      return false;
    }
    r->bHasStorage = true;
  }
  // The features of the reference's source: the picture's source blocks
  // equal those, not the reconstruction's, whose sums the quantiser has
  // moved. The search then costs the reconstruction.
  if (!r->features.bRefBlockFeatureCalculated && r->src.LumaStride() == w &&
      r->src.iMbHeight * 16 == h) {
    PerformFMEPreprocess(FmePicture{r->src.y.data(), w, w, h, qp},
                         prep_.pFeatureOfBlock, prep_.uiFeatureOfBlockEntries,
                         &r->features);
  }
  return r->features.bRefBlockFeatureCalculated;
}

// Out of memory anywhere in the screen analysis, the picture is coded as
// camera content would be; nothing escapes into the frame driver.
const InterMbAdvisor* ScreenMode::BeginPicture(const ScreenPictureArgs& args) {
  try {
    return Analyse(args);
  } catch (const std::bad_alloc&) {
    cur_ = nullptr;
    return nullptr;
  }
}

// Resets the per-picture state before any early return, so no decision rests on the last picture.
// The order matters: the map needs the scroll, and the complexity needs both. cur_ is set only
// when a record of the same size is found, and Advise and SearchStarts take it as the sign that
// there is something to use.
const InterMbAdvisor* ScreenMode::Analyse(const ScreenPictureArgs& args) {
  args_ = args;
  cur_ = nullptr;
  src_ = args.pSrc;
  ref_ = args.pRef;
  scroll_ = ScreenScroll{};
  features_ = false;
  complexity_ = 0;
  changed_ = 0;
  bg_skips_ = static_skips_ = static_vectors_ = merged_parts_ = 0;
  feature_starts_ = 0;
  cost_down_ = 0;
  if (!args.pSrc || !args.pRef)
    return nullptr;
  RefRecord* r = Find(args.pRef->iId);
  const IntraPlanes& s = *args.pSrc;
  if (!r || r->src.iMbWidth != s.iMbWidth || r->src.iMbHeight != s.iMbHeight ||
      args.pRef->planes.iMbWidth != s.iMbWidth ||
      args.pRef->planes.iMbHeight != s.iMbHeight)
    return nullptr;
  cur_ = r;
  const int32_t ls = s.LumaStride();
  // Shifts beyond the motion range are not tried, since the search could not use such a vector.
  // The luma stride serves as the width too.
  scroll_ =
      DetectScreenScroll(s.y.data(), r->src.y.data(), ls, ls, s.iMbHeight * 16,
                         std::min(args.iMaxScroll, args.iMvRange));
  BuildScreenStaticMap(s.y.data(), r->src.y.data(), ls, s.iMbWidth, s.iMbHeight,
                       scroll_, &map_, &scroll_match_);
  complexity_ = ScreenComplexity(s.y.data(), r->src.y.data(), ls, s.iMbWidth,
                                 s.iMbHeight, scroll_, map_, &changed_);
  return this;
}

void ScreenMode::PrepareSearch(int32_t frame_qp) {
  features_ = false;
  if (!cur_ || !ref_ || !args_.bFeatureSearch)
    return;
  const int32_t qp = std::clamp(frame_qp, 0, 51);
  // EndPicture clears this flag when the good-frame count reaches 0; the first call passes because
  // no buffer exists yet.
  if (prep_.pFeatureOfBlock && !prep_.bFMESwitchFlag)
    return;
  RefRecord* r = Find(ref_->iId);
  features_ = r && PrepareFeatures(r, *ref_, qp);
  // The table is kept while the QP stays the same. A range of 64 samples is passed as 256 quarter
  // samples.
  if (features_ && mvd_cost_qp_ != qp) {
    try {
      mvd_cost_ = std::make_unique<MvdCostTable>(qp, 4 * args_.iMvRange);
      mvd_cost_qp_ = qp;
    } catch (const std::bad_alloc&) {
      mvd_cost_.reset();
      mvd_cost_qp_ = -1;
      features_ = false;
    }
  }
}

// Tries a background skip first, then one static vector for the whole macroblock, then a mixed
// partition, and otherwise returns the default advice. Each path raises at most one counter, and
// the fuzz test holds their sum to the macroblock count, so call it once per macroblock. The skip
// vector is in quarter samples.
InterMbAdvice ScreenMode::Advise(int32_t mb,
                                 int32_t qp,
                                 int32_t skip_mvx,
                                 int32_t skip_mvy) const {
  using namespace screen_mode;
  InterMbAdvice a;
  if (!cur_ || !src_)
    return a;
  const int32_t w = src_->iMbWidth, h = src_->iMbHeight;
  const int32_t mx = mb % w, my = mb / w;
  StaticCheck c;
  if (!ReadStaticClasses(map_.data(), map_.size(), mx, my, w, h, c.iClasses))
    return a;
  const int32_t ref_qp = static_cast<size_t>(mb) < cur_->qp.size()
                             ? cur_->qp[static_cast<size_t>(mb)]
                             : 51;
  const bool ref_intra = static_cast<size_t>(mb) < cur_->intra.size() &&
                         cur_->intra[static_cast<size_t>(mb)] != 0;
  const ChromaPlanes sc = ChromaOf(*src_), rc = ChromaOf(cur_->src);
  // Every 8x8 block also equal at the scrolled place (plain areas of a
  // scrolling page): the scroll vector serves the whole macroblock, and is
  // taken first when it is the skip vector.
  bool scroll_all = scroll_.bDetected;
  const size_t row = 2 * static_cast<size_t>(w);
  // Index of the macroblock's top-left 8x8 block: in a picture 6 macroblocks wide, macroblock 8 is
  // at column 2, row 1, so row = 12, top = 28 and the four blocks are 28, 29, 40 and 41.
  const size_t top = 2 * static_cast<size_t>(my) * row + 2 * mx;
  for (const size_t q : {top, top + 1, top + row, top + row + 1})
    scroll_all &= q < scroll_match_.size() && scroll_match_[q] != 0;
  // Works on a copy with all four classes set to scrolled, so c keeps the real classes for the
  // other attempts.
  const auto scrolled_check = [&](StaticCheck k) {
    std::fill(std::begin(k.iClasses), std::end(k.iClasses),
              static_cast<int32_t>(kStaticScrolledPlace));
    return DecideStatic8x8(k,
                           SMVUnitXY{static_cast<int16_t>(skip_mvx),
                                     static_cast<int16_t>(skip_mvy)},
                           ref_qp);
  };
  // Still background: the luma has not changed and the chroma barely.
  if (std::all_of(std::begin(c.iClasses), std::end(c.iClasses),
                  [](int32_t v) { return v == kStaticSamePlace; }) &&
      skip_mvx == 0 && skip_mvy == 0) {
    const ptrdiff_t at = static_cast<ptrdiff_t>(my) * 8 * sc.iStride + mx * 8;
    BackgroundSkipInput bg;
    bg.bBackground = true;
    bg.bColocatedRefIntra = ref_intra;
    bg.iRefQp = ref_qp;
    bg.iCurQp = qp;
    bg.iChromaSadCb =
        kSadFuncs[BLOCK_8x8](sc.pCb + at, sc.iStride, rc.pCb + at, rc.iStride);
    bg.iChromaSadCr =
        kSadFuncs[BLOCK_8x8](sc.pCr + at, sc.iStride, rc.pCr + at, rc.iStride);
    if (BackgroundSkipQualifies(bg)) {
      ++bg_skips_;
      a.eKind = InterMbAdvice::kSkip;
      a.bBackground = true;
      return a;
    }
  }
  c.bSccOpt = args_.bSccOpt;
  c.iQpLuma = qp;
  c.iMbX = mx;
  c.iMbY = my;
  c.iWidthMbs = w;
  c.iHeightMbs = h;
  c.sSrc = sc;
  c.pRefSrc = &rc;
  c.bScrollDetected = scroll_.bDetected;
  c.iScrollMvX = scroll_.iMvX;
  c.iScrollMvY = scroll_.iMvY;
  const bool skip_is_scroll =
      skip_mvx == 4 * scroll_.iMvX && skip_mvy == 4 * scroll_.iMvY;
  // Up to three attempts, in order of preference. When the skip vector is the scroll, a plain
  // macroblock is tested as scrolled before it is judged by its in-place classes. The last attempt
  // can give a macroblock of mixed classes one vector instead of several parts.
  StaticDecision d;
  if (scroll_all && skip_is_scroll)
    d = scrolled_check(c);
  if (!d.bDecided)
    d = DecideStatic8x8(c,
                        SMVUnitXY{static_cast<int16_t>(skip_mvx),
                                  static_cast<int16_t>(skip_mvy)},
                        ref_qp);
  if (!d.bDecided && scroll_all)
    d = scrolled_check(c);
  if (!d.bDecided) {
    a = MixedStaticParts(c, scroll_);
    merged_parts_ += a.eKind == InterMbAdvice::kParts;
    return a;
  }
  if (d.bSkip) {
    ++static_skips_;
    a.eKind = InterMbAdvice::kSkip;
    return a;
  }
  ++static_vectors_;
  a.eKind = InterMbAdvice::kVector;
  a.iMvX = d.sMv.iMvX;
  a.iMvY = d.sMv.iMvY;
  return a;
}

// Writes up to two search starts in quarter samples and returns how many: the scroll first, then a
// feature match if it beats what the search would try anyway. Unless PrepareSearch has succeeded,
// only the scroll can be offered.
int32_t ScreenMode::SearchStarts(int32_t mb,
                                 int32_t pmx,
                                 int32_t pmy,
                                 int32_t starts[2][2]) const {
  if (!cur_ || !src_ || !ref_)
    return 0;
  int32_t n = 0;
  if (scroll_.bDetected) {
    const SMVUnitXY hint =
        ScrollHint(scroll_.iMvX, scroll_.iMvY, args_.iMvRange);
    starts[n][0] = 4 * hint.iMvX;
    starts[n][1] = 4 * hint.iMvY;
    ++n;
  }
  if (!features_ || !mvd_cost_)
    return n;
  const int32_t w = src_->iMbWidth, mx = mb % w, my = mb / w;
  const int32_t x = mx * 16, y = my * 16;
  const int32_t pw = src_->LumaStride(), ph = src_->iMbHeight * 16;
  const int32_t range = std::max(args_.iMvRange, 1);
  FeatureSearchBlock me;
  me.iBlockSize = BLOCK_16x16;
  me.pEncMb = src_->y.data() + static_cast<ptrdiff_t>(y) * pw + x;
  me.pColoRefMb = ref_->At(ref_->full, x, y);
  me.pRefMb = me.pColoRefMb;
  me.sMvp = {static_cast<int16_t>(std::clamp(pmx, -32768, 32767)),
             static_cast<int16_t>(std::clamp(pmy, -32768, 32767))};
  me.pMvdCost = mvd_cost_.get();
  me.iCurMeBlockPixX = x;
  me.iCurMeBlockPixY = y;
  me.uiSadCostThreshold = cur_->features.uiSadCostThreshold[BLOCK_16x16];
  // The bar a feature position must beat: the zero vector or the whole
  // sample nearest the predictor, where the search starts anyway. What it
  // saves below that is what the feature switch weighs.
  uint32_t zero = static_cast<uint32_t>(kSadFuncs[BLOCK_16x16](
                      me.pEncMb, pw, me.pColoRefMb, ref_->iStride)) +
                  mvd_cost_->Cost(0, 0, pmx, pmy);
  // Rounds quarter samples to the nearest whole sample: 6 gives 2, -3 gives -1. The position is
  // costed only if the whole 16x16 block lies inside the picture.
  const int32_t px = (pmx + 2) >> 2, py = (pmy + 2) >> 2;
  if ((px != 0 || py != 0) && x + px >= 0 && y + py >= 0 && x + px <= pw - 16 &&
      y + py <= ph - 16) {
    const uint32_t at_pred =
        static_cast<uint32_t>(kSadFuncs[BLOCK_16x16](
            me.pEncMb, pw,
            me.pColoRefMb + px + static_cast<ptrdiff_t>(py) * ref_->iStride,
            ref_->iStride)) +
        mvd_cost_->Cost(4 * px, 4 * py, pmx, pmy);
    zero = std::min(zero, at_pred);
  }
  me.uiSadCost = zero;
  // Below the block's threshold the start is good enough: the feature
  // search is for blocks the pattern search cannot reach.
  if (zero < me.uiSadCostThreshold)
    return n;
  FeatureWindow win;
  // Offsets from the block's own place, cut so that it stays inside the picture: width 96, x = 80
  // and range 64 give -64 to 0.
  win.iMinX = std::max(-range, -x);
  win.iMaxX = std::min(range, pw - 16 - x);
  win.iMinY = std::max(-range, -y);
  win.iMaxY = std::min(range, ph - 16 - y);
  FeatureFullSearch(cur_->features, win, pw, ref_->iStride, &me);
  // Strictly lower, so the subtraction cannot wrap and a tie adds no start.
  if (me.uiSadCost < zero) {
    cost_down_ += zero - me.uiSadCost;
    ++feature_starts_;
    starts[n][0] = 4 * me.sMv.iMvX;
    starts[n][1] = 4 * me.sMv.iMvY;
    ++n;
  }
  return n;
}

// The order is fixed: the feature switch reads this picture's savings, the new record reads QPs
// through cur_, then the pointers are cleared, and only then are records outside live_ids dropped,
// as cur_ may point at one of them. The new picture's id must be in live_ids too, or its record
// goes at once.
void ScreenMode::EndPicture(const IntraPictureCoder& coder,
                            const IntraPlanes& src,
                            const RefPicture* new_ref,
                            const std::vector<int32_t>& live_ids) {
  const int32_t mbs = src.iMbWidth * src.iMbHeight;
  if (features_) {
    const uint32_t saved = cost_down_.load();
    UpdateFMESwitch(&saved, 1, src.iMbWidth, src.iMbHeight, false, &prep_);
    prep_.bFMESwitchFlag = prep_.uiFMEGoodFrameCount > 0;
  }
  if (new_ref) {
    std::unique_ptr<RefRecord> r(new (std::nothrow) RefRecord);
    try {
      if (!r)
        throw std::bad_alloc();
      r->iId = new_ref->iId;
      r->src = src;
      r->qp.resize(static_cast<size_t>(mbs));
      r->intra.resize(static_cast<size_t>(mbs));
    } catch (const std::bad_alloc&) {
      r.reset();
    }
    for (int32_t mb = 0;
         r && r->qp.size() == static_cast<size_t>(mbs) && mb < mbs; ++mb) {
      const bool skip = coder.Kind(mb) == kMbSkip;
      RefQpInput in;
      in.uiCbp = skip ? 0 : 1;
      in.bColocatedPred = skip && coder.MvX(mb) == 0 && coder.MvY(mb) == 0;
      in.bIPicture = !new_ref->bP;
      // The QP recorded for the reference at the same place, so that a skipped macroblock can
      // carry on the quality it copied; without an analysed reference, the macroblock's own QP.
      in.iRefQp = cur_ && static_cast<size_t>(mb) < cur_->qp.size()
                      ? cur_->qp[static_cast<size_t>(mb)]
                      : static_cast<int8_t>(coder.MbQp(mb));
      in.uiQpLuma = static_cast<uint8_t>(coder.MbQp(mb));
      r->qp[static_cast<size_t>(mb)] = MdUpdateRefQp(in, nullptr);
      r->intra[static_cast<size_t>(mb)] = coder.Kind(mb) == kMbIntra;
    }
    try {
      if (r && r->qp.size() == static_cast<size_t>(mbs))
        records_.push_back(std::move(r));
    } catch (const std::bad_alloc&) {
      // The picture is coded without screen decisions when it is the
      // reference.
    }
  }
  cur_ = nullptr;
  src_ = nullptr;
  ref_ = nullptr;
  for (size_t i = 0; i < records_.size();) {
    if (std::find(live_ids.begin(), live_ids.end(), records_[i]->iId) !=
        live_ids.end()) {
      ++i;
      continue;
    }
    if (records_[i]->bHasStorage)
      ReleaseScreenBlockFeatureStorage(&mem_, &records_[i]->features);
    // The next record slides into place i, so i is not advanced.
    records_.erase(records_.begin() + static_cast<ptrdiff_t>(i));
  }
}

// Asks measure about the candidates in order and keeps the best so far. Result 0 means iIndex was
// chosen, 2 that nothing was; more than one spatial layer gives 2 without measuring. Candidates
// that cannot be measured are skipped and not counted in iExamined.
ScreenRefChoice SelectScreenReference(
    int32_t candidates,
    int32_t spatial_layers,
    int32_t width,
    int32_t height,
    const std::function<bool(int32_t, ScreenRefMeasure*)>& measure) {
  ScreenRefChoice c;
  c.iResult = 2;
  if (spatial_layers > 1 || candidates <= 0)
    return c;
  // The 8x8 blocks in 1 % of the picture.
  const int64_t one_percent =
      static_cast<int64_t>(width / 8) * (height / 8) / 100;
  int64_t low = INT64_MAX, high = INT64_MAX;
  int32_t best_qp = INT32_MAX;
  for (int32_t i = 0; i < candidates; ++i) {
    ScreenRefMeasure m;
    if (!measure(i, &m))
      continue;
    ++c.iExamined;
    // A best of 1000 at QP 30 sets low = 800 and high = 1100: below 800 another candidate wins
    // outright, from 800 to 1100 only with a QP under 30, and a preferred one wins below 1100 at
    // any QP.
    const bool better = m.bPreferred
                            ? m.iComplexity < high
                            : (m.iComplexity < low ||
                               (m.iComplexity <= high && m.iAvgQp < best_qp));
    if (better) {
      c.iIndex = i;
      c.iResult = 0;
      low = m.iComplexity * 8 / 10;
      high = m.iComplexity * 11 / 10;
      best_qp = m.iAvgQp;
    }
    // At 1280x720 the limit is 160 * 90 / 100 = 144 blocks. So few changes end the scan, whether
    // or not this candidate was taken, and later ones are not measured.
    if (m.iChanged <= one_percent)
      break;
  }
  return c;
}

// Measures each reference with the same steps as Analyse, but on local variables, so it leaves the
// state of the current picture alone.
ScreenRefChoice ScreenMode::ChooseReference(
    const IntraPlanes& src,
    const std::vector<const RefPicture*>& refs,
    int32_t spatial_layers,
    int32_t preferred_long_term_num) const {
  const int32_t ls = src.LumaStride();
  ScreenScroll scroll;
  bool first = true;
  std::vector<int32_t> map;
  try {
    return SelectScreenReference(
        static_cast<int32_t>(refs.size()), spatial_layers, ls,
        src.iMbHeight * 16, [&](int32_t i, ScreenRefMeasure* m) {
          const RefRecord* r = refs[static_cast<size_t>(i)]
                                   ? Find(refs[static_cast<size_t>(i)]->iId)
                                   : nullptr;
          if (!r || r->src.iMbWidth != src.iMbWidth ||
              r->src.iMbHeight != src.iMbHeight || r->qp.empty())
            return false;
          // The scroll is looked for against the first candidate only.
          if (first)
            scroll = DetectScreenScroll(src.y.data(), r->src.y.data(), ls, ls,
                                        src.iMbHeight * 16, 64);
          // Reached only with a usable record, so a candidate without one does not use up the
          // scroll detection. Later candidates reuse that scroll; where it does not fit them,
          // their blocks simply fail to match.
          first = false;
          BuildScreenStaticMap(src.y.data(), r->src.y.data(), ls, src.iMbWidth,
                               src.iMbHeight, scroll, &map);
          m->iComplexity =
              ScreenComplexity(src.y.data(), r->src.y.data(), ls, src.iMbWidth,
                               src.iMbHeight, scroll, map, &m->iChanged);
          int64_t qp = 0;
          for (int8_t q : r->qp)
            qp += q;
          m->iAvgQp =
              static_cast<int32_t>(qp / static_cast<int64_t>(r->qp.size()));
          const RefPicture* ref = refs[static_cast<size_t>(i)];
          m->bPreferred = ref->bIsLongRef &&
                          ref->iLongTermPicNum == preferred_long_term_num;
          return true;
        });
  } catch (const std::bad_alloc&) {
    return ScreenRefChoice{2, -1, 0};  // the caller keeps its reference
  }
}

ScreenModeCounts ScreenMode::Counts() const {
  return {bg_skips_.load(), static_skips_.load(), static_vectors_.load(),
          merged_parts_.load(), feature_starts_.load()};
}

// Creates the object on first use and keeps it while the usage stays screen content, as its
// records span pictures. Any other usage destroys it with its records. Null is also returned when
// the allocation fails, and the next call tries again.
ScreenMode* ScreenModeFor(std::unique_ptr<ScreenMode>* owner,
                          const SWelsSvcCodingParam* param) {
  if (!param || param->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    owner->reset();
    return nullptr;
  }
  if (!*owner)
    owner->reset(new (std::nothrow) ScreenMode);
  return owner->get();
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
