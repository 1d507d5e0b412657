#include "codec/h264/encoder/slice_tasks.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "codec/h264/encoder/thread_pool.h"

namespace h264_testing::slice_tasks_test {

using WelsCommon::CWelsThreadPool;
using WelsEnc::CWelsTaskManage;
using WelsEnc::SSliceThreading;

// A textured picture that moves with t, so every slice has work.
struct Picture {
  Picture(int w, int h, int t) : w(w), h(h) {
    y.resize(static_cast<size_t>(w) * h);
    u.assign(static_cast<size_t>(w / 2) * (h / 2), 110);
    v.assign(u.size(), 140);
    uint32_t seed = 12345;
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        seed = seed * 1103515245u + 12345u;
        y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(
            ((c + 3 * t) * 5 + r * 3) % 200 + ((seed >> 16) & 15));
      }
    }
    src.iColorFormat = WelsEnc::videoFormatI420;
    src.iPicWidth = w;
    src.iPicHeight = h;
    src.iStride[0] = w;
    src.iStride[1] = src.iStride[2] = w / 2;
    src.pData[0] = y.data();
    src.pData[1] = u.data();
    src.pData[2] = v.data();
  }
  int w, h;
  std::vector<uint8_t> y, u, v;
  WelsEnc::SSourcePicture src{};
};

int SliceNals(const WelsEnc::SFrameBSInfo& info) {
  int n = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const WelsEnc::SLayerBSInfo& layer = info.sLayerInfo[l];
    const uint8_t* at = layer.pBsBuf;
    for (int i = 0; i < layer.iNalCount; ++i) {
      // Annex B with a 4-byte start code.
      const int type = at[4] & 0x1F;
      n += type == 1 || type == 5;
      at += layer.pNalLengthInByte[i];
    }
  }
  return n;
}

// Requests refuse bad arguments; a lock that cannot be made fails the
// request without freeing what it made (the caller still holds it), and
// the release frees it all and lets the pool go. A layer without tasks
// runs its batch at once; the buffers run out after the pool's threads.
TEST(SliceTasksTest, ResourcesAreRequestedAndReleasedWhole) {
  ASSERT_FALSE(CWelsThreadPool::IsReferenced());
  SSliceThreading* mt = nullptr;
  EXPECT_EQ(WelsEnc::RequestMtResource(&mt, nullptr, 0, 1), 1);
  EXPECT_EQ(WelsEnc::RequestMtResource(&mt, nullptr, 2, 5), 1);
  EXPECT_EQ(WelsEnc::RequestMtResource(nullptr, nullptr, 2, 1), 1);
  EXPECT_EQ(mt, nullptr);
  EXPECT_FALSE(CWelsThreadPool::IsReferenced());

  EXPECT_EQ(WelsEnc::RequestMtResource(&mt, nullptr, 3, 1, true), 1);
  ASSERT_NE(mt, nullptr);
  EXPECT_NE(mt->pTaskManage, nullptr);
  EXPECT_EQ(mt->iBufferNum, 3);
  EXPECT_TRUE(CWelsThreadPool::IsReferenced());
  WelsEnc::ReleaseMtResource(&mt);
  EXPECT_EQ(mt, nullptr);
  EXPECT_FALSE(CWelsThreadPool::IsReferenced());
  EXPECT_EQ(CWelsThreadPool::LiveThreadsForTesting(), 0);
  WelsEnc::ReleaseMtResource(&mt);  // a second release is harmless

  ASSERT_EQ(WelsEnc::RequestMtResource(&mt, nullptr, 4, 2), 0);
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(mt->pTaskManage->GetThreadPoolThreadNum(), 4);
  mt->pTaskManage->InitFrame(1);
  EXPECT_EQ(mt->pTaskManage->ExecuteTasks(0), 0);
  EXPECT_EQ(mt->pTaskManage->ExecuteTasks(1), 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(mt->ClaimThreadBuffer(), i);
  EXPECT_EQ(mt->ClaimThreadBuffer(), -1);
  mt->ReleaseThreadBuffer(2);
  EXPECT_EQ(mt->ClaimThreadBuffer(), 2);
  WelsEnc::ReleaseMtResource(&mt);
  EXPECT_FALSE(CWelsThreadPool::IsReferenced());
}

// Four fixed slices on four threads: four encoding tasks of the kind the
// load-balancing switch picks and four map-update tasks, made once; the
// map updates run again only when the slices move. A frame returns with
// all four slices written and every buffer free. With every buffer taken
// by someone else each task fails with 4 and says so, the frame fails and
// the buffers stay taken; a task whose start fails after taking a buffer
// gives it back, and the tasks' errors reach the frame OR-ed together.
// The task lists own their tasks, keep them in order, refuse a null task
// and one already listed (the caller keeps it), and grow past their first
// storage by doubling it.
TEST(SliceTasksTest, TaskListsRefuseDuplicatesAndDouble) {
  struct Counted : WelsCommon::IWelsTask {
    explicit Counted(int* alive) : IWelsTask(nullptr), alive_(alive) {
      ++*alive_;
    }
    ~Counted() override { --*alive_; }
    int32_t Execute() override { return 0; }
    int* alive_;
  };
  int alive = 0;
  {
    WelsEnc::SliceTaskList list;
    EXPECT_FALSE(list.Append(nullptr));
    std::vector<WelsCommon::IWelsTask*> made;
    size_t capacity = 0;
    for (int i = 0; i < 9; ++i) {
      made.push_back(new Counted(&alive));
      ASSERT_TRUE(list.Append(made.back()));
      if (list.capacity() != capacity) {
        if (capacity)
          EXPECT_EQ(list.capacity(), 2 * capacity);
        capacity = list.capacity();
      }
      EXPECT_FALSE(list.Append(made.front()));
      EXPECT_FALSE(list.Append(made.back()));
    }
    EXPECT_EQ(list.size(), 9u);
    EXPECT_GE(capacity, 9u);
    for (size_t i = 0; i < made.size(); ++i)
      EXPECT_EQ(list[i], made[i]);
    list.clear();
    EXPECT_EQ(alive, 0);
    list.Append(new Counted(&alive));
  }
  EXPECT_EQ(alive, 0);  // the list deletes what it holds
}

TEST(SliceTasksTest, FixedSlicesTasksBuffersAndErrors) {
  constexpr int kW = 176, kH = 144;
  for (bool balance : {true, false}) {
    SCOPED_TRACE(balance ? "load balancing" : "plain");
    EncoderRig rig;
    WelsEnc::SEncParamExt p = EncoderRig::Camera(kW, kH);
    p.iMultipleThreadIdc = 4;
    p.bUseLoadBalancing = balance;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
        WelsEnc::SM_FIXEDSLCNUM_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
    int t = 0;
    auto encode = [&](WelsEnc::SFrameBSInfo* info) {
      Picture pic(kW, kH, t++);
      *info = WelsEnc::SFrameBSInfo{};
      return rig.encoder().EncodeFrame(&pic.src, info);
    };
    WelsEnc::SFrameBSInfo info;
    ASSERT_EQ(encode(&info), 0) << rig.All();
    SSliceThreading* mt = WelsEnc::SliceThreadingForTesting(rig.ctx());
    ASSERT_NE(mt, nullptr);
    CWelsTaskManage* tm = mt->pTaskManage;
    EXPECT_EQ(SliceNals(info), 4);
    EXPECT_EQ(mt->BusyThreadBuffers(), 0);
    EXPECT_EQ(tm->CountTasks(0, WelsEnc::kSliceTaskLoadBalancing),
              balance ? 4 : 0);
    EXPECT_EQ(tm->CountTasks(0, WelsEnc::kSliceTaskPlain), balance ? 0 : 4);
    EXPECT_EQ(tm->CountTasks(0, WelsEnc::kSliceTaskMapUpdate), 4);
    EXPECT_EQ(tm->MapUpdatesRun(), 1);
    if (balance) {
      for (uint32_t us : tm->Job(0).consume_us)
        EXPECT_GT(us, 0u);
    }
    ASSERT_EQ(encode(&info), 0) << rig.All();
    EXPECT_EQ(SliceNals(info), 4);
    // Balancing may have moved the slices; fixed slices never move.
    if (!balance)
      EXPECT_EQ(tm->MapUpdatesRun(), 1);

    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(mt->ClaimThreadBuffer(), i);
    rig.Clear();
    EXPECT_NE(encode(&info), 0);
    for (int s = 0; s < 4; ++s) {
      EXPECT_TRUE(
          rig.Has("Warning:[MT] CWelsSliceEncodingTask InitTask(), Cannot find "
                  "available thread for m_iSliceIdx = " +
                  std::to_string(s)))
          << rig.All();
    }
    EXPECT_TRUE(
        rig.Has("Error:WelsEncoderEncodeExt(), slice coding failed "
                "(4)"))
        << rig.All();
    EXPECT_EQ(mt->BusyThreadBuffers(), 4);
    for (int i = 0; i < 4; ++i)
      mt->ReleaseThreadBuffer(i);

    tm->FailInitTaskForTesting(1, WelsEnc::ENC_RESULT_INVALID_INPUT);
    tm->FailInitTaskForTesting(3, WelsEnc::ENC_RESULT_BUFFER_OVERFLOW);
    rig.Clear();
    EXPECT_NE(encode(&info), 0);
    EXPECT_TRUE(
        rig.Has("Error:WelsEncoderEncodeExt(), slice coding failed "
                "(48)"))
        << rig.All();
    EXPECT_EQ(mt->BusyThreadBuffers(), 0);
    EXPECT_EQ(encode(&info), 0) << rig.All();
    EXPECT_EQ(SliceNals(info), 4);
  }
  EXPECT_FALSE(CWelsThreadPool::IsReferenced());
}

// Size-limited slicing on two threads: partition p numbers its slices p,
// p + 2, p + 4, ... Four threads on a row of three macroblocks leave the
// first partition empty: it codes nothing and marks -1.
TEST(SliceTasksTest, SizeLimitedPartitionsNumberTheirSlices) {
  struct Case {
    int w, h, threads;
    std::vector<int> first_slices;
  };
  const Case cases[] = {{96, 64, 2, {0, 1}}, {48, 16, 4, {-1, 1, 2, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EncoderRig rig;
    WelsEnc::SEncParamExt p = EncoderRig::Camera(c.w, c.h);
    p.iMultipleThreadIdc = c.threads;
    p.sSpatialLayers[0].iDLayerQp = 10;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
        WelsEnc::SM_SIZELIMITED_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 500;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
    Picture pic(c.w, c.h, 0);
    WelsEnc::SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&pic.src, &info), 0) << rig.All();
    SSliceThreading* mt = WelsEnc::SliceThreadingForTesting(rig.ctx());
    ASSERT_NE(mt, nullptr);
    const WelsEnc::SSliceJob& job = mt->pTaskManage->Job(0);
    ASSERT_EQ(job.partitions.size(), c.first_slices.size());
    int slices = 0;
    for (size_t k = 0; k < job.partitions.size(); ++k) {
      const WelsEnc::SPartitionOutput& out = job.partitions[k];
      EXPECT_EQ(out.first_slice, c.first_slices[k]) << k;
      // The slice numbers this partition gave its macroblocks, in order.
      std::vector<int> numbers;
      for (int mb = job.firsts[k]; mb < job.firsts[k + 1]; ++mb)
        if (numbers.empty() || out.map[mb] != numbers.back())
          numbers.push_back(out.map[mb]);
      for (size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], static_cast<int>(k + i * c.threads)) << k;
      slices += static_cast<int>(numbers.size());
    }
    EXPECT_EQ(SliceNals(info), slices);
    if (c.threads == 2)
      EXPECT_GT(slices, 2);  // the limit cut inside the partitions
  }
}

}  // namespace h264_testing::slice_tasks_test
