/*
 * Codes one layer's picture on the thread pool and brings the results back into the picture's
 * coder, either by a slice map fixed beforehand or by partitions that cut their own slices at a
 * size limit. Both paths make the tasks, fill the layer's job, call InitFrame, share out the
 * output buffer by macroblock count, run the batch and read the encoder error before they gather
 * anything. The job outlives the picture, so whatever the last picture left in it has to be
 * overwritten before the batch starts.
 */
#include "codec/h264/encoder/slice_threads.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <numeric>
#include <utility>

#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Returns an ENC_RESULT code or the tasks' OR-ed errors. `*nal_count` stays 0 on every failure. A
// non-null `slice_us` selects the timed tasks and receives their times; a non-null `filtered` asks
// the tasks to run the loop filter too.
int32_t CodeSlicesOnPool(CWelsTaskManage* tasks,
                         int32_t layer,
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
                         std::vector<SSliceBitMarks>* marks,
                         bool* filtered) {
  *nal_count = 0;
  if (filtered)
    *filtered = false;
  const int32_t mbs = static_cast<int32_t>(map.size());
  if (!tasks || mbs == 0 || room <= 0)
    return ENC_RESULT_BUFFER_OVERFLOW;
  // A slice is a run of equal map values, so 0,0,1,1,2 gives three. A value that came back after
  // another would count as a new slice.
  int32_t slices = 0;
  for (int32_t mb = 0; mb < mbs; ++mb)
    slices += mb == 0 || map[mb] != map[mb - 1];
  if (tasks->CreateTasks(
          layer, slices,
          slice_us ? kSliceTaskLoadBalancing : kSliceTaskPlain) != 0)
    return ENC_RESULT_MEMORY;
  SSliceJob& job = tasks->Job(layer);
  // The map goes in before InitFrame, which compares it with the last picture's and refreshes
  // `firsts` when it differs. The shares below are computed from those bounds.
  job.map = &map;
  tasks->InitFrame(layer);
  job.header = header;
  job.qp = qp;
  job.raw = raw;
  job.nals = nals;
  job.nal_type = nal_type;
  job.nal_ref_idc = nal_ref_idc;
  job.from = coder;
  job.coders.resize(static_cast<size_t>(slices));
  job.offsets.assign(static_cast<size_t>(slices) + 1, 0);
  for (int32_t i = 0; i < slices; ++i) {
    // Room by macroblock count: each slice gets its share of the frame's.
    const int64_t size =
        static_cast<int64_t>(room) * (job.firsts[i + 1] - job.firsts[i]) / mbs;
    // The division rounds down, so the shares never add up to more than `room`: 100 bytes over
    // three one-macroblock slices give offsets 0, 33, 66, 99.
    job.offsets[i + 1] = job.offsets[i] + size;
    // A coder kept from the picture before is assigned over in its task.
    if (!job.coders[i])
      job.coders[i].reset(new (std::nothrow)
                              IntraPictureCoder(coder->CopyForSlice()));
    if (!job.coders[i])
      return ENC_RESULT_MEMORY;
  }
  // A count left from the last picture would let a task write to the picture's coder while another
  // still copies it.
  job.started = 0;
  // The slices that took longest last time go first.
  job.order.resize(static_cast<size_t>(slices));
  std::iota(job.order.begin(), job.order.end(), 0);
  // Times are used only when there is one per slice; otherwise picture order stays. Times 5, 9, 9
  // give the order 1, 2, 0, as the stable sort keeps ties in slice order.
  if (job.consume_us.size() == job.order.size())
    std::stable_sort(job.order.begin(), job.order.end(),
                     [&job](int32_t a, int32_t b) {
                       return job.consume_us[a] > job.consume_us[b];
                     });
  job.picture = nullptr;
  if (filtered) {
    if (!job.filter)
      job.filter.reset(new (std::nothrow) SSliceFilter);
    // Without memory for the filter `job.picture` stays null: the tasks code only, the macroblocks
    // are adopted after the batch, and `*filtered` stays false.
    if (job.filter) {
      job.filter->state.assign(static_cast<size_t>(slices), 0);
      job.filter->next = 0;
      job.filter->waiting.clear();
      // The tasks add to it under the filter's lock, where nothing may
      // throw.
      job.filter->waiting.reserve(static_cast<size_t>(slices));
      job.filter->busy = false;
      job.filter->edges = 0;
      job.picture = coder;
      if (job.half.ref)
        job.half_scratch.resize(static_cast<size_t>(slices));
    }
  }
  tasks->ExecuteTasks(0);
  if (const int32_t error = tasks->EncoderError())
    return error;
  if (slice_us)
    slice_us->assign(job.consume_us.begin(), job.consume_us.end());
  GatherSliceOutputs(job, slices, coder, marks);
  if (job.picture) {
    *filtered = job.filter->next == slices;
    coder->SetEdgesFiltered(job.filter->edges);
  }
  *nal_count = slices;
  return ENC_RESULT_OK;
}

// Runs after the batch, on the calling thread. Returns the payload bytes of all slices, 0 when the
// job has no NAL records, and fills `marks` in slice order.
int32_t GatherSliceOutputs(const SSliceJob& job,
                           int32_t slices,
                           IntraPictureCoder* coder,
                           std::vector<SSliceBitMarks>* marks) {
  if (marks)
    marks->clear();
  int32_t bytes = 0;
  for (int32_t i = 0; i < slices; ++i) {
    const IntraPictureCoder& done = *job.coders[i];
    // With a picture in the job the tasks have already taken their macroblocks back, so only the
    // counters are left to add.
    if (job.picture)
      coder->AddCounters(done);
    else
      coder->AdoptMacroblocks(done, job.firsts[i], job.firsts[i + 1]);
    if (marks)
      marks->push_back(
          {done.MarkingBitPosition(), done.HeaderEndBitPosition()});
    if (job.nals)
      bytes += job.nals[i].iPayloadSize;
  }
  return bytes;
}

// `*map` is both input and output: its size gives the macroblock count, its old values are
// overwritten, and on success it holds the slice numbers the partitions chose.
int32_t CodeSizeLimitedOnPool(CWelsTaskManage* tasks,
                              int32_t layer,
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
  *nal_count = 0;
  const int32_t mbs = static_cast<int32_t>(map->size());
  if (!tasks || mbs == 0 || room <= 0 || partitions < 1)
    return ENC_RESULT_BUFFER_OVERFLOW;
  if (tasks->CreateTasks(layer, partitions, kSliceTaskSizeLimited) != 0)
    return ENC_RESULT_MEMORY;
  SSliceJob& job = tasks->Job(layer);
  InitSizeLimitedPartitions(&job, map, partitions);
  job.map = map;
  job.picture = nullptr;
  // An order left by fixed slices could have another length; empty means the tasks are claimed in
  // partition order.
  job.order.clear();
  tasks->InitFrame(layer);
  job.header = header;
  job.qp = qp;
  job.raw = raw;
  job.nal_type = nal_type;
  job.nal_ref_idc = nal_ref_idc;
  job.constraint = constraint;
  job.from = coder;
  job.coders.resize(static_cast<size_t>(partitions));
  job.offsets.assign(static_cast<size_t>(partitions) + 1, 0);
  for (int32_t p = 0; p < partitions; ++p) {
    const int64_t size =
        static_cast<int64_t>(room) * (job.firsts[p + 1] - job.firsts[p]) / mbs;
    job.offsets[p + 1] = job.offsets[p] + size;
    // A coder kept from the picture before is assigned over in its task.
    if (!job.coders[p])
      job.coders[p].reset(new (std::nothrow)
                              IntraPictureCoder(coder->CopyForSlice()));
    if (!job.coders[p])
      return ENC_RESULT_MEMORY;
  }
  tasks->ExecuteTasks(0);
  if (const int32_t error = tasks->EncoderError())
    return error;
  for (int32_t p = 0; p < partitions; ++p) {
    const SPartitionOutput& out = job.partitions[p];
    const int32_t first = job.firsts[p], end = job.firsts[p + 1];
    if (end <= first)
      continue;
    // `out.map` is indexed by picture macroblock, and only the partition's own range is taken from
    // it.
    std::copy(out.map.begin() + first, out.map.begin() + end,
              map->begin() + first);
    coder->AdoptMacroblocks(*job.coders[p], first, end);
  }
  *nal_count = ReOrderSliceInLayer(job, partitions, nals);
  return ENC_RESULT_OK;
}

// Writes `firsts` by index, so it must already hold `partitions` + 1 entries. With more partitions
// than macroblocks some are empty: 3 macroblocks in 4 partitions give 0, 0, 1, 2, 3, so partition
// 0 has none.
void InitSizeLimitedPartitions(SSliceJob* job,
                               std::vector<int16_t>* map,
                               int32_t partitions) {
  const int32_t mbs = static_cast<int32_t>(map->size());
  for (int32_t p = 0; p <= partitions; ++p)
    job->firsts[p] =
        static_cast<int32_t>(static_cast<int64_t>(mbs) * p / partitions);
  FillSizeLimitedPartitions(map, partitions);
}

// Uses the same rounding as the bounds in `firsts`, so each partition ends where the next begins.
// The partition numbers are provisional until the coded slice numbers replace them.
void FillSizeLimitedPartitions(std::vector<int16_t>* map, int32_t partitions) {
  const int64_t mbs = static_cast<int64_t>(map->size());
  for (int32_t p = 0; p < partitions; ++p)
    for (int64_t mb = mbs * p / partitions; mb < mbs * (p + 1) / partitions;
         ++mb)
      (*map)[static_cast<size_t>(mb)] = static_cast<int16_t>(p);
}

// Returns the number of records written; `nals` must have room for every partition's slices.
// `first_mbs` runs parallel to a partition's `nals` and supplies the sort key.
int32_t ReOrderSliceInLayer(const SSliceJob& job,
                            int32_t partitions,
                            NalUnitRecord* nals) {
  std::vector<std::pair<int32_t, const NalUnitRecord*>> order;
  for (int32_t p = 0; p < partitions; ++p) {
    const SPartitionOutput& out = job.partitions[p];
    // An empty partition is skipped, so whatever its output holds is not read.
    if (job.firsts[p + 1] <= job.firsts[p])
      continue;
    for (size_t i = 0; i < out.nals.size(); ++i)
      order.emplace_back(out.first_mbs[i], &out.nals[i]);
  }
  // Slices go out in picture order, whichever partition coded them.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < order.size(); ++i)
    nals[i] = *order[i].second;
  return static_cast<int32_t>(order.size());
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
