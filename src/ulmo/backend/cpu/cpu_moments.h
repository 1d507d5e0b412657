// Per-channel statistics of NC4HW4 planes (Moments: mean and population
// variance over each batch's plane) and the instance normalisation that
// applies such statistics with the op's gamma, beta and epsilon.
#ifndef ULMO_BACKEND_CPU_CPU_MOMENTS_H_
#define ULMO_BACKEND_CPU_CPU_MOMENTS_H_

#include <cstdint>

namespace Ulmo {

class Tensor;

// Where channel c of batch b lives in a statistics tensor of `batch` x
// `channels` values: NC4HW4 {batch, channels, ...} tensors are
// [block][batch][area][4]; others hold batch-major rows of channels. -1 when
// the tensor cannot hold them.
class StatisticsLayout {
 public:
  StatisticsLayout(const Tensor* t, int batch, int channels);
  bool valid() const { return valid_; }
  int64_t index(int b, int c) const {
    return packed_ ? ((int64_t{c / 4} * batch_ + b) * area_) * 4 + c % 4
                   : int64_t{b} * channels_ + c;
  }

 private:
  bool valid_ = false;
  bool packed_ = false;
  int batch_ = 0;
  int channels_ = 0;
  int64_t area_ = 1;
};

bool registerMoments();
bool registerInstanceNorm();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_MOMENTS_H_
