/*
 * Turns a stored weight block into 8-bit codes or floats, derives int8 convolution parameters and
 * works out padding. A block passes through Reader, then decodeCodebook or decodeSparse, into a
 * QuantizedWeights, and loadQuantizedWeights either stops there with codes and scales or expands
 * them to floats and drops the codes. getWeights and getConvInt8Parameters both go through it and
 * hand out raw pointers, so the holder they fill must outlive those pointers. The padding
 * functions are independent of the weights and share explicitPad for every mode except 2.
 */
#include "ulmo/core/convolution_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/schedule.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace convolution_common_detail {

// Reads a block front to back; every read checks the bytes left, and a
// failed read makes every later one fail too.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  size_t left() const { return ok_ ? size_ - pos_ : 0; }
  uint8_t u8() {
    if (!take(1))
      return 0;
    return data_[pos_ - 1];
  }
  uint16_t u16() {
    if (!take(2))
      return 0;
    // Low byte first: bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(data_[pos_ - 2] | (data_[pos_ - 1] << 8));
  }
  uint32_t u32() {
    if (!take(4))
      return 0;
    const uint8_t* p = data_ + pos_ - 4;
    // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
  }
  // The next `n` bytes, or null when fewer are left.
  const uint8_t* bytes(size_t n) {
    if (!take(n))
      return nullptr;
    return data_ + pos_ - n;
  }

 private:
  // Moves past the bytes before the caller reads them, which is why the readers index backwards
  // from pos_. Comparing with size_ - pos_ avoids the wraparound that pos_ + n could suffer for a
  // huge n.
  bool take(size_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  const uint8_t* data_;
  size_t size_;
  // Stays at or below size_, so the subtraction in take() cannot wrap.
  size_t pos_ = 0;
  bool ok_ = true;
};

// Index width for a codebook of `entries` values.
int indexBits(int entries) {
  // Starts at 1, so a one-entry codebook still spends a bit per index. 5 entries need 3 bits, 256
  // need 8.
  int bits = 1;
  while ((1 << bits) < entries)
    ++bits;
  return bits;
}

// Rounds up to whole bytes: 5 values of 3 bits are 15 bits, so 2 bytes. The 64-bit count keeps the
// product from overflowing for counts up to INT32_MAX.
int64_t packedBytes(int64_t count, int bits) {
  return (count * bits + 7) / 8;
}

// `count` values of `bits` bits, most significant bit first, from `packed`
// (which holds packedBytes(count, bits) bytes).
void unpackBits(const uint8_t* packed,
                int64_t count,
                int bits,
                std::vector<uint32_t>* out) {
  out->assign(static_cast<size_t>(count), 0);
  // Runs on across values without realigning, so a value may straddle two bytes. With 3-bit
  // values, 0xB4 (10110100) yields 5, 5 and then the top two bits, 00, of a third value that ends
  // in the next byte.
  int64_t bit = 0;
  for (int64_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    for (int b = 0; b < bits; ++b, ++bit) {
      const int on = (packed[bit >> 3] >> (7 - (bit & 7))) & 1;
      v = (v << 1) | static_cast<uint32_t>(on);
    }
    (*out)[static_cast<size_t>(i)] = v;
  }
}

// Extents of a block: 1 to 4 of them, each at least 1 so that the count
// divides by the channel extent. False after "Read shape error!" for a
// count outside 1..4, quietly for a short header or an empty shape.
bool readShape(Reader& r, int64_t* count, int* channels) {
  const int dims = r.u8();
  if (!r.ok())
    return false;
  if (dims >= 5) {
    UlmoPrint("Read shape error!\n");
    return false;
  }
  if (dims == 0)
    return false;
  int64_t n = 1;
  // No check is needed inside the loop: a failed read returns 0 and leaves the reader failed,
  // which the test after the loop catches. The first extent is the channel count.
  for (int d = 0; d < dims; ++d) {
    const int extent = r.u16();
    if (d == 0)
      *channels = extent;
    // Four extents of 65535 overflow 64 bits; no real block is near 2^31.
    n = std::min<int64_t>(n * extent, int64_t{INT32_MAX} + 1);
  }
  // Keeping n within INT32_MAX lets the aligned buffers hold it in their 32-bit size. A zero
  // extent makes n 0 and is refused here, so channels is at least 1 on success.
  if (!r.ok() || n <= 0 || n > INT32_MAX)
    return false;
  *count = n;
  return true;
}

// Codebook T (0 meaning 256) and its signed values.
bool readCodebook(Reader& r, std::vector<int8_t>* book) {
  int entries = r.u8();
  if (!r.ok())
    return false;
  if (entries == 0)
    entries = 256;
  const uint8_t* p = r.bytes(static_cast<size_t>(entries));
  if (!p)
    return false;
  // Copies the values, so callers can sort them without touching the model buffer.
  book->assign(reinterpret_cast<const int8_t*>(p),
               reinterpret_cast<const int8_t*>(p) + entries);
  return true;
}

// Layout: shape, codebook, then one packed index per weight. On success `out` holds one code for
// each weight.
bool decodeCodebook(const uint8_t* data, size_t size, AlignedInt8Buffer* out) {
  Reader r(data, size);
  int64_t n = 0;
  int channels = 0;
  if (!readShape(r, &n, &channels))
    return false;
  std::vector<int8_t> book;
  if (!readCodebook(r, &book))
    return false;
  // Indices refer to the sorted values, not the stored order: a stored book of 5, -3, 0 becomes
  // -3, 0, 5, and index 2 means 5. Duplicates keep their own slots here, unlike in decodeSparse.
  std::sort(book.begin(), book.end());
  const int bits = indexBits(static_cast<int>(book.size()));
  // Claiming the packed bytes first means a count larger than the data fails before the index
  // vector is allocated.
  const uint8_t* packed = r.bytes(static_cast<size_t>(packedBytes(n, bits)));
  if (!packed)
    return false;
  std::vector<uint32_t> index;
  unpackBits(packed, n, bits, &index);
  if (!out->reset(n)) {
    UlmoPrint("Not enought memory\n");
    return false;
  }
  for (int64_t k = 0; k < n; ++k) {
    const uint32_t i = index[static_cast<size_t>(k)];
    // The index width can express more values than the book has: 3 entries use 2 bits, so an index
    // of 3 can appear and must be refused.
    if (i >= book.size()) {
      UlmoPrint("iNeedBits is %u\nRead quan weights error with idx:%d\n",
                static_cast<unsigned>(bits), static_cast<int>(i));
      out->release();
      return false;
    }
    out->get()[k] = book[i];
  }
  return true;
}

// Layout: shape, number of stored values, step width, packed steps, codebook, packed indices.
// Positions without a stored value get a fill code, so `out` is still dense.
bool decodeSparse(const uint8_t* data,
                  size_t size,
                  const flatbuffers::Vector<float>* scales,
                  AlignedInt8Buffer* out) {
  Reader r(data, size);
  int64_t n = 0;
  int channels = 0;
  if (!readShape(r, &n, &channels))
    return false;
  const uint32_t nnz = r.u32();
  const int stepBits = r.u8();
  // One test covers both preceding reads. A stored count of 0 is accepted and leaves only fill
  // codes.
  if (!r.ok() || stepBits < 1 || stepBits > 8 || nnz > static_cast<uint64_t>(n))
    return false;
  const uint8_t* stepBytes =
      r.bytes(static_cast<size_t>(packedBytes(nnz, stepBits)));
  if (!stepBytes)
    return false;
  std::vector<uint32_t> steps;
  unpackBits(stepBytes, nnz, stepBits, &steps);
  std::vector<int8_t> book;
  if (!readCodebook(r, &book))
    return false;
  // Index i names the i-th smallest distinct value.
  std::vector<int8_t> distinct;
  for (int8_t v : book) {
    if (std::find(distinct.begin(), distinct.end(), v) == distinct.end())
      distinct.push_back(v);
  }
  std::sort(distinct.begin(), distinct.end());
  // The width comes from the full book, duplicates included, because that decides how the indices
  // are packed. A book of 4, 4, 4, 7, 9 uses 3-bit indices although only 3 distinct values remain.
  const int bits = indexBits(static_cast<int>(book.size()));
  const uint8_t* indexBytes =
      r.bytes(static_cast<size_t>(packedBytes(nnz, bits)));
  if (!indexBytes)
    return false;
  std::vector<uint32_t> index;
  unpackBits(indexBytes, nnz, bits, &index);
  if (!out->reset(n)) {
    UlmoPrint("Not enought memory\n");
    return false;
  }
  int8_t* codes = out->get();
  // Exact, because n is a product that includes the channel extent.
  const int64_t perChannel = n / channels;
  // Two floats per channel mean (offset, scale) pairs, for which code 0 is generally not the
  // weight 0.
  if (scales && scales->size() == 2u * static_cast<uint32_t>(channels)) {
    for (int c = 0; c < channels; ++c) {
      const float offset = scales->Get(2 * c), scale = scales->Get(2 * c + 1);
      int8_t fill = -128;  // decodes to 0.0
      if (scale > 1e-6f) {
        // Solves (fill + 128) * scale + offset = 0, the decoding loadQuantizedWeights applies when
        // zeroOffset() is 0. Offset -1 and scale 0.01 give 100 - 128 = -28. Clamping comes before
        // the cast because a float outside the int8 range cannot be converted reliably.
        const float v = std::roundf(-offset / scale) - 128.0f;
        fill = static_cast<int8_t>(std::clamp(v, -128.0f, 127.0f));
      }
      std::memset(codes + c * perChannel, static_cast<uint8_t>(fill),
                  static_cast<size_t>(perChannel));
    }
  } else {
    // Without pairs a weight is code times scale, so code 0 is the weight 0.
    std::memset(codes, 0, static_cast<size_t>(n));
  }
  // Steps are distances from the previous position, the first from 0: steps 2, 3, 1 write
  // positions 2, 5 and 6. A step of 0 writes the same position again, and the later value wins.
  int64_t p = 0;
  for (uint32_t j = 0; j < nnz; ++j) {
    p += steps[j];
    const uint32_t i = index[j];
    // Both the index and the running position come from the block, so both are checked before the
    // write.
    if (i >= distinct.size() || p >= n) {
      UlmoPrint("Read quan weights error with idx:%d\n", static_cast<int>(i));
      out->release();
      return false;
    }
    codes[p] = distinct[i];
  }
  return true;
}

}  // namespace convolution_common_detail

// Storage 1 is a codebook, 2 sparse, 3 half floats and 4 raw codes. Storage 3 returns floats
// whatever the flags say, so a caller that asks for int8 must still check that codes exist.
std::shared_ptr<QuantizedWeights> ConvolutionCommon::loadQuantizedWeights(
    const WeightQuantBlock* block,
    bool forceFloat,
    bool forceInt8) {
  if (!block)
    return nullptr;
  auto result = std::make_shared<QuantizedWeights>();
  const auto* buffer = block->buffer();
  const uint8_t* data =
      buffer ? reinterpret_cast<const uint8_t*>(buffer->data()) : nullptr;
  const size_t size = buffer ? buffer->size() : 0;
  const int storage = block->storageType();
  bool decoded = false;
  if (buffer && storage == 1) {
    decoded =
        convolution_common_detail::decodeCodebook(data, size, &result->weight);
  } else if (buffer && storage == 2) {
    decoded = convolution_common_detail::decodeSparse(
        data, size, block->channelScales(), &result->weight);
  } else if (buffer && storage == 4) {
    decoded = size > 0 && size <= INT32_MAX &&
              result->weight.reset(static_cast<int64_t>(size));
    if (decoded)
      std::memcpy(result->weight.get(), data, size);
  } else if (buffer && storage == 3) {
    // Two bytes per value, low byte first; an odd trailing byte is ignored.
    const int64_t n = static_cast<int64_t>(size / 2);
    if (!result->weightFloat.reset(n)) {
      UlmoPrint("Alloc memory error for extract fp16 back to float\n");
      return nullptr;
    }
    for (int64_t i = 0; i < n; ++i) {
      const uint16_t h =
          static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
      result->weightFloat.get()[i] = halfToFloat(h);
    }
    result->quan = block;
    return result;
  }
  // Failed decodes, a missing buffer and unknown storage types all end here.
  if (!decoded || result->weight.size() == 0) {
    UlmoPrint("Alloc memory error for extract idst int8\n");
    return nullptr;
  }

  const auto* cs = block->channelScales();
  const int64_t scaleCount = cs ? cs->size() : 0;
  // With no scales this succeeds and leaves alpha empty, so an int8 holder can have a null alpha.
  if (!result->alpha.reset(scaleCount)) {
    UlmoPrint("Alloc memory error for extract idst int8\n");
    return nullptr;
  }
  if (scaleCount > 0)
    std::memcpy(result->alpha.get(), cs->data(), scaleCount * sizeof(float));
  result->quan = block;
  // forceInt8 wins over forceFloat. This returns before the channel check below, so the scale
  // count of an int8 result has not been matched to its weights.
  if (forceInt8 || (block->keepInt8() && !forceFloat))
    return result;

  const int64_t n = result->weight.size();
  // A multiplier near 0 would wipe out every weight. For raw codes with no zero offset it instead
  // selects the pair layout with a multiplier of 1.
  const bool zeroScale = storage == 4 && block->zeroOffset() == 0 &&
                         std::fabs(block->weightMultiplier()) < 1e-6f;
  const int64_t channels =
      zeroScale || block->asymmetric() != 0 ? scaleCount / 2 : scaleCount;
  // Every code belongs to one channel whose scales exist: no channels, or a
  // count the channels do not divide, would divide by zero or read past the
  // scales.
  if (channels <= 0 || n % channels != 0) {
    UlmoPrint("Read quan weights error: %lld channel scales for %lld weights\n",
              static_cast<long long>(scaleCount), static_cast<long long>(n));
    return nullptr;
  }
  if (!result->weightFloat.reset(n)) {
    UlmoPrint("Alloc memory error for extract idst int8/ Back to float\n");
    return nullptr;
  }
  const int64_t perChannel = n / channels;
  const float multiplier = zeroScale ? 1.0f : block->weightMultiplier();
  const bool pairs = scaleCount == 2 * channels;
  // A zeroOffset() of 0 selects -128, so codes count up from the offset: with offset -0.5, scale
  // 0.25 and multiplier 1, code -120 gives 8 * 0.25 - 0.5 = 1.5.
  const float zero = block->zeroOffset() == 0
                         ? -128.0f
                         : static_cast<float>(block->zeroOffset());
  const float* a = result->alpha.get();
  const int8_t* codes = result->weight.get();
  float* out = result->weightFloat.get();
  for (int64_t c = 0; c < channels; ++c) {
    for (int64_t k = 0; k < perChannel; ++k) {
      const float code = codes[c * perChannel + k];
      out[c * perChannel + k] =
          pairs ? ((code - zero) * a[2 * c + 1] + a[2 * c]) * multiplier
                : code * a[c] * multiplier;
    }
  }
  // Must follow the loop, which reads both buffers through a and codes. Callers tell the two kinds
  // of result apart by which pointer is null.
  result->weight.release();
  result->alpha.release();
  return result;
}

void ConvolutionCommon::getWeights(const Convolution2D* conv,
                                   std::shared_ptr<QuantizedWeights>* holder,
                                   const float** weights,
                                   int* count) {
  *weights = nullptr;
  *count = 0;
  if (!conv)
    return;
  // A block that fails to decode, or that keeps int8 codes, yields no floats and falls through to
  // the plain weight vector.
  if (conv->quantBlock()) {
    *holder = loadQuantizedWeights(conv->quantBlock(), false, false);
    if (*holder && (*holder)->weightFloat.get()) {
      *weights = (*holder)->weightFloat.get();
      *count = (*holder)->weightFloat.size();
      return;
    }
  }
  if (conv->weight()) {
    *weights = conv->weight()->data();
    *count = static_cast<int>(conv->weight()->size());
  }
}

// Weights from the quantised block replace those in int8Params when the block yields codes. Scales
// and biases are copied if int8Params has enough of both, and are otherwise computed from the
// float biases and channel scales.
bool ConvolutionCommon::getConvInt8Parameters(
    const Convolution2D* conv,
    std::shared_ptr<QuantizedWeights>* holder,
    const int8_t** weights,
    int* weightCount,
    float* scales,
    int32_t* biases,
    float inputScale,
    float outputScale,
    int inputZeroPoint,
    int outputZeroPoint) {
  *weights = nullptr;
  *weightCount = 0;
  const int outputs =
      conv && conv->common() ? conv->common()->outputCount() : 0;
  // A count below 1 leaves no channel to divide the weights among.
  if (outputs < 1) {
    UlmoPrint("ConvolutionCommon::getConvInt8Parameters: No weight data!\n");
    return false;
  }
  const QuantParams* q = conv->int8Params();
  if (q && q->weight()) {
    *weights = q->weight()->data();
    *weightCount = static_cast<int>(q->weight()->size());
  }
  if (conv->quantBlock() && conv->quantBlock()->buffer()) {
    *holder = loadQuantizedWeights(conv->quantBlock(), false, true);
    if (*holder && (*holder)->weight.get()) {
      *weights = (*holder)->weight.get();
      *weightCount = (*holder)->weight.size();
    }
  }
  if (!*weights || *weightCount <= 0) {
    UlmoPrint("ConvolutionCommon::getConvInt8Parameters: No weight data!\n");
    return false;
  }
  const uint32_t o = static_cast<uint32_t>(outputs);
  // These are used as stored; the scale and zero point arguments have no effect on this path.
  if (q && q->bias() && q->scale() && q->bias()->size() >= o &&
      q->scale()->size() >= o) {
    std::memcpy(biases, q->bias()->data(), o * sizeof(int32_t));
    std::memcpy(scales, q->scale()->data(), o * sizeof(float));
    return true;
  }
  const auto* cs =
      conv->quantBlock() ? conv->quantBlock()->channelScales() : nullptr;
  if (conv->bias() && cs && conv->bias()->size() >= o && cs->size() >= o) {
    const int perChannel = *weightCount / outputs;
    // A scale argument of 0 means the caller has none, so the block's own value is used.
    const float in =
        inputScale != 0.0f ? inputScale : conv->quantBlock()->param1();
    const float out =
        outputScale != 0.0f ? outputScale : conv->quantBlock()->param2();
    for (int c = 0; c < outputs; ++c) {
      // Input zero point times the sum of the channel's weights, subtracted from the bias so that
      // the kernel can multiply raw input codes. Zero point 3 with weights 10 and -4 gives 18.
      int32_t sum = 0;
      for (int k = 0; k < perChannel; ++k)
        sum += inputZeroPoint * (*weights)[c * perChannel + k];
      // Keeps the divisions below away from 0.
      float a = cs->Get(c);
      if (std::fabs(a) < 1e-6f)
        a = 1e-6f;
      scales[c] = (in / out) * a;
      // Dividing the output zero point by the scale lets it survive the later multiplication by
      // that scale. With a = 0.125, in = 0.5, out = 0.25, bias 1, output zero point 4 and sum 18,
      // the scale is 0.25 and the result is 16 + 16 - 18 = 14. The casts truncate towards zero.
      biases[c] = static_cast<int32_t>(conv->bias()->Get(c) / (a * in)) +
                  static_cast<int32_t>(outputZeroPoint / scales[c]) - sum;
    }
    return true;
  }
  UlmoPrint(
      "ConvolutionCommon::getConvInt8Parameters: No bias & scale data!\n");
  return false;
}

namespace convolution_common_detail {

bool isNhwc(const Tensor* t) {
  return TensorUtils::describe(t)->layout == DataFormat::NHWC;
}
// NHWC has width on axis 2 and height on axis 1; any other layout is read with height on axis 2
// and width on axis 3.
int widthOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 2 : 3);
}
int heightOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 1 : 2);
}

// Valid padding has none: its output size counts no padding, so a stored
// padX/padY would shift every window.
std::pair<int, int> explicitPad(const ConvolutionParams* c) {
  if (c && c->padMode() == 1)
    return {0, 0};
  int padX = c ? c->padX() : 0;
  int padY = c ? c->padY() : 0;
  // The list stores y before x, the reverse of the returned pair, and overrides padX and padY.
  if (c && c->pads() && c->pads()->size() >= 2) {
    padY = c->pads()->Get(0);
    padX = c->pads()->Get(1);
  }
  return {padX, padY};
}

}  // namespace convolution_common_detail

// Mode 2 derives the padding from the sizes: the span covered by all windows minus the input,
// halved. The division drops an odd unit, which computePadWithEnd then puts at the end.
std::pair<int, int> ConvolutionCommon::computePad(const Tensor* input,
                                                  const Tensor* output,
                                                  const ConvolutionParams* c) {
  if (c && c->padMode() == 2) {
    const int64_t padX =
        ((c->kernelX() - 1) * static_cast<int64_t>(c->dilateX()) +
         (convolution_common_detail::widthOf(output) - 1) *
             static_cast<int64_t>(c->strideX()) -
         convolution_common_detail::widthOf(input) + 1) /
        2;
    const int64_t padY =
        ((c->kernelY() - 1) * static_cast<int64_t>(c->dilateY()) +
         (convolution_common_detail::heightOf(output) - 1) *
             static_cast<int64_t>(c->strideY()) -
         convolution_common_detail::heightOf(input) + 1) /
        2;
    return {static_cast<int>(padX), static_cast<int>(padY)};
  }
  return convolution_common_detail::explicitPad(c);
}

std::pair<std::pair<int, int>, std::pair<int, int>>
ConvolutionCommon::computePadWithEnd(const Tensor* input,
                                     const Tensor* output,
                                     const ConvolutionParams* c) {
  const auto pad = computePad(input, output, c);
  const int strideX = c ? c->strideX() : 1, strideY = c ? c->strideY() : 1;
  const int kernelX = c ? c->kernelX() : 1, kernelY = c ? c->kernelY() : 1;
  const int dilateX = c ? c->dilateX() : 1, dilateY = c ? c->dilateY() : 1;
  // What the windows still need after the leading padding, or 0 if the input already reaches far
  // enough. Input 6, output 3, kernel 3, stride 2 in mode 2 needs 1 in total: 0 in front and 1 at
  // the end.
  const int endX =
      std::max(0, (convolution_common_detail::widthOf(output) - 1) * strideX +
                      (kernelX - 1) * dilateX - pad.first -
                      convolution_common_detail::widthOf(input) + 1);
  const int endY =
      std::max(0, (convolution_common_detail::heightOf(output) - 1) * strideY +
                      (kernelY - 1) * dilateY - pad.second -
                      convolution_common_detail::heightOf(input) + 1);
  return {pad, {endX, endY}};
}

// The input takes the role the output has in computePad, since a transposed convolution spreads
// its input by the stride. Input 3, stride 2, kernel 4 and output 6 give (4 + 4 - 6) / 2 = 1.
std::pair<int, int> ConvolutionCommon::computePadFromShapes(
    const Tensor* input,
    const Tensor* output,
    const ConvolutionParams* c) {
  if (c && c->padMode() == 2) {
    const int padX =
        ((convolution_common_detail::widthOf(input) - 1) * c->strideX() +
         c->kernelX() - convolution_common_detail::widthOf(output)) /
        2;
    const int padY =
        ((convolution_common_detail::heightOf(input) - 1) * c->strideY() +
         c->kernelY() - convolution_common_detail::heightOf(output)) /
        2;
    return {padX, padY};
  }
  return convolution_common_detail::explicitPad(c);
}

}  // namespace Ulmo
