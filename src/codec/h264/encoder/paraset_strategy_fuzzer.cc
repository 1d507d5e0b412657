// Random sequences of encoder set-ups, IDR parameter-set writes and
// re-initialisations for every id strategy: records stay inside their
// arrays (AddressSanitizer watches), stream ids inside their ranges, and
// every PPS names an SPS that exists.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/testing/fuzz_input.h"

using namespace WelsEnc;

namespace {

// ctx points at param and at the vectors' storage, so an Encoder must stay at its address once it
// is set up; the fuzzer keeps it on the heap and moves the owning pointer instead.
struct Encoder {
  SWelsSvcCodingParam param;
  std::unique_ptr<IWelsParametersetStrategy> strategy;
  std::vector<SpsRecord> sps;
  std::vector<SubsetSpsRecord> subset;
  std::vector<PpsRecord> pps;
  SParasetContext ctx;
  // Wraps from 65535 to 0, and IdrSlotOf accepts the whole range.
  uint16_t idr_pic_id = 0;
  // By class, not by bit 1 of the setting: values such as 7 have the bit
  // but make the constant strategy (the parameter translation never lets
  // them through).
  bool Listing() const {
    return dynamic_cast<CWelsParametersetSpsListing*>(strategy.get()) !=
           nullptr;
  }
};

// False means that validation rejected the settings. Validation may also adjust p, the id strategy
// included, so the strategy has to be created from p afterwards.
bool Configure(h264_testing::FuzzInput& in, SWelsSvcCodingParam* p) {
  FillDefaultCodingParam(p);
  p->iRCMode = RC_OFF_MODE;
  p->eSpsPpsIdStrategy = in.Range(0, 7);
  p->iSpatialLayerNum = in.Range(1, 4);
  p->bSimulcastAVC = in.Bool();
  p->iEntropyCodingModeFlag = in.Range(0, 1);
  p->bEnable8x8Transform = in.Bool();
  p->iChromaQpOffset = in.Range(-3, 3);
  for (int i = 0; i < p->iSpatialLayerNum; ++i) {
    // Multiplication binds tighter than the shift, so this is (n * 16) << i: layer 0 spans 16 to
    // 128 and layer 3 spans 128 to 1024.
    const int w = in.Range(1, 8) * 16 << i, h = in.Range(1, 8) * 16 << i;
    p->sSpatialLayers[i].iVideoWidth = w;
    p->sSpatialLayers[i].iVideoHeight = h;
    // Taking off at most 15 leaves the macroblock count unchanged and varies the cropping; the
    // smallest result is 16 - 15 = 1.
    p->sLayerStates[i].iActualWidth = w - in.Range(0, 15);
    p->sLayerStates[i].iActualHeight = h - in.Range(0, 15);
    p->sSpatialLayers[i].bAspectRatioPresent = in.Bool();
    p->sSpatialLayers[i].eAspectRatio = in.Range(0, 2);
  }
  return ParamValidationExt(nullptr, p) == 0;
}

// Sets an encoder up the way the context set-up does; false when it fails.
bool SetUp(Encoder* e, const SavedParameterSets* saved) {
  SWelsSvcCodingParam& p = e->param;
  e->strategy.reset(IWelsParametersetStrategy::Create(
      p.eSpsPpsIdStrategy, p.bSimulcastAVC, p.iSpatialLayerNum));
  if (!e->strategy)
    std::abort();
  // Sized to exactly the stated capacity, so that a strategy writing one record too far leaves the
  // allocation and is caught.
  e->sps.assign(e->strategy->SpsCapacity(), SpsRecord{});
  e->subset.assign(e->strategy->SubsetSpsCapacity(), SubsetSpsRecord{});
  e->pps.assign(e->strategy->PpsCapacity(), PpsRecord{});
  e->ctx = {&p,
            e->sps.data(),
            e->subset.empty() ? nullptr : e->subset.data(),
            e->pps.data(),
            0,
            0,
            0};
  const bool listing = e->Listing();
  // Checked before the load, because the copy would otherwise run past a short array.
  if (listing && (e->sps.size() < kMaxSpsCount ||
                  (!e->subset.empty() && e->subset.size() < kMaxSpsCount))) {
    std::abort();  // listing loads copy whole lists
  }
  e->strategy->LoadSavedParameterSets(listing ? saved : nullptr,
                                      e->ctx.pSpsArray, e->ctx.pSubsetArray,
                                      e->ctx.pPpsArray);
  for (int i = 0; i < p.iSpatialLayerNum; ++i) {
    const bool use_subset = i > 0 && !p.bSimulcastAVC;
    // Subset SPS are numbered separately from 0: three SVC layers ask for SPS 0, subset 0 and
    // subset 1, three simulcast layers for SPS 0, 1 and 2.
    const uint32_t sps_id = use_subset ? i - 1 : (p.bSimulcastAVC ? i : 0);
    SpsRecord* sps = nullptr;
    SubsetSpsRecord* subset = nullptr;
    const int32_t at =
        e->strategy->PlaceSps(&e->ctx, use_subset, i, p.iSpatialLayerNum,
                              sps_id, &sps, &subset, i == 0);
    // A refusal is a valid result, for example when a loaded PPS list is full, so it ends the
    // set-up without an abort.
    if (at < 0)
      return false;
    const uint32_t pps_id = static_cast<uint32_t>(i);
    // Outside the listing strategies the requested id is the place in the array, so it must fit.
    if (!listing && pps_id >= e->pps.size())
      std::abort();
    if (e->strategy->PlacePps(&e->ctx, at, sps, subset, pps_id, true,
                              use_subset, p.iEntropyCodingModeFlag,
                              p.bEnable8x8Transform,
                              static_cast<int8_t>(p.iChromaQpOffset)) < 0) {
      return false;
    }
    if (use_subset) {
      ++e->ctx.iSubsetSpsNum;
    } else {
      ++e->ctx.iSpsNum;
    }
    ++e->ctx.iPpsNum;
  }
  // Comes after the last layer, so that the counts raised in the loop do not overwrite or add to
  // the published ones.
  e->strategy->PublishParasetCounts(&e->ctx);
  return true;
}

// Plays one IDR: SPS, subset SPS, PPS, then the PPS choice per layer. It needs a completed SetUp.
void WriteParameterSets(Encoder* e) {
  IWelsParametersetStrategy* s = e->strategy.get();
  const bool assign = !e->Listing();
  for (int n = 0; n < e->ctx.iSpsNum; ++n) {
    const int32_t id = s->SpsIndexForWrite(n);
    if (id < 0 || static_cast<size_t>(id) >= e->sps.size())
      std::abort();
    if (assign)
      s->AssignStreamId(id, PARASET_TYPE_AVCSPS);
    // The offset array has kMaxSpatialLayerNum entries while a listed index can be larger, hence
    // the test before the lookup. The sum is unsigned, so a negative one becomes huge and fails
    // the range check.
    const uint32_t stream =
        id + (id < kMaxSpatialLayerNum
                  ? s->SpsIdOffsetArray(PARASET_TYPE_AVCSPS)[id]
                  : 0);
    if (stream >= kMaxSpsCount && assign)
      std::abort();
  }
  if (assign) {
    for (int n = 0; n < e->ctx.iSubsetSpsNum; ++n) {
      s->AssignStreamId(n, PARASET_TYPE_SUBSETSPS);
    }
  }
  // Must come before the PPS loop, as it can raise iPpsNum to 57; the new count is then checked
  // against the array.
  s->ExpandPpsList(&e->ctx);
  if (static_cast<size_t>(e->ctx.iPpsNum) > e->pps.size())
    std::abort();
  for (int n = 0; n < e->ctx.iPpsNum; ++n) {
    if (assign)
      s->AssignStreamId(n, PARASET_TYPE_PPS);
    const uint32_t stream = n + s->PpsIdOffset(n);
    if (stream >= kMaxPpsCount)
      std::abort();
  }
  // Each layer's PPS at this IDR.
  for (int i = 0; i < e->param.iSpatialLayerNum; ++i) {
    // The index has to lie among the PPS just written, or a slice would refer to one the decoder
    // has not received.
    const int32_t at = s->PpsIndexForIdr(i, IdrSlotOf(e->idr_pic_id));
    if (at < 0 || at >= e->ctx.iPpsNum)
      std::abort();
  }
  ++e->idr_pic_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  auto e = std::make_unique<Encoder>();
  if (!Configure(in, &e->param) || !SetUp(e.get(), nullptr))
    return 0;
  // The step limit bounds the run time, and the loop also ends when the input is used up.
  for (int step = 0; step < 64 && in.remaining() > 0; ++step) {
    if (in.Range(0, 3) != 0) {
      WriteParameterSets(e.get());
      continue;
    }
    // Re-initialise with new settings, carrying ids and lists across.
    auto saved = std::make_unique<SavedParameterSets>();
    // These copies outlive the old encoder, which is destroyed when e is replaced below.
    ParasetKindOffsets offsets[kParasetKinds] = {};
    PpsIndexTable table{};
    e->strategy->SaveIdState(offsets, &table, &e->ctx, saved.get());
    auto next = std::make_unique<Encoder>();
    // With rejected settings the old encoder simply carries on.
    if (!Configure(in, &next->param))
      continue;
    // Lists go across only between listing strategies (SetUp loads them
    // only into one), offsets only between strategies that keep them.
    if (!SetUp(next.get(), e->Listing() ? saved.get() : nullptr))
      return 0;
    auto keeps_ids = [](const Encoder& x) {
      return dynamic_cast<CWelsParametersetIdNonConstant*>(x.strategy.get()) !=
             nullptr;
    };
    // Restoring after SetUp lets the carried offsets and table replace those the new strategy
    // began with.
    if (keeps_ids(*e) && keeps_ids(*next)) {
      next->strategy->RestoreIdState(offsets, &table);
    }
    // Continuing the count keeps the sequence of IDR slots unbroken across the re-initialisation.
    next->idr_pic_id = e->idr_pic_id;
    e = std::move(next);
  }
  return 0;
}
