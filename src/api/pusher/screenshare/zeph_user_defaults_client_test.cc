#include "api/pusher/screenshare/zeph_user_defaults_client.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "platform/foundation/user_defaults.h"
#include "testing/temp_dir.h"

namespace tavo::screenshare::test_defaults_client {

std::shared_ptr<ZephBroadcastPacket> AudioPacket(uint8_t marker) {
  zeph_broadcast_packet_t h{};
  h.magic = 255;
  h.version = 1;
  h.dataType = 2;
  h.dataLenght = 4;
  auto p = std::make_shared<ZephBroadcastPacket>();
  p->setHeader(h);
  p->setData(std::make_shared<const std::vector<uint8_t>>(
      std::vector<uint8_t>(4, marker)));
  return p;
}

// The payload markers of the packets stored under the audio key, read
// from the file as another process would.
std::vector<uint8_t> StoredMarkers(const std::string& path, int64_t* count) {
  platform::UserDefaults reader(path);
  auto v = reader.ObjectForKey(kZephKeyFrameAudioApp);
  if (!v)
    return {};
  auto frame = ZephDecodeFrame(std::get<std::string>(*v));
  if (!frame)
    return {};
  *count = std::get<int64_t>((*frame)["packetCount"]);
  EXPECT_EQ(2, std::get<int64_t>((*frame)["dataType"]));
  const auto& data = std::get<std::vector<uint8_t>>((*frame)["data"]);
  std::vector<uint8_t> markers;
  for (size_t at = 0; at + 68 <= data.size(); at += 68) {
    auto p = ZephBroadcastPacket::packetWithRawData(data.data() + at, 68);
    EXPECT_TRUE(p);
    if (p)
      markers.push_back((*p->data())[0]);
  }
  return markers;
}

TEST(ZephUserDefaultsClientTest, AudioPoolKeepsTheNewestFive) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/g.defaults";
  platform::UserDefaults defaults(path);
  {
    ZephUserDefaultsClient client(&defaults);
    EXPECT_EQ(5, client.mAudioPacketPoolSize());
    client.sendAudioPacket(AudioPacket(9), 3);  // microphone: not carried
    client.sendAudioPacket(nullptr, 2);
    int64_t count = 0;
    EXPECT_TRUE(StoredMarkers(path, &count).empty());
    for (uint8_t m = 1; m <= 5; ++m)
      client.sendAudioPacket(AudioPacket(m), 2);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}),
              StoredMarkers(path, &count));
    EXPECT_EQ(5, count);
    client.sendAudioPacket(AudioPacket(6), 2);  // pushes the first out
    EXPECT_EQ((std::vector<uint8_t>{2, 3, 4, 5, 6}),
              StoredMarkers(path, &count));
    EXPECT_EQ(5, count);
    // The asynchronous path stores the same pool, newest included.
    client.sendAudioPacketAsync(AudioPacket(7), 2);
  }  // the client waits for its queued write
  int64_t count = 0;
  EXPECT_EQ((std::vector<uint8_t>{3, 4, 5, 6, 7}), StoredMarkers(path, &count));
}

TEST(ZephUserDefaultsClientTest, FrameDictionariesRoundTripOrAreRefused) {
  const ZephFrame frame = {{"dataType", int64_t{1}},
                           {"width", int64_t{-3}},
                           {"data", std::vector<uint8_t>{0, 0x1e, 0xff}}};
  const std::string bytes = ZephEncodeFrame(frame);
  EXPECT_EQ(frame, ZephDecodeFrame(bytes));
  tavo_test::ScopedLogCapture log;
  // Every cut of a valid dictionary is refused, never read past its end.
  for (size_t n = 1; n < bytes.size(); ++n) {
    const auto cut = ZephDecodeFrame(bytes.substr(0, n));
    if (cut) {
      // Only cuts at an entry boundary parse, to fewer entries.
      EXPECT_LT(cut->size(), frame.size()) << n;
    }
  }
  for (char top : {'\x7f', '\xff'}) {
    std::string huge = bytes;
    huge[0] = huge[1] = huge[2] = '\xff';
    huge[3] = top;  // a key length of 2^31 - 1 or 2^32 - 1
    EXPECT_FALSE(ZephDecodeFrame(huge));
  }
  EXPECT_TRUE(log.Contains("malformed frame dictionary refused"));
}

}  // namespace tavo::screenshare::test_defaults_client
