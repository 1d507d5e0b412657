/*
 * Copies the id state of an old encoder's strategy, and with it the parameter sets, into an object
 * that outlives that encoder, then hands both to its successor. Save reads the old context's
 * arrays, so it must run before they are released; Restore needs a new context that already has
 * its strategy.
 */
#include "codec/h264/encoder/paraset_handover.h"

#include <new>

#include "codec/h264/encoder/encoder_context.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Bit 1 of the strategy value marks the listing strategies.
bool HandoverIsListing(int32_t strategy) {
  return (strategy & 2) != 0;
}

}  // namespace

ParasetHandover ParasetHandover::Save(EncoderContext* old_ctx,
                                      const SWelsSvcCodingParam& next) {
  ParasetHandover h;
  // Each early return gives an empty handover, for which Sets returns null and Restore does
  // nothing.
  if (!old_ctx || !old_ctx->pParametersetStrategy || !old_ctx->pSvcParam)
    return h;
  const int32_t before = old_ctx->pSvcParam->eSpsPpsIdStrategy;
  const int32_t after = next.eSpsPpsIdStrategy;
  if (before == CONSTANT_ID || after == CONSTANT_ID)
    return h;
  h.state_.reset(new (std::nothrow) State{});
  if (!h.state_)
    return h;
  SParasetContext sets = {old_ctx->pSvcParam,    old_ctx->pSpsArray,
                          old_ctx->pSubsetArray, old_ctx->pPPSArray,
                          old_ctx->iSpsNum,      old_ctx->iSubsetSpsNum,
                          old_ctx->iPpsNum};
  old_ctx->pParametersetStrategy->SaveIdState(
      h.state_->offsets, &h.state_->table, &sets, &h.state_->sets);
  h.state_->hand_on_sets =
      HandoverIsListing(before) && HandoverIsListing(after);
  return h;
}

// The pointer leads into this object's state, so the handover must live until the new encoder has
// used the sets.
const SavedParameterSets* ParasetHandover::Sets() const {
  return state_ && state_->hand_on_sets ? &state_->sets : nullptr;
}

void ParasetHandover::Restore(EncoderContext* new_ctx) const {
  if (state_ && new_ctx && new_ctx->pParametersetStrategy)
    new_ctx->pParametersetStrategy->RestoreIdState(state_->offsets,
                                                   &state_->table);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
