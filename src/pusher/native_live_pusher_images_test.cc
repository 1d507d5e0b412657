// Overlays, still images and SEI of the engine, against fakes that journal
// what reaches the render and the outputs.
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "core/core_test_util.h"
#include "gtest/gtest.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/temp_dir.h"

namespace engine {
namespace {

// Drives the overlay calls of a real engine whose plugins are fakes, and compares what those fakes
// wrote down with what the caller asked for. The fakes share one global journal of text entries,
// plus the raw SEI payloads, guarded by a mutex because the plugin calls need not run on the
// test's thread. A test initialises the engine, usually starts a preview, clears the journal,
// makes its calls, then flushes the pusher queue and takes the entries. Refused calls leave no
// entry, so they are recognised by their log text or by a -1 result.
struct ImagesJournal {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<std::vector<uint8_t>> sei;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(e);
  }
  // Empties both lists but returns the text entries alone, so a test that wants the SEI payloads
  // must read `sei` before it calls this.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    sei.clear();
    return std::move(entries);
  }
};
// Global because the engine makes the plugins through factories and the tests hold no pointer to
// them.
ImagesJournal g_images_journal;

std::string F(float v) {
  // %g keeps six significant digits, which hides float rounding: 0.3f prints as 0.3 and 1.0f as 1.
  char buf[32];
  snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

avcore::PixelBlock Pixels(size_t bytes) {
  return avcore::PixelBlock(static_cast<uint8_t*>(calloc(bytes, 1)));
}

class ImagesFake : public FakePlugin {
 public:
  // Plugins are told apart by their short names.
  ImagesFake(avcore::MicroCoreHandler* core, int id)
      : FakePlugin(core, id, "f" + std::to_string(id)) {}
  // Entries put the position before the size, while Overlays::AddWaterMark takes the size first:
  // (0.2, 0.1, 0.3, 0.4) is journaled as 0.3 0.4 0.2 0.1.
  int AddWatermark(const avcore::WatermarkParams& p) override {
    g_images_journal.Add("wm " + p.path + " " + F(p.x) + " " + F(p.y) + " " +
                         F(p.width) + " " + F(p.height));
    return 0;
  }
  int AddWatermarkByBuffer(avcore::WatermarkBufferParams p) override {
    g_images_journal.Add("wmbuf " + std::to_string(p.pixel_width) + "x" +
                         std::to_string(p.pixel_height) + " row " +
                         std::to_string(p.row_length) + " " +
                         (p.pixels ? "pixels" : "null"));
    return 0;
  }
  int SetWaterMarkVisible(bool visible) override {
    g_images_journal.Add("visible " + std::to_string(visible));
    return 0;
  }
  // Waits on its own queue, as the render does.
  int AddDynamicAdons(avcore::AdonParams* p, int32_t* id) override {
    // The body uses `p` and `id` by reference, which holds only because InvokeInternal returns
    // after the body has run.
    GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      g_images_journal.Add("adon " + p->path + " " +
                           std::to_string(p->start_time) + " " +
                           std::to_string(p->rotation));
      *id = 42;
    });
    return 0;
  }
  int RemoveDynamicAdons(int32_t id) override {
    g_images_journal.Add("remove " + std::to_string(id));
    return 0;
  }
  int SetImage(avcore::PushImageParams p) override {
    g_images_journal.Add(std::string("image ") +
                         (p.pause_pixels ? "pause" : "-") + " " +
                         (p.network_pixels ? "network" : "-") + " " + F(p.x) +
                         " " + F(p.y) + " " + F(p.width) + " " + F(p.height));
    return 0;
  }
  int AddSeiInfo(avcore::SeiInfo info) override {
    // Locks here and not through Add, so that the entry and its payload go in together; calling
    // Add under this lock would lock a non-recursive mutex twice.
    std::lock_guard<std::mutex> lock(g_images_journal.mutex);
    g_images_journal.entries.push_back("sei " + std::to_string(id()) + " " +
                                       std::to_string(info.size) + " gdelay " +
                                       std::to_string(info.gdelay));
    // Copies the bytes, since `info` was passed by value and is gone after the call.
    g_images_journal.sei.emplace_back(info.data.get(),
                                      info.data.get() + info.size);
    return 0;
  }
};

// The plugins of a camera push; `nubo` adds the low-latency output.
PluginSet ImagesFakes(bool nubo) {
  // True means the slot gets a fake. Slots 7, 9 and 14 stay empty in both cases, and slot 11 is
  // filled only with `nubo`.
  return FakePluginSet<ImagesFake>([nubo](int type) {
    return type != 7 && type != 9 && type != 14 && (nubo || type != 11);
  });
}

// InitWithConfig returns -2 without a callback, so the tests pass one that ignores its events.
void NoEvent(int, avcore::LivePusherCallbackData&, void*) {}

class EngineImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into old_home_ before setenv, which may invalidate the pointer getenv
    // returned.
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    // The cache directory is built from HOME, so this keeps it inside the temporary directory.
    setenv("HOME", home_.path().c_str(), 1);
    // Reset before and after each test, so that cloud configuration state does not carry over from
    // one to the next.
    avcore::CloudConfigManager::ResetForTesting();
    g_images_journal.Take();
  }
  void TearDown() override {
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  void Init(NativeLivePusher& pusher, bool audio_only = false) {
    avcore::LivePusherConfig config;
    config.audioOnly = audio_only;
    ASSERT_EQ(0, pusher.InitWithConfig(config, &NoEvent, nullptr));
  }
  void Preview(NativeLivePusher& pusher, bool audio_only = false) {
    Init(pusher, audio_only);
    // The synchronous form returns once the preview is up; the entries made while starting are
    // then dropped, so a test sees only those of its own calls.
    ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
    g_images_journal.Take();
  }
  std::vector<std::string> Journal(NativeLivePusher& pusher) {
    // Lets work still waiting on the pusher queue reach the fakes before the entries are taken.
    pusher.task_queue()->Flush(true, false);
    return g_images_journal.Take();
  }

  ::test::ScopedTempDir home_;
  // Empty when HOME was not set, which differs from a HOME set to an empty string.
  std::optional<std::string> old_home_;
};

// Every call refused before the preview, with its text; the pixels handed
// in are freed (LSan checks) and nothing reaches the render.
TEST_F(EngineImagesTest, RefusalsGiveTheirTextsAndFreeThePixels) {
  NativeLivePusher pusher(ImagesFakes(false));
  // Initialised but not previewing, the state in which the calls below must be refused.
  Init(pusher);
  avcore::test::LogRecorder log;
  pusher.overlays().SetWaterMarkVisible(false);
  pusher.overlays().AddWaterMark("/a.png", 0.1f, 0.1f, 0, 0);
  pusher.overlays().AddWaterMarkBuffer(Pixels(64), 4, 4, 4, 0, 0, 0.1f, 0.1f);
  // This call returns an id, so its refusal shows in the result too; the void calls around it show
  // theirs only in the log.
  EXPECT_EQ(-1, pusher.overlays().AddAnimatedImages("/adon", 0, 1000, 0, false,
                                                    0, 0, 0.1f, 0.1f));
  pusher.overlays().RemoveAnimatedImages(3);
  pusher.overlays().AddPushImage(Pixels(64), 4, 4, 4, nullptr, 0, 0, 0);
  const char kInfo[] = "abc";
  pusher.overlays().AddSeiInfo(kInfo, 3, 1, 0, false, false);
  EXPECT_TRUE(Journal(pusher).empty());
  for (const char* text :
       {"SetWaterMarkVisible invalid state", "AddWaterMark invalid state",
        "AddWaterMarkBuffer() invalid state", "AddAnimatedImages invalid state",
        "RemoveAnimatedImages invalid state", "AddPushImage invalid state",
        "AddSeiInfo invalid state"}) {
    EXPECT_EQ(1, log.Count(text)) << text;
  }

  // With the preview running the state check passes, so the calls below reach the checks of their
  // arguments.
  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  g_images_journal.Take();
  avcore::test::LogRecorder log2;
  pusher.overlays().AddWaterMark(nullptr, 0.1f, 0.1f, 0, 0);
  pusher.overlays().AddWaterMarkBuffer(nullptr, 4, 4, 4, 0, 0, 0.1f, 0.1f);
  EXPECT_EQ(-1, pusher.overlays().AddAnimatedImages(nullptr, 0, 1000, 0, false,
                                                    0, 0, 0.1f, 0.1f));
  pusher.overlays().AddPushImage(nullptr, 0, 0, 0, nullptr, 0, 0, 0);
  // A null pointer with a size and a valid pointer with size 0 give the same text, hence the count
  // of 2 below. No push is running, so this also shows that the arguments are checked without one.
  pusher.overlays().AddSeiInfo(nullptr, 3, 1, 0, false, false);
  pusher.overlays().AddSeiInfo(kInfo, 0, 1, 0, false, false);
  // One byte over the limit, the smallest size that must be refused.
  std::vector<char> big(Overlays::kMaxSeiBytes + 1, 'x');
  pusher.overlays().AddSeiInfo(big.data(), static_cast<int>(big.size()), 1, 0,
                               false, false);
  EXPECT_TRUE(Journal(pusher).empty());
  EXPECT_EQ(1, log2.Count("AddWaterMark watermark path is null"));
  EXPECT_EQ(1, log2.Count("AddWaterMarkBuffer() watermark buffer is null"));
  EXPECT_EQ(1, log2.Count("AddAnimatedImages watermark buffer is null"));
  EXPECT_EQ(1, log2.Count("AddPushImage image buffer is null"));
  EXPECT_EQ(2, log2.Count("AddSeiInfo SEI info is null"));
  EXPECT_EQ(1, log2.Count("AddSeiInfo SEI info too long"));
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(EngineImagesTest, AudioOnlyStopsSilently) {
  NativeLivePusher pusher(ImagesFakes(false));
  // The preview runs, so the state is valid and only the audio-only setting stops the calls.
  Preview(pusher, /*audio_only=*/true);
  avcore::test::LogRecorder log;
  pusher.overlays().AddWaterMark("/a.png", 0.1f, 0.1f, 0, 0);
  pusher.overlays().AddWaterMarkBuffer(Pixels(64), 4, 4, 4, 0, 0, 0.1f, 0.1f);
  pusher.overlays().SetWaterMarkVisible(true);
  EXPECT_EQ(-1, pusher.overlays().AddAnimatedImages("/adon", 0, 1000, 0, false,
                                                    0, 0, 0.1f, 0.1f));
  pusher.overlays().RemoveAnimatedImages(3);
  pusher.overlays().AddPushImage(Pixels(64), 4, 4, 4, Pixels(16), 2, 2, 2);
  EXPECT_TRUE(Journal(pusher).empty());
  // Fragments shared by the refusal texts, so a refusal logged by any of the calls above would be
  // counted.
  EXPECT_EQ(0, log.Count("invalid state"));
  EXPECT_EQ(0, log.Count("is null"));
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(EngineImagesTest, OverlayRequestsReachTheRender) {
  NativeLivePusher pusher(ImagesFakes(false));
  Preview(pusher);
  pusher.overlays().AddWaterMark("/w.png", 0.2f, 0.1f, 0.3f, 0.4f);
  // The stride of 6 exceeds the width of 4 and is counted in pixels: 6 x 2 rows x 4 bytes gives
  // the 48 bytes. It must arrive as the row length, not be replaced by the width.
  pusher.overlays().AddWaterMarkBuffer(Pixels(48), 4, 2, 6, 0.5f, 0.5f, 0.2f,
                                       0.1f);
  pusher.overlays().SetWaterMarkVisible(false);
  // 42 is the id the fake hands out, so getting it here shows that the plugin's id comes back to
  // the caller.
  EXPECT_EQ(42, pusher.overlays().AddAnimatedImages("/adon", 777, 1000, 2, true,
                                                    0, 0, 0.1f, 0.1f));
  pusher.overlays().RemoveAnimatedImages(42);
  // The caller gives no placement for a push image; the 0.5 0.5 1 1 in the entry is filled in on
  // the way to the render.
  pusher.overlays().AddPushImage(Pixels(64), 4, 4, 4, nullptr, 0, 0, 0);
  EXPECT_EQ(
      (std::vector<std::string>{
          "wm /w.png 0.3 0.4 0.2 0.1", "wmbuf 4x2 row 6 pixels", "visible 0",
          "adon /adon 777 2", "remove 42", "image pause - 0.5 0.5 1 1"}),
      Journal(pusher));
  // The add-on call waits on the render queue from the pusher queue and
  // from an application thread alike.
  int from_queue = 0;
  // Covers a caller already on the pusher queue, where the call has to run inline: posting to that
  // queue and waiting would never return.
  pusher.task_queue()->InvokeInternal(RTC_FROM_HERE, [&] {
    from_queue =
        pusher.overlays().AddAnimatedImages("/q", 0, 0, 0, false, 0, 0, 1, 1);
  });
  int from_thread = 0;
  std::thread app([&] {
    from_thread =
        pusher.overlays().AddAnimatedImages("/t", 0, 0, 0, false, 0, 0, 1, 1);
  });
  // Joining first makes it sound to read from_thread, which the other thread writes without a
  // lock.
  app.join();
  EXPECT_EQ(42, from_queue);
  EXPECT_EQ(42, from_thread);
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(EngineImagesTest, SeiGoesToTheCurrentPushOutputOnly) {
  NativeLivePusher pusher(ImagesFakes(/*nubo=*/true));
  Preview(pusher);
  // Starts with zero bytes, so code that treated the payload as a C string would find it empty.
  const uint8_t kInfo[] = {0, 0, 0, 0, 0, 1, 0, 0, 3, 7};
  const char* info = reinterpret_cast<const char*>(kInfo);
  avcore::test::LogRecorder log;
  // No push: the engine frees the copy.
  pusher.overlays().AddSeiInfo(info, sizeof(kInfo), 3, 0, false, false);
  EXPECT_TRUE(Journal(pusher).empty());
  EXPECT_EQ(1, log.Count("AddSeiInfo no push running"));

  ASSERT_EQ(0, pusher.StartPush("rtmp://h/live/s", true));
  g_images_journal.Take();
  pusher.overlays().AddSeiInfo(info, sizeof(kInfo), 3, 0, true, true);
  {
    // Read before Journal, which clears `sei`. The block ends first because Journal locks the same
    // mutex.
    std::lock_guard<std::mutex> lock(g_images_journal.mutex);
    ASSERT_EQ(1u, g_images_journal.sei.size());
    EXPECT_EQ(std::vector<uint8_t>(kInfo, kInfo + sizeof(kInfo)),
              g_images_journal.sei[0]);
  }
  // Plugin 12, the RTMP output, got 10 bytes with the delay marker set; plugin 11 is present too
  // but got nothing.
  EXPECT_EQ((std::vector<std::string>{"sei 12 10 gdelay 1"}), Journal(pusher));
  // Needed before the next push, since StartPush returns -5 while one is running.
  pusher.StopPush();

  // A Nubo push: the RTMP output left from before gets nothing, and data
  // with the delay marker never goes to Nubo.
  ASSERT_EQ(0, pusher.StartPush("nubo://h/live/s", true));
  g_images_journal.Take();
  pusher.overlays().AddSeiInfo(info, sizeof(kInfo), 3, 0, false, true);
  pusher.overlays().AddSeiInfo(info, sizeof(kInfo), 3, 0, false, false);
  // Two calls but one entry, and its gdelay 0 shows that the unmarked payload is the one that went
  // out.
  EXPECT_EQ((std::vector<std::string>{"sei 11 10 gdelay 0"}), Journal(pusher));
  EXPECT_EQ(0, pusher.UnInit());
}

}  // namespace
}  // namespace engine
