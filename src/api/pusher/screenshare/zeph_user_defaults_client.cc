/*
 * Carries screen frames and application audio to another process by saving them in a shared
 * defaults store. Sample buffers become dictionaries, ZephEncodeFrame flattens a dictionary to
 * bytes, and Store saves these under a video or an audio key in place of the earlier value. Video
 * saves one frame at a time, while audio packets first join a small pool that is saved whole.
 * Asynchronous sends run on one serial queue per medium, and these blocks hold a bare pointer to
 * the client, so the destructor and clear() drain both queues before going on.
 */
#include "api/pusher/screenshare/zeph_user_defaults_client.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/rtc_base/logging.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/user_defaults.h"

namespace {

// Throttles each writer to one write per 5 ms.
void PauseBeforeWrite() {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Lowest byte first, whatever the machine's byte order: 258 is written as 2, 1, 0, 0.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(v >> (8 * i)));
}

// Needs *at <= in.size(), or the unsigned subtraction would wrap and let the read through. On
// failure neither *at nor *v changes.
bool GetU32(const std::string& in, size_t* at, uint32_t* v) {
  if (in.size() - *at < 4)
    return false;
  *v = 0;
  // The inner cast to uint8_t stops a byte such as 0x80 from being sign-extended over the higher
  // bits.
  for (int i = 0; i < 4; ++i)
    *v |= static_cast<uint32_t>(static_cast<uint8_t>(in[*at + i])) << (8 * i);
  *at += 4;
  return true;
}

}  // namespace

// Each entry is key length, key, type byte, value length, value. "width" = -3 thus takes 4 + 5 + 1
// + 4 + 8 = 22 bytes. An empty frame gives an empty string, which decodes to an empty frame again.
std::string ZephEncodeFrame(const ZephFrame& frame) {
  std::string out;
  for (const auto& [key, value] : frame) {
    PutU32(&out, static_cast<uint32_t>(key.size()));
    out += key;
    if (const auto* i = std::get_if<int64_t>(&value)) {
      out.push_back('i');
      PutU32(&out, 8);
      for (int b = 0; b < 8; ++b)
        out.push_back(static_cast<char>(static_cast<uint64_t>(*i) >> (8 * b)));
    } else {
      const auto& bytes = std::get<std::vector<uint8_t>>(value);
      out.push_back('d');
      PutU32(&out, static_cast<uint32_t>(bytes.size()));
      out.append(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// Walks the entries until the input is used up exactly. If a key occurs twice, the later value
// wins.
std::optional<ZephFrame> ZephDecodeFrame(const std::string& in) {
  ZephFrame frame;
  size_t at = 0;
  while (at < in.size()) {
    uint32_t key_len = 0, value_len = 0;
    // Every length is checked against what is left before it is used.
    if (!GetU32(in, &at, &key_len) || key_len >= in.size() - at) {
      RTC_LOG(LS_ERROR) << "malformed frame dictionary refused";
      return std::nullopt;
    }
    // The key length had to be strictly less than the bytes left, so the type byte read after the
    // key is there too.
    const std::string key = in.substr(at, key_len);
    at += key_len;
    const char type = in[at++];
    if (!GetU32(in, &at, &value_len) || in.size() - at < value_len ||
        (type == 'i' && value_len != 8) || (type != 'i' && type != 'd')) {
      RTC_LOG(LS_ERROR) << "malformed frame dictionary refused";
      return std::nullopt;
    }
    if (type == 'i') {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b)
        v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + b])) << (8 * b);
      frame[key] = static_cast<int64_t>(v);
    } else {
      frame[key] =
          std::vector<uint8_t>(in.begin() + at, in.begin() + at + value_len);
    }
    at += value_len;
  }
  return frame;
}

// The header fields are widened to int64_t because a dictionary holds no other integer type. The
// pixels are copied, so the result does not depend on the packet's lifetime.
std::optional<ZephFrame> ZephUserDefaultsPacket::packetWithSampleBuffer(
    platform::CMSampleBufferRef sample) {
  auto packet = ZephBroadcastPacket::packetWithSampleBuffer(sample);
  if (!packet)
    return std::nullopt;
  const zeph_broadcast_packet_t& h = packet->header();
  return ZephFrame{
      {"dataType", int64_t{1}},        {"format", int64_t{h.format}},
      {"width", int64_t{h.width}},     {"height", int64_t{h.height}},
      {"strideY", int64_t{h.strideY}}, {"strideU", int64_t{h.strideU}},
      {"strideV", int64_t{h.strideV}}, {"dataLength", int64_t{h.dataLenght}},
      {"data", *packet->data()},       {"rotation", int64_t{h.rotation}}};
}

std::optional<ZephFrame> ZephUserDefaultsPacket::audioPacketWithSampleBuffer(
    platform::CMSampleBufferRef sample,
    uint64_t type) {
  auto packet = ZephBroadcastPacket::audioPacketWithSampleBuffer(sample, type);
  if (!packet)
    return std::nullopt;
  const zeph_broadcast_packet_t& h = packet->header();
  return ZephFrame{{"dataType", static_cast<int64_t>(type)},
                   {"data", *packet->data()},
                   {"sampleRate", int64_t{h.sampleRate}},
                   {"sampleSize", int64_t{h.sampleSize}},
                   {"channels", int64_t{h.channels}}};
}

ZephUserDefaultsClient::ZephUserDefaultsClient(
    platform::UserDefaults* userDefautls)
    : defaults_(userDefautls) {}

ZephUserDefaultsClient::~ZephUserDefaultsClient() {
  // Queued writes hold no reference to the client: let them finish first.
  platform::dispatch_sync(SEND_VIDEO_SERIAL_QUEUE(), [] {});
  platform::dispatch_sync(SEND_AUDIO_SERIAL_QUEUE(), [] {});
}

// Created on first use and then shared by all clients in the process, so draining it also waits
// for blocks queued by other clients.
platform::dispatch_queue_t ZephUserDefaultsClient::SEND_VIDEO_SERIAL_QUEUE() {
  static platform::dispatch_queue_t queue = platform::dispatch_queue_create(
      "com.tavo.rtc.screenshare.video.data", platform::DISPATCH_QUEUE_SERIAL);
  return queue;
}

platform::dispatch_queue_t ZephUserDefaultsClient::SEND_AUDIO_SERIAL_QUEUE() {
  static platform::dispatch_queue_t queue = platform::dispatch_queue_create(
      "com.tavo.rtc.screenshare.audio.data", platform::DISPATCH_QUEUE_SERIAL);
  return queue;
}

void ZephUserDefaultsClient::Store(const std::string& key,
                                   const ZephFrame& frame) {
  // The file is shared with the host: start from what it holds now, and
  // write at once, since other processes read the file. One store at a
  // time: a reload on the other queue would drop this one's unsaved value.
  std::lock_guard<std::mutex> lock(store_mutex_);
  defaults_->Reload();
  defaults_->SetObject(key, ZephEncodeFrame(frame));
  defaults_->Synchronize();
}

void ZephUserDefaultsClient::sendVideoFrame(
    const std::optional<ZephFrame>& frame,
    bool isAsync) {
  if (!frame)
    return;
  // Taken on the caller's thread in both modes, so even an asynchronous send blocks for at least 5
  // ms.
  PauseBeforeWrite();
  if (!isAsync) {
    Store(kZephKeyFrameVideo, *frame);
    return;
  }
  // The block may run after the caller's frame is gone, so it owns a copy.
  ZephFrame copy = *frame;
  platform::dispatch_async(SEND_VIDEO_SERIAL_QUEUE(),
                           [this, copy] { Store(kZephKeyFrameVideo, copy); });
}

void ZephUserDefaultsClient::AddToPool(
    const std::shared_ptr<ZephBroadcastPacket>& packet) {
  pool_.push_back(packet);
  // With five packets held, a sixth makes the size 6 and end() - 5 points at the second, so just
  // the oldest is erased. The size test also keeps end() - pool_size_ inside the vector.
  if (pool_.size() > static_cast<size_t>(pool_size_))
    pool_.erase(pool_.begin(), pool_.end() - pool_size_);
}

// Joins the packets' wire forms oldest first with no separator: five packets of 68 bytes give 340
// bytes of data and a packetCount of 5. The caller holds the semaphore.
ZephFrame ZephUserDefaultsClient::PoolFrame(uint64_t type) const {
  std::vector<uint8_t> bytes;
  for (const auto& p : pool_) {
    const std::vector<uint8_t> wire = ZephBroadcastPacket::packetToNSData(p);
    bytes.insert(bytes.end(), wire.begin(), wire.end());
  }
  return ZephFrame{{"dataType", static_cast<int64_t>(type)},
                   {"data", std::move(bytes)},
                   {"packetCount", static_cast<int64_t>(pool_.size())}};
}

void ZephUserDefaultsClient::sendAudioPacket(
    const std::shared_ptr<ZephBroadcastPacket>& packet,
    uint64_t type) {
  if (type != 2 || !packet)
    return;
  // The pool is shared with clear() and the queued path.
  semaphore_lock_.acquire();
  AddToPool(packet);
  ZephFrame frame = PoolFrame(type);
  // Released before Store, so that file work does not keep other threads from the pool.
  semaphore_lock_.release();
  Store(kZephKeyFrameAudioApp, frame);
}

void ZephUserDefaultsClient::sendAudioPacketAsync(
    const std::shared_ptr<ZephBroadcastPacket>& packet,
    uint64_t type) {
  if (type != 2 || !packet)
    return;
  {
    // Always the monitor first, then the semaphore.
    std::lock_guard<std::mutex> lock(sc_lock_);
    // Sleeping under sc_lock_ spaces out concurrent callers: three at once reach the pool after at
    // least 5, 10 and 15 ms.
    PauseBeforeWrite();
    semaphore_lock_.acquire();
    AddToPool(packet);
    semaphore_lock_.release();
  }
  // The block captures no packet but takes the pool as it stands when it runs, so packets added in
  // the meantime are saved with it.
  platform::dispatch_async(SEND_AUDIO_SERIAL_QUEUE(), [this, type] {
    PauseBeforeWrite();
    semaphore_lock_.acquire();
    // Nothing but clear() empties the pool, so there is no audio left to save and the key stays
    // untouched.
    if (pool_.empty()) {
      semaphore_lock_.release();
      return;
    }
    ZephFrame frame = PoolFrame(type);
    semaphore_lock_.release();
    Store(kZephKeyFrameAudioApp, frame);
  });
}

// The queues are drained before the keys are removed, since a pending write would otherwise put a
// frame back. Sends that start during this call are not waited for, so the caller stops sending
// first.
void ZephUserDefaultsClient::clear() {
  platform::dispatch_sync(SEND_VIDEO_SERIAL_QUEUE(), [] {});
  platform::dispatch_sync(SEND_AUDIO_SERIAL_QUEUE(), [] {});
  semaphore_lock_.acquire();
  pool_.clear();
  semaphore_lock_.release();
  ZephClearSharedFrames(defaults_);
}

void ZephClearSharedFrames(platform::UserDefaults* defaults) {
  if (!defaults)
    return;
  // Picks up keys that another process has saved since the last load.
  defaults->Reload();
  // With neither key present nothing is written, so a repeated call leaves the file alone.
  if (!defaults->ObjectForKey(kZephKeyFrameVideo) &&
      !defaults->ObjectForKey(kZephKeyFrameAudioApp)) {
    return;
  }
  defaults->RemoveObject(kZephKeyFrameVideo);
  defaults->RemoveObject(kZephKeyFrameAudioApp);
  defaults->Synchronize();
}
