/*
 * Exercises both ends of the screen-share bridge inside one process: stored messages, a broadcast
 * over the socket, frames carried by the group's defaults, and the rules for group folders. Host
 * and extension open the same group under a temporary root, and since their callbacks arrive on
 * other threads, the tests record them in atomic or locked helpers and poll with WaitUntil(). The
 * configuration, the footprint override and the group root are process-wide, so the fixture resets
 * them around each test, and tests must not run side by side in one process. Both ends share one
 * ZephAppConfig, which is why the tests can read there what the extension applied.
 */
#include "api/pusher/screenshare/zeph_screen_share.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/user_defaults.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace tavo::screenshare::test_bridge {

using namespace platform;  // NOLINT: the platform calls read as they do there

// Gives up after 20 seconds and returns false, so a lost event fails the test instead of hanging
// it. The limit is real time from steady_clock, not the simulated clock. The predicate runs on the
// calling thread while callbacks run elsewhere, so it has to read atomics or take a lock.
template <typename F>
bool WaitUntil(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs everything queued on the main queue so far.
void DrainMainQueue() {
  // The main queue runs its blocks in order, so an empty synchronous block returns after those
  // queued before it. Calling this from the main queue itself would deadlock.
  dispatch_sync(dispatch_get_main_queue(), [] {});
}

// Every group of a test lives in its own temporary root.
class BridgeFixture : public ::testing::Test {
 protected:
  // The root has to be set before a test opens a group, because it decides where the group's
  // folder lies.
  void SetUp() override {
    ZephAppGroup::setRoot(dir_.path());
    ZephAppConfig::shared().reset();
  }
  // Undoes what a test leaves behind; a footprint override that stayed would steer the drop
  // decision in the next test.
  void TearDown() override {
    ZephAppConfig::shared().reset();
    ZephDeviceUtils::setMemoryFootprintForTesting(std::nullopt);
    ZephAppGroup::setRoot("");
  }
  // A member, so it is destroyed after TearDown() and the group root no longer points into the
  // folder by then.
  test::ScopedTempDir dir_;
};

// One helper sends and a second one on the same group listens. Four sends should give four calls:
// the first without a message, the second with the one just stored, the last two with that same
// one again.
TEST_F(BridgeFixture, MessagesAreStoredAnnouncedAndKept) {
  auto host = ZephNotificationHelper::init(ZephAppGroup::Open("g1"));
  auto ext = ZephNotificationHelper::init(ZephAppGroup::Open("g1"));
  std::mutex mutex;
  std::vector<std::optional<ZephMessage>> got;
  std::atomic<int> calls{0};
  auto listener = [&](const std::optional<ZephMessage>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(m);
    ++calls;
  };
  ext->listenForMessageWithIdentifier("m", listener);
  ext->listenForMessageWithIdentifier("m", listener);  // once, not twice

  host->sendEmptyMessageWithIdentifier("m");  // nothing stored yet
  // The wait comes before the next send, since this delivery could otherwise already find a stored
  // message and got[0] would not be empty.
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  const ZephMessage message = {{"n", int64_t{7}},
                               {"b", true},
                               {"s", std::string("H264_High_AutoLevel")},
                               {"d", 2.5}};
  host->sendMessage(message, "m");
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  host->sendEmptyMessageWithIdentifier("m");  // the stored one stays
  host->sendMessage(ZephMessage{}, "m");      // so does an empty one
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 4; }));
  // Lets a surplus fifth call arrive before the count is compared.
  DrainMainQueue();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(4u, got.size());
    EXPECT_FALSE(got[0]);
    for (size_t i = 1; i < 4; ++i)
      EXPECT_EQ(message, got[i]) << i;
  }
  ext->stopListeningForMessageWithIdentifier("m");
  host->sendMessage(message, "m");
  host->sendEmptyMessageWithIdentifier("other");
  // That something does not happen cannot be waited for, so the queue is drained before the count
  // is checked.
  DrainMainQueue();
  EXPECT_EQ(4, calls.load());

  // Stored text that is not a message is refused, not half read.
  EXPECT_FALSE(ZephDecodeMessage("inoseparator"));
  EXPECT_FALSE(ZephDecodeMessage(std::string("qk\x1fv\x1e")));
  // The round trip covers the four value types used above: integer, boolean, string and double.
  EXPECT_EQ(message, ZephDecodeMessage(ZephEncodeMessage(message)));
}

// Atomic counters, because the callbacks run on the main queue while the test thread polls.
class ProxyEvents : public ZephScreenShareProxyDelegate {
 public:
  void broadcastStarted() override { ++started; }
  void broadcastFinished() override { ++finished; }
  std::atomic<int> started{0}, finished{0};
};

// Keeps each error as received, so a test can tell an end without an error from one that carries
// it.
class ExtEvents : public ZephScreenShareExtDelegate {
 public:
  void finishBroadcastWithError(ZephScreenShareExt*,
                                const std::optional<TavoError>& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(e);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
  std::mutex mutex;
  std::vector<std::optional<TavoError>> errors;
};

// Records the data types in order of arrival; get() returns a copy, so the caller compares without
// holding the lock.
class Packets : public ZephSocketServerDelegate {
 public:
  void socketServerDidReceivePacket(
      ZephSocketServer*,
      std::shared_ptr<ZephBroadcastPacket> p) override {
    std::lock_guard<std::mutex> lock(mutex);
    types.push_back(p->header().dataType);
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return types;
  }
  std::mutex mutex;
  std::vector<int> types;
};

// 960 bytes of 16-bit mono are 480 samples, or 10 ms at 48 kHz. The caller owns the returned
// sample and has to release it.
CMSampleBufferRef AudioSample() {
  AudioStreamBasicDescription asbd{};
  asbd.mSampleRate = 48000;
  asbd.mChannelsPerFrame = 1;
  asbd.mBitsPerChannel = 16;
  CMFormatDescriptionRef description = nullptr;
  CMAudioFormatDescriptionCreate(&asbd, &description);
  CMBlockBufferRef block = nullptr;
  CMBlockBufferCreateWithMemoryBlock(nullptr, 960, &block);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReady(block, description, nullptr, &sample);
  // The sample holds its own references to the block and the description, so the ones created here
  // can go.
  CFRelease(block);
  CFRelease(description);
  return sample;
}

// A 64 by 48 picture in a two-plane 4:2:0 format. The caller has to release the sample.
CMSampleBufferRef VideoSample() {
  CVPixelBufferRef pixels = nullptr;
  CVPixelBufferCreate(64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                      nullptr, &pixels);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(pixels, nullptr, &sample);
  CVPixelBufferRelease(pixels);
  return sample;
}

// Runs one socket broadcast from start to stop. The steps build on each other: the restart near
// the end relies on the configuration sent at the beginning.
TEST_F(BridgeFixture, ExtensionFollowsTheHost) {
  // The video limiter reads this clock; nothing here waits on it.
  rtc::ScopedSimulatedClock clock(1000000);
  // The test process's own footprint says nothing about an extension's.
  ZephDeviceUtils::setMemoryFootprintForTesting(5.0);
  auto group = ZephAppGroup::Open("g2");
  auto proxy = ZephScreenShareProxy::initWithUserDefaults(group);
  auto proxy_events = std::make_shared<ProxyEvents>();
  // Set before the extension exists, so its start announcement cannot be missed.
  proxy->setDelegate(proxy_events);
  auto packets = std::make_shared<Packets>();
  auto server = ZephSocketServer::init(0);
  server->setDelegate(packets);
  server->start();

  auto ext = ZephScreenShareExt::Create();
  // Port 0 lets the system choose a free one, so the real number is asked of the server. It has to
  // be set before the host's start, when the socket client is created with it.
  ext->setSocketPort(server->port());
  auto ext_events = std::make_shared<ExtEvents>();
  ext->setupWithAppGroup("g2", ext_events);
  ASSERT_TRUE(WaitUntil([&] { return proxy_events->started.load() == 1; }));

  // The message says IPC mode 2, the top-level key (absent: 0) wins.
  proxy->startWithConfig(ZephMessage{{kZephKeyShareMode, int64_t{3}},
                                     {kZephKeyIPCMode, int64_t{2}},
                                     {kZephKeyVideoEncoding, false}});
  // Frames sent before the connection stands are dropped, and the packet count below would then
  // fall short.
  ASSERT_TRUE(WaitUntil([&] {
    auto c = ext->socketClient();
    return c && c->isConnected();
  }));
  EXPECT_EQ(0, ZephAppConfig::shared().screenShareIPCMode());
  EXPECT_EQ(3, ZephAppConfig::shared().screenShareMode());

  CMSampleBufferRef audio = AudioSample();
  CMSampleBufferRef video = VideoSample();
  ext->sendSampleBuffer(audio, 3);  // microphone: never
  ext->sendSampleBuffer(audio, 2);
  ext->sendSampleBuffer(video, 1);
  ASSERT_TRUE(WaitUntil([&] { return packets->get().size() == 2; }));
  // Two packets from three samples, in the order they were sent: the microphone sample was refused
  // before it reached the transport.
  EXPECT_EQ((std::vector<int>{2, 1}), packets->get());

  // Near the footprint limit video goes, audio stays.
  clock.AdvanceMs(1000);  // the limiter would keep the next frame
  ZephDeviceUtils::setMemoryFootprintForTesting(40.0);
  {
    // The rate limiter drops frames with the same return value; the log text shows that this drop
    // came from the memory check.
    tavo_test::ScopedLogCapture log;
    EXPECT_TRUE(ext->shouldDropFrame(1));
    EXPECT_TRUE(log.Contains(
        "SC VIDEO send drop frame, Dropped coz memory issue: 40.00, 10.00"));
  }
  // Application audio is decided by the share mode before the footprint is looked at.
  EXPECT_FALSE(ext->shouldDropFrame(2));
  ZephDeviceUtils::setMemoryFootprintForTesting(5.0);

  // Share mode 0 sends nothing; start() alone reapplies the stored config.
  proxy->setShareMode(0);
  ASSERT_TRUE(WaitUntil(
      [&] { return ZephAppConfig::shared().screenShareMode() == 0; }));
  EXPECT_TRUE(ext->shouldDropFrame(1));
  EXPECT_TRUE(ext->shouldDropFrame(2));
  // Sent without a dictionary, so the 3 awaited below can come only from the stored start message;
  // the share mode change went out under another name and did not replace it.
  proxy->start();
  ASSERT_TRUE(WaitUntil(
      [&] { return ZephAppConfig::shared().screenShareMode() == 3; }));

  // The host stops: the extension disconnects, then announces the end and
  // tells its delegate, once.
  proxy->stop();
  // The host is told before the delegate, both from one block on the main queue about 250 ms after
  // the disconnect, so two separate waits are needed.
  ASSERT_TRUE(WaitUntil([&] { return proxy_events->finished.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return ext_events->count() == 1; }));
  DrainMainQueue();
  EXPECT_EQ(1u, ext_events->count());
  // Read without the lock: the end has been delivered and the queue drained, so no callback is
  // still writing.
  const std::optional<TavoError> e = ext_events->errors[0];
  ASSERT_TRUE(e);
  EXPECT_EQ("ZephReplayKitErrorDomain", e->domain);
  EXPECT_EQ(1, e->code);
  EXPECT_FALSE(ext->socketClient()->isConnected());
  CFRelease(audio);
  CFRelease(video);
}

// IPC mode 2 (set at top level by the host) carries the media through the
// group's defaults, video unencoded.
TEST_F(BridgeFixture, ModeTwoCarriesFramesThroughTheDefaults) {
  ZephDeviceUtils::setMemoryFootprintForTesting(5.0);
  auto group = ZephAppGroup::Open("g3");
  // Written before the host's start, because the extension reads the key while it handles that
  // message. The start message below names no IPC mode, so the 2 can come from this key alone.
  group->defaults().SetObject(kZephKeyIPCMode, int64_t{2});
  group->defaults().Synchronize();
  auto proxy = ZephScreenShareProxy::initWithUserDefaults(group);
  auto ext = ZephScreenShareExt::Create();
  ext->setupWithAppGroup("g3", std::make_shared<ExtEvents>());
  proxy->startWithConfig(ZephMessage{{kZephKeyShareMode, int64_t{3}}});
  // The mode is stored a step before the client is made, so this wait alone could end too early
  // for the first frame.
  ASSERT_TRUE(WaitUntil(
      [&] { return ZephAppConfig::shared().screenShareIPCMode() == 2; }));
  DrainMainQueue();  // the client is made in the same listener
  CMSampleBufferRef audio = AudioSample();
  CMSampleBufferRef video = VideoSample();
  // Nothing waits between these calls and the reads below, so both sends must have written their
  // data by the time they return.
  ext->sendSampleBuffer(audio, 2);
  ext->sendSampleBuffer(video, 1);
  CFRelease(audio);
  CFRelease(video);

  // A separate reader on the same path shows that the frames reached the stored defaults and not
  // just the group's own object.
  platform::UserDefaults reader(group->defaults().path());
  auto v = reader.ObjectForKey(kZephKeyFrameVideo);
  ASSERT_TRUE(v);
  auto frame = ZephDecodeFrame(std::get<std::string>(*v));
  ASSERT_TRUE(frame);
  EXPECT_EQ(64, std::get<int64_t>((*frame)["width"]));
  EXPECT_EQ(3, std::get<int64_t>((*frame)["format"]));
  // 64 * 48 gives 3072 bytes of luma, and the chroma adds half of that, 1536, for 4608 in total.
  EXPECT_EQ(64u * 48 * 3 / 2,
            std::get<std::vector<uint8_t>>((*frame)["data"]).size());
  auto a = reader.ObjectForKey(kZephKeyFrameAudioApp);
  ASSERT_TRUE(a);
  auto pool = ZephDecodeFrame(std::get<std::string>(*a));
  ASSERT_TRUE(pool);
  EXPECT_EQ(1, std::get<int64_t>((*pool)["packetCount"]));

  // Once the share ends, neither the screen's last frame nor its sound
  // stays in the group's defaults.
  auto events = std::make_shared<ProxyEvents>();
  proxy->setDelegate(events);
  // Ends from the extension's side and without an error. No socket client exists in this mode, so
  // there is nothing to disconnect.
  ext->finishBroadcastWithError(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return events->finished.load() == 1; }));
  // The reader still holds what it loaded earlier; without the reload the checks below would look
  // at old data.
  reader.Reload();
  EXPECT_FALSE(reader.ObjectForKey(kZephKeyFrameVideo));
  EXPECT_FALSE(reader.ObjectForKey(kZephKeyFrameAudioApp));
  EXPECT_TRUE(reader.ObjectForKey(kZephKeyIPCMode));  // the rest stays
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so it has to outlive the object, as a literal does. The old
  // value is copied into a string because setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name))
      old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // An empty old_ means the variable was not set before, which is different from set to an empty
  // string, so it is removed again.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a group holds is fed into the push and steers it: its folders are
// the user's own (never links), closed to others, and its id names one
// folder under the root.
TEST_F(BridgeFixture, AppGroupsArePrivateToTheUser) {
  struct Case {
    const char* name;
    std::string root;
    const char* id;
    const char* why;
  };
  // The folders are prepared first and the table then points at them, so each refusal can be
  // matched to its reason by a fragment of the error text.
  const std::string base = dir_.path();
  ASSERT_EQ(0, mkdir((base + "/elsewhere").c_str(), 0700));
  // The link's target is itself private, so a refusal can only be due to the link.
  ASSERT_EQ(0,
            symlink((base + "/elsewhere").c_str(), (base + "/linked").c_str()));
  ASSERT_EQ(0, mkdir((base + "/wide").c_str(), 0700));
  // mkdir's mode is cut down by the umask while chmod's is not, so chmod sets the exact bits.
  ASSERT_EQ(0, chmod((base + "/wide").c_str(), 0755));
  ASSERT_EQ(0, mkdir((base + "/shared").c_str(), 0700));
  ASSERT_EQ(0, chmod((base + "/shared").c_str(), 0777));
  const Case kCases[] = {
      {"empty id", base, "", "not one folder name"},
      {"dot", base, ".", "not one folder name"},
      {"dot dot", base, "..", "not one folder name"},
      {"slash", base, "../g", "not one folder name"},
      {"group folder is a link", base, "linked", "is a link"},
      {"group folder open to others", base, "shared", "open to other users"},
      {"root is a link", base + "/linked", "g", "is a link"},
      {"root open to others", base + "/wide", "g", "open to other users"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZephAppGroup::setRoot(c.root);
    std::string why;
    EXPECT_FALSE(ZephAppGroup::Open(c.id, &why));
    EXPECT_NE(std::string::npos, why.find(c.why)) << why;
  }
  // A refused open must leave no trace: following the link would have created "g" in here.
  EXPECT_TRUE(test::ListDir(base + "/elsewhere").empty());
  if (geteuid() == 0) {
    // Another user's folder (only root can make one here).
    ASSERT_EQ(0, chown((base + "/elsewhere").c_str(), 65534, 65534));
    // The folder is a real one with mode 0700, so its owner is the remaining reason to refuse it.
    ZephAppGroup::setRoot(base);
    std::string why;
    EXPECT_FALSE(ZephAppGroup::Open("elsewhere", &why));
    EXPECT_NE(std::string::npos, why.find("belongs to user 65534")) << why;
  }

  // By default: under the user's runtime folder, else the cache folder,
  // made 0700.
  ZephAppGroup::setRoot("");
  ASSERT_EQ(0, mkdir((base + "/run").c_str(), 0700));
  ScopedEnv runtime("XDG_RUNTIME_DIR", base + "/run");
  ScopedEnv cache("XDG_CACHE_HOME", base + "/cache");
  // Both variables are set at this point, which shows that the runtime folder is preferred.
  EXPECT_EQ(base + "/run/tavo-groups", ZephAppGroup::root());
  // With the umask at 0, a mode of 0700 has to come from the code that makes the folders, not from
  // a strict umask in the environment. It is put back before an assertion can leave the test.
  const mode_t old_umask = umask(0);
  auto group = ZephAppGroup::Open("g");
  umask(old_umask);
  ASSERT_TRUE(group);
  EXPECT_EQ(base + "/run/tavo-groups/g", group->folder());
  struct stat st;
  for (const std::string& folder :
       {base + "/run/tavo-groups", group->folder()}) {
    ASSERT_EQ(0, stat(folder.c_str(), &st)) << folder;
    // The mask drops the file type and keeps the set-id and sticky bits, so a stray one of those
    // fails the check as well.
    EXPECT_EQ(0700u, st.st_mode & 07777) << folder;
  }
  // Removing the variable leaves the cache folder as the choice; the ScopedEnv object still
  // restores the original value at the end.
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(base + "/cache/tavo-groups", ZephAppGroup::root());
}

}  // namespace tavo::screenshare::test_bridge
