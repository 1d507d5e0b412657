// The README's example as a program: pushes the camera and a tone to an
// RTMP URL for a few seconds, built against the installed SDK alone.
//
//   push_example rtmp://127.0.0.1/live/stream [seconds]
//   push_example --check        (makes and destroys a pusher, no network)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/pusher/tavo_live_microphone_input.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_sdk_info.h"

class Listener : public TavoLivePusherInfoDelegate,
                 public TavoLivePusherErrorDelegate {
 public:
  void onPushStarted(TavoLivePusher&) override { started = true; }
  void onSDKError(TavoLivePusher&, const TavoLivePushError& e) override {
    fprintf(stderr, "%s\n", e.errorDescription.c_str());
  }
  std::atomic<bool> started{false};
};

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: push_example URL [seconds] | --check\n");
    return 2;
  }
  const std::string url = argv[1];
  const int seconds = argc > 2 ? atoi(argv[2]) : 5;

  // The microphone records what the application gives it; silence else.
  TavoLiveMicrophoneInput::useSine(440.0, 6000);
  auto config =
      TavoLivePushConfig::initWithResolution(TavoLivePushResolution720P);
  // The frame rate and bitrates set here hold only in the custom quality
  // mode; the other modes take them from the engine's table for the size.
  config->qualityMode = TavoLivePushQualityModeCustom;
  config->fps = 30;
  auto pusher = TavoLivePusher::initWithConfig(config);  // nullptr if refused
  if (!pusher)
    return 1;
  auto listener = std::make_shared<Listener>();  // held weakly
  pusher->setInfoDelegate(listener);
  pusher->setErrorDelegate(listener);
  if (url == "--check") {
    pusher->destory();
    printf("push_example: SDK %s, pusher made and destroyed\n",
           TavoSDKInfo::version().c_str());
    return 0;
  }
  auto view = TavoView::initWithFrame({{0, 0}, {360, 640}});
  if (pusher->startPreview(view) != 0 || pusher->startPushWithURL(url) != 0) {
    pusher->destory();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const bool started = listener->started;
  pusher->stopPush();
  pusher->stopPreview();
  pusher->destory();  // any thread; final
  TavoLiveMicrophoneInput::useSilence();
  return started ? 0 : 1;
}
