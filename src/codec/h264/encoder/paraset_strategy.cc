/*
 * Decides which record each layer's SPS, subset SPS and PPS occupies and which offset turns its
 * internal id into the id in the stream. The constant strategy is the base and overwrites a fixed
 * slot per id; the others replace parts of it, either moving the offsets on or searching lists of
 * earlier records for one to reuse. They share the state in ids_: offsets, list lengths, cached
 * capacities and the PPS table. Placing records moves the list lengths, publishing copies those
 * into the context, and the PPS expansion starts from the published count. Saving and restoring
 * carry the state over a re-initialisation.
 */
#include "codec/h264/encoder/paraset_strategy.h"

#include <cstring>
#include <new>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::WelsLog;

namespace {

// SPS and subset SPS ids have the same limit, though each kind counts on its own; NextIdAssignment
// wraps to 0 at this limit.
uint32_t KindLimit(EParasetKind kind) {
  return kind == PARASET_TYPE_PPS ? kMaxPpsCount : kMaxSpsCount;
}

// Ids from kMaxSpatialLayerNum up have no delta stored and are written as they are.
int32_t Delta(const ParasetKindOffsets& k, uint32_t id) {
  return id < kMaxSpatialLayerNum ? k.iIdDelta[id] : 0;
}

// Compares content and leaves the id out, since FindMatchingSps fills its candidate with id 0
// while a stored record carries its index. A new SPS field that can vary between configurations
// has to be added here, or a changed configuration would be taken for an old record.
bool SameSps(const SpsRecord& a, const SpsRecord& b) {
  return a.iMbWidth == b.iMbWidth && a.iMbHeight == b.iMbHeight &&
         a.uiLog2MaxFrameNum == b.uiLog2MaxFrameNum &&
         a.uiLog2MaxPocLsb == b.uiLog2MaxPocLsb &&
         a.iNumRefFrames == b.iNumRefFrames &&
         a.bFrameCropping == b.bFrameCropping && a.iCropLeft == b.iCropLeft &&
         a.iCropRight == b.iCropRight && a.iCropTop == b.iCropTop &&
         a.iCropBottom == b.iCropBottom && a.uiProfileIdc == b.uiProfileIdc &&
         a.bConstraintSet0 == b.bConstraintSet0 &&
         a.bConstraintSet1 == b.bConstraintSet1 &&
         a.bConstraintSet2 == b.bConstraintSet2 &&
         a.bConstraintSet3 == b.bConstraintSet3 &&
         a.uiLevelIdc == b.uiLevelIdc &&
         // The VUI as written.
         a.bAspectRatioPresent == b.bAspectRatioPresent &&
         a.uiAspectRatioIdc == b.uiAspectRatioIdc &&
         a.uiSarWidth == b.uiSarWidth && a.uiSarHeight == b.uiSarHeight &&
         a.bVideoSignalTypePresent == b.bVideoSignalTypePresent &&
         a.uiVideoFormat == b.uiVideoFormat && a.bFullRange == b.bFullRange &&
         a.bColorDescriptionPresent == b.bColorDescriptionPresent &&
         a.uiColorPrimaries == b.uiColorPrimaries &&
         a.uiTransferCharacteristics == b.uiTransferCharacteristics &&
         a.uiColorMatrix == b.uiColorMatrix;
}

bool SameSubsetSps(const SubsetSpsRecord& a, const SubsetSpsRecord& b) {
  return SameSps(a.sSps, b.sSps) &&
         a.uiExtendedSpatialScalability == b.uiExtendedSpatialScalability &&
         a.bSeqTcoeffLevelPrediction == b.bSeqTcoeffLevelPrediction &&
         a.bAdaptiveTcoeffLevelPrediction == b.bAdaptiveTcoeffLevelPrediction &&
         a.bSliceHeaderRestriction == b.bSliceHeaderRestriction;
}

// The 8x8 transform changes the PPS syntax (and its second chroma offset
// rides on it): PPSs that differ there are different PPSs.
bool SamePps(const PpsRecord& a, const PpsRecord& b) {
  // The PPS's own id is left out, because the candidate in PlacePps is filled with id 0. The SPS
  // id does count: the same settings on another SPS make another PPS.
  return a.uiSpsId == b.uiSpsId && a.uiPicInitQp == b.uiPicInitQp &&
         a.uiPicInitQs == b.uiPicInitQs &&
         a.iChromaQpIndexOffset == b.iChromaQpIndexOffset &&
         a.bEntropyCodingMode == b.bEntropyCodingMode &&
         a.bDeblockingFilterControlPresent ==
             b.bDeblockingFilterControlPresent &&
         a.bTransform8x8Mode == b.bTransform8x8Mode;
}

// Fills one of the two records from the settings of one layer; the pointer that use_subset does
// not select is not touched and may be null. The settings in p can change, as the fill may raise
// the layer's level.
void FillLayerSpsRecord(SWelsSvcCodingParam* p,
                        bool use_subset,
                        int32_t layer,
                        int32_t layer_count,
                        uint32_t id,
                        SpsRecord* sps,
                        SubsetSpsRecord* subset,
                        bool base_layer) {
  SSpatialLayerConfig* l = &p->sSpatialLayers[layer];
  const SDependencyLayerState* s = &p->sLayerStates[layer];
  const bool rc_on = p->iRCMode != RC_OFF_MODE;
  if (use_subset) {
    FillSubsetSps(subset, l, s, p->uiIntraPeriod, p->iMaxNumRefFrame, id,
                  p->bEnableFrameCroppingFlag, rc_on, layer_count);
  } else {
    FillSps(sps, l, s, p->uiIntraPeriod, p->iMaxNumRefFrame, id,
            p->bEnableFrameCroppingFlag, rc_on, layer_count, base_layer);
  }
}

}  // namespace

// Maps an IDR picture id to a column of the PPS table: 1 gives 0, 2 gives 1, and kMaxPpsCount + 1
// gives 0 again. The value 0 is handled apart because (0 - 1) % kMaxPpsCount is -1 in signed
// arithmetic, which is no column.
int32_t IdrSlotOf(uint16_t idr_pic_id) {
  return idr_pic_id == 0
             ? 1
             : (idr_pic_id - 1) % static_cast<int32_t>(kMaxPpsCount);
}

// Any value without a case of its own gets the constant strategy. The result is null when the
// allocation fails, and the caller owns it otherwise.
IWelsParametersetStrategy* IWelsParametersetStrategy::Create(
    int32_t strategy,
    bool simulcast,
    int32_t layer_count) {
  switch (strategy) {
    case INCREASING_ID:
      return new (std::nothrow)
          CWelsParametersetIdIncreasing(simulcast, layer_count);
    case SPS_LISTING:
      return new (std::nothrow)
          CWelsParametersetSpsListing(simulcast, layer_count);
    case SPS_LISTING_AND_PPS_INCREASING:
      return new (std::nothrow)
          CWelsParametersetSpsListingPpsIncreasing(simulcast, layer_count);
    case SPS_PPS_LISTING:
      return new (std::nothrow)
          CWelsParametersetSpsPpsListing(simulcast, layer_count);
    default:
      return new (std::nothrow)
          CWelsParametersetIdConstant(simulcast, layer_count);
  }
}

// Builds the record this layer would get and returns the index of the first equal one, or -1. A
// null list matches nothing. The search is not free of side effects: the fill may already have
// raised the layer's level in p, even when no match is found.
int32_t FindMatchingSps(SWelsSvcCodingParam* p,
                        bool use_subset,
                        int32_t layer,
                        int32_t layer_count,
                        uint32_t count,
                        const SpsRecord* sps,
                        const SubsetSpsRecord* subset,
                        bool base_layer) {
  SpsRecord scratch_sps{};
  SubsetSpsRecord scratch_subset{};
  FillLayerSpsRecord(p, use_subset, layer, layer_count, 0, &scratch_sps,
                     &scratch_subset, base_layer);
  // The second bound keeps the search inside the array even if the count has run past the list
  // size.
  for (uint32_t i = 0; i < count && i < kMaxSpsCount; ++i) {
    const bool same = use_subset
                          ? subset && SameSubsetSps(subset[i], scratch_subset)
                          : sps && SameSps(sps[i], scratch_sps);
    if (same)
      return static_cast<int32_t>(i);
  }
  return -1;
}

// ---- Constant ids: every offset 0, one record per layer.

CWelsParametersetIdConstant::CWelsParametersetIdConstant(bool simulcast,
                                                         int32_t layer_count)
    : ids_{},
      simulcast_(simulcast),
      layer_count_(layer_count),
      basic_pps_count_(static_cast<uint32_t>(layer_count) + 1) {}

// Under simulcast each layer needs sets of its own, so the basic counts are multiplied by the
// number of layers. With three layers the constant strategy has room for 4 PPSs, or 12 under
// simulcast.
uint32_t CWelsParametersetIdConstant::LayerFactor() const {
  return simulcast_ ? static_cast<uint32_t>(layer_count_) : 1;
}

int32_t CWelsParametersetIdConstant::PpsIdOffset(uint32_t) {
  return 0;
}
int32_t CWelsParametersetIdConstant::SpsIdOffsetOfPps(uint32_t, uint32_t) {
  return 0;
}
const int32_t* CWelsParametersetIdConstant::SpsIdOffsetArray(
    EParasetKind kind) {
  return ids_.sKinds[kind].iIdDelta;
}
uint32_t CWelsParametersetIdConstant::TotalParasetCount() {
  return SpsCapacity() + SubsetSpsCapacity() + PpsCapacity();
}
uint32_t CWelsParametersetIdConstant::SpsCapacity() {
  // The capacity is worked out on the first call and then kept, with 0 meaning not yet known. The
  // basic counts must therefore be final before anyone asks.
  if (ids_.uiSpsCapacity == 0)
    ids_.uiSpsCapacity = basic_sps_count_ * LayerFactor();
  return ids_.uiSpsCapacity;
}
// The base layer uses a plain SPS, so three layers need 2 subset SPSs and one layer needs none.
// Simulcast layers do not build on each other and need none either. A result of 0 is simply
// computed again at the next call.
uint32_t CWelsParametersetIdConstant::SubsetSpsCapacity() {
  if (ids_.uiSubsetSpsCapacity == 0) {
    ids_.uiSubsetSpsCapacity =
        simulcast_
            ? 0
            : static_cast<uint32_t>(layer_count_ > 0 ? layer_count_ - 1 : 0);
  }
  return ids_.uiSubsetSpsCapacity;
}
uint32_t CWelsParametersetIdConstant::PpsCapacity() {
  if (ids_.uiPpsCapacity == 0)
    ids_.uiPpsCapacity = basic_pps_count_ * LayerFactor();
  return ids_.uiPpsCapacity;
}
void CWelsParametersetIdConstant::LoadSavedParameterSets(
    const SavedParameterSets*,
    SpsRecord*,
    SubsetSpsRecord*,
    PpsRecord*) {}
// Clears the whole state, which keeps every offset at 0. The cached capacities go too and are
// worked out again when next asked for.
void CWelsParametersetIdConstant::AssignStreamId(uint32_t, EParasetKind) {
  std::memset(&ids_, 0, sizeof ids_);
}
void CWelsParametersetIdConstant::ExpandPpsList(SParasetContext*) {}
bool CWelsParametersetIdConstant::AdjustIdStrategy(
    SWelsSvcCodingParam*,
    const WelsCommon::SLogContext*) {
  return true;
}

// Fills slot index, which also becomes the record's internal id. For a subset both output pointers
// are set, the SPS one to the embedded record; otherwise *subset is left as the caller had it.
void CWelsParametersetIdConstant::FillLayerSps(SParasetContext* ctx,
                                               bool use_subset,
                                               int32_t layer,
                                               int32_t layer_count,
                                               uint32_t index,
                                               SpsRecord** sps,
                                               SubsetSpsRecord** subset,
                                               bool base_layer) {
  if (use_subset) {
    SubsetSpsRecord* rec = &ctx->pSubsetArray[index];
    FillLayerSpsRecord(ctx->pSvcParam, true, layer, layer_count, index, nullptr,
                       rec, base_layer);
    *subset = rec;
    *sps = &rec->sSps;
  } else {
    SpsRecord* rec = &ctx->pSpsArray[index];
    FillLayerSpsRecord(ctx->pSvcParam, false, layer, layer_count, index, rec,
                       nullptr, base_layer);
    *sps = rec;
  }
}

// The requested id is the slot, and whatever the slot held is overwritten without a search. The id
// is not checked against the array, so it must be below the capacity.
int32_t CWelsParametersetIdConstant::PlaceSps(SParasetContext* ctx,
                                              bool use_subset,
                                              int32_t layer,
                                              int32_t layer_count,
                                              uint32_t requested_id,
                                              SpsRecord** sps,
                                              SubsetSpsRecord** subset,
                                              bool base_layer) {
  FillLayerSps(ctx, use_subset, layer, layer_count, requested_id, sps, subset,
               base_layer);
  return static_cast<int32_t>(requested_id);
}

int32_t CWelsParametersetIdConstant::PlacePps(SParasetContext* ctx,
                                              int32_t,
                                              SpsRecord* sps,
                                              SubsetSpsRecord* subset,
                                              uint32_t requested_id,
                                              bool deblocking_control,
                                              bool use_subset,
                                              bool cabac,
                                              bool transform_8x8,
                                              int8_t chroma_qp_offset) {
  FillPps(&ctx->pPpsArray[requested_id], sps, subset, requested_id,
          deblocking_control, use_subset, cabac, transform_8x8,
          chroma_qp_offset);
  // SpsIdOffsetOfPps needs this later to choose between the offsets of the two SPS kinds.
  SetPpsUsesSubsetSps(requested_id, use_subset);
  return static_cast<int32_t>(requested_id);
}

void CWelsParametersetIdConstant::SetPpsUsesSubsetSps(uint32_t pps_id,
                                                      bool uses_subset) {
  // Higher ids are not remembered; SpsIdOffsetOfPps has the same bound and treats them as using a
  // plain SPS.
  if (pps_id < kMaxSpatialLayerNum)
    ids_.bPpsUsesSubsetSps[pps_id] = uses_subset;
}
void CWelsParametersetIdConstant::PublishParasetCounts(SParasetContext*) {}
int32_t CWelsParametersetIdConstant::PpsIndexForIdr(uint32_t pps_id, int32_t) {
  return static_cast<int32_t>(pps_id);
}
void CWelsParametersetIdConstant::SaveIdState(ParasetKindOffsets*,
                                              PpsIndexTable*,
                                              SParasetContext*,
                                              SavedParameterSets*) {}
void CWelsParametersetIdConstant::RestoreIdState(const ParasetKindOffsets*,
                                                 const PpsIndexTable*) {}
int32_t CWelsParametersetIdConstant::SpsIndexForWrite(int32_t) {
  return 0;
}
void CWelsParametersetIdConstant::LoadSavedSpsLists(const SavedParameterSets*,
                                                    SpsRecord*,
                                                    SubsetSpsRecord*) {}
void CWelsParametersetIdConstant::LoadSavedPpsList(const SavedParameterSets*,
                                                   PpsRecord*) {}

// Gives an internal id the next stream id of its kind by storing the difference. With uiNextId 5,
// internal id 1 gets delta 4, is written as 1 + 4 = 5, and the counter moves to 6. After a wrap
// the delta can be negative: next id 0 for internal id 1 gives -1.
void CWelsParametersetIdConstant::NextIdAssignment(uint32_t internal_id,
                                                   EParasetKind kind) {
  ParasetKindOffsets& k = ids_.sKinds[kind];
  const uint32_t n = k.uiNextId;
  // An id outside the table stores no delta but still uses up a number of the counter.
  if (internal_id < kMaxSpatialLayerNum) {
    k.iIdDelta[internal_id] =
        static_cast<int32_t>(n) - static_cast<int32_t>(internal_id);
  }
  // The last id handed out is the limit minus one; after it the count starts again at 0.
  k.uiNextId = n + 1 >= KindLimit(kind) ? 0 : n + 1;
}

// ---- Non-constant ids: the offsets survive a re-initialisation.

void CWelsParametersetIdNonConstant::SaveIdState(ParasetKindOffsets* offsets,
                                                 PpsIndexTable*,
                                                 SParasetContext*,
                                                 SavedParameterSets*) {
  // Takes the deltas and the next-id counters of all kinds, so offsets must have room for every
  // kind. List lengths are not included; the listing strategies save those with the sets.
  std::memcpy(offsets, ids_.sKinds, sizeof ids_.sKinds);
}
void CWelsParametersetIdNonConstant::RestoreIdState(
    const ParasetKindOffsets* offsets,
    const PpsIndexTable*) {
  std::memcpy(ids_.sKinds, offsets, sizeof ids_.sKinds);
}

// ---- Increasing ids: every IDR gives each record the next id of its kind.

int32_t CWelsParametersetIdIncreasing::PpsIdOffset(uint32_t pps_id) {
  return Delta(ids_.sKinds[PARASET_TYPE_PPS], pps_id);
}
int32_t CWelsParametersetIdIncreasing::SpsIdOffsetOfPps(uint32_t pps_id,
                                                        uint32_t sps_id) {
  // The flag comes from PlacePps, so the PPS has to be placed before its SPS offset is asked for.
  // SPS and subset SPS have separate counters, and the same internal id can have a different delta
  // in each.
  const bool subset =
      pps_id < kMaxSpatialLayerNum && ids_.bPpsUsesSubsetSps[pps_id];
  return Delta(
      ids_.sKinds[subset ? PARASET_TYPE_SUBSETSPS : PARASET_TYPE_AVCSPS],
      sps_id);
}
void CWelsParametersetIdIncreasing::AssignStreamId(uint32_t internal_id,
                                                   EParasetKind kind) {
  NextIdAssignment(internal_id, kind);
}

// ---- SPS listing: an SPS configuration seen before keeps its record.

CWelsParametersetSpsListing::CWelsParametersetSpsListing(bool simulcast,
                                                         int32_t layer_count)
    : CWelsParametersetIdNonConstant(simulcast, layer_count) {
  // These replace the counts of the base constructor. The SPS list gets its full length because
  // each new configuration may add a record. One PPS is enough, as AdjustIdStrategy accepts
  // several layers only under simulcast, where LayerFactor multiplies the count.
  basic_sps_count_ = kMaxSpsCount;
  basic_pps_count_ = 1;
}

// A subset list has full length here rather than one record per enhancement layer, for the same
// reason as the SPS list.
uint32_t CWelsParametersetSpsListing::SubsetSpsCapacity() {
  if (ids_.uiSubsetSpsCapacity == 0) {
    ids_.uiSubsetSpsCapacity = simulcast_ ? 0 : kMaxSpsCount;
  }
  return ids_.uiSubsetSpsCapacity;
}

void CWelsParametersetSpsListing::LoadSavedParameterSets(
    const SavedParameterSets* saved,
    SpsRecord* sps,
    SubsetSpsRecord* subset,
    PpsRecord* pps) {
  // Without saved sets the lists start empty.
  if (!saved)
    return;
  LoadSavedSpsLists(saved, sps, subset);
  // Has an effect only where a strategy overrides it, as the one that lists PPSs does.
  LoadSavedPpsList(saved, pps);
}

void CWelsParametersetSpsListing::LoadSavedSpsLists(
    const SavedParameterSets* saved,
    SpsRecord* sps,
    SubsetSpsRecord* subset) {
  ids_.uiSpsInUse = saved->uiSpsCount;
  // The whole array is copied, not just the records in use, so the destination must be as long as
  // the saved one. Together with the count above this lets PlaceSps find the old encoder's records
  // and reuse them under their ids.
  std::memcpy(sps, saved->sSps, sizeof saved->sSps);
  if (SubsetSpsCapacity() != 0 && subset) {
    ids_.uiSubsetSpsInUse = saved->uiSubsetSpsCount;
    std::memcpy(subset, saved->sSubsetSps, sizeof saved->sSubsetSps);
  } else {
    // Without subset storage the count must be 0, or PlaceSps would search records that do not
    // exist.
    ids_.uiSubsetSpsInUse = 0;
  }
}

// Listing cannot serve several dependent layers, so the setting is changed to constant ids and
// false is returned. This object stays a listing strategy: the new setting takes effect only
// through another call of Create.
bool CWelsParametersetSpsListing::AdjustIdStrategy(
    SWelsSvcCodingParam* p,
    const WelsCommon::SLogContext* log) {
  if (p->iSpatialLayerNum > 1 && !p->bSimulcastAVC) {
    // Logged before the change below, so that the message shows the setting that was asked for.
    WelsLog(
        log, WELS_LOG_WARNING,
        "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with multiple "
        "svc SpatialLayers (%d) not supported! eSpsPpsIdStrategy adjusted "
        "to CONSTANT_ID",
        p->eSpsPpsIdStrategy, p->iSpatialLayerNum);
    p->eSpsPpsIdStrategy = CONSTANT_ID;
    return false;
  }
  return true;
}

// Reuses the record of an equal configuration or adds a new one, and returns its index, or -1 when
// there is no room. The requested id plays no part: the index becomes the id.
int32_t CWelsParametersetSpsListing::PlaceSps(SParasetContext* ctx,
                                              bool use_subset,
                                              int32_t layer,
                                              int32_t layer_count,
                                              uint32_t /*requested_id*/,
                                              SpsRecord** sps,
                                              SubsetSpsRecord** subset,
                                              bool base_layer) {
  uint32_t* in_use = use_subset ? &ids_.uiSubsetSpsInUse : &ids_.uiSpsInUse;
  const int32_t found =
      FindMatchingSps(ctx->pSvcParam, use_subset, layer, layer_count, *in_use,
                      ctx->pSpsArray, ctx->pSubsetArray, base_layer);
  // A match is returned as it stands, without a refill, so its id and content stay what they were.
  if (found >= 0) {
    if (use_subset) {
      *subset = &ctx->pSubsetArray[found];
      *sps = &(*subset)->sSps;
    } else {
      *sps = &ctx->pSpsArray[found];
    }
    return found;
  }
  // A new SPS has a new id, and SamePps compares that id, so a new PPS will be needed as well.
  // Checking first keeps the SPS list unchanged when the PPS list is full.
  if (!HasPpsRoom())
    return -1;
  uint32_t index = (*in_use)++;
  // The count has already moved past the end at this point. A successful recycle sets it back to
  // 1, which accounts for slot 0, taken here; a strategy that cannot recycle makes the placement
  // fail.
  if (index >= kMaxSpsCount) {
    if (RecycleSpsList(ctx, use_subset) < 0)
      return -1;
    index = 0;
  }
  FillLayerSps(ctx, use_subset, layer, layer_count, index, sps, subset,
               base_layer);
  return static_cast<int32_t>(index);
}

// The PPS count in the context is left alone, as this strategy keeps no PPS list.
void CWelsParametersetSpsListing::PublishParasetCounts(SParasetContext* ctx) {
  ctx->iSpsNum = static_cast<int32_t>(ids_.uiSpsInUse);
  ctx->iSubsetSpsNum = static_cast<int32_t>(ids_.uiSubsetSpsInUse);
}

void CWelsParametersetSpsListing::SaveIdState(ParasetKindOffsets* offsets,
                                              PpsIndexTable* table,
                                              SParasetContext* ctx,
                                              SavedParameterSets* saved) {
  // Saves the offsets first; the lists that PlaceSps searches are added below.
  CWelsParametersetIdNonConstant::SaveIdState(offsets, table, ctx, saved);
  saved->uiSpsCount = ids_.uiSpsInUse;
  // Copies the full list length whatever the count, so the context's array must be at least that
  // long.
  std::memcpy(saved->sSps, ctx->pSpsArray, sizeof saved->sSps);
  if (ctx->pSubsetArray) {
    saved->uiSubsetSpsCount = ids_.uiSubsetSpsInUse;
    std::memcpy(saved->sSubsetSps, ctx->pSubsetArray, sizeof saved->sSubsetSps);
  } else {
    saved->uiSubsetSpsCount = 0;
  }
  // No PPS list is handed on: a strategy that loads one starts empty.
  saved->uiPpsCount = 0;
}

int32_t CWelsParametersetSpsListing::SpsIndexForWrite(int32_t position) {
  return position;
}

// There is no PPS list here that could fill up. The strategy that has one overrides this.
bool CWelsParametersetSpsListing::HasPpsRoom() {
  return true;
}

// Empties one of the two lists so that numbering can start again at slot 0. The count becomes 1,
// not 0, because PlaceSps fills that slot right after. Pointers handed out earlier into this list
// now see cleared or replaced records.
int32_t CWelsParametersetSpsListing::RecycleSpsList(SParasetContext* ctx,
                                                    bool use_subset) {
  if (use_subset) {
    ids_.uiSubsetSpsInUse = 1;
    std::memset(ctx->pSubsetArray, 0, sizeof(SubsetSpsRecord) * kMaxSpsCount);
  } else {
    ids_.uiSpsInUse = 1;
    std::memset(ctx->pSpsArray, 0, sizeof(SpsRecord) * kMaxSpsCount);
  }
  return 0;
}

// ---- SPS listing with increasing PPS ids.

int32_t CWelsParametersetSpsListingPpsIncreasing::PpsIdOffset(uint32_t pps_id) {
  return Delta(ids_.sKinds[PARASET_TYPE_PPS], pps_id);
}
void CWelsParametersetSpsListingPpsIncreasing::AssignStreamId(
    uint32_t internal_id,
    EParasetKind kind) {
  NextIdAssignment(internal_id, kind);
}

// ---- SPS and PPS listing: a PPS per IDR slot, each with its own id.

CWelsParametersetSpsPpsListing::CWelsParametersetSpsPpsListing(
    bool simulcast,
    int32_t layer_count)
    : CWelsParametersetSpsListing(simulcast, layer_count) {
  // Replaces the single PPS set by the SPS listing constructor, which has already run: the list
  // must hold a copy for each IDR slot.
  basic_pps_count_ = kMaxPpsCount;
}

// Repeats the n placed PPSs until the list is full and notes which copy each layer uses in each
// IDR slot, so that successive IDR pictures can use different PPS ids with the same content. It
// must run after the PPSs are placed and ctx->iPpsNum is set.
void CWelsParametersetSpsPpsListing::ExpandPpsList(SParasetContext* ctx) {
  const int32_t n = ctx->iPpsNum;
  // The table has a row per layer: longer lists keep their internal ids.
  if (n <= 0 || n > kMaxPpsTableRows)
    return;
  for (int32_t i = 0; i < static_cast<int32_t>(kMaxPpsCount); ++i) {
    for (int32_t j = 0; j < n; ++j) {
      // Each slot takes the next n entries. With n = 2, slot 0 uses PPS 0 and 1, slot 1 uses 2 and
      // 3, and so on until the index wraps at kMaxPpsCount.
      ids_.sPpsTable.iIndex[j][i] =
          (i * n + j) % static_cast<int32_t>(kMaxPpsCount);
    }
  }
  ids_.sPpsTable.bExpanded = true;
  // Fills the entries from n to kMaxPpsCount - 1. With n = 2, entry 2 copies PPS 0 and entry 3
  // copies PPS 1, which agrees with the table.
  for (int32_t k = 0; k <= static_cast<int32_t>(kMaxPpsCount) - 1 - n; ++k) {
    ctx->pPpsArray[n + k] = ctx->pPpsArray[k % n];
    // The copy brought along the id of its source; each entry needs its own index as id.
    ctx->pPpsArray[n + k].uiPpsId = static_cast<uint32_t>(n + k);
    ++ctx->iPpsNum;
  }
  // The list now counts as full: HasPpsRoom is false, so PlaceSps and PlacePps can only find
  // existing records and fail for new ones.
  ids_.uiPpsInUse = static_cast<uint32_t>(ctx->iPpsNum);
}

// Works like PlaceSps, but on PPSs: an equal one is reused, otherwise one is appended and its
// index becomes its id. The requested id is ignored.
int32_t CWelsParametersetSpsPpsListing::PlacePps(SParasetContext* ctx,
                                                 int32_t,
                                                 SpsRecord* sps,
                                                 SubsetSpsRecord* subset,
                                                 uint32_t,
                                                 bool deblocking_control,
                                                 bool use_subset,
                                                 bool cabac,
                                                 bool transform_8x8,
                                                 int8_t chroma_qp_offset) {
  PpsRecord scratch{};
  FillPps(&scratch, sps, subset, 0, deblocking_control, use_subset, cabac,
          transform_8x8, chroma_qp_offset);
  // The first match wins. After an expansion that is the original entry rather than a copy, so the
  // result is still a valid row of the table.
  for (uint32_t i = 0; i < ids_.uiPpsInUse && i < kMaxPpsCount; ++i) {
    if (SamePps(ctx->pPpsArray[i], scratch)) {
      // Set on reuse as well, because SaveIdState does not carry this flag: a PPS taken over from
      // an old encoder would otherwise lack it.
      SetPpsUsesSubsetSps(i, use_subset);
      return static_cast<int32_t>(i);
    }
  }
  // A full list takes no more: the set-up fails as for a full SPS list.
  if (ids_.uiPpsInUse >= kMaxPpsCount)
    return -1;
  const uint32_t index = ids_.uiPpsInUse++;
  FillPps(&ctx->pPpsArray[index], sps, subset, index, deblocking_control,
          use_subset, cabac, transform_8x8, chroma_qp_offset);
  SetPpsUsesSubsetSps(index, use_subset);
  return static_cast<int32_t>(index);
}

void CWelsParametersetSpsPpsListing::PublishParasetCounts(
    SParasetContext* ctx) {
  CWelsParametersetSpsListing::PublishParasetCounts(ctx);
  // ExpandPpsList starts from this number, so it has to be published before the expansion.
  ctx->iPpsNum = static_cast<int32_t>(ids_.uiPpsInUse);
}

// Looks up which copy of a placed PPS an IDR slot uses. With two PPSs, PPS 1 in slot 3 becomes 3 *
// 2 + 1 = 7 if kMaxPpsCount is larger than that. Before an expansion, or outside the table, the id
// itself is returned.
int32_t CWelsParametersetSpsPpsListing::PpsIndexForIdr(uint32_t pps_id,
                                                       int32_t idr_slot) {
  if (!ids_.sPpsTable.bExpanded || pps_id >= kMaxPpsTableRows || idr_slot < 0 ||
      idr_slot >= static_cast<int32_t>(kMaxPpsCount)) {
    return static_cast<int32_t>(pps_id);
  }
  return ids_.sPpsTable.iIndex[pps_id][idr_slot];
}

void CWelsParametersetSpsPpsListing::SaveIdState(ParasetKindOffsets* offsets,
                                                 PpsIndexTable* table,
                                                 SParasetContext* ctx,
                                                 SavedParameterSets* saved) {
  CWelsParametersetSpsListing::SaveIdState(offsets, table, ctx, saved);
  // Must come after the base call, which sets the PPS count to 0.
  saved->uiPpsCount = ids_.uiPpsInUse;
  std::memcpy(saved->sPps, ctx->pPpsArray, sizeof saved->sPps);
  *table = ids_.sPpsTable;
}

void CWelsParametersetSpsPpsListing::RestoreIdState(
    const ParasetKindOffsets* offsets,
    const PpsIndexTable* table) {
  CWelsParametersetSpsListing::RestoreIdState(offsets, table);
  // The table belongs to the saved PPS list: without it a list that was already expanded would be
  // used only through its original entries.
  ids_.sPpsTable = *table;
}

void CWelsParametersetSpsPpsListing::LoadSavedPpsList(
    const SavedParameterSets* saved,
    PpsRecord* pps) {
  // The count is limited to the list length, since PlacePps appends at this index.
  ids_.uiPpsInUse =
      saved->uiPpsCount > kMaxPpsCount ? kMaxPpsCount : saved->uiPpsCount;
  std::memcpy(pps, saved->sPps, sizeof saved->sPps);
}

// PlaceSps asks this before it adds an SPS, which would need a PPS of its own.
bool CWelsParametersetSpsPpsListing::HasPpsRoom() {
  return ids_.uiPpsInUse < kMaxPpsCount;
}

// The SPS list cannot start over here: listed PPSs refer to its records by id and would end up
// pointing at other content. A full list therefore makes PlaceSps fail.
int32_t CWelsParametersetSpsPpsListing::RecycleSpsList(SParasetContext*, bool) {
  return -1;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
