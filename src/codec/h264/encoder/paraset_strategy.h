// Parameter-set id strategies: how many SPS, subset SPS and PPS records an
// encoder holds, which id each one carries in the stream, when an existing
// record is reused instead of added, which PPS a layer uses at an IDR, and
// what a re-initialisation carries over.
#ifndef CODEC_H264_ENCODER_PARASET_STRATEGY_H_
#define CODEC_H264_ENCODER_PARASET_STRATEGY_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/parameter_sets.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
// The namespace is inline, so callers still write WelsEnc::Name, while linker symbols carry the
// inner name too and code built under a different inner name does not link against this one.
inline namespace TAVO_WELS_ABI {

// The values run from 0 to 2 and fit arrays of kParasetKinds entries such as
// ParasetIdOffsets::sKinds, so a new kind must raise that constant too.
enum EParasetKind {
  PARASET_TYPE_AVCSPS = 0,
  PARASET_TYPE_SUBSETSPS = 1,
  PARASET_TYPE_PPS = 2,
};
constexpr int kParasetKinds = 3;
constexpr uint32_t kMaxSpsCount = 32;  // stream ids 0..31
// PpsIndexTable has one column per id and IdrSlotOf reduces modulo the same 57, so these have to
// change together.
constexpr uint32_t kMaxPpsCount = 57;  // stream ids 0..56
constexpr int kMaxPpsTableRows = kMaxSpatialLayerNum;

// One counter and a set of signed deltas for one kind of record. A delta can be negative because
// ids wrap: with two PPS per IDR and increasing ids, the 29th IDR gives PPS 0 the id 56 and PPS 1
// the id 0, a delta of -1.
struct ParasetKindOffsets {
  // Indexed by internal id, so an id of kMaxSpatialLayerNum or above must not be looked up here; a
  // listed SPS can have such an index.
  int32_t iIdDelta[kMaxSpatialLayerNum];  // stream id = internal id + delta
  uint32_t uiNextId;
};

// Which PPS record each layer uses at each IDR slot, once the PPS list has
// been expanded (only lists of at most four PPS are).
struct PpsIndexTable {
  // Rows are layers, columns are IDR slots. For one layer whose single PPS was expanded, slot s
  // leads to PPS s, so idr_pic_id 100 gives slot 42 and PPS 42.
  int32_t iIndex[kMaxPpsTableRows][kMaxPpsCount];
  // While this is false a layer keeps its own PPS whatever the slot, as happens with a list of
  // five.
  bool bExpanded;
};

// The id state a strategy keeps between IDRs. The capacities tell the caller how long the record
// arrays must be, the in-use counts how many records are filled, and a count must stay within its
// capacity.
struct ParasetIdOffsets {
  ParasetKindOffsets sKinds[kParasetKinds];
  // Tells which id space the SPS id in a PPS belongs to. With two SVC layers there is both an SPS
  // 0 and a subset SPS 0, and their deltas are kept apart, so the id alone does not say which
  // delta applies.
  bool bPpsUsesSubsetSps[kMaxSpatialLayerNum];
  PpsIndexTable sPpsTable;
  uint32_t uiSpsCapacity;
  uint32_t uiSubsetSpsCapacity;
  uint32_t uiPpsCapacity;
  uint32_t uiSpsInUse;
  uint32_t uiSubsetSpsInUse;
  uint32_t uiPpsInUse;
};

// What a re-initialisation hands from the old encoder to the new one.
struct SavedParameterSets {
  // The arrays have a fixed length and the counts below say how much is in use. Listing loads copy
  // whole SPS lists, so the destination needs kMaxSpsCount records even when the count is 1.
  SpsRecord sSps[kMaxSpsCount];
  SubsetSpsRecord sSubsetSps[kMaxSpsCount];
  PpsRecord sPps[kMaxPpsCount];
  uint32_t uiSpsCount;
  uint32_t uiSubsetSpsCount;
  uint32_t uiPpsCount;
};

// The parts of an encoder context the strategies place records in.
struct SParasetContext {
  SWelsSvcCodingParam* pSvcParam;
  // The arrays belong to the caller, must be as long as the matching capacity says, and must
  // outlive this context.
  SpsRecord* pSpsArray;
  SubsetSpsRecord* pSubsetArray;  // null when the capacity is 0
  PpsRecord* pPpsArray;
  // The caller starts these at 0 and raises them layer by layer; PublishParasetCounts then
  // corrects them for strategies that hold more records than the caller placed.
  int32_t iSpsNum;
  int32_t iSubsetSpsNum;
  int32_t iPpsNum;
};

// The IDR slot of a layer's PPS choice: (idr_pic_id - 1) mod 57, and 1 while
// the id is 0.
int32_t IdrSlotOf(uint16_t idr_pic_id);

// Calls follow a fixed order. After Create the caller sizes its arrays from the capacities, loads
// saved lists, places an SPS and then a PPS per layer, and publishes the counts. At an IDR it
// assigns stream ids to SPS, subset SPS and PPS in that order, expanding the PPS list before going
// through it. For a re-initialisation SaveIdState runs on the old strategy, and RestoreIdState on
// the new one after its layers are placed.
class IWelsParametersetStrategy {
 public:
  // Null when out of memory. Values other than 1, 2, 3 and 6 give the
  // constant strategy.
  static IWelsParametersetStrategy* Create(int32_t strategy,
                                           bool simulcast,
                                           int32_t layer_count);

  // Create hands out a base pointer, so deleting through it needs a virtual destructor.
  virtual ~IWelsParametersetStrategy() = default;
  // The value to add to an internal PPS id to get its stream id. The PPS and the slice headers
  // that refer to it must use the same value, so it may not change between writing them.
  virtual int32_t PpsIdOffset(uint32_t pps_id) = 0;
  // Takes the PPS id as well, because that decides whether sps_id means an SPS or a subset SPS.
  virtual int32_t SpsIdOffsetOfPps(uint32_t pps_id, uint32_t sps_id) = 0;
  virtual const int32_t* SpsIdOffsetArray(EParasetKind kind) = 0;
  // The sum of the three capacities, not the number of records in use.
  virtual uint32_t TotalParasetCount() = 0;
  virtual uint32_t SpsCapacity() = 0;
  // A result of 0 means there is no subset array, and the context then carries a null pointer.
  virtual uint32_t SubsetSpsCapacity() = 0;
  // Two SVC layers with constant ids get 3 records; three simulcast layers with increasing ids get
  // 12.
  virtual uint32_t PpsCapacity() = 0;
  // Has to run before the first PlaceSps, since placement searches the loaded records and adds
  // after them. A null saved starts without earlier records.
  virtual void LoadSavedParameterSets(const SavedParameterSets* saved,
                                      SpsRecord* sps,
                                      SubsetSpsRecord* subset,
                                      PpsRecord* pps) = 0;
  // Call it once per record and IDR, before reading the offset: with increasing ids another call
  // takes another id.
  virtual void AssignStreamId(uint32_t internal_id, EParasetKind kind) = 0;
  // May raise ctx->iPpsNum, for instance from 1 to 57, so read that count afterwards. A list that
  // is already full stays as it is.
  virtual void ExpandPpsList(SParasetContext* ctx) = 0;
  // Returns false after changing the setting in param to CONSTANT_ID, which leaves this object out
  // of step with param; the strategy to use must be created from the adjusted value.
  virtual bool AdjustIdStrategy(SWelsSvcCodingParam* param,
                                const WelsCommon::SLogContext* log) = 0;
  // The index of the layer's SPS, -1 when it cannot be placed.
  virtual int32_t PlaceSps(SParasetContext* ctx,
                           bool use_subset,
                           int32_t layer,
                           int32_t layer_count,
                           uint32_t requested_id,
                           SpsRecord** sps,
                           SubsetSpsRecord** subset,
                           bool base_layer) = 0;
  // The index of the layer's PPS, -1 when it cannot be placed.
  virtual int32_t PlacePps(SParasetContext* ctx,
                           int32_t sps_index,
                           SpsRecord* sps,
                           SubsetSpsRecord* subset,
                           uint32_t requested_id,
                           bool deblocking_control,
                           bool use_subset,
                           bool cabac,
                           bool transform_8x8,
                           int8_t chroma_qp_offset) = 0;
  virtual void SetPpsUsesSubsetSps(uint32_t pps_id, bool uses_subset) = 0;
  // A listing strategy can hold more than the caller counted: with one loaded SPS and a new one
  // beside it, the caller has counted 1 and this makes it 2.
  virtual void PublishParasetCounts(SParasetContext* ctx) = 0;
  // The slot must be 0 to 56, as IdrSlotOf gives it, and the result is an index below
  // ctx->iPpsNum.
  virtual int32_t PpsIndexForIdr(uint32_t pps_id, int32_t idr_slot) = 0;
  // The offsets array needs kParasetKinds entries, and the records in ctx must still be alive.
  virtual void SaveIdState(ParasetKindOffsets* offsets,
                           PpsIndexTable* table,
                           SParasetContext* ctx,
                           SavedParameterSets* saved) = 0;
  virtual void RestoreIdState(const ParasetKindOffsets* offsets,
                              const PpsIndexTable* table) = 0;
  // Turns a position below ctx->iSpsNum into an index into the SPS array.
  virtual int32_t SpsIndexForWrite(int32_t position) = 0;
  virtual void LoadSavedSpsLists(const SavedParameterSets* saved,
                                 SpsRecord* sps,
                                 SubsetSpsRecord* subset) = 0;
  virtual void LoadSavedPpsList(const SavedParameterSets* saved,
                                PpsRecord* pps) = 0;
};

// Base of the whole family: it owns the id state, and the derived classes override the steps in
// which they differ.
class CWelsParametersetIdConstant : public IWelsParametersetStrategy {
 public:
  CWelsParametersetIdConstant(bool simulcast, int32_t layer_count);

  int32_t PpsIdOffset(uint32_t pps_id) override;
  int32_t SpsIdOffsetOfPps(uint32_t pps_id, uint32_t sps_id) override;
  const int32_t* SpsIdOffsetArray(EParasetKind kind) override;
  uint32_t TotalParasetCount() override;
  uint32_t SpsCapacity() override;
  uint32_t SubsetSpsCapacity() override;
  uint32_t PpsCapacity() override;
  void LoadSavedParameterSets(const SavedParameterSets* saved,
                              SpsRecord* sps,
                              SubsetSpsRecord* subset,
                              PpsRecord* pps) override;
  void AssignStreamId(uint32_t internal_id, EParasetKind kind) override;
  void ExpandPpsList(SParasetContext* ctx) override;
  bool AdjustIdStrategy(SWelsSvcCodingParam* param,
                        const WelsCommon::SLogContext* log) override;
  int32_t PlaceSps(SParasetContext* ctx,
                   bool use_subset,
                   int32_t layer,
                   int32_t layer_count,
                   uint32_t requested_id,
                   SpsRecord** sps,
                   SubsetSpsRecord** subset,
                   bool base_layer) override;
  int32_t PlacePps(SParasetContext* ctx,
                   int32_t sps_index,
                   SpsRecord* sps,
                   SubsetSpsRecord* subset,
                   uint32_t requested_id,
                   bool deblocking_control,
                   bool use_subset,
                   bool cabac,
                   bool transform_8x8,
                   int8_t chroma_qp_offset) override;
  void SetPpsUsesSubsetSps(uint32_t pps_id, bool uses_subset) override;
  void PublishParasetCounts(SParasetContext* ctx) override;
  int32_t PpsIndexForIdr(uint32_t pps_id, int32_t idr_slot) override;
  void SaveIdState(ParasetKindOffsets* offsets,
                   PpsIndexTable* table,
                   SParasetContext* ctx,
                   SavedParameterSets* saved) override;
  void RestoreIdState(const ParasetKindOffsets* offsets,
                      const PpsIndexTable* table) override;
  int32_t SpsIndexForWrite(int32_t position) override;
  void LoadSavedSpsLists(const SavedParameterSets* saved,
                         SpsRecord* sps,
                         SubsetSpsRecord* subset) override;
  void LoadSavedPpsList(const SavedParameterSets* saved,
                        PpsRecord* pps) override;

  // The reference points into the strategy, so copy the state if it has to outlive the object.
  const ParasetIdOffsets& IdState() const { return ids_; }

 protected:
  // Fills the layer's SPS (or subset SPS) at `index` with that id.
  void FillLayerSps(SParasetContext* ctx,
                    bool use_subset,
                    int32_t layer,
                    int32_t layer_count,
                    uint32_t index,
                    SpsRecord** sps,
                    SubsetSpsRecord** subset,
                    bool base_layer);
  void NextIdAssignment(uint32_t internal_id, EParasetKind kind);
  // Simulcast multiplies the records because its layers have SPS of their own: three simulcast
  // layers need 3 SPS, two SVC layers 1 SPS and 1 subset SPS.
  uint32_t LayerFactor() const;

  ParasetIdOffsets ids_;
  bool simulcast_;
  int32_t layer_count_;
  uint32_t basic_sps_count_ = 1;
  uint32_t basic_pps_count_;
};

// Adds the carrying over of id state to the constant strategy. The other strategies derive from
// it, so a cast to this class tells whether offsets may be passed on.
class CWelsParametersetIdNonConstant : public CWelsParametersetIdConstant {
 public:
  using CWelsParametersetIdConstant::CWelsParametersetIdConstant;
  void SaveIdState(ParasetKindOffsets* offsets,
                   PpsIndexTable* table,
                   SParasetContext* ctx,
                   SavedParameterSets* saved) override;
  void RestoreIdState(const ParasetKindOffsets* offsets,
                      const PpsIndexTable* table) override;
};

// Gives a record the next id of its kind at each write, SPS modulo 32 and PPS modulo 57. With one
// layer the 58th IDR therefore has SPS id 25 and PPS id 0.
class CWelsParametersetIdIncreasing : public CWelsParametersetIdNonConstant {
 public:
  using CWelsParametersetIdNonConstant::CWelsParametersetIdNonConstant;
  int32_t PpsIdOffset(uint32_t pps_id) override;
  int32_t SpsIdOffsetOfPps(uint32_t pps_id, uint32_t sps_id) override;
  void AssignStreamId(uint32_t internal_id, EParasetKind kind) override;
};

// Keeps a list of SPS across re-initialisations, returns the index of a matching one and otherwise
// adds a record. A full list starts again at index 0.
class CWelsParametersetSpsListing : public CWelsParametersetIdNonConstant {
 public:
  CWelsParametersetSpsListing(bool simulcast, int32_t layer_count);

  uint32_t SubsetSpsCapacity() override;
  void LoadSavedParameterSets(const SavedParameterSets* saved,
                              SpsRecord* sps,
                              SubsetSpsRecord* subset,
                              PpsRecord* pps) override;
  bool AdjustIdStrategy(SWelsSvcCodingParam* param,
                        const WelsCommon::SLogContext* log) override;
  int32_t PlaceSps(SParasetContext* ctx,
                   bool use_subset,
                   int32_t layer,
                   int32_t layer_count,
                   uint32_t requested_id,
                   SpsRecord** sps,
                   SubsetSpsRecord** subset,
                   bool base_layer) override;
  void PublishParasetCounts(SParasetContext* ctx) override;
  void SaveIdState(ParasetKindOffsets* offsets,
                   PpsIndexTable* table,
                   SParasetContext* ctx,
                   SavedParameterSets* saved) override;
  int32_t SpsIndexForWrite(int32_t position) override;
  void LoadSavedSpsLists(const SavedParameterSets* saved,
                         SpsRecord* sps,
                         SubsetSpsRecord* subset) override;

  // A new SPS needs a PPS that names it, so a strategy whose PPS list can fill up has to refuse
  // the SPS already.
  virtual bool HasPpsRoom();
  // What happens when the SPS list of a kind is full; negative: failure.
  virtual int32_t RecycleSpsList(SParasetContext* ctx, bool use_subset);
};

// Listed SPS combined with moving PPS ids; the SPS offset within a PPS is inherited unchanged.
class CWelsParametersetSpsListingPpsIncreasing
    : public CWelsParametersetSpsListing {
 public:
  using CWelsParametersetSpsListing::CWelsParametersetSpsListing;
  int32_t PpsIdOffset(uint32_t pps_id) override;
  void AssignStreamId(uint32_t internal_id, EParasetKind kind) override;
};

// Lists PPS as well, and an expanded list fills all 57 places. After such a list is loaded, a
// matching SPS and PPS are found again, but a new SPS gets -1.
class CWelsParametersetSpsPpsListing : public CWelsParametersetSpsListing {
 public:
  CWelsParametersetSpsPpsListing(bool simulcast, int32_t layer_count);

  void ExpandPpsList(SParasetContext* ctx) override;
  int32_t PlacePps(SParasetContext* ctx,
                   int32_t sps_index,
                   SpsRecord* sps,
                   SubsetSpsRecord* subset,
                   uint32_t requested_id,
                   bool deblocking_control,
                   bool use_subset,
                   bool cabac,
                   bool transform_8x8,
                   int8_t chroma_qp_offset) override;
  void PublishParasetCounts(SParasetContext* ctx) override;
  int32_t PpsIndexForIdr(uint32_t pps_id, int32_t idr_slot) override;
  void SaveIdState(ParasetKindOffsets* offsets,
                   PpsIndexTable* table,
                   SParasetContext* ctx,
                   SavedParameterSets* saved) override;
  void RestoreIdState(const ParasetKindOffsets* offsets,
                      const PpsIndexTable* table) override;
  void LoadSavedPpsList(const SavedParameterSets* saved,
                        PpsRecord* pps) override;
  bool HasPpsRoom() override;
  int32_t RecycleSpsList(SParasetContext* ctx, bool use_subset) override;
};

// The first record of `count` in use that the layer's SPS would equal, or
// -1. The VUI counts: a changed aspect ratio or colour description must be
// sent, not an old SPS that says otherwise.
int32_t FindMatchingSps(SWelsSvcCodingParam* param,
                        bool use_subset,
                        int32_t layer,
                        int32_t layer_count,
                        uint32_t count,
                        const SpsRecord* sps,
                        const SubsetSpsRecord* subset,
                        bool base_layer);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_PARASET_STRATEGY_H_
