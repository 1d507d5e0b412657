/*
 * Checks tensors from the outside: shape copies between layouts, byte sizes at the 31-bit limit,
 * type codes, memory ownership, handle release and aligned blocks. Tables drive the layout and
 * type cases, with expected extents, strides and sizes written out as numbers. Messages are
 * checked by capturing stdout, so their exact text is part of what is tested. Several ownership
 * checks rest on destructors running at the end of an inner scope, and a double free or a leak
 * there needs a sanitizer to show up.
 */
#include "ulmo/core/tensor.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace {

// The result has no memory, so cases can use shapes far too large to allocate.
std::unique_ptr<Tensor> Make(const std::vector<int>& shape,
                             int dimType,
                             ElementType type = kFloat32) {
  return std::unique_ptr<Tensor>(Tensor::create(shape, type, dimType));
}

// GoogleTest allows one stdout capture at a time, so the body must not call Printed itself. An
// expectation that fails inside the body prints into the captured text as well.
std::string Printed(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

TEST(UlmoTensorTest, ShapeCopyPermutesAndLaysOut) {
  struct Case {
    const char* name;
    std::vector<int> shape;
    int source_type;
    int target_type;
    std::vector<int> extents;  // first four records
    DataFormat layout;
    std::vector<int> strides;  // of the used dimensions
    int size;
  };
  // Strides count elements, not bytes. For {1, 3, 224, 320} in NC4HW4 the 3 channels take the room
  // of 4, so the first stride is 4 * 224 * 320 = 286720 and the size is 286720 * 4 = 1146880
  // bytes, while the extent itself stays 3. The 5-D case ends up as {1, 5, 2, 3, 4}, of which the
  // last extent shows only in the strides. Below four dimensions the layout changes but the
  // extents stay in place.
  const Case kCases[] = {
      {"NCHW to NHWC",
       {1, 3, 224, 320},
       Tensor::CAFFE,
       Tensor::TENSORFLOW,
       {1, 224, 320, 3},
       DataFormat::NHWC,
       {215040, 960, 3, 1},
       1 * 224 * 320 * 3 * 4},
      {"NCHW kept",
       {1, 3, 224, 320},
       Tensor::CAFFE,
       Tensor::CAFFE,
       {1, 3, 224, 320},
       DataFormat::NCHW,
       {215040, 71680, 320, 1},
       215040 * 4},
      {"NCHW to NC4HW4",
       {1, 3, 224, 320},
       Tensor::CAFFE,
       Tensor::CAFFE_C4,
       {1, 3, 224, 320},
       DataFormat::NC4HW4,
       {286720, 71680, 320, 1},
       1146880},
      {"NHWC to NCHW",
       {2, 5, 6, 7},
       Tensor::TENSORFLOW,
       Tensor::CAFFE,
       {2, 7, 5, 6},
       DataFormat::NCHW,
       {210, 30, 6, 1},
       420 * 4},
      {"5-D NHWC to NCHW",
       {1, 2, 3, 4, 5},
       Tensor::TENSORFLOW,
       Tensor::CAFFE,
       {1, 5, 2, 3},
       DataFormat::NCHW,
       {120, 24, 12, 4, 1},
       120 * 4},
      {"3-D keeps its order",
       {3, 5, 7},
       Tensor::CAFFE,
       Tensor::TENSORFLOW,
       {3, 5, 7, 1},
       DataFormat::NHWC,
       {35, 7, 1},
       105 * 4},
      {"2-D keeps its order",
       {3, 5},
       Tensor::TENSORFLOW,
       Tensor::CAFFE_C4,
       {3, 5, 1, 1},
       DataFormat::NC4HW4,
       {8, 1},
       3 * 8 * 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto source = Make(c.shape, c.source_type);
    Tensor copy(source.get(), c.target_type, /*allocMemory=*/false);
    EXPECT_EQ(static_cast<int>(c.shape.size()), copy.dimensions());
    // Four records are read even for 2-D and 3-D shapes, which checks that the unused ones were
    // filled with 1.
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(c.extents[i], copy.length(i)) << i;
    EXPECT_EQ(c.layout, TensorUtils::describe(&copy)->layout);
    for (size_t i = 0; i < c.strides.size(); ++i)
      EXPECT_EQ(c.strides[i], copy.stride(static_cast<int>(i))) << i;
    EXPECT_EQ(c.size, copy.size());
    EXPECT_EQ(nullptr, copy.buffer());
  }
}

TEST(UlmoTensorTest, SizesAndElementTypes) {
  // With no dimensions the size is that of a single element.
  auto scalar = Make({}, Tensor::CAFFE, kInt8);
  EXPECT_EQ(1, scalar->size());
  auto half = Make({}, Tensor::CAFFE, ElementType(ElementType::kFloat, 16));
  EXPECT_EQ(2, half->size());
  // The zero sits in dimension 1, where NC4HW4 rounds up; 0 must stay 0 and not become 4.
  auto empty = Make({2, 0, 3}, Tensor::CAFFE_C4);
  EXPECT_EQ(0, empty->size());

  // The host copy of a quantised tensor holds real values.
  auto quantised = Make({1, 4, 2, 2}, Tensor::CAFFE, kInt8);
  // Code 6 maps to int8, the tensor's own element type, and that match is what makes the host copy
  // float32.
  TensorUtils::describe(quantised.get())->quantAttr =
      std::make_shared<QuantAttribute>(QuantAttribute{0.1f, 0, -128, 127, 6});
  Tensor host(quantised.get(), Tensor::CAFFE, true);
  EXPECT_EQ(kFloat32, host.getType());
  EXPECT_EQ(TensorDescription::MEMORY_HOST,
            TensorUtils::describe(&host)->memoryType);
  ASSERT_NE(nullptr, host.buffer());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(host.buffer()) % 64);
  // An attribute of another type keeps the element type.
  TensorUtils::describe(quantised.get())->quantAttr->type = 3;
  // Code 3 maps to int32, which no longer matches int8, so the copy is not turned into float32.
  Tensor same(quantised.get(), Tensor::CAFFE, false);
  EXPECT_EQ(kInt8, same.getType());

  // For unsupported codes the type column holds kInt8, the type the loop sets beforehand, because
  // setType must leave it alone.
  const struct {
    int code;
    ElementType type;
    bool supported;
  } kTypes[] = {
      {1, kFloat32, true},
      {2, kFloat32, true},
      {3, kInt32, true},
      {9, kInt32, true},
      {10, kInt32, true},
      {13, kInt32, true},
      {4, kUInt8, true},
      {12, kUInt8, true},
      {5, ElementType(ElementType::kInt, 16), true},
      {15, ElementType(ElementType::kInt, 16), true},
      {6, kInt8, true},
      {11, kInt8, true},
      {7, ElementType(ElementType::kHandle, 64), true},
      {14, ElementType(ElementType::kFloat, 16), true},
      {16, ElementType(ElementType::kUInt, 16), true},
      {17, ElementType(ElementType::kUInt, 16), true},
      {0, kInt8, false},
      {8, kInt8, false},
      {18, kInt8, false},
      {19, kInt8, false},
      {-1, kInt8, false},
  };
  for (const auto& c : kTypes) {
    SCOPED_TRACE(c.code);
    Tensor t(1, Tensor::CAFFE);
    // int8 differs from the float32 a new tensor starts with and from the float32 fallback, so a
    // rejected code that still changed the type would be noticed.
    t.setElementType(kInt8);
    const std::string printed = Printed([&] { t.setType(c.code); });
    EXPECT_EQ(c.supported ? "" : "Unsupported data type!", printed);
    EXPECT_EQ(c.type, t.getType());
    // Only code 7 installs a release function; after the others the pointer stays null.
    EXPECT_EQ(c.code == 7 ? std::free : nullptr,
              TensorUtils::describe(&t)->releaseHandle);
    std::string converted;
    // The free function has no type to keep, so it answers float32 where setType left int8. For
    // supported codes the empty capture also shows that converting back found a code without a
    // message.
    const std::string printed_too = Printed([&] {
      const ElementType e = dataTypeToHalideType(c.code);
      EXPECT_EQ(c.supported ? c.type : kFloat32, e);
      if (c.supported)
        converted = std::to_string(halideTypeToDataType(e));
    });
    EXPECT_EQ(c.supported ? "" : "Unsupported data type!", printed_too);
  }
  // Back from element types: one code per type.
  EXPECT_EQ(1, halideTypeToDataType(kFloat32));
  EXPECT_EQ(2, halideTypeToDataType(ElementType(ElementType::kFloat, 64)));
  EXPECT_EQ(9, halideTypeToDataType(ElementType(ElementType::kInt, 64)));
  EXPECT_EQ(7, halideTypeToDataType(ElementType(ElementType::kHandle, 64)));
  // Four lanes are refused although the same type with one lane has code 1.
  EXPECT_EQ("Unsupported data type!", Printed([] {
              EXPECT_EQ(0, halideTypeToDataType(
                               ElementType(ElementType::kFloat, 32, 4)));
            }));
}

TEST(UlmoTensorTest, SizesAbove31BitsAreRefusedNotWrapped) {
  // 2^16 * 2^16 floats: the 32-bit product wraps to 0.
  auto big = Make({65536, 65536}, Tensor::CAFFE);
  // 2^32 elements of 4 bytes make 2^34, which size64() still reports exactly while size() answers
  // -1.
  EXPECT_EQ(int64_t{1} << 34, big->size64());
  EXPECT_EQ(-1, big->size());
  // Just above INT32_MAX bytes, and exactly at it for bytes.
  auto over = Make({1, 536870912}, Tensor::CAFFE);  // 2^31 bytes
  EXPECT_EQ(-1, over->size());
  // One byte per element makes the size equal to INT32_MAX, the largest value accepted.
  auto at = Make({2147483647}, Tensor::CAFFE, kInt8);
  EXPECT_EQ(2147483647, at->size());
  // NC4HW4 rounding pushes a size over the limit.
  auto packed = Make({1, 1, 32768, 8192}, Tensor::CAFFE_C4);
  // Unrounded this would be 2^28 floats, or 2^30 bytes, which fits. The single channel counts as
  // 4, giving 2^32 bytes.
  EXPECT_EQ(-1, packed->size());
  auto negative = Make({2, -3}, Tensor::CAFFE);
  EXPECT_EQ(-1, negative->size());
  // No memory is attached to a refused tensor.
  std::unique_ptr<Tensor> owned(
      Tensor::createWithData({65536, 65536}, kFloat32, nullptr));
  // A size that is too large costs the tensor its memory but not its existence, unlike too many
  // dimensions, where create returns null.
  ASSERT_NE(nullptr, owned);
  EXPECT_EQ(nullptr, owned->buffer());
  Tensor host(big.get(), Tensor::CAFFE, true);
  EXPECT_EQ(nullptr, host.buffer());
  // More than 6 dimensions cannot be described.
  EXPECT_EQ(nullptr, Tensor::create({1, 1, 1, 1, 1, 1, 1}, kFloat32));
}

TEST(UlmoTensorTest, CallerMemoryIsLentOwnMemoryIsFreed) {
  std::vector<float> data(6, 1.0f);
  {
    std::unique_ptr<Tensor> lent(
        Tensor::createWithData({2, 3}, kFloat32, data.data()));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(data.data()), lent->buffer());
    // MEMORY_BACKEND also marks memory lent by a caller, and the destructor does not free a block
    // so marked.
    EXPECT_EQ(TensorDescription::MEMORY_BACKEND,
              TensorUtils::describe(lent.get())->memoryType);
    // The create overload with a data pointer must lend in the same way as createWithData.
    std::unique_ptr<Tensor> effects(Tensor::create(
        {1, 2, 3, 1}, kFloat32, data.data(), Tensor::TENSORFLOW));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(data.data()), effects->buffer());
    EXPECT_EQ(Tensor::TENSORFLOW, effects->dimensionType());
  }
  data[5] = 2.0f;  // still ours (ASan would report a use after free)
  std::unique_ptr<Tensor> owned(
      Tensor::create({1, 2, 3, 1}, kFloat32, nullptr, Tensor::TENSORFLOW));
  ASSERT_NE(nullptr, owned->buffer());
  // Index 5 is the last of the 1 * 2 * 3 * 1 floats, so a block that is too short would be overrun
  // here.
  owned->host<float>()[5] = 1.0f;
  EXPECT_EQ(TensorDescription::MEMORY_HOST,
            TensorUtils::describe(owned.get())->memoryType);
  // The no-memory form and the accessors.
  auto nchw = Make({2, 3, 4, 5}, Tensor::CAFFE);
  EXPECT_EQ(nullptr, nchw->buffer());
  EXPECT_EQ(Tensor::CAFFE, nchw->dimensionType());
  // The same extents are read by layout: {2, 3, 4, 5} has 3 channels in channel-first order and 5
  // in channel-last.
  EXPECT_EQ(3, nchw->channel());
  EXPECT_EQ(4, nchw->height());
  EXPECT_EQ(5, nchw->width());
  auto nhwc = Make({2, 3, 4, 5}, Tensor::TENSORFLOW);
  EXPECT_EQ(5, nhwc->channel());
  EXPECT_EQ(3, nhwc->height());
  EXPECT_EQ(Tensor::CAFFE, Make({1}, Tensor::CAFFE_C4)->dimensionType());
  EXPECT_EQ((std::vector<int>{2, 3, 4, 5}), nhwc->shape());
  // Without a backend nothing is copied.
  EXPECT_FALSE(nchw->copyFromHostTensor(owned.get()));
  // Neither tensor has a backend, so both directions return false before any data is touched.
  EXPECT_FALSE(nchw->copyToHostTensor(owned.get()));
}

TEST(UlmoTensorTest, HandleTensorsReleaseTheirObjects) {
  // Static, so that the lambda below can count without a capture; a capturing lambda would not
  // convert to the plain function pointer of releaseHandle. The reset keeps repeated runs in one
  // process correct.
  static int released = 0;
  released = 0;
  {
    std::unique_ptr<Tensor> t(Tensor::createWithData(
        {3}, ElementType(ElementType::kHandle, 64), nullptr));
    TensorUtils::describe(t.get())->releaseHandle = [](void* p) {
      ++released;
      std::free(p);
    };
    // Owned memory is not cleared on allocation, so all three slots are written before the
    // destructor looks at them.
    auto** slots = t->host<void*>();
    slots[0] = std::malloc(4);
    slots[1] = nullptr;
    slots[2] = std::malloc(4);
  }
  // The null slot is skipped: calling the release function for it too would have counted 3.
  EXPECT_EQ(2, released);
  // setType(7) records free() itself; clearing releases and nulls slots.
  std::unique_ptr<Tensor> shape(Tensor::create({2}, kFloat32));
  shape->setType(7);
  // The copy inherits the handle type but not the release function, which is why it is carried
  // over by hand below.
  Tensor host(shape.get(), Tensor::CAFFE, true);
  EXPECT_EQ(8, host.getType().bytes());
  host.host<void*>()[0] = std::malloc(8);
  host.host<void*>()[1] = nullptr;
  TensorUtils::describe(&host)->releaseHandle =
      TensorUtils::describe(shape.get())->releaseHandle;
  // The slots must be null afterwards, because the destructor clears the handles again and would
  // otherwise release the first object twice.
  TensorUtils::clearHandleData(&host);
  EXPECT_EQ(nullptr, host.host<void*>()[0]);
}

TEST(UlmoTensorTest, AlignedBlocks) {
  // Size 0 must also give a real, aligned block that can be freed.
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{4096}}) {
    void* p = allocAligned(size);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64);
    freeAligned(p);
  }
  freeAligned(nullptr);
  // Adding 64 for the alignment and 8 for the stored pointer would wrap this size to 63, and
  // malloc could then succeed with a tiny block.
  EXPECT_EQ(nullptr, allocAligned(SIZE_MAX - 8));
  // The zeroing variant must pass the null on instead of filling it.
  EXPECT_EQ(nullptr, allocAlignedZeroed(SIZE_MAX - 8));
  auto* z = static_cast<uint8_t*>(allocAlignedZeroed(100, 64));
  ASSERT_NE(nullptr, z);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(z) % 64);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(0, z[i]);
  freeAligned(z);
}

}  // namespace
}  // namespace Ulmo
