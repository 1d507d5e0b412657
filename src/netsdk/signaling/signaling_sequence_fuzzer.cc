// libFuzzer target for sequences of received packets through the signaling
// plugin's byte-data path into the processor, on a simulated clock. The
// first byte picks the mode (even: reliable, odd: recorder); a publish and
// a subscribe are outstanding. Then each step is either a tick (0x00, the
// next byte times 50 ms of simulated time, then the timer) or a datagram
// (a length byte, then its bytes, delivered as received data). Whatever
// arrives, nothing may crash, leak or be freed twice; the seeds hold
// answers, server requests and reliable packets.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/dispatcher.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/rtp.h"
#include "netsdk/common/testing/test_plugin.h"
#include "netsdk/signaling/signaling_plugin.h"

namespace {

// The test-support library is not built with the fuzzers: a clock of its
// own, installed for one input.
class FuzzClock : public rtc::ClockInterface {
 public:
  FuzzClock() : previous_(rtc::SetClockForTesting(this)) {}
  ~FuzzClock() override { rtc::SetClockForTesting(previous_); }
  int64_t TimeNanos() const override { return nanos_; }
  void AdvanceMs(int64_t ms) { nanos_ += ms * 1000000; }

 private:
  int64_t nanos_ = 100000LL * 1000000;
  rtc::ClockInterface* previous_;
};

zephnet::StreamParam FuzzStream() {
  zephnet::StreamParam stream;
  stream.url = "nubo://sfu.test/live/f";
  stream.video_track_count = 1;
  stream.video_tracks[0].track_label = "v";
  stream.video_tracks[0].type = 2;
  stream.video_tracks[0].codec = 3;
  stream.audio_track_count = 1;
  stream.audio_tracks[0].track_label = "a";
  stream.audio_tracks[0].type = 1;
  stream.audio_tracks[0].codec = 1006;
  stream.audio_tracks[0].channels = 1;
  stream.audio_tracks[0].sample_rate = 48000;
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)quiet;
  if (size == 0 || size > 16384)
    return 0;
  FuzzClock clock;
  zephnet::Dispatcher dispatcher;
  zephnet::SignalingPlugin plugin((data[0] & 1) != 0 ? 1 : 0);
  zephnet_test::TestPlugin engine("NetsdkEngine");
  zephnet_test::TestPlugin transport("T");
  dispatcher.RegPlugin(&engine, "", zephnet::kNoThread, 0);
  dispatcher.RegPlugin(&transport, "", zephnet::kNoThread, 0);
  dispatcher.RegPlugin(&plugin, "", zephnet::kNoThread, 0);
  plugin.SetEventAddr(engine.GetAddr());
  plugin.SetTransportAddr(transport.GetAddr());

  const zephnet::StreamParam stream = FuzzStream();
  {
    zephnet::StreamPubMsg pub(stream);
    plugin.OnProcessMsg(&pub);
    zephnet::StreamParam sub_stream = stream;
    sub_stream.url += "s";
    zephnet::StreamSubMsg sub(sub_stream);
    plugin.OnProcessMsg(&sub);
  }
  size_t at = 1;
  while (at < size) {
    const uint8_t op = data[at++];
    if (op == 0) {
      const int64_t steps = at < size ? data[at++] : 1;
      clock.AdvanceMs(steps * 50);
      plugin.OnTime();
      continue;
    }
    const size_t take = op < size - at ? op : size - at;
    zephnet::ByteDataMsg in(
        zephnet::MakeCountedBuffer(data + at, static_cast<int32_t>(take)));
    in.received = 1;
    plugin.OnProcessMsg(&in);
    at += take;
  }
  {
    zephnet::StreamUnpubMsg unpub(stream.url);
    plugin.OnProcessMsg(&unpub);
    zephnet::Msg disconnect(zephnet::kMsgSignalingDisconnect);
    plugin.OnProcessMsg(&disconnect);
  }
  clock.AdvanceMs(100000);
  plugin.OnTime();
  dispatcher.UnregPlugin(&plugin);
  dispatcher.UnregPlugin(&transport);
  dispatcher.UnregPlugin(&engine);
  return 0;
}
