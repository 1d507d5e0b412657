// A table-driven noise source for concealment: the seed walks a fixed table
// of 256 values by a step the caller can grow.
#ifndef RQSE_NETEQ_RANDOM_VECTOR_H_
#define RQSE_NETEQ_RANDOM_VECTOR_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc_qos {

class RandomVector {
 public:
  static constexpr size_t kRandomTableSize = 256;
  // The 256 noise values, in table order.
  static const int16_t* Table();

  RandomVector() = default;
  void Reset() {
    seed_ = 777;
    seed_increment_ = 1;
  }
  // out[i] = table[(seed += increment) mod 256].
  void Generate(size_t length, int16_t* output);
  void IncreaseSeedIncrement(int16_t increase_by) {
    seed_increment_ = (seed_increment_ + increase_by) & (kRandomTableSize - 1);
  }
  void set_seed_increment(int16_t value) { seed_increment_ = value; }
  int16_t seed_increment() const {
    return static_cast<int16_t>(seed_increment_);
  }

 private:
  uint32_t seed_ = 777;
  uint32_t seed_increment_ = 1;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_RANDOM_VECTOR_H_
