// What a re-initialisation carries from the old encoder's parameter-set id
// strategy to the new one's: with both strategies other than constant ids
// the id offsets (so the next sets take fresh ids), and with both listing
// strategies the sets themselves (so a set already sent is reused under
// its id and a changed one is added beside it, never sent under an old id).
//
//   auto handover = ParasetHandover::Save(old_ctx, new_param);
//   WelsUninitEncoderExt(&ctx);
//   WelsInitEncoderExt(&ctx, new_param, log, ..., handover.Sets());
//   handover.Restore(ctx);
#ifndef CODEC_H264_ENCODER_PARASET_HANDOVER_H_
#define CODEC_H264_ENCODER_PARASET_HANDOVER_H_

#include <memory>

#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct EncoderContext;

class ParasetHandover {
 public:
  // Nothing is kept when either strategy gives constant ids, or when the
  // record cannot be allocated (the new encoder then starts its ids afresh).
  static ParasetHandover Save(EncoderContext* old_ctx,
                              const SWelsSvcCodingParam& next);
  // The sets for WelsInitEncoderExt: null unless both are listing
  // strategies.
  const SavedParameterSets* Sets() const;
  // After the new context is built: its strategy takes over the ids.
  void Restore(EncoderContext* new_ctx) const;

 private:
  struct State {
    SavedParameterSets sets;
    ParasetKindOffsets offsets[kParasetKinds];
    PpsIndexTable table;
    bool hand_on_sets;
  };
  std::unique_ptr<State> state_;
};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_PARASET_HANDOVER_H_
