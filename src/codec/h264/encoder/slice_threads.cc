#include "codec/h264/encoder/slice_threads.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace slice_threads_internal {

class SliceCodingTask : public WelsCommon::IWelsTask {
 public:
  SliceCodingTask(const IntraPictureCoder& coder,
                  const IntraSliceHeader& header,
                  int32_t qp,
                  uint8_t* region,
                  int32_t size,
                  NalUnitRecord* nal,
                  int32_t nal_type,
                  int32_t nal_ref_idc)
      : IWelsTask(nullptr),
        coder_(coder.CopyForSlice()),
        header_(header),
        qp_(qp),
        owner_{region, &bs_, nal, 0},
        nal_type_(nal_type),
        nal_ref_idc_(nal_ref_idc) {
    InitBits(&bs_, region, size);
    SetResult(ENC_RESULT_UNEXPECTED);  // until a worker has run it
  }
  int32_t Execute() override {
    const auto start = std::chrono::steady_clock::now();
    WelsLoadNal(&owner_, nal_type_, nal_ref_idc_);
    const int32_t rc = coder_.CodeSlice(header_, qp_, &bs_);
    WelsUnloadNal(&owner_);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    consume_us_ = static_cast<uint32_t>(std::clamp<int64_t>(us, 0, INT32_MAX));
    return rc;
  }
  const IntraPictureCoder& coder() const { return coder_; }
  uint32_t consume_us() const { return consume_us_; }

 private:
  IntraPictureCoder coder_;
  IntraSliceHeader header_;
  int32_t qp_;
  BitStreamWriter bs_;
  SWelsNalOwner owner_;
  int32_t nal_type_;
  int32_t nal_ref_idc_;
  uint32_t consume_us_ = 0;
};

// One partition of a size-limited picture: its slices one after another,
// each ending where the size limit cuts, through a private copy of the map
// (neighbouring partitions rewrite theirs at the same time).
class PartitionCodingTask : public WelsCommon::IWelsTask {
 public:
  PartitionCodingTask(const IntraPictureCoder& coder,
                      const IntraSliceHeader& header,
                      int32_t qp,
                      const std::vector<int16_t>& map,
                      int32_t first,
                      int32_t end,
                      int32_t step,
                      uint32_t constraint,
                      uint8_t* region,
                      int32_t size,
                      int32_t nal_type,
                      int32_t nal_ref_idc)
      : IWelsTask(nullptr),
        coder_(coder.CopyForSlice()),
        header_(header),
        qp_(qp),
        map_(map),
        first_(first),
        end_(end),
        region_(region),
        nal_type_(nal_type),
        nal_ref_idc_(nal_ref_idc) {
    coder_.SetSliceMap(&map_);
    coder_.SetSizeLimitedSlicing(&map_, constraint, end, step);
    InitBits(&bs_, region, size);
    nals_.reserve(static_cast<size_t>(std::max(end - first, 0)));
    SetResult(ENC_RESULT_UNEXPECTED);  // until a worker has run it
  }
  int32_t Execute() override {
    for (int32_t mb = first_; mb < end_;) {
      nals_.emplace_back();
      SWelsNalOwner owner{region_, &bs_, &nals_.back(), 0};
      IntraSliceHeader h = header_;
      h.iFirstMb = mb;
      WelsLoadNal(&owner, nal_type_, nal_ref_idc_);
      const int32_t rc = coder_.CodeSlice(h, qp_, &bs_);
      WelsUnloadNal(&owner);
      if (rc != ENC_RESULT_OK)
        return rc;
      first_mbs_.push_back(mb);
      int32_t next = mb + 1;
      while (next < end_ && map_[next] == map_[mb])
        ++next;
      mb = next;
    }
    return ENC_RESULT_OK;
  }
  const IntraPictureCoder& coder() const { return coder_; }
  const std::vector<int16_t>& map() const { return map_; }
  const std::vector<NalUnitRecord>& nals() const { return nals_; }
  const std::vector<int32_t>& first_mbs() const { return first_mbs_; }

 private:
  IntraPictureCoder coder_;
  IntraSliceHeader header_;
  int32_t qp_;
  std::vector<int16_t> map_;
  int32_t first_, end_;
  uint8_t* region_;
  BitStreamWriter bs_;
  int32_t nal_type_;
  int32_t nal_ref_idc_;
  std::vector<NalUnitRecord> nals_;
  std::vector<int32_t> first_mbs_;
};

}  // namespace slice_threads_internal

int32_t CodeSlicesOnPool(WelsCommon::CWelsThreadPool* pool,
                         IntraPictureCoder* coder,
                         const IntraSliceHeader& header,
                         int32_t qp,
                         const std::vector<int16_t>& map,
                         uint8_t* raw,
                         int32_t room,
                         NalUnitRecord* nals,
                         int32_t nal_type,
                         int32_t nal_ref_idc,
                         int32_t* nal_count,
                         std::vector<uint32_t>* slice_us,
                         std::vector<SSliceBitMarks>* marks) {
  using slice_threads_internal::SliceCodingTask;
  *nal_count = 0;
  const int32_t mbs = static_cast<int32_t>(map.size());
  if (mbs == 0 || room <= 0)
    return ENC_RESULT_BUFFER_OVERFLOW;
  std::vector<int32_t> firsts;
  for (int32_t mb = 0; mb < mbs; ++mb)
    if (mb == 0 || map[mb] != map[mb - 1])
      firsts.push_back(mb);
  firsts.push_back(mbs);
  const int32_t slices = static_cast<int32_t>(firsts.size()) - 1;
  std::vector<std::unique_ptr<SliceCodingTask>> tasks;
  std::vector<WelsCommon::IWelsTask*> list;
  int64_t offset = 0;
  for (int32_t i = 0; i < slices; ++i) {
    // Room by macroblock count: each slice gets its share of the frame's.
    const int64_t size =
        static_cast<int64_t>(room) * (firsts[i + 1] - firsts[i]) / mbs;
    IntraSliceHeader h = header;
    h.iFirstMb = firsts[i];
    tasks.push_back(std::make_unique<SliceCodingTask>(
        *coder, h, qp, raw + offset, static_cast<int32_t>(size), &nals[i],
        nal_type, nal_ref_idc));
    list.push_back(tasks.back().get());
    offset += size;
  }
  WelsCommon::CWelsTaskBatch batch;
  batch.Run(pool, list);
  if (slice_us)
    slice_us->assign(static_cast<size_t>(slices), 0);
  if (marks)
    marks->clear();
  for (int32_t i = 0; i < slices; ++i) {
    if (tasks[i]->Result() != ENC_RESULT_OK)
      return tasks[i]->Result();
    coder->AdoptMacroblocks(tasks[i]->coder(), firsts[i], firsts[i + 1]);
    if (slice_us)
      (*slice_us)[i] = tasks[i]->consume_us();
    if (marks)
      marks->push_back({tasks[i]->coder().MarkingBitPosition(),
                        tasks[i]->coder().HeaderEndBitPosition()});
  }
  *nal_count = slices;
  return ENC_RESULT_OK;
}

int32_t CodeSizeLimitedOnPool(WelsCommon::CWelsThreadPool* pool,
                              IntraPictureCoder* coder,
                              const IntraSliceHeader& header,
                              int32_t qp,
                              std::vector<int16_t>* map,
                              int32_t partitions,
                              uint32_t constraint,
                              uint8_t* raw,
                              int32_t room,
                              NalUnitRecord* nals,
                              int32_t nal_type,
                              int32_t nal_ref_idc,
                              int32_t* nal_count) {
  using slice_threads_internal::PartitionCodingTask;
  *nal_count = 0;
  const int32_t mbs = static_cast<int32_t>(map->size());
  if (mbs == 0 || room <= 0 || partitions < 1)
    return ENC_RESULT_BUFFER_OVERFLOW;
  std::vector<int32_t> starts(static_cast<size_t>(partitions) + 1);
  for (int32_t p = 0; p <= partitions; ++p)
    starts[p] =
        static_cast<int32_t>(static_cast<int64_t>(mbs) * p / partitions);
  for (int32_t p = 0; p < partitions; ++p)
    for (int32_t mb = starts[p]; mb < starts[p + 1]; ++mb)
      (*map)[mb] = static_cast<int16_t>(p);
  std::vector<std::unique_ptr<PartitionCodingTask>> tasks;
  std::vector<WelsCommon::IWelsTask*> list;
  int64_t offset = 0;
  for (int32_t p = 0; p < partitions; ++p) {
    const int64_t size =
        static_cast<int64_t>(room) * (starts[p + 1] - starts[p]) / mbs;
    tasks.push_back(std::make_unique<PartitionCodingTask>(
        *coder, header, qp, *map, starts[p], starts[p + 1], partitions,
        constraint, raw + offset, static_cast<int32_t>(size), nal_type,
        nal_ref_idc));
    list.push_back(tasks.back().get());
    offset += size;
  }
  WelsCommon::CWelsTaskBatch batch;
  batch.Run(pool, list);
  std::vector<std::pair<int32_t, const NalUnitRecord*>> order;
  for (int32_t p = 0; p < partitions; ++p) {
    const PartitionCodingTask& t = *tasks[p];
    if (t.Result() != ENC_RESULT_OK)
      return t.Result();
    std::copy(t.map().begin() + starts[p], t.map().begin() + starts[p + 1],
              map->begin() + starts[p]);
    coder->AdoptMacroblocks(t.coder(), starts[p], starts[p + 1]);
    for (size_t i = 0; i < t.nals().size(); ++i)
      order.emplace_back(t.first_mbs()[i], &t.nals()[i]);
  }
  // Slices go out in picture order, whichever partition coded them.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < order.size(); ++i)
    nals[i] = *order[i].second;
  *nal_count = static_cast<int32_t>(order.size());
  return ENC_RESULT_OK;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
