// Reads typed values off a fuzzer's input; past its end every value is 0.
#ifndef CODEC_H264_ENCODER_TESTING_FUZZ_INPUT_H_
#define CODEC_H264_ENCODER_TESTING_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace h264_testing {

// Hands out numbers from a byte buffer that it does not own and that has to outlive it. Each read
// moves data_ forward and shrinks size_ by the bytes it took, so the order of calls decides which
// bytes a value comes from.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t U32() {
    uint32_t v = 0;
    const size_t n = size_ < 4 ? size_ : 4;
    std::memcpy(&v, data_, n);
    data_ += n;
    size_ -= n;
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  bool Bool() { return Take(1) & 1; }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  // lo..hi, both included.
  int32_t Range(int32_t lo, int32_t hi) {
    // Needs lo <= hi. The 64-bit span lets the full int32_t range work, where it is 2^32. For
    // -12..12 the span is 25, so a raw 30 gives -12 + 5 = -7.
    const uint64_t span =
        static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    return static_cast<int32_t>(lo + static_cast<int64_t>(U32() % span));
  }
  // Mostly small values, sometimes any.
  int32_t Small(int32_t lo, int32_t hi) {
    return U8() < 224 ? Range(lo, hi) : I32();
  }
  float Float() {
    const uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  size_t remaining() const { return size_; }
  const uint8_t* data() const { return data_; }

 private:
  uint32_t Take(size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && size_ > 0; ++i, ++data_, --size_)
      v = v << 8 | *data_;
    return v;
  }

  const uint8_t* data_;
  size_t size_;
};

}  // namespace h264_testing

#endif  // CODEC_H264_ENCODER_TESTING_FUZZ_INPUT_H_
