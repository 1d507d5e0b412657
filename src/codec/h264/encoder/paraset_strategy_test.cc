/*
 * Checks the id strategies through the arrays they fill and the ids that reach the bitstream. A
 * rig validates settings, creates the strategy, sizes the arrays from its capacities and places an
 * SPS and a PPS for each layer; a test then plays IDRs on it or saves its lists and hands them to
 * another rig. Constant and increasing ids are compared over many IDRs, listing strategies by the
 * index a placement returns. Both refusals and wrap-around are covered, so the expected numbers
 * depend on the limits of 32 SPS and 57 PPS.
 */
#include "codec/h264/encoder/paraset_strategy.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/rtc_base/bit_buffer.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/testing/log_capture.h"

namespace {

using namespace WelsEnc;
using h264_testing::LogCapture;

// An encoder's parameter-set arrays and the strategy that fills them, set
// up the way the context set-up does: per layer an SPS (a subset SPS above
// the base layer without simulcast), then a PPS.
class Rig {
 public:
  // Loads saved before placing layers, so that these can match older records. Settings that fail
  // validation are reported but do not stop the construction.
  Rig(int32_t strategy,
      int32_t layers,
      bool simulcast,
      const SavedParameterSets* saved = nullptr,
      void (*tweak)(SWelsSvcCodingParam*) = nullptr) {
    FillDefaultCodingParam(&param_);
    param_.eSpsPpsIdStrategy = strategy;
    param_.iSpatialLayerNum = layers;
    param_.bSimulcastAVC = simulcast;
    param_.iRCMode = RC_OFF_MODE;
    for (int i = 0; i < layers; ++i) {
      // Dimensions double per layer, 160x96, then 320x192, then 640x384, so the layers of one rig
      // need different SPS.
      param_.sSpatialLayers[i].iVideoWidth = 160 << i;
      param_.sSpatialLayers[i].iVideoHeight = 96 << i;
      param_.sLayerStates[i].iActualWidth = 160 << i;
      param_.sLayerStates[i].iActualHeight = 96 << i;
    }
    // Runs after the defaults, so that it overrides them, and before validation, so that the
    // changed settings are checked too.
    if (tweak)
      tweak(&param_);
    LogCapture log;
    EXPECT_EQ(ParamValidationExt(log.log(), &param_), 0) << log.All();
    strategy_.reset(IWelsParametersetStrategy::Create(param_.eSpsPpsIdStrategy,
                                                      simulcast, layers));
    // The arrays get their final size before ctx_ takes their addresses; a later resize could
    // leave those pointers dangling.
    sps_.resize(strategy_->SpsCapacity());
    subset_.resize(strategy_->SubsetSpsCapacity());
    pps_.resize(strategy_->PpsCapacity());
    ctx_ = {&param_,
            sps_.data(),
            subset_.empty() ? nullptr : subset_.data(),
            pps_.data(),
            0,
            0,
            0};
    strategy_->LoadSavedParameterSets(saved, ctx_.pSpsArray, ctx_.pSubsetArray,
                                      ctx_.pPpsArray);
    for (int i = 0; i < layers; ++i) {
      const bool use_subset = i > 0 && !simulcast;
      SpsRecord* sps = nullptr;
      SubsetSpsRecord* subset = nullptr;
      const uint32_t sps_id = use_subset ? i - 1 : (simulcast ? i : 0);
      sps_index_.push_back(strategy_->PlaceSps(&ctx_, use_subset, i, layers,
                                               sps_id, &sps, &subset, i == 0));
      // The refused index stays in sps_index_ for the test to read. No PPS is placed for that
      // layer and the counts remain unpublished.
      if (sps_index_.back() < 0)
        return;
      pps_index_.push_back(strategy_->PlacePps(
          &ctx_, sps_index_.back(), sps, subset, i, true, use_subset,
          param_.iEntropyCodingModeFlag, param_.bEnable8x8Transform,
          static_cast<int8_t>(param_.iChromaQpOffset)));
      if (use_subset) {
        ++ctx_.iSubsetSpsNum;
      } else if (simulcast || i == 0) {
        ++ctx_.iSpsNum;
      }
      ++ctx_.iPpsNum;
    }
    strategy_->PublishParasetCounts(&ctx_);
  }

  // The ids an IDR writes for the constant and increasing strategies.
  struct Ids {
    // pps_sps holds, for the PPS at the same position, the SPS id written inside it.
    std::vector<uint32_t> sps, subset, pps, pps_sps;
  };
  Ids WriteParameterSets() {
    Ids ids;
    for (int n = 0; n < ctx_.iSpsNum; ++n) {
      const uint32_t id = strategy_->SpsIndexForWrite(n);
      // The id is assigned first, because the offset read on the next statement is the one this
      // call sets.
      strategy_->AssignStreamId(id, PARASET_TYPE_AVCSPS);
      ids.sps.push_back(id +
                        strategy_->SpsIdOffsetArray(PARASET_TYPE_AVCSPS)[id]);
    }
    for (int n = 0; n < ctx_.iSubsetSpsNum; ++n) {
      strategy_->AssignStreamId(n, PARASET_TYPE_SUBSETSPS);
      ids.subset.push_back(
          n + strategy_->SpsIdOffsetArray(PARASET_TYPE_SUBSETSPS)[n]);
    }
    strategy_->ExpandPpsList(&ctx_);
    for (int n = 0; n < ctx_.iPpsNum; ++n) {
      // By now the SPS and subset SPS have their ids for this IDR, so the PPS can name the current
      // ones.
      strategy_->AssignStreamId(n, PARASET_TYPE_PPS);
      // What the PPS syntax says, read back.
      std::vector<uint8_t> buf(64);
      // A PPS begins with two Exp-Golomb codes, its own id and the id of its SPS, so reading two
      // values is enough. The strategy is passed to the writer so that the offsets show up in the
      // bits.
      BitStreamWriter bs;
      InitBits(&bs, buf.data(), 64);
      EXPECT_EQ(WritePpsRbsp(&ctx_.pPpsArray[n], &bs, strategy_.get()), 0);
      rtc::BitBuffer r(buf.data(), buf.size());
      uint32_t pps_id, sps_id;
      r.ReadExponentialGolomb(&pps_id);
      r.ReadExponentialGolomb(&sps_id);
      ids.pps.push_back(pps_id);
      ids.pps_sps.push_back(sps_id);
    }
    return ids;
  }

  // Returns the record lists and drops the offsets and the table, so a rig built from the result
  // starts with fresh id state. The records are copies and stay valid after this rig is gone.
  SavedParameterSets Save() {
    SavedParameterSets saved{};
    ParasetKindOffsets offsets[kParasetKinds];
    PpsIndexTable table{};
    strategy_->SaveIdState(offsets, &table, &ctx_, &saved);
    return saved;
  }

  IWelsParametersetStrategy* strategy() { return strategy_.get(); }
  SParasetContext& ctx() { return ctx_; }
  const std::vector<int32_t>& sps_index() const { return sps_index_; }
  const std::vector<int32_t>& pps_index() const { return pps_index_; }

 private:
  SWelsSvcCodingParam param_;
  std::unique_ptr<IWelsParametersetStrategy> strategy_;
  std::vector<SpsRecord> sps_;
  std::vector<SubsetSpsRecord> subset_;
  std::vector<PpsRecord> pps_;
  SParasetContext ctx_;
  std::vector<int32_t> sps_index_;
  std::vector<int32_t> pps_index_;
};

// Besides the four special values, 4, 5 and 99 show that other values fall back to the constant
// class. The simulcast rows show the growth with the layers: 64 SPS for two listed layers, against
// 32 for one.
TEST(ParasetStrategyTest, CreatesTheClassOfTheValueAndItsCapacities) {
  const struct {
    int32_t value;
    int32_t layers;
    bool simulcast;
    uint32_t sps, subset, pps;
    bool constant;
  } cases[] = {
      {0, 2, false, 1, 1, 3, true},    {1, 3, true, 3, 0, 12, false},
      {2, 1, false, 32, 32, 1, false}, {6, 1, false, 32, 32, 57, false},
      {3, 2, true, 64, 0, 2, false},   {4, 1, false, 1, 0, 2, true},
      {5, 1, false, 1, 0, 2, true},    {99, 1, false, 1, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::unique_ptr<IWelsParametersetStrategy> s(
        IWelsParametersetStrategy::Create(c.value, c.simulcast, c.layers));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SpsCapacity(), c.sps);
    EXPECT_EQ(s->SubsetSpsCapacity(), c.subset);
    EXPECT_EQ(s->PpsCapacity(), c.pps);
    EXPECT_EQ(s->TotalParasetCount(), c.sps + c.subset + c.pps);
    // The cast fails for the constant class itself, since the non-constant one derives from it.
    EXPECT_EQ(dynamic_cast<CWelsParametersetIdNonConstant*>(s.get()) == nullptr,
              c.constant);
  }
}

// Both PPS name id 0, yet they mean different records: the base layer uses SPS 0 and the upper
// layer subset SPS 0, which are numbered separately.
TEST(ParasetStrategyTest, ConstantIdsNeverMove) {
  Rig rig(CONSTANT_ID, 2, false);
  for (int idr = 0; idr < 3; ++idr) {
    const Rig::Ids ids = rig.WriteParameterSets();
    EXPECT_EQ(ids.sps, std::vector<uint32_t>{0});
    EXPECT_EQ(ids.subset, std::vector<uint32_t>{0});
    EXPECT_EQ(ids.pps, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(ids.pps_sps, (std::vector<uint32_t>{0, 0}));
  }
}

// 120 IDRs are enough for the SPS id to wrap at 32, 64 and 96 and the PPS id at 57 and 114. The
// two ranges differ, so an id taken from the wrong counter would show after the 32nd IDR.
TEST(ParasetStrategyTest, IncreasingIdsCycleThroughTheirRanges) {
  Rig one(INCREASING_ID, 1, false);
  for (int idr = 0; idr < 120; ++idr) {
    const Rig::Ids ids = one.WriteParameterSets();
    ASSERT_EQ(ids.sps, std::vector<uint32_t>{static_cast<uint32_t>(idr % 32)});
    ASSERT_EQ(ids.pps, std::vector<uint32_t>{static_cast<uint32_t>(idr % 57)});
    ASSERT_EQ(ids.pps_sps, ids.sps);
    // Slice headers name the PPS written last.
    ASSERT_EQ(0 + one.strategy()->PpsIdOffset(0), ids.pps[0]);
  }

  // Two layers: the SPS, the subset SPS and both PPS each take the next id
  // of their kind; the upper layer's PPS names the subset SPS's id.
  Rig two(INCREASING_ID, 2, false);
  // The two PPS of an IDR take consecutive ids, and 60 IDRs use 120 of them. At idr 28 the pair is
  // split by the wrap, giving 56 and 0.
  for (int idr = 0; idr < 60; ++idr) {
    const Rig::Ids ids = two.WriteParameterSets();
    const uint32_t k = static_cast<uint32_t>(idr);
    ASSERT_EQ(ids.sps, std::vector<uint32_t>{k % 32});
    ASSERT_EQ(ids.subset, std::vector<uint32_t>{k % 32});
    ASSERT_EQ(ids.pps, (std::vector<uint32_t>{(2 * k) % 57, (2 * k + 1) % 57}));
    ASSERT_EQ(ids.pps_sps, (std::vector<uint32_t>{k % 32, k % 32}));
  }
}

// Leaves the picture size alone, so the resulting SPS differs from the default one in its VUI.
void WideAspect(SWelsSvcCodingParam* p) {
  p->sSpatialLayers[0].bAspectRatioPresent = true;
  p->sSpatialLayers[0].eAspectRatio = 255;
  p->sSpatialLayers[0].sAspectRatioExtWidth = 16;
  p->sSpatialLayers[0].sAspectRatioExtHeight = 11;
}
// Changes the configured and the actual size together, giving 320 / 16 = 20 macroblocks in width.
void Larger(SWelsSvcCodingParam* p) {
  p->sSpatialLayers[0].iVideoWidth = 320;
  p->sSpatialLayers[0].iVideoHeight = 192;
  p->sLayerStates[0].iActualWidth = 320;
  p->sLayerStates[0].iActualHeight = 192;
}

// Three cases follow from one saved SPS: the same settings find it at 0, a different aspect ratio
// adds a record at 1, and a full list without a match begins again.
TEST(ParasetStrategyTest, SpsListingReusesWhatMatchesVuiIncluded) {
  Rig first(SPS_LISTING, 1, false);
  ASSERT_EQ(first.sps_index(), std::vector<int32_t>{0});
  const SavedParameterSets saved = first.Save();
  EXPECT_EQ(saved.uiSpsCount, 1u);

  Rig same(SPS_LISTING, 1, false, &saved);
  EXPECT_EQ(same.sps_index(), std::vector<int32_t>{0});
  EXPECT_EQ(same.ctx().iSpsNum, 1);
  // Another aspect ratio is another SPS: the old one would say otherwise.
  Rig wide(SPS_LISTING, 1, false, &saved, WideAspect);
  EXPECT_EQ(wide.sps_index(), std::vector<int32_t>{1});
  EXPECT_EQ(wide.ctx().iSpsNum, 2);

  // A full list starts again at 0.
  SavedParameterSets full = saved;
  full.uiSpsCount = kMaxSpsCount;
  // Gives the other 31 entries widths of 101 to 131 macroblocks. Entry 0 keeps 160 / 16 = 10, so a
  // width of 20 matches none of the 32.
  for (uint32_t i = 1; i < kMaxSpsCount; ++i) {
    full.sSps[i] = saved.sSps[0];
    full.sSps[i].iMbWidth = static_cast<int16_t>(100 + i);
  }
  Rig thirty_third(SPS_LISTING, 1, false, &full, Larger);
  EXPECT_EQ(thirty_third.sps_index(), std::vector<int32_t>{0});
  // Starting again discards the old list, so the count falls from 32 to 1 and record 0 now has the
  // new width.
  EXPECT_EQ(thirty_third.ctx().iSpsNum, 1);
  EXPECT_EQ(thirty_third.ctx().pSpsArray[0].iMbWidth, 20);
}

// One PPS grows into 57 copies that differ in id and name the same SPS, and successive IDRs then
// go through them.
TEST(ParasetStrategyTest, SpsPpsListingExpandsToOnePpsPerIdrSlot) {
  Rig rig(SPS_PPS_LISTING, 1, false);
  ASSERT_EQ(rig.pps_index(), std::vector<int32_t>{0});
  rig.strategy()->ExpandPpsList(&rig.ctx());
  ASSERT_EQ(rig.ctx().iPpsNum, 57);
  for (int i = 0; i < 57; ++i) {
    EXPECT_EQ(rig.ctx().pPpsArray[i].uiPpsId, static_cast<uint32_t>(i));
    EXPECT_EQ(rig.ctx().pPpsArray[i].uiSpsId, 0u);
  }
  const struct {
    uint16_t idr_pic_id;
    // The expected index is (idr_pic_id - 1) mod 57: 58 gives 57 mod 57 = 0, and 100 gives 42. An
    // idr_pic_id of 0 is the exception and uses slot 1.
    int32_t pps;
  } slots[] = {{0, 1}, {1, 0}, {2, 1}, {57, 56}, {58, 0}, {100, 42}};
  for (const auto& s : slots) {
    EXPECT_EQ(rig.strategy()->PpsIndexForIdr(0, IdrSlotOf(s.idr_pic_id)), s.pps)
        << s.idr_pic_id;
  }
  rig.strategy()->ExpandPpsList(&rig.ctx());  // already full
  EXPECT_EQ(rig.ctx().iPpsNum, 57);

  // A re-initialisation that loads the full list: the same SPS is reused,
  // a new one has no PPS left to go with it.
  const SavedParameterSets saved = rig.Save();
  EXPECT_EQ(saved.uiPpsCount, 57u);
  Rig same(SPS_PPS_LISTING, 1, false, &saved);
  EXPECT_EQ(same.sps_index(), std::vector<int32_t>{0});
  EXPECT_EQ(same.pps_index(), std::vector<int32_t>{0});
  // The SPS list still has room here; the refusal comes from the PPS list, and it already shows
  // when the SPS is placed.
  Rig other(SPS_PPS_LISTING, 1, false, &saved, Larger);
  EXPECT_EQ(other.sps_index(), std::vector<int32_t>{-1});
}

// Calls PlacePps directly on a rig that already holds one PPS at index 0, varying one setting at a
// time to see what makes two PPS different.
TEST(ParasetStrategyTest, PpsListingKeepsTransformModesApartAndBounded) {
  Rig rig(SPS_PPS_LISTING, 1, false);
  SParasetContext& ctx = rig.ctx();
  SpsRecord* sps = &ctx.pSpsArray[0];
  IWelsParametersetStrategy* s = rig.strategy();
  // Differing only in the 8x8 transform: two PPS.
  EXPECT_EQ(s->PlacePps(&ctx, 0, sps, nullptr, 0, true, false, false, true, 0),
            1);
  // Repeating the request returns the same index instead of adding a third PPS.
  EXPECT_EQ(s->PlacePps(&ctx, 0, sps, nullptr, 0, true, false, false, true, 0),
            1);
  // This equals the PPS the rig placed at the start, so the older record is found even though
  // another follows it.
  EXPECT_EQ(s->PlacePps(&ctx, 0, sps, nullptr, 0, true, false, false, false, 0),
            0);

  // Distinct PPS up to the 57 the list holds, then refusal.
  for (int8_t q = 1; q <= 55; ++q) {
    ASSERT_EQ(
        s->PlacePps(&ctx, 0, sps, nullptr, 0, true, false, false, false, q),
        q + 1);
  }
  // Switching to CABAC matches none of the listed PPS, so it would need a 58th place.
  EXPECT_EQ(s->PlacePps(&ctx, 0, sps, nullptr, 0, true, false, true, false, 0),
            -1);

  // Five PPS are more than the table has rows: no expansion, every layer
  // keeps its own PPS.
  Rig five(SPS_PPS_LISTING, 1, false);
  // Four more chroma offsets beside the rig's own PPS make five.
  for (int8_t q = 1; q <= 4; ++q) {
    five.strategy()->PlacePps(&five.ctx(), 0, &five.ctx().pSpsArray[0], nullptr,
                              0, true, false, false, false, q);
  }
  // The direct placements left ctx.iPpsNum at 1; publishing brings it to 5, the count the
  // expansion goes by.
  five.strategy()->PublishParasetCounts(&five.ctx());
  ASSERT_EQ(five.ctx().iPpsNum, 5);
  five.strategy()->ExpandPpsList(&five.ctx());
  EXPECT_EQ(five.ctx().iPpsNum, 5);
  // Without an expanded table the slot has no influence: layer 3 gets PPS 3 at slot 10 as well.
  EXPECT_EQ(five.strategy()->PpsIndexForIdr(3, 10), 3);
}

// The refusal does two things, returning false and rewriting the setting in p, and it leaves a
// warning in the log.
TEST(ParasetStrategyTest, ListingStrategiesRefuseSeveralSvcLayers) {
  SWelsSvcCodingParam p;
  FillDefaultCodingParam(&p);
  p.eSpsPpsIdStrategy = SPS_LISTING;
  p.iSpatialLayerNum = 2;
  LogCapture log;
  std::unique_ptr<IWelsParametersetStrategy> s(
      IWelsParametersetStrategy::Create(SPS_LISTING, false, 2));
  EXPECT_FALSE(s->AdjustIdStrategy(&p, log.log()));
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  EXPECT_TRUE(log.Has(
      "Warning:ParamValidationExt(), eSpsPpsIdStrategy setting (2) with "
      "multiple svc SpatialLayers (2) not supported! eSpsPpsIdStrategy "
      "adjusted to CONSTANT_ID"));
  // The strategy object is the same as before; the change to simulcast is made in p, which
  // AdjustIdStrategy receives.
  p.bSimulcastAVC = true;
  EXPECT_TRUE(s->AdjustIdStrategy(&p, log.log()));
}

}  // namespace
