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
    std::vector<RasterRegion> copies;  // the region of each copy entry
    std::vector<RasterRegion> packedCopies;
  };
  Plan plan() const;

 private:
  struct Entry {
    const uint8_t* source;
    RasterRegion region;
  };
  void reset();
  void convertTensor(const Tensor* source, const Tensor* dest) const;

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
};

// The block transposition of 32-bit elements the region copy uses:
// dst[a * dstStride + c] = src[a + c * srcStride] for a < rows, c < cols.
void transposeBlock32(int32_t* dst,
                      const int32_t* src,
                      int rows,
                      int cols,
                      int dstStride,
                      int srcStride);

// Enters the creator of Raster and While.
bool registerRasterCreator();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_RASTER_H_
