// Records of the render interface that need no GL: uniform values and their
// type table, vertex-data slots, encoder setters and device selection.
#include <string.h>

#include "gtest/gtest.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/rhi/rhi.h"

namespace marlo {
namespace {

// Each row gives type, count and the byte size expected. Type 13 with count 2 needs 2 × 2 floats,
// 16 bytes; type 24 stays at nine floats, 36 bytes, even with count 5; type 25 with count 2 needs
// 2 × 16 floats, 128 bytes. The last row lies past kUniformTypeMax and must give 0.
TEST(RhiUniformValueTest, RequiredBytesPerType) {
  struct Row {
    uint8_t type;
    uint32_t count;
    size_t bytes;
  };
  // Scalars and fixed vectors ignore the count; arrays scale with it.
  const Row kRows[] = {
      {0, 9, 4},    {1, 1, 4},   {2, 1, 4},   {3, 1, 4},   {4, 1, 4},
      {5, 1, 4},    {6, 1, 4},   {7, 3, 4},   {8, 3, 12},  {9, 4, 16},
      {10, 6, 24},  {11, 8, 32}, {12, 5, 20}, {13, 2, 16}, {14, 2, 24},
      {15, 2, 32},  {16, 1, 4},  {17, 1, 8},  {18, 1, 12}, {19, 1, 16},
      {20, 1, 4},   {21, 1, 8},  {22, 1, 12}, {23, 1, 16}, {24, 5, 36},
      {25, 2, 128}, {26, 1, 0},
  };
  for (const Row& row : kRows) {
    // The cast makes the trace print a number, since a uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(row.type));
    EXPECT_EQ(row.bytes, UniformRequiredBytes(row.type, row.count));
  }
}

TEST(RhiUniformValueTest, CopiesAndCompares) {
  const float f = 1.5f;
  const UniformValue a = UniformValue::FromArray("u", 6, &f, 4, 1);
  const UniformValue b = UniformValue::FromArray("u", 7, &f, 4, 1);
  EXPECT_FALSE(a.Equals(b));  // same bytes, other type
  EXPECT_TRUE(b.Equals(UniformValue::FromFloat("u", 1.5f)));

  float values[] = {1, 2, 3};
  UniformValue array = UniformValue::FromFloatArray("a", values, 3);
  values[0] = 9;  // the value holds its own copy
  EXPECT_EQ(1.0f, reinterpret_cast<const float*>(array.data())[0]);
  UniformValue copy;
  copy.Assign(array);
  EXPECT_TRUE(copy.Equals(array));
  // Equal contents alone would also hold for a shared buffer; different addresses show that Assign
  // copied the bytes.
  EXPECT_NE(copy.data(), array.data());

  // Eight floats are 32 bytes, four short of the 36 a 3 × 3 matrix reads; the ninth float below
  // completes it.
  const float mat3[8] = {};
  EXPECT_FALSE(UniformValue::FromArray("m", 24, mat3, 32, 1).IsComplete());
  const float full[9] = {};
  EXPECT_TRUE(UniformValue::FromArray("m", 24, full, 36, 1).IsComplete());
}

TEST(RhiVertexDataTest, SlotAboveThreeIsRefused) {
  MarloLogCapture log;
  TestEntry entry;
  // A null device is enough because neither Create nor Update is called on the buffers.
  GLDevice* no_device = nullptr;
  auto data = CreateRef<GLVertexData>(&entry, no_device);
  auto buffer = CreateRef<GLVertexBuffer>(&entry, no_device);
  data->SetVertexBuffer(0, buffer, 16, 0);
  auto other = CreateRef<GLVertexBuffer>(&entry, no_device);
  data->SetVertexBuffer(4, other, 8, 0);
  EXPECT_EQ(1, log.Count(5, "Assert failed: MARLO_MAX_VERTEX_BUFFER_NUM"));
  // Only the local reference remains, so the refused call kept no hold on the buffer.
  EXPECT_EQ(1, other->RefCount());
  for (uint32_t slot = 1; slot < 4; ++slot)
    EXPECT_FALSE(data->GetVertexBuffer(slot));
  EXPECT_EQ(16, data->GetBinding(0).stride);
  // Reading slot 4 falls back to slot 0 and logs again, which takes the count from 1 to 2.
  EXPECT_EQ(buffer.get(), data->GetVertexBuffer(4).get());
  EXPECT_EQ(2, log.Count(5, "Assert failed: MARLO_MAX_VERTEX_BUFFER_NUM"));
}

TEST(RhiEncoderTest, SettingTheSameObjectKeepsItsCount) {
  TestEntry entry;
  GLDevice* no_device = nullptr;
  auto encoder = CreateRef<GLRenderCommandEncoder>(&entry, no_device);
  SharedRef<RHIDrawCommand> draw =
      CreateRef<RHIDrawCommandArrays>(&entry, kRHIPrimitiveTriangles, 0, 3);
  encoder->SetDrawCommand(draw);
  // Read after the first set, so the count already includes the encoder's own reference.
  const int32_t count = draw->RefCount();
  encoder->SetDrawCommand(draw);
  EXPECT_EQ(count, draw->RefCount());
  encoder->SetDrawCommand(nullptr);
  EXPECT_EQ(count - 1, draw->RefCount());
}

TEST(RhiInstanceTest, SelectsTheGlDeviceForTypesFiveAndSix) {
  MarloLogCapture log;
  TestEntry entry;
  auto instance = CreateRef<RHIInstance>(&entry);
  // 4 and 7 are the neighbours just outside the accepted range.
  for (const int type : {4, 5, 6, 7}) {
    SCOPED_TRACE(type);
    RHIDeviceDesc desc;
    desc.renderer_type = static_cast<RHIRendererType>(type);
    desc.sampler_prefix = "X_Tex";
    SharedRef<RHIDevice> device = instance->NewDevice(desc);
    const std::string line =
        "renderer type(" + std::to_string(type) + ") not supported now";
    if (type == 5 || type == 6) {
      ASSERT_TRUE(device);
      EXPECT_NE(nullptr, dynamic_cast<GLDevice*>(device.get()));
      EXPECT_EQ("X_Tex", device->GetSamplerPrefix());
      // The qualifier is needed because RHIDevice declares its own GetContext, which hides the one
      // in Ref.
      EXPECT_EQ(&entry, device->Ref::GetContext());
      EXPECT_EQ(0, log.Count(6, line));
    } else {
      EXPECT_FALSE(device);
      EXPECT_EQ(1, log.Count(6, line));
    }
  }
}

}  // namespace
}  // namespace marlo
