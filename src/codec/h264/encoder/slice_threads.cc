#include "codec/h264/encoder/slice_threads.h"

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
    WelsLoadNal(&owner_, nal_type_, nal_ref_idc_);
    const int32_t rc = coder_.CodeSlice(header_, qp_, &bs_);
    WelsUnloadNal(&owner_);
    return rc;
  }
  const IntraPictureCoder& coder() const { return coder_; }

 private:
  IntraPictureCoder coder_;
  IntraSliceHeader header_;
  int32_t qp_;
  BitStreamWriter bs_;
  SWelsNalOwner owner_;
  int32_t nal_type_;
  int32_t nal_ref_idc_;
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
                         int32_t* nal_count) {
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
  for (int32_t i = 0; i < slices; ++i) {
    if (tasks[i]->Result() != ENC_RESULT_OK)
      return tasks[i]->Result();
    coder->AdoptMacroblocks(tasks[i]->coder(), firsts[i], firsts[i + 1]);
  }
  *nal_count = slices;
  return ENC_RESULT_OK;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
