/*
 * Checks event tags and text forms by exact string comparison, so a change in spelling, case, key
 * order or separator fails. The tag tests walk the process's table code by code and race eight
 * threads on a local one. The text test fills records, often copying one and changing its code,
 * and calls ToString through base pointers.
 */
#include "netsdk/common/media_event.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/testing/netsdk_log_capture.h"

namespace zephnet {
namespace {

using zephnet_test::ScopedNetsdkLog;

TEST(NetEventTest, Tags) {
  // Case matters: some tags start with k, others with K. A code not listed must have an empty tag.
  const std::pair<int32_t, const char*> kTagged[] = {
      {0, "kNetEventEngineOpen"},
      {1, "kNetEventEngineClose"},
      {2, "kNetEventPublish"},
      {3, "kNetEventUnPublish"},
      {5, "KNetEventVideoEncStatusStrategy"},
      {7, "KNetEventFirstAudioRtpPub"},
      {8, "KNetEventFirstVideoRtpPub"},
      {9, "KNetEventFirstVideoFramePub"},
      {10, "KNetEventFirstAudioFramePub"},
      {21, "KNetEventIpSwitch"},
      {22, "KNetEventConnected"},
      {24, "KNetEventConnectBroken"},
      {27, "kNetEventStats"},
      {39, "kNetEventDnsFailed"},
  };
  int tagged = 0;
  // Runs past both ends of 0..39, so -1, 40 and 41 must give an empty tag.
  for (int32_t code = -1; code <= 41; ++code) {
    std::string expected;
    for (const auto& [c, tag] : kTagged) {
      if (c == code)
        expected = tag;
    }
    tagged += !expected.empty();
    EXPECT_EQ(expected, GetNetEventTag(code)) << code;
  }
  // A repeated or out-of-range code in the list would leave this count below 14.
  EXPECT_EQ(14, tagged);
}

TEST(NetEventTest, TagTableIsBuiltOnceUnderConcurrentFirstCallers) {
  ScopedNetsdkLog log;
  // A local table is sure to be unbuilt, unlike the process's, which another test may have used.
  NetEventTagTable table;
  // Sized up front so each thread writes its own element without a lock.
  std::vector<std::string> seen(8);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] { seen[i] = table.Get(22); });
  for (std::thread& t : callers)
    t.join();
  for (const std::string& tag : seen)
    EXPECT_EQ("KNetEventConnected", tag);
  EXPECT_EQ(1, log.Count("net_event_tag build size=40"));
}

TEST(NetEventTest, TextForms) {
  NetEventBase broken(24);
  broken.trace = "t1";
  broken.server = "192.0.2.1";
  broken.port = 8000;
  broken.reason = 3;
  broken.url = "nubo://h/s";
  // Keeps reason 3, which code 22 must not print.
  NetEventBase connected = broken;
  connected.evt = 22;

  AVFirstEvent audio_first(7);
  audio_first.codec = 1006;
  audio_first.ct = 1;
  audio_first.pt = 20;
  audio_first.kpt = 30;
  // Code 7 must leave the width out; the copy with code 9 prints it.
  audio_first.vw = 640;
  AVFirstEvent video_first = audio_first;
  video_first.evt = 9;
  video_first.vh = 360;

  VideoEncodingStatusStrategy strategy;
  strategy.ssrc = 5;
  strategy.track = "v0";
  strategy.vw = 1280;
  strategy.vh = 720;

  NetStats stats;
  stats.psb = 1, stats.psp = 2, stats.psf = 3, stats.prb = 4, stats.prp = 5;
  stats.tsb = 6, stats.tsp = 7, stats.tsf = 8, stats.trb = 9, stats.trp = 10;
  // Fills ssrc through nak in declaration order; fps and encoder delay keep their defaults and are
  // not printed.
  stats.video_send_streams.push_back({11, 12, 13, 14, 15, 16});
  stats.audio_send_streams.push_back({21, 22, 23, 24, 25});

  ThreadWorkEvent work;
  // The map sorts threads by name, while plugins keep the order given here.
  work.threads["A_engine_sig"] = {{"Engine", 2}, {"Signaling", 1}};
  work.threads["A_trans_qos"] = {{"Qos", 5}};

  TransportEvent error(30);
  error.trans = 0;
  error.server_addr = "192.0.2.1";
  error.server_port = 8000;
  error.local_port = 5000;
  error.err_no = 111;
  error.inkid = "L1";
  // Code 30 must omit this; the copy with code 31 prints rbd=1.
  error.rbd = 1;
  TransportEvent info = error;
  info.evt = 31;
  info.trans = 1;
  info.rbc = 2, info.rbs = 3, info.sbd = 4, info.sbc = 5, info.sbs = 6;
  info.ls = 7;

  TransportNotRecvDataEvent silent;
  silent.nrpd = 3000;

  ServerNotifyStopEvent sub_stop;
  sub_stop.code = 2;
  sub_stop.url = "nubo://h/s";
  sub_stop.st = 6;
  sub_stop.sst = 10;
  sub_stop.set = 20;
  sub_stop.nt = 30;
  ServerNotifyStopEvent pub_stop = sub_stop;
  pub_stop.publish = 1;
  // Printed as 1stpkt=a0,v0, in the set's sorted order.
  pub_stop.first_packets = {"a0", "v0"};

  SrtpInitFailEvent srtp;
  srtp.en = "NetsdkEngine0000000000000001";
  srtp.code = -4;
  NetDetectEvent detect;
  detect.trans = 1;
  detect.tdt = 0;
  detect.ss = 2;
  // Has no ToString of its own, so the base form appears, with an empty server and port 0.
  KoltNotifyInfo notify;
  notify.trace = "n1";

  const std::pair<const NetEventBase*, const char*> kCases[] = {
      {&broken,
       "evt=24&trace=t1&server=192.0.2.1,8000&reason=3&url=nubo://h/s"},
      {&connected, "evt=22&trace=t1&server=192.0.2.1,8000&url=nubo://h/s"},
      {&audio_first, "evt=7&codec=1006&ct=1&pt=20&kpt=30"},
      {&video_first, "evt=9&codec=1006&ct=1&pt=20&kpt=30&vw=640&vh=360"},
      {&strategy, "ssrc=5&track=v0&vw=1280&vh=720"},
      {&stats,
       "psb=1&psp=2&psf=3&prb=4&prp=5&tsb=6&tsp=7&tsf=8&trb=9&trp=10"
       "&vs=11,tbs=12,pbs=13,fbs=14,rbs=15,nak=16"
       "&as=21,tbs=22,pbs=23,rbs=24,nak=25"},
      {&work,
       "t=A_engine_sig,p=Engine,dmsg=2,p=Signaling,dmsg=1"
       "&t=A_trans_qos,p=Qos,dmsg=5"},
      {&error,
       "evt=30&trans=udp&server=192.0.2.1,8000&port=5000&errno=111&inkid=L1"},
      {&info,
       "evt=31&trans=ws&server=192.0.2.1,8000&port=5000&errno=111&inkid=L1"
       "&rbd=1&rbc=2&rbs=3&sbd=4&sbc=5&sbs=6&ls=7"},
      {&silent, "nrpd=3000"},
      {&sub_stop, "code=2&suburl=nubo://h/s&st=6&sst=10&set=20&nt=30"},
      {&pub_stop,
       "code=2&puburl=nubo://h/s&st=6&sst=10&set=20&nt=30&1stpkt=a0,v0"},
      {&srtp, "en=NetsdkEngine0000000000000001&code=-4"},
      {&detect, "trans=1&tdt=0&ss=2"},
      {&notify, "evt=16&trace=n1&server=,0&url="},
  };
  for (const auto& [event, text] : kCases)
    EXPECT_EQ(text, event->ToString());
}

}  // namespace
}  // namespace zephnet
