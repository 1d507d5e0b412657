// The media path through the group's shared defaults, for the IPC modes
// that use no socket: the newest video frame under
// "KEY_USER_DEFAULT_FRAME_VIDEO" and the newest application-audio packets
// (up to five, oldest first) under "KEY_USER_DEFAULT_FRAME_AUDIO_APP".
// Each value is a frame dictionary (ZephEncodeFrame). Nothing of them is
// kept once the share ends (ZephClearSharedFrames).
#ifndef API_PUSHER_SCREENSHARE_ZEPH_USER_DEFAULTS_CLIENT_H_
#define API_PUSHER_SCREENSHARE_ZEPH_USER_DEFAULTS_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <variant>
#include <vector>

#include "api/pusher/screenshare/zeph_broadcast_packet.h"
#include "api/tavo_export.h"
#include "platform/dispatch/dispatch_queue.h"

namespace platform {
class UserDefaults;
}

inline constexpr char kZephKeyFrameVideo[] = "KEY_USER_DEFAULT_FRAME_VIDEO";
inline constexpr char kZephKeyFrameAudioApp[] =
    "KEY_USER_DEFAULT_FRAME_AUDIO_APP";

// A frame dictionary: integers and byte strings ("data").
using ZephFrameValue = std::variant<int64_t, std::vector<uint8_t>>;
using ZephFrame = std::map<std::string, ZephFrameValue>;
// Length-prefixed entries; nullopt for bytes that are not a frame.
std::string ZephEncodeFrame(const ZephFrame& frame);
std::optional<ZephFrame> ZephDecodeFrame(const std::string& bytes);

// Removes the last video frame and the audio pool from a group's defaults:
// called by either side when the share ends, so that a screen's last
// picture and sound do not outlive it on disk.
void ZephClearSharedFrames(platform::UserDefaults* defaults);

class TAVO_EXPORT ZephUserDefaultsPacket {
 public:
  // The video dictionary (10 keys) or nullopt, as the raw video packet.
  static std::optional<ZephFrame> packetWithSampleBuffer(
      platform::CMSampleBufferRef sample);
  // The audio dictionary (5 keys) or nullopt, as the audio packet.
  static std::optional<ZephFrame> audioPacketWithSampleBuffer(
      platform::CMSampleBufferRef sample,
      uint64_t type);
};

class TAVO_EXPORT ZephUserDefaultsClient {
 public:
  explicit ZephUserDefaultsClient(platform::UserDefaults* userDefautls);
  ~ZephUserDefaultsClient();

  static platform::dispatch_queue_t SEND_VIDEO_SERIAL_QUEUE();
  static platform::dispatch_queue_t SEND_AUDIO_SERIAL_QUEUE();

  void sendVideoFrame(const std::optional<ZephFrame>& frame, bool isAsync);
  // Only application audio (type 2) is carried.
  void sendAudioPacket(const std::shared_ptr<ZephBroadcastPacket>& packet,
                       uint64_t type);
  void sendAudioPacketAsync(const std::shared_ptr<ZephBroadcastPacket>& packet,
                            uint64_t type);
  int mAudioPacketPoolSize() const { return pool_size_; }
  // The share has ended: once the queued writes are done, the last frame
  // and the audio pool leave the group's defaults (and this client's pool).
  void clear();

 private:
  void Store(const std::string& key, const ZephFrame& frame);
  // Appends and trims to the pool size (caller holds the semaphore).
  void AddToPool(const std::shared_ptr<ZephBroadcastPacket>& packet);
  ZephFrame PoolFrame(uint64_t type) const;

  platform::UserDefaults* defaults_;
  std::mutex sc_lock_;
  // Serialises Store's reload, write and save across the two queues.
  std::mutex store_mutex_;
  std::binary_semaphore semaphore_lock_{1};
  const int pool_size_ = 5;
  std::vector<std::shared_ptr<ZephBroadcastPacket>> pool_;
};

#endif  // API_PUSHER_SCREENSHARE_ZEPH_USER_DEFAULTS_CLIENT_H_
