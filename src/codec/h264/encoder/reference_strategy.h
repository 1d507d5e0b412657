// How a layer keeps its references: which picture a P picture predicts
// from, how pictures are marked, and what else must follow the lists. One
// object a layer, chosen by the usage and the link:
//
//   camera        CWelsReference_TemporalLayer  the newest usable picture
//   screen        CWelsReference_Screen         + the screen analysis'
//                                                 copies follow the lists
//   screen over   CWelsReference_LosslessWithLtr + of the pictures held,
//   a lossless                                     the one the analysis
//   link                                           ranks best
//
//   auto s = IWelsReferenceStrategy::Create(usage, lossless_link);
//   s->MarkPic(&lt, tid, &marking);
//   const RefPicture* ref = s->BuildRefList(&lt, tid, screen, src);
//   ... code the picture, add the reconstruction ...
//   s->UpdateRefList(&lt, tid, idr);
//   s->FinishRefListUpdate(screen, coder, src, added, live_ids);
#ifndef CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_
#define CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/h264/encoder/long_term_refs.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct IntraPlanes;
struct RefPicture;
class IntraPictureCoder;
class ScreenMode;

enum class ERefStrategyKind { kTemporalLayer, kScreen, kLosslessWithLtr };

class IWelsReferenceStrategy {
 public:
  virtual ~IWelsReferenceStrategy() = default;

  // The strategy for a layer of `usage_type`; `lossless_link` picks the
  // ranked choice among held pictures for screen content. Null only when
  // memory runs out.
  static std::unique_ptr<IWelsReferenceStrategy> Create(int32_t usage_type,
                                                        bool lossless_link);
  static ERefStrategyKind KindFor(int32_t usage_type, bool lossless_link);
  virtual ERefStrategyKind Kind() const = 0;

  // Before a P picture is coded: its long-term marking.
  virtual void MarkPic(LtrLayer* l, int32_t tid, SRefPicMarking* marking);
  // The reference of a P picture; null when none is usable (the picture
  // becomes an IDR). `screen` is the layer's screen analysis or null.
  virtual const RefPicture* BuildRefList(LtrLayer* l,
                                         int32_t tid,
                                         const ScreenMode* screen,
                                         const IntraPlanes& src);
  // After a reference picture joined the front of the short list.
  virtual void UpdateRefList(LtrLayer* l, int32_t tid, bool idr);
  // After the lists settled: `added` is the picture just coded if it
  // became a reference, `live_ids` the ids of every picture held.
  virtual void FinishRefListUpdate(ScreenMode* screen,
                                   const IntraPictureCoder& coder,
                                   const IntraPlanes& src,
                                   const RefPicture* added,
                                   const std::vector<int32_t>& live_ids);
};

// Camera content: the newest picture of the layer or below, or the
// long-term picture a recovery asks for.
class CWelsReference_TemporalLayer : public IWelsReferenceStrategy {
 public:
  ERefStrategyKind Kind() const override {
    return ERefStrategyKind::kTemporalLayer;
  }
};

// Screen content: camera lists, and the screen analysis keeps its records
// of the source pictures in step with the references.
class CWelsReference_Screen : public CWelsReference_TemporalLayer {
 public:
  ERefStrategyKind Kind() const override { return ERefStrategyKind::kScreen; }
  void FinishRefListUpdate(ScreenMode* screen,
                           const IntraPictureCoder& coder,
                           const IntraPlanes& src,
                           const RefPicture* added,
                           const std::vector<int32_t>& live_ids) override;
};

// Screen content over a lossless link, where the decoder holds every
// picture sent: of those held (long-term ones first), the one the screen
// analysis finds the picture repeats most, unless a recovery is pending.
class CWelsReference_LosslessWithLtr : public CWelsReference_Screen {
 public:
  ERefStrategyKind Kind() const override {
    return ERefStrategyKind::kLosslessWithLtr;
  }
  const RefPicture* BuildRefList(LtrLayer* l,
                                 int32_t tid,
                                 const ScreenMode* screen,
                                 const IntraPlanes& src) override;
};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_
