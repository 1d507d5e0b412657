/*
 * Drives one background music player through a small state machine and forwards its PCM down the
 * plugin's link. Control calls hop onto the plugin's queue and wait, so the player and loop
 * setting need no lock. Blocks may arrive on another thread, so the delivery path touches only
 * atomics and the two link slots: link calls fill the pending slot and raise a flag, and the next
 * block sent moves it to the current slot.
 */
#include "plugins/live_player_plugin.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/rtc_base/location.h"
#include "core/audio_frame.h"
#include "core/consume_report.h"
#include "core/duv_frame.h"
#include "core/duv_log.h"
#include "core/event_msg.h"
#include "core/micro_core.h"
#include "core/task_queue_monitor.h"

namespace avcore {

namespace {
constexpr char kLivePlayerPluginTag[] = "LivePlayerPlugin";
// "abc" is refused, "abcd" is passed on to the player.
constexpr size_t kMinUrlLength = 4;
}  // namespace

BgmOutputSwitchMsg::BgmOutputSwitchMsg(bool off)
    : PluginMsg(kPluginMsgBgmOutputSwitch), off(off) {}
BgmOutputSwitchMsg::~BgmOutputSwitchMsg() = default;

LivePlayerPlugin::LivePlayerPlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core,
                      id,
                      "LivePlayerPlugin",
                      "lp",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread) {}

LivePlayerPlugin::~LivePlayerPlugin() {
  // The player was given `this` as its listener, so it is let go before the links that its blocks
  // use.
  player_.reset();
  // Never one lock inside the other here: delivery takes them the other
  // way round.
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    pending_link_.reset();
  }
  std::lock_guard<std::mutex> lock(send_mutex_);
  current_link_.reset();
}

int LivePlayerPlugin::DataProcess(std::shared_ptr<PluginData>,
                                  std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int LivePlayerPlugin::MsgProcess(std::shared_ptr<PluginMsg> msg) {
  DUV_LOGD(kLivePlayerPluginTag, "plugin a msg process");
  if (msg && msg->type() == kPluginMsgBgmOutputSwitch) {
    if (auto* m = dynamic_cast<BgmOutputSwitchMsg*>(msg.get()))
      output_on_ = !m->off;
  }
  return 0;
}

int LivePlayerPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGD(kLivePlayerPluginTag, "plugin a link process");
  if (!link)
    return 0;
  std::lock_guard<std::mutex> lock(link_mutex_);
  pending_link_ = std::move(link);
  // Raised after the slot is filled. The current link stays in use until the next block sees the
  // flag.
  link_changed_.exchange(true);
  return 0;
}

int LivePlayerPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGD(kLivePlayerPluginTag, "plugin a unlink process");
  if (!link)
    return 0;
  std::lock_guard<std::mutex> lock(link_mutex_);
  // A block that has already picked up its link can still go out on it after this returns.
  pending_link_.reset();
  link_changed_.exchange(true);
  return 0;
}

int LivePlayerPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int LivePlayerPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

void LivePlayerPlugin::SetMusicQueueForTesting(
    std::shared_ptr<MusicMainQueue> queue) {
  // Takes effect with the next player created; an existing one keeps the queue it was given.
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                 [&] { music_queue_ = std::move(queue); });
}

std::shared_ptr<IBGMPlayer> LivePlayerPlugin::player_for_testing() {
  std::shared_ptr<IBGMPlayer> p;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { p = player_; });
  return p;
}

void LivePlayerPlugin::CreatePlayer(bool external,
                                    int sample_rate,
                                    int channels) {
  player_ =
      CreateBGMPlayer(this, external, sample_rate, channels, music_queue_);
  state_ = kInitialised;
}

int LivePlayerPlugin::InitPlay(bool external, int sample_rate, int channels) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kLivePlayerPluginTag, "InitPlay");
    // A live player is kept and the new format ignored, still with result 0.
    if (player_ && state_ != kIdle)
      return;
    CreatePlayer(external, sample_rate, channels);
  });
  return 0;
}

// Runs on the queue, called by both Resume and Start. Only a paused player is touched and
// reported; from any other state except idle, just the state changes.
int LivePlayerPlugin::DoResume() {
  if (state_ == kIdle)
    return kLivePlayerInvalidState;
  if (state_ == kPaused && player_) {
    player_->resume();
    NotifyPlayerEvent(std::make_shared<ExEventMsg>(
        kEventMusicResumed, 0, 0, 0, 0, 0, 0, std::string(), std::string()));
  }
  state_ = kPlaying;
  return 0;
}

int LivePlayerPlugin::Start(const std::string& url,
                            bool external,
                            int sample_rate,
                            int channels) {
  int result = kLivePlayerInvalidState;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kLivePlayerPluginTag, "PlayerStart");
    if (state_ == kPlaying) {
      result = kLivePlayerInvalidState;
      return;
    }
    // Start acts as Resume here: the new location and format are ignored.
    if (state_ == kPaused && player_) {
      result = DoResume();
      return;
    }
    // An initialised or stopped player is reused with the format it was created with.
    if (!player_ || state_ == kIdle)
      CreatePlayer(external, sample_rate, channels);
    // Checked after the player exists, so a bad location from idle returns -1 but leaves the
    // plugin in kInitialised.
    if (url.size() < kMinUrlLength) {
      DUV_LOGE(kLivePlayerPluginTag, "PlayerStart url illegal %s", url.c_str());
      result = -1;
      return;
    }
    // Loop, autoplay and location go in before prepare, as no separate play call follows it.
    player_->setLoop(loop_);
    player_->setAutoPlay(true);
    player_->setUrlSource(url);
    player_->prepare();
    // A fresh start cancels an earlier output switch-off; the resume path above leaves it as it
    // was.
    output_on_ = true;
    state_ = kPlaying;
    result = 0;
  });
  return result;
}

void LivePlayerPlugin::NeedMorePlayData(int channels,
                                        int sample_rate,
                                        int bytes) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (player_)
      player_->needMorePlayData(channels, sample_rate, bytes);
  });
}

int LivePlayerPlugin::Stop() {
  int result = kLivePlayerInvalidState;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kLivePlayerPluginTag, "PlayerStop");
    const int32_t s = state_;
    // Of the declared states only kPlaying (3) and kPaused (5) pass, so a second Stop, at 7, gets
    // kLivePlayerInvalidState.
    if (s < 2 || s > 6 || !player_)
      return;
    player_->stop();
    state_ = kStopped;
    result = 0;
  });
  return result;
}

int LivePlayerPlugin::UnInitPlay() {
  int result = kLivePlayerInvalidState;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kLivePlayerPluginTag, "PlayerUninit");
    if (state_ == kIdle)
      return;
    if (player_) {
      player_->release();
      // kStopped means Stop() has already stopped this player. The loop setting and mixing-source
      // id outlive the player and serve the next one.
      if (state_ != kStopped)
        player_->stop();
      player_.reset();
    }
    state_ = kIdle;
    result = 0;
  });
  return result;
}

int LivePlayerPlugin::Pause() {
  int result = kLivePlayerInvalidState;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kLivePlayerPluginTag, "PlayerPause");
    if (state_ == kIdle)
      return;
    // The event goes out only when leaving kPlaying. The internal player also reports its own
    // pause, so the engine then sees two.
    if (state_ == kPlaying && player_) {
      player_->pause();
      NotifyPlayerEvent(std::make_shared<ExEventMsg>(
          kEventMusicPaused, 0, 0, 0, 0, 0, 0, std::string(), std::string()));
    }
    state_ = kPaused;
    result = 0;
  });
  return result;
}

int LivePlayerPlugin::Resume() {
  int result = kLivePlayerInvalidState;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kLivePlayerPluginTag, "PlayerResume");
    result = DoResume();
  });
  return result;
}

int LivePlayerPlugin::LoopReq(bool loop) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kLivePlayerPluginTag, "PlayerLoop");
    // Stored in every state, even idle, so that the next Start applies it; a playing or paused
    // player is also told at once.
    loop_ = loop;
    const int32_t s = state_;
    if (s >= 2 && s <= 6 && player_)
      player_->setLoop(loop);
  });
  return 0;
}

void LivePlayerPlugin::NotifyPlayerEvent(std::shared_ptr<ExEventMsg> event) {
  if (core())
    core()->NotifyMsg(std::move(event));
}

int LivePlayerPlugin::BGMPlayerAudioData(const uint8_t* data,
                                         int format,
                                         int sample_count,
                                         int channels,
                                         int sample_rate,
                                         int bytes) {
  DUV_LOGD(kLivePlayerPluginTag,
           "BGMPlayerAudioData: data 0x%x, format %d, sampleCount %d, "
           "channels %d, sampleRate %d dataSize %d",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), format,
           sample_count, channels, sample_rate, bytes);
  const std::shared_ptr<TaskQueueMonitor>& monitor = GetTaskQueue()->monitor();
  // Counted before the output check, so blocks dropped by the switch are included.
  if (monitor)
    monitor->CountQueued(TaskQueueMonitor::kAudio);
  ConsumeReport report(monitor, kPluginDataRawAudio);
  if (!output_on_)
    return 0;
  report.set_state(kConsumeHandedOn);
  std::shared_ptr<PluginLinkInfo> link;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // The flag is cleared before the slot is read: a link change landing in between raises it
    // again and the next block picks it up. Clearing it afterwards could lose that change. The
    // locks nest as send_mutex_, then link_mutex_.
    if (link_changed_.exchange(false)) {
      std::lock_guard<std::mutex> link_lock(link_mutex_);
      current_link_ = pending_link_;
    }
    // The local copy keeps the link alive while SendData runs outside both locks, so link changes
    // never wait for a send.
    link = current_link_;
  }
  // The player's buffer is only borrowed for this call, while the item may live longer. With null
  // or empty input, or a failed allocation, the frame goes out with no data and size 0.
  void* copy = nullptr;
  if (bytes > 0 && data) {
    copy = std::malloc(static_cast<size_t>(bytes));
    if (copy)
      std::memcpy(copy, data, static_cast<size_t>(bytes));
  }
  auto frame = std::make_shared<avbase::AudioFrame>(
      copy, copy ? static_cast<uint32_t>(bytes) : 0, 1, channels, sample_rate,
      sample_count, bgm_source_id_.load(), 0, 0, 0);
  auto item = std::make_shared<duv::DUVAudioFrame>(std::move(frame));
  // Two ids travel together: the item carries the plugin's, the inner frame the music's mixing
  // source, for example 2 and 7.
  item->source_id = id();
  if (link)
    link->SendData(item);
  // A block counts as taken even with no link to send it on; 0 means the output is switched off.
  return 1;
}

}  // namespace avcore
