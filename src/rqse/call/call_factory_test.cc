#include "rqse/call/call_factory.h"

#include "gtest/gtest.h"
#include "rqse/call/call_impl.h"
#include "rqse/call/calulate_network_is_ok.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_receive_stream_impl.h"

namespace webrtc_qos::test_call_factory {

// The engine made with the real call and evaluator instead of its fakes.
TEST(RqseCallFactoryTest, EngineRunsOnTheRealCall) {
  RqseCallFactory factory;
  rqse_set_call_factory(&factory);
  rqse_handle_s* h = rqse_create();
  ASSERT_NE(nullptr, h);
  rqse_destroy(h);
  rqse_set_call_factory(nullptr);

  rqse_context context;
  CallConfig config;
  config.context = &context;
  std::unique_ptr<Call> call = factory.Create(config);
  ASSERT_NE(nullptr, dynamic_cast<CallImpl*>(call.get()));
  call->Start();
  EXPECT_TRUE(call->started());
  EXPECT_TRUE(call->IsNetworkOk());
  // Without a stream factory the call builds its own video receive stream.
  VideoReceiveStreamConfig vc;
  vc.ssrc = 0x1357;
  VideoReceiveStream* video = call->CreateVideoReceiveStream(vc);
  ASSERT_NE(nullptr, dynamic_cast<VideoReceiveStreamImpl*>(video));
  call->DestroyVideoReceiveStream(video);
  call->Stop();

  auto profile = factory.CreateNetworkProfile("remote_large", 0, 10, 500);
  EXPECT_TRUE(profile->set(600));
  EXPECT_FALSE(profile->IsNetworkOK(0, 0, 500));  // 500 < 0.9 * 600
}

}  // namespace webrtc_qos::test_call_factory
