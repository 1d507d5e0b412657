// Test support, header only: the textbook arithmetic decoder, reading CABAC
// bytes back bin by bin from the contexts' starting states, so tests and
// fuzzers check what the encoder wrote without trusting its own tables of
// state.
#ifndef CODEC_H264_ENCODER_TESTING_CABAC_BIN_READER_H_
#define CODEC_H264_ENCODER_TESTING_CABAC_BIN_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/kernel_tables.h"

namespace WelsEnc {

class CabacBinReader {
 public:
  // `states` holds `contexts` packed states (p << 1 | mps). Reading past
  // `size` reads zero bits.
  CabacBinReader(const uint8_t* data,
                 size_t size,
                 const uint8_t* states,
                 size_t contexts = kCabacContextCount)
      : data_(data), size_(size), state_(states, states + contexts) {
    for (int i = 0; i < 9; ++i)
      offset_ = (offset_ << 1) | Bit();
  }
  uint32_t Decision(int ctx) {
    uint32_t p = state_[ctx] >> 1, mps = state_[ctx] & 1, bin;
    const uint32_t lps = kCabacRangeLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    if (offset_ >= range_) {
      bin = !mps;
      offset_ -= range_;
      range_ = lps;
      if (p == 0)
        mps = 1 - mps;
      p = kCabacTransition[p][0];
    } else {
      bin = mps;
      p = kCabacTransition[p][1];
    }
    state_[ctx] = static_cast<uint8_t>((p << 1) | mps);
    Renorm();
    return bin;
  }
  uint32_t Bypass() {
    offset_ = (offset_ << 1) | Bit();
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }
  uint32_t Terminate() {
    range_ -= 2;
    if (offset_ >= range_)
      return 1;
    Renorm();
    return 0;
  }
  // A k-th order Exp-Golomb value in bypass bins.
  uint32_t ExpGolomb(int k) {
    uint32_t v = 0;
    while (Bypass()) {
      v += 1u << k;
      ++k;
    }
    while (k--)
      v += Bypass() << k;
    return v;
  }

 private:
  uint32_t Bit() {
    const size_t byte = pos_ / 8;
    const uint32_t b = byte < size_ ? (data_[byte] >> (7 - pos_ % 8)) & 1 : 0;
    ++pos_;
    return b;
  }
  void Renorm() {
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | Bit();
    }
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t range_ = 510, offset_ = 0;
  std::vector<uint8_t> state_;
};

}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_TESTING_CABAC_BIN_READER_H_
