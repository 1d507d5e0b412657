// The CPU execution of Raster: gives a virtual tensor's content to a real
// one by copying each of its regions. NC4HW4 to NC4HW4 copies move whole
// packs, one layout-changing region becomes one converter call, a packed
// source read by a well-formed region is read in place, and one large region
// is split over the threads.
//
// onResize refuses (InputDataError) handle tensors, sources whose element
// width differs from the output's, and any region whose first or last
// element falls outside its source or the output, so onExecute never
// addresses memory a tensor does not have.
#ifndef ULMO_BACKEND_CPU_CPU_RASTER_H_
#define ULMO_BACKEND_CPU_CPU_RASTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

class CPUBackend;

class CPURaster : public Execution {
 public:
  explicit CPURaster(Backend* backend);
  ~CPURaster() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // What the last onResize planned, for tests.
  struct Plan {
    bool packed = false;
    bool fill = false;
    int fillValue = 0;
    int conversionMode = 0;
    size_t sourceCopies = 0;
    bool outputCopy = false;
    bool sweep = false;  // gaps filled in the same pass as the copies
    std::vector<RasterRegion> copies;  // the region of each copy entry
    std::vector<RasterRegion> packedCopies;
  };
  Plan plan() const;

 private:
  struct Entry {
    const uint8_t* source;
    RasterRegion region;
  };
  // One contiguous run of a copy, in elements of the destination.
  struct Row {
    int64_t dst;
    const uint8_t* src;
    int64_t length;
  };
  void reset();
  void convertTensor(const Tensor* source, const Tensor* dest) const;
  void planSweep(int64_t fillCount);
  void sweep(size_t task, size_t tasks) const;

  CPUBackend* cpu_;
  int threads_ = 1;
  int bytes_ = 4;
  bool packed_ = false;
  bool fill_ = false;
  int fill_value_ = 0;
  int conversion_mode_ = 0;
  uint8_t* dest_base_ = nullptr;
  std::map<Tensor*, std::shared_ptr<Tensor>> source_copies_;
  std::unique_ptr<Tensor> output_copy_;
  std::vector<Entry> copies_;
  std::vector<Entry> packed_copies_;
  // When the copies' rows lie in the destination in order without
  // overlap, one pass writes the fill into the gaps and copies the rows,
  // instead of filling the whole output and then writing most of it again.
  std::vector<Row> sweep_rows_;
  int64_t sweep_count_ = 0;
};

// The block transposition of 32-bit elements the region copy uses:
// dst[a * dstStride + c] = src[a + c * srcStride] for a < rows, c < cols.
void transposeBlock32(int32_t* dst,
                      const int32_t* src,
                      int rows,
                      int cols,
                      int dstStride,
                      int srcStride);

// Enter the creator Raster and While share, under each type.
bool registerRasterCreator();
bool registerWhile();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_RASTER_H_
