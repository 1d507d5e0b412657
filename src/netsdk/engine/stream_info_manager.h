// The engine's table of the streams it publishes or subscribes, keyed by a
// small stream id, and the map from SSRC to stream id that routes
// notifications and received media. It gives each stream an id, refuses a
// second operation on a URL that is still busy, gives the tracks of a
// published stream fresh random SSRCs and picks the default RTP header
// extensions.
#ifndef NETSDK_ENGINE_STREAM_INFO_MANAGER_H_
#define NETSDK_ENGINE_STREAM_INFO_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "core/buffer.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_types.h"
#include "netsdk/common/stream_param.h"

namespace zephnet {

enum StreamService : int32_t {
  kServiceSubscribe = 1,
  kServicePublish = 2,
};

enum StreamStatus : int32_t {
  kStreamCreated = 1,
  kStreamDnsFailed = 2,
  kStreamRequestSent = 3,
  kStreamUpdatePending = 4,
  kStreamFailed = 5,
  kStreamWorking = 6,
  kStreamStopping = 7,
};

// One stream; shared by counted reference (the table holds one).
class StreamInfo : public avbase::ReferCountInterface {
 public:
  static rtc::scoped_refptr<StreamInfo> Create();

  void SetStatus(int32_t status);
  bool IsStatus(int32_t status);
  // Without the lock, for log lines.
  int32_t GetStatus() const { return status_.load(std::memory_order_relaxed); }

  int32_t service = 0;
  StreamParam param;  // its url is the stream URL, stream_id the stream id
  std::string trace_id;
  std::string requested_url;  // the description's URL as requested
  SignalCommonStatus signal_status;
  std::set<std::string> first_packet_tracks;
  RtpExtensionList audio_exts;
  RtpExtensionUriList answered_audio_exts;
  RtpExtensionList video_exts;
  RtpExtensionUriList answered_video_exts;

 protected:
  StreamInfo() = default;
  ~StreamInfo() override = default;

 private:
  std::mutex mutex_;
  std::atomic<int32_t> status_{0};  // written under mutex_
};

using StreamInfoRef = rtc::scoped_refptr<StreamInfo>;

// Engine → engine (801): the streams affected by a reset, answered later on
// the engine's thread. Holds a reference to each.
class EngineResetCallBackMsg : public Msg {
 public:
  explicit EngineResetCallBackMsg(std::vector<StreamInfoRef> affected);
  ~EngineResetCallBackMsg() override;

  std::vector<StreamInfoRef> streams;
};

class StreamInfoManager {
 public:
  StreamInfoManager();
  virtual ~StreamInfoManager();
  StreamInfoManager(const StreamInfoManager&) = delete;
  StreamInfoManager& operator=(const StreamInfoManager&) = delete;

  // A new stream for `url` (service 1 subscribe, 2 publish): a copy of
  // `description` under a new id, or under the id of a stream of the same
  // URL base that has failed or stopped. Null when that URL base is busy.
  StreamInfoRef GenStreamInfoRef(int32_t stream_mode,
                                 int32_t service,
                                 const std::string& url,
                                 const StreamParam& description,
                                 const std::string& trace_id);
  // The id a new stream of `url` gets, or -1 when its URL base is busy.
  int32_t CreateNewStreamId(const std::string& url, int32_t service);

  StreamInfoRef GetStreamInfo(int32_t id);
  // The first stream (ascending id) with the same URL base, or null.
  StreamInfoRef FindStreamInfo(const std::string& url);
  // Removes the first stream with the same URL base in status 7 and returns
  // its stream id; -1 when there is none.
  int32_t RemoveStoppedStream(const std::string& url);
  void CollectStreamsByStatus(const std::vector<int32_t>& statuses,
                              std::vector<StreamInfoRef>* out);

  // -1 (and an ERROR line) for an SSRC that is not registered.
  int32_t GetStreamIdBySsrc(uint32_t ssrc);
  // Maps the first SSRC of each track in use to the description's stream,
  // dropping every earlier mapping of that stream.
  void OnUpdateSsrcToTrackList(const StreamParam& description);
  // Gives `track` one desc holding only its SSRC: its first desc's, or a new
  // one when it has none and `generate` is set. `kind` 1 audio, 2 video.
  void GenNewTrack(const StreamParam& description,
                   TrackParam* track,
                   int32_t kind,
                   bool generate,
                   bool register_ssrc);
  // A non-zero SSRC from the secure random generator, never handed out by
  // this manager before.
  uint32_t GenerateSsrc();

  // Empties the table, then the SSRC map.
  void Clear();
  size_t StreamCount();
  size_t SsrcCount();
  std::string GetFirstUrl();
  std::string GetFirstTraceId();

 private:
  int32_t FindStreamId(const std::string& url);  // streams_mutex_ held
  int32_t CreateNewStreamIdLocked(const std::string& url, int32_t service);

  std::mutex streams_mutex_;
  std::map<int32_t, StreamInfoRef> streams_;  // guarded by streams_mutex_
  std::mutex ssrc_mutex_;
  std::map<uint32_t, int32_t> ssrc_map_;  // guarded by ssrc_mutex_
  uint32_t next_id_ = 0;                  // guarded by streams_mutex_
  bool first_stream_pending_ = true;      // guarded by streams_mutex_
  std::string first_url_;                 // guarded by streams_mutex_
  std::string first_trace_id_;            // guarded by streams_mutex_
  std::mutex generator_mutex_;
  std::set<uint32_t> ssrcs_handed_out_;  // guarded by generator_mutex_
};

}  // namespace zephnet

#endif  // NETSDK_ENGINE_STREAM_INFO_MANAGER_H_
