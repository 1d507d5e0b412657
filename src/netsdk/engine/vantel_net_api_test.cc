/*
 * Takes handles through creation, use and destruction with engine doubles in place, and checks
 * return codes, plugin counts, recorded configs and captured log text. Effects that may arrive on
 * another thread are polled for with WaitUntil before they are read. Where a test uses the log
 * capture and the doubles, it declares them before the handle, so they are still there when the
 * handle's destructor stops an engine.
 */
#include "netsdk/engine/vantel_net_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "netsdk/common/dispatcher.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/testing/engine_doubles.h"

namespace zephnet {
namespace {

using zephnet_test::RecordingCallback;
using zephnet_test::ScopedEngineDoubles;
using zephnet_test::ScopedNetsdkLog;

// Must equal the check texts logged by the handle, prefix included; a change there has to be made
// here as well.
constexpr char kNoEngine[] = "check fail, !handler || !(handler->engine)";
constexpr char kHasEngine[] = "check fail, !handler || (handler->engine)";

// Checks every 2 ms, so the default allows 1000 sleeps. It adds up the sleeps rather than reading
// a clock, so the real wait can be longer. The last check catches a condition that became true
// during the final sleep, and a timeout of 0 still checks once.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 2000) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Handles live on the heap: a stack handle's mutex can take the address of
// an earlier test's log capture mutex, which ThreadSanitizer then reports as
// a lock cycle.

TEST(ZephNetTest, CallsAreCheckedAgainstTheEngineTheHandleHolds) {
  ScopedNetsdkLog log;
  ScopedEngineDoubles doubles;
  RecordingCallback cb;
  auto owned_net = std::make_unique<ZephNet>();
  ZephNet& net = *owned_net;
  // The dispatcher is shared, so later counts are compared with this baseline and not with zero.
  const size_t plugins = Dispatcher::Instance().PluginCount();

  EXPECT_EQ(-1, net.SetUserConfig(UserConfig{}));
  net.Reset();
  EXPECT_EQ(-1, net.Destory());
  // One line for each of the three calls above; Reset returns nothing, so the log is the only sign
  // that it failed.
  EXPECT_EQ(3, log.Count(kNoEngine));

  CreateParam param;
  param.callback = &cb;
  EXPECT_EQ(0, net.Create(param));
  // A started engine adds five plugins. The refused second Create must add none, and Destory must
  // bring the count back to the baseline.
  EXPECT_EQ(plugins + 5, Dispatcher::Instance().PluginCount());
  EXPECT_EQ(-1, net.Create(param));
  EXPECT_EQ(1, log.Count(kHasEngine));
  EXPECT_EQ(plugins + 5, Dispatcher::Instance().PluginCount());

  EXPECT_EQ(0, net.Destory());
  EXPECT_EQ(plugins, Dispatcher::Instance().PluginCount());
  EXPECT_EQ(-1, net.Destory());
  // A handle can be used again after Destory.
  EXPECT_EQ(0, net.Create(param));
  EXPECT_EQ(0, net.Destory());
}

TEST(ZephNetTest, FailedStartKeepsTheEngineUntilDestory) {
  ScopedNetsdkLog log;
  ScopedEngineDoubles doubles;
  doubles.fail_signaling = true;
  auto owned_net = std::make_unique<ZephNet>();
  ZephNet& net = *owned_net;
  CreateParam param;
  EXPECT_EQ(-1, net.Create(param));
  EXPECT_EQ(1, log.Count("Netsdk failed to started, not enough memory"));
  // This one fails because an engine is present, not because of a second failed start: the
  // has-engine text appears once, and Destory then returns 0.
  EXPECT_EQ(-1, net.Create(param));
  EXPECT_EQ(1, log.Count(kHasEngine));
  EXPECT_EQ(0, net.Destory());
  doubles.fail_signaling = false;
  EXPECT_EQ(0, net.Create(param));
}

TEST(ZephNetTest, DestroyingTheHandleStopsItsEngine) {
  ScopedNetsdkLog log;
  ScopedEngineDoubles doubles;
  const size_t plugins = Dispatcher::Instance().PluginCount();
  {
    // The inner scope ends the handle without a Destory, so the counts below show what its
    // destructor did.
    auto net = std::make_unique<ZephNet>();
    ASSERT_EQ(0, net->Create(CreateParam{}));
  }
  EXPECT_EQ(plugins, Dispatcher::Instance().PluginCount());
  EXPECT_EQ(1, log.Count("Stop netsdk engine done"));
}

TEST(ZephNetTest, UserConfigGoesWholeAndTheRoleIsMapped) {
  ScopedNetsdkLog log;
  ScopedEngineDoubles doubles;
  auto owned_net = std::make_unique<ZephNet>();
  ZephNet& net = *owned_net;
  ASSERT_EQ(0, net.Create(CreateParam{}));
  // Roles 0 and 1 go to signaling as 1 and 2; the other values tried, 2 and -1, become 0.
  const struct {
    int32_t role;
    int wire;
  } cases[] = {{0, 1}, {1, 2}, {2, 0}, {-1, 0}};
  for (const auto& c : cases) {
    UserConfig config{3, 9, c.role, 7, 8, 2};
    EXPECT_EQ(0, net.SetUserConfig(config));
  }
  auto* sig = doubles.signaling;
  auto* qos = doubles.qos;
  // The configs may arrive after SetUserConfig has returned, so both records must hold all four
  // before either is read.
  ASSERT_TRUE(WaitUntil([&] {
    return sig->record.roles().size() == 4 &&
           qos->record.user_configs().size() == 4;
  }));
  EXPECT_EQ((std::vector<int>{1, 2, 0, 0}), sig->record.roles());
  // Index 1 is the case with role 1. Signaling recorded 2 for it while the QoS copy still holds 1,
  // so the mapping applies to signaling alone.
  const UserConfig sent = qos->record.user_configs()[1];
  EXPECT_EQ((std::vector<int32_t>{3, 9, 1, 7, 8, 2}),
            (std::vector<int32_t>{sent.type, sent.word1, sent.client_role,
                                  sent.word3, sent.word4, sent.word5}));
}

TEST(ZephNetTest, CallbackCallingIntoItsOwnHandleIsRefusedNotDeadlocked) {
  ScopedNetsdkLog log;
  ScopedEngineDoubles doubles;
  // Both results start at 0, so a -1 can only come from the calls made in the callback. They are
  // atomic because the callback runs on the engine's thread while the test thread reads them.
  struct Reentrant : RecordingCallback {
    void OnMediaEvents(NetEventBase* e) override {
      config_result = net->SetUserConfig(UserConfig{});
      destory_result = net->Destory();
      net->Reset();
      // Set last, so whoever sees it also sees both results and the log line from Reset.
      done = true;
    }
    ZephNet* net = nullptr;
    std::atomic<int> config_result{0};
    std::atomic<int> destory_result{0};
    std::atomic<bool> done{false};
  } cb;
  auto owned_net = std::make_unique<ZephNet>();
  ZephNet& net = *owned_net;
  cb.net = &net;
  CreateParam param;
  param.callback = &cb;
  ASSERT_EQ(0, net.Create(param));
  // An event posted through the signaling double makes the engine call OnMediaEvents on its own
  // thread, which is the situation under test.
  auto event = std::make_unique<TransportEventMsg>();
  event->event.evt = kNetEventTransportConnect;
  doubles.signaling->PostMsg(std::move(event), /*to_event=*/true);
  ASSERT_TRUE(WaitUntil([&] { return cb.done.load(); }));
  EXPECT_EQ(-1, cb.config_result.load());
  EXPECT_EQ(-1, cb.destory_result.load());
  EXPECT_EQ(3, log.Count("called from its own callback, refused"));
  // The same call from the test's thread succeeds, which shows the refused Destory left the engine
  // in place.
  EXPECT_EQ(0, net.Destory());
}

TEST(ZephNetTest, ResultTextsHaveTheirExactForm) {
  StreamResult pub;
  pub.status.sst = 1;
  pub.status.set = 2;
  pub.status.sct = 3;
  pub.status.stc = 4;
  // Taken from the stream itself, so this test fixes only the text around it.
  const std::string t = pub.stream.ToString();
  EXPECT_EQ("code=0&param={" + t + "}&sst=1&set=2&sct=3&stc=4",
            PubResultToString(pub, 0));
  StreamIdResult unpub;
  unpub.stream_id = 7;
  unpub.status = pub.status;
  EXPECT_EQ("code=-2&stream_id=7&sst=1&set=2&sct=3&stc=4",
            UnPubResultToString(unpub, -2));
}

TEST(ZephNetTest, LogCallbackIsProcessWideAndWithoutTimeStamps) {
  struct Sink {
    static void OnLine(void* self, uint32_t, const char* line, int32_t) {
      static_cast<Sink*>(self)->lines.push_back(line);
    }
    std::vector<std::string> lines;
  } sink;
  ZephNet::SetLogCallback(&sink, &Sink::OnLine, kLogDebug);
  auto owned_net = std::make_unique<ZephNet>();
  ZephNet& net = *owned_net;
  net.Reset();  // logs the failed check
  // Detaches the sink before it goes out of scope, since the logger outlives this test, and turns
  // time stamps back on. It stands before the ASSERT, which would leave the test early on failure.
  Logger::Instance().SetLogParam(nullptr, nullptr, kLogDebug, true);
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_NE(std::string::npos, sink.lines[0].find(kNoEngine));
  // With time stamps off the line starts with the level.
  EXPECT_EQ(0u, sink.lines[0].find("[E"));
}

}  // namespace
}  // namespace zephnet
