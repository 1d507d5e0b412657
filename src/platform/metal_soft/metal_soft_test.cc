#include "platform/metal_soft/metal_soft.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// Each thread adds 1 at its linear grid position of buffer 0 (as uint32),
// whose row width is buffer 1's first value.
void CountThreads(const MtlThreadContext& t) {
  const uint32_t* width = t.At<uint32_t>(1, 0);
  if (!width)
    return;
  const uint64_t i =
      (t.thread_in_grid.depth * 1000 + t.thread_in_grid.height) * *width +
      t.thread_in_grid.width;
  uint32_t* cell = t.At<uint32_t>(0, i);
  if (cell)
    ++*cell;
}

class MtlSoftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MtlRegisterKernel("count_threads", CountThreads);
    path_ = dir_.path() + "/lib";
    ASSERT_TRUE(MtlWriteLibraryManifest(path_, {"count_threads", "absent"}));
    library_ = device_->NewLibraryWithFile(path_.c_str());
    ASSERT_TRUE(library_);
    pipeline_ = device_->NewComputePipelineState(
        library_->NewFunctionWithName("count_threads"));
    ASSERT_TRUE(pipeline_);
  }

  // Runs one dispatch over a `cells`-wide counter row; returns the counts.
  std::vector<uint32_t> Run(MtlSize groups,
                            MtlSize threads,
                            uint32_t cells,
                            int* status) {
    MtlBufferRef counts = device_->NewBuffer(cells * 4, kMtlResourceDefault);
    auto queue = device_->NewCommandQueue();
    auto buffer = queue->NewCommandBuffer();
    auto encoder = buffer->NewComputeCommandEncoder();
    encoder->SetComputePipelineState(pipeline_);
    encoder->SetBuffer(counts, 0, 0);
    encoder->SetBytes(&cells, sizeof(cells), 1);
    encoder->DispatchThreadgroups(groups, threads);
    encoder->EndEncoding();
    buffer->Commit();
    *status = buffer->status();
    const auto* c = static_cast<const uint32_t*>(counts->contents());
    return std::vector<uint32_t>(c, c + cells);
  }

  test::ScopedTempDir dir_;
  std::string path_;
  MtlDevice* device_ = MtlCreateSystemDefaultDevice();
  MtlLibraryRef library_;
  MtlPipelineRef pipeline_;
};

TEST_F(MtlSoftTest, ADispatchRunsExactlyItsGrid) {
  int status = 0;
  // 3 groups of 4: threads 0..11 of a 16-wide row; the rest untouched.
  std::vector<uint32_t> c = Run({3, 1, 1}, {4, 1, 1}, 16, &status);
  EXPECT_EQ(kMtlStatusCompleted, status);
  for (uint32_t i = 0; i < 16; ++i)
    EXPECT_EQ(i < 12 ? 1u : 0u, c[i]) << i;
  // A grid past the buffer: the extra threads find no cell, none is hit
  // twice.
  c = Run({5, 1, 1}, {4, 1, 1}, 8, &status);
  EXPECT_EQ(kMtlStatusCompleted, status);
  for (uint32_t v : c)
    EXPECT_EQ(1u, v);
  // Groups too large, or empty, fail the buffer and run nothing.
  for (MtlSize bad :
       {MtlSize{2048, 1, 1}, MtlSize{32, 32, 2}, MtlSize{0, 1, 1}}) {
    c = Run({1, 1, 1}, bad, 8, &status);
    EXPECT_EQ(kMtlStatusError, status);
    for (uint32_t v : c)
      EXPECT_EQ(0u, v);
  }
}

TEST_F(MtlSoftTest, CommandBufferRules) {
  auto buffer = device_->NewCommandQueue()->NewCommandBuffer();
  EXPECT_EQ(kMtlStatusNotEnqueued, buffer->status());
  auto first = buffer->NewComputeCommandEncoder();
  ASSERT_TRUE(first);
  // One open encoder at a time.
  EXPECT_EQ(nullptr, buffer->NewComputeCommandEncoder());
  first->DispatchThreadgroups({1, 1, 1}, {1, 1, 1});  // no pipeline
  first->EndEncoding();
  buffer->Commit();
  EXPECT_EQ(kMtlStatusError, buffer->status());
  EXPECT_EQ(nullptr, buffer->NewComputeCommandEncoder());
  EXPECT_LE(buffer->GPUStartTime(), buffer->GPUEndTime());

  // Committing with an encoder still open is an error too; encoded but
  // never committed work never runs.
  auto open = device_->NewCommandQueue()->NewCommandBuffer();
  auto e = open->NewComputeCommandEncoder();
  e->SetComputePipelineState(pipeline_);
  e->DispatchThreadgroups({1, 1, 1}, {1, 1, 1});
  open->Commit();
  EXPECT_EQ(kMtlStatusError, open->status());
  open->Commit();
  EXPECT_EQ(kMtlStatusError, open->status());
}

TEST_F(MtlSoftTest, LibrariesAreManifests) {
  // Listed and registered: found; listed only, registered only, or null:
  // none.
  EXPECT_TRUE(library_->NewFunctionWithName("count_threads"));
  EXPECT_FALSE(library_->NewFunctionWithName("absent"));
  MtlRegisterKernel("unlisted", CountThreads);
  EXPECT_FALSE(library_->NewFunctionWithName("unlisted"));
  EXPECT_FALSE(library_->NewFunctionWithName(nullptr));
  EXPECT_FALSE(device_->NewDefaultLibrary());
  EXPECT_FALSE(device_->NewLibraryWithFile(nullptr));
  EXPECT_FALSE(device_->NewLibraryWithFile((dir_.path() + "/missing").c_str()));
  for (const std::string& text :
       {std::string(),
        std::string("\x7f"
                    "ELF\x02\x01",
                    6),
        std::string(kMtlLibraryMagic) + "x\ncount_threads\n",
        std::string("count_threads\n")}) {
    const std::string other = dir_.path() + "/other";
    FILE* f = fopen(other.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    EXPECT_FALSE(device_->NewLibraryWithFile(other.c_str())) << text;
  }
  MtlBufferRef b = device_->NewBuffer("abc", 3, kMtlResourceStoragePrivate);
  EXPECT_EQ(3u, b->length());
  EXPECT_EQ(kMtlResourceStoragePrivate, b->options());
  EXPECT_EQ(0, memcmp("abc", b->contents(), 3));
  EXPECT_EQ(32768u, device_->maxThreadgroupMemoryLength());
}

TEST(MtlSoftHostTest, MachineOverride) {
  const std::string real = MtlDeviceMachine();
  EXPECT_FALSE(real.empty());
  MtlSetDeviceMachineOverride("iPhone12,1");
  EXPECT_EQ("iPhone12,1", MtlDeviceMachine());
  MtlSetDeviceMachineOverride("");
  EXPECT_EQ(real, MtlDeviceMachine());
  EXPECT_TRUE(MtlSystemVersionAtLeast(11, 0));
}

}  // namespace
}  // namespace platform
