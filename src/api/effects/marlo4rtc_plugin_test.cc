// The RTC plugin adapter driven by a fake host: the factory's rules, the
// manager's calls, options, reference counting and frames.
#include "api/effects/marlo4rtc_plugin.h"

#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/effects/marlo_engine_impl.h"
#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "marlo/testing/gl_fixture.h"

namespace {

using ZephRTCPlugin::HostFrame;
using ZephRTCPlugin::PluginInterface;

// Records what the plugin sends and checks the logging contract on each line: level 2, at most 247
// characters, and a length equal to the text's real length. Plugins log from their destructor, so
// a manager has to be declared before, and outlive, the plugins made with it.
class FakeManager : public ZephRTCPlugin::PluginManager {
 public:
  int SetParameter(int32_t key, const char* value) override {
    parameters.emplace_back(key, value);
    return 0;
  }
  void Log(int32_t level, const char* text, int32_t length) override {
    EXPECT_EQ(2, level);
    EXPECT_LE(length, 247);
    EXPECT_EQ(static_cast<size_t>(length), strlen(text));
    lines.emplace_back(text, length);
  }
  std::vector<std::pair<int32_t, std::string>> parameters;
  std::vector<std::string> lines;
};

PluginInterface* Make(FakeManager* manager,
                      const char* name = "Marlo4RTCPluginImp",
                      int32_t type = 0x10001) {
  // The factory dies on return, but the plugin does not depend on it: its single reference passes
  // to the caller, who must call Release.
  Marlo4RTCPluginImp factory;
  return static_cast<PluginInterface*>(
      factory.GetZephRTCPluginInterface(name, type, manager));
}

TEST(MarloRtcPluginTest, FactoryAcceptsTwoTypesAndTheName) {
  FakeManager manager;
  // The rejected rows each break one rule: a name one character short of the prefix, an unknown
  // low half (0x10003), a wrong high half with a good low half (0x20001), and a null name.
  const struct {
    const char* name;
    int32_t type;
    bool made;
  } kCases[] = {
      {"Marlo4RTCPluginImp", 0x10001, true},
      {"Marlo4RTCPluginImpWithMore", 0x10002, true},
      {"Marlo4RTCPluginIm", 0x10001, false},
      {"Marlo4RTCPluginImp", 0x10003, false},
      {"Marlo4RTCPluginImp", 0x20001, false},
      {nullptr, 0x10001, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    PluginInterface* p = Make(&manager, c.name, c.type);
    EXPECT_EQ(c.made, p != nullptr);
    if (p)
      p->Release();
  }
  // A host without a manager gets nothing rather than a stopped process.
  EXPECT_EQ(nullptr, Marlo4RTCPluginGetInterface("Marlo4RTCPluginImp", 0x10001,
                                                 nullptr));
  // Longer names are cut to 127 characters (the manager checks every line
  // against the host's buffer).
  const std::string long_name = "Marlo4RTCPluginImp" + std::string(300, 'x');
  // The name has 18 + 300 = 318 characters. It passes the prefix check and is then cut to fit the
  // 128-byte array with its terminator.
  PluginInterface* p = Make(&manager, long_name.c_str());
  ASSERT_TRUE(p);
  EXPECT_EQ(127u, strlen(p->GetName()));
  p->Release();
}

TEST(MarloRtcPluginTest, ManagerQueriesOptionsAndCounts) {
  FakeManager manager;
  PluginInterface* p = Make(&manager, "Marlo4RTCPluginImp", 0x10001);
  ASSERT_TRUE(p);
  // Creation must send exactly one parameter and one log line; both are checked before any other
  // call adds more.
  ASSERT_EQ(1u, manager.parameters.size());
  EXPECT_EQ(8194, manager.parameters[0].first);
  EXPECT_EQ("1", manager.parameters[0].second);
  ASSERT_EQ(1u, manager.lines.size());
  // The line starts with the object's address in brackets, which changes from run to run, so only
  // the opening bracket and the text after the address are compared. 65537 is 0x10001 in decimal.
  EXPECT_EQ(0u, manager.lines[0].find("["));
  EXPECT_NE(std::string::npos,
            manager.lines[0].find("] create Marlo4RTCPluginImp 65537 "));

  EXPECT_STREQ("2.4.0-kavi-full", p->GetVersion());
  EXPECT_STREQ("Marlo4RTCPluginImp", p->GetDisplayName());
  EXPECT_EQ(1, p->GetCategory());
  EXPECT_EQ(1, p->GetKind());
  EXPECT_EQ(7, p->GetDataType());
  EXPECT_EQ(4, p->GetKindCode());
  // The second accepted type differs only in its low half, which is enough to change both the data
  // type and the kind code.
  PluginInterface* kind2 = Make(&manager, "Marlo4RTCPluginImp", 0x10002);
  EXPECT_EQ(2, kind2->GetKind());
  EXPECT_EQ(1, kind2->GetDataType());
  EXPECT_EQ(5, kind2->GetKindCode());
  kind2->Release();

  // For key 1, "4" and "-1" fall just outside the range, while "x" is accepted because text that
  // is not a number reads as 0. Key 2 is unknown and refused whatever its value.
  const struct {
    int64_t key;
    const char* value;
    int64_t result;
  } kOptions[] = {{1, "3", 0},  {1, "0", 0}, {1, "4", -1}, {1, "-1", -1},
                  {2, "1", -1}, {3, "0", 0}, {1, "x", 0}};
  for (const auto& o : kOptions)
    EXPECT_EQ(o.result, p->SetOption(o.key, o.value)) << o.key << o.value;

  // Starts as a non-null pointer so that the null check below proves GetEngine wrote to it even
  // while returning -1.
  void* engine = &manager;
  EXPECT_EQ(-1, p->GetEngine(&engine));
  EXPECT_EQ(nullptr, engine);
  // Before Init there is no engine: frames pass through and are counted.
  HostFrame frame;
  // The type says pixel buffer but the picture pointer stays null, so the frame would skip
  // processing even with an engine.
  frame.dataType = 7;
  EXPECT_EQ(0, p->ProcessData(&frame));
  EXPECT_EQ(0, p->Init(nullptr));
  EXPECT_EQ(0, p->GetEngine(&engine));
  EXPECT_NE(nullptr, engine);
  EXPECT_EQ("plugin Imp init", manager.lines.back());

  // The count goes from 1 to 2 and back to 1, so the plugin is still alive for the calls that
  // follow.
  EXPECT_EQ(2, p->AddRef());
  EXPECT_EQ(1, p->Release());
  p->Uninit();
  EXPECT_EQ(-1, p->GetEngine(&engine));
  // Taken after Uninit so that the single extra line can only come from the destructor. The
  // manager can still be read after the deletion because the test owns it.
  const size_t before = manager.lines.size();
  EXPECT_EQ(0, p->Release());  // deleted: its destructor logged
  ASSERT_EQ(before + 1, manager.lines.size());
  EXPECT_NE(std::string::npos, manager.lines.back().find("] destroy 65537 "));
}

TEST(MarloRtcPluginTest, DelayWaitsPerFrameAndIsCapped) {
  FakeManager manager;
  PluginInterface* p = Make(&manager);
  HostFrame other;
  // A type other than 7 skips the engine, so the timings measure little besides the wait.
  other.dataType = 3;
  EXPECT_EQ(0, p->SetOption(3, "40"));
  int64_t start = rtc::TimeMillis();
  EXPECT_EQ(0, p->ProcessData(&other));
  EXPECT_EQ(0, p->ProcessData(&other));
  // Two frames at 40 ms each. The bound is only a lower one, since a sleep may last longer than
  // asked but not shorter.
  EXPECT_GE(rtc::TimeMillis() - start, 80);
  EXPECT_EQ(0, p->SetOption(3, "0"));
  start = rtc::TimeMillis();
  EXPECT_EQ(0, p->ProcessData(&other));
  // Shorter than a single earlier wait, which shows that setting the option back to 0 turned the
  // delay off.
  EXPECT_LT(rtc::TimeMillis() - start, 40);
  // The counter is not part of the host's interface, hence the cast to the concrete class.
  // Pass-through frames count too: two delayed ones and one without delay.
  EXPECT_EQ(3,
            static_cast<ZephRTCPlugin::Marlo4RTCPluginImp*>(p)->frameCount());
  p->Release();
}

// The engine the adapter makes is configured by the application; frames of
// type 7 are then processed in place, others pass through.
class MarloGlRtcPluginTest : public marlo::MarloGlTest {};

TEST_F(MarloGlRtcPluginTest, PixelBufferFramesProcessInPlace) {
  FakeManager manager;
  PluginInterface* p = Make(&manager);
  p->Init(nullptr);
  void* engine = nullptr;
  ASSERT_EQ(0, p->GetEngine(&engine));
  auto* fx = static_cast<MarloEngine*>(engine);
  auto config = std::make_shared<MarloEngineConfigInfo>();
  config->resRootPath = TAVO_MARLO_RESOURCES;
  config->withContext = false;

  auto picture = TavoPixelBuffer::create(32, 16, TavoPixelBuffer::kBGRA);
  // Filled by row stride rather than by 32 * 4, because rows may carry padding. Mid-grey leaves
  // room for the pixels to get brighter.
  memset(picture->baseAddress(), 0x60, picture->bytesPerRow() * 16);
  // A copy of the first row, 32 * 4 = 128 bytes. It has to be taken now because processing
  // overwrites the picture itself.
  const std::vector<uint8_t> source(picture->baseAddress(),
                                    picture->baseAddress() + 32 * 4);
  HostFrame frame;
  frame.pixelBuffer = picture.get();
  frame.width = 32;
  frame.height = 16;
  frame.dataType = 7;
  // Not configured yet: the engine says 4, the frame passes through.
  EXPECT_EQ(0, p->ProcessData(&frame));
  EXPECT_EQ("data type:7 width:32 height:16", manager.lines.back());
  // Configuring goes through the pointer from GetEngine, so it reaches the same engine that
  // ProcessData uses. It has to come after Init, which creates that engine.
  fx->updateConfigInfo(config);
  fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
  fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 1.0f);
  EXPECT_EQ(0, p->ProcessData(&frame));
  // In BGRA order byte 2 is the first pixel's red value, which started at 0x60.
  EXPECT_GT(picture->baseAddress()[2], source[2]);  // whiter
  // The picture stays attached, so only the type keeps this frame away from the engine.
  frame.dataType = 3;
  EXPECT_EQ(0, p->ProcessData(&frame));
  // All three frames count: the one before configuring, the whitened one and the one of type 3.
  EXPECT_EQ(3,
            static_cast<ZephRTCPlugin::Marlo4RTCPluginImp*>(p)->frameCount());
  // Drops the plugin's engine, so the raw pointer obtained above must not be used from here on.
  p->Uninit();
  p->Release();
}

}  // namespace
