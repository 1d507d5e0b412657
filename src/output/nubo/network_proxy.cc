/*
 * Publishes one audio and video stream through the network SDK's handle and relays the SDK's
 * answers. Init configures the handle and keeps the parameters that Publish later turns into
 * tracks; Publish stores the stream id that both send methods and UnPublish check first, returning
 * -1 while it is negative. Outgoing packets become SDK frames, get their clocks converted and are
 * written under their track's label. In the other direction the SDK's results and media events
 * update the stream id, call the plugin's callback and go out as event reports. The stream id and
 * the capture delay totals are atomics because both directions touch them.
 */
#include "output/nubo/network_proxy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"
#include "core/event_report.h"
#include "core/media_packet.h"
#include "core/video_packet.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/rtp.h"

namespace avcore {

namespace {

constexpr char kNetworkProxyTag[] = "NetworkProxy";

// The network SDK's log lines, into the pipeline's log core.
void NetworkProxySdkLog(void*, uint32_t level, const char* line, int32_t) {
  // A level outside 1 to 4 comes back as -1 and its line is dropped.
  const int severity =
      NetworkProxy::SeverityForSdkLevel(static_cast<int>(level));
  if (severity < 0 || !line)
    return;
  const auto sev = static_cast<rtc::LoggingSeverity>(severity);
  if (rtc::LogMessage::IsLoggable(sev))
    rtc::LogMessage(__FILE__, __LINE__, sev).stream() << line;
}

// What a media event does besides being reported.
enum class NetEventAction {
  kBitrate,
  kKeyFrameStrategy,
  kFirstMedia,
  // Several codes share this action, so the code itself is handed to LostConnection for the plugin
  // to tell them apart.
  kLost,
  kStats,
  kRecovered,
  kDnsFailed,
};

struct NetEventRow {
  int32_t code;
  NetEventAction action;
  const char* name;  // for the first-media lines
};

// Having a row and being reported are independent: codes 6, 23 and 28 act but are not in the
// reported set. Keep the codes unique, because the lookup in OnMediaEvents runs to the end and a
// later duplicate would win.
constexpr NetEventRow kNetEventRows[] = {
    {5, NetEventAction::kBitrate, nullptr},
    {6, NetEventAction::kKeyFrameStrategy, nullptr},
    {7, NetEventAction::kFirstMedia, "KNetEventFirstAudioRtpPub"},
    {8, NetEventAction::kFirstMedia, "KNetEventFirstVideoRtpPub"},
    {9, NetEventAction::kFirstMedia, "KNetEventFirstVideoFramePub"},
    {10, NetEventAction::kFirstMedia, "KNetEventFirstAudioFramePub"},
    {21, NetEventAction::kLost, nullptr},
    {23, NetEventAction::kLost, nullptr},
    {24, NetEventAction::kLost, nullptr},
    {27, NetEventAction::kStats, nullptr},
    {28, NetEventAction::kRecovered, nullptr},
    {39, NetEventAction::kDnsFailed, nullptr},
};

// The codes whose events go to the engine as reports; built once.
const std::set<int32_t>& NetworkProxyReportedCodes() {
  // Events arrive on the SDK's threads, so call_once guards the first use. The set is never
  // deleted, which keeps the returned reference valid even during process shutdown.
  static std::once_flag once;
  static std::set<int32_t>* codes = nullptr;
  std::call_once(once, [] {
    codes = new std::set<int32_t>{5, 27, 7, 8, 9, 10, 22, 39, 24, 21};
    DUV_LOGI(kNetworkProxyTag, "create hasher, size=%d",
             static_cast<int>(codes->size()));
  });
  return *codes;
}

// The object's address in decimal, so the open and close reports of one proxy carry the same text
// and can be paired.
std::string NetworkProxyIdentity(const void* self) {
  return std::to_string(reinterpret_cast<uintptr_t>(self));
}

// The first positive value, or 0 when neither is: (0, 500) gives 500 and (-3, 0) gives 0.
int64_t NetworkProxyPositiveOr(int64_t a, int64_t b) {
  return a > 0 ? a : (b > 0 ? b : 0);
}

}  // namespace

NetworkProxy::NetworkProxy(Callback* callback, MicroCoreHandler* report_core)
    : callback_(callback),
      report_core_(report_core),
      net_(std::make_shared<zephnet::ZephNet>()) {
  // A static call with a null user pointer: logging is not tied to this proxy, and each new proxy
  // sets it again. The level is taken once, here; if the minimum severity is raised later, the
  // IsLoggable test in the callback still filters the lines.
  zephnet::ZephNet::SetLogCallback(
      nullptr, &NetworkProxySdkLog,
      SdkLevelForSeverity(rtc::LogMessage::GetMinLogSeverity()));
}

// Does not call Destroy, so the close report is sent only if the owner calls Destroy beforehand.
NetworkProxy::~NetworkProxy() = default;

// Folds six severities into four levels, so the way back is not exact: severity 2 becomes level 2,
// which SeverityForSdkLevel turns into 3. An unknown severity gets the same level as 2 and 3.
int NetworkProxy::SdkLevelForSeverity(int severity) {
  switch (severity) {
    case 0:
    case 1:
      return 1;
    case 2:
    case 3:
      return 2;
    case 4:
      return 3;
    case 5:
      return 4;
    default:
      return 2;
  }
}

// Where two severities share a level, the higher one is returned, so a line that the SDK lets
// through at the minimum level also passes the pipeline's own filter.
int NetworkProxy::SeverityForSdkLevel(int level) {
  switch (level) {
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 4;
    case 4:
      return 5;
    default:
      return -1;
  }
}

int NetworkProxy::Init(const NetworkProxyInitParams& params) {
  if (!net_) {
    DUV_LOGE(kNetworkProxyTag, "Init error, net sdk is null");
    return -1;
  }
  // Publish builds its tracks from this copy, so Init has to run first; otherwise the tracks get
  // the zero defaults for size, rate and bitrate.
  params_ = params;
  auto create = std::make_unique<zephnet::CreateParam>();
  // The handle calls back into this object for publish results and media events.
  create->callback = this;
  create->config = {{"heartbeat_response_timeout", "10000"},
                    {"heartbeat_retransmission_interval", "2000"},
                    {"trans_stats_interval", "4000"},
                    {"qos_stats_interval", "4000"}};
  const int result = net_->Create(*create);
  // Moved only after Create has read the record, since `create` is null from here on.
  last_create_ = std::move(create);
  zephnet::UserConfig config;
  config.type = 3;
  config.client_role = 0;
  config.word5 = 2;
  net_->SetUserConfig(config);
  Report("kNetEventEngineOpen", NetworkProxyIdentity(this));
  return result;
}

int NetworkProxy::Destroy() {
  if (!net_) {
    DUV_LOGE(kNetworkProxyTag, "Net sdk is null");
    return -1;
  }
  const int result = net_->Destory();
  Report("kNetEventEngineClose", NetworkProxyIdentity(this));
  return result;
}

// Without a handle the answer is 0, the same as when nothing has been sent yet.
uint64_t NetworkProxy::SentBytes() {
  return net_ ? net_->SentBytes() : 0;
}

void NetworkProxy::Reset() {
  if (!net_) {
    DUV_LOGE(kNetworkProxyTag, "Net sdk is null");
    return;
  }
  // Cleared before the SDK's reset: sends that start from now on are refused, and a failure
  // reported for the abandoned publish no longer matches the current id, so OnPublishResult treats
  // it as stale.
  stream_id_ = -1;
  ++reset_calls_;
  net_->Reset();
}

int NetworkProxy::Publish(const std::string& url) {
  if (!net_) {
    DUV_LOGE(kNetworkProxyTag, "Init error, net sdk is null");
    return -1;
  }
  url_ = url;
  // No real sample rate equals 0, so the new stream's first audio frame takes its stamp from its
  // pts instead of continuing the previous stream's clock.
  audio_stamp_rate_ = 0;
  zephnet::StreamParam stream;
  stream.url = url;
  stream.stream_mode = 1;
  // The counts must agree with the entries filled below, one in each array.
  stream.video_track_count = 1;
  stream.audio_track_count = 1;
  zephnet::VideoTrackParam& video = stream.video_tracks[0];
  video.track_label = kVideoLabel;
  video.codec = params_.video_codec;
  video.bitrate_bps = static_cast<uint32_t>(params_.video_bitrate);
  video.fps = params_.video_fps;
  video.width = params_.video_width;
  video.height = params_.video_height;
  video.ltr = 0;
  zephnet::AudioTrackParam& audio = stream.audio_tracks[0];
  audio.track_label = kAudioLabel;
  // The same code that SendAudioPacket puts on AAC frames.
  audio.codec = 1006;
  audio.sample_rate = params_.audio_sample_rate;
  audio.channels = params_.audio_channels;
  audio.profile_ = 1;
  ++publish_calls_;
  const int id = net_->Publish(stream, params_.client_id);
  // A negative result is stored too, which keeps the send methods refusing. If a success arrives
  // on an SDK thread before this store, OnPublishResult finds a different id and stores the
  // result's own.
  stream_id_ = id;
  return id;
}

int NetworkProxy::UnPublish() {
  if (!net_) {
    DUV_LOGE(kNetworkProxyTag, "Net sdk is null");
    return -1;
  }
  // Loaded once, so the value checked is the value used even if an SDK thread changes the id in
  // between.
  const int32_t id = stream_id_.load();
  if (id < 0) {
    DUV_LOGE(kNetworkProxyTag, "Stream id is error, stream_id=%d", id);
    return -1;
  }
  ++unpublish_calls_;
  // The id is not cleared here but in OnUnPublishResult, so packets sent before that result still
  // reach the SDK.
  return net_->UnPublish(id, std::string());
}

uint32_t NetworkProxy::SampleStamp(int32_t sample_rate, int64_t pts_ms) {
  // 64-bit product: 48 kHz overflows 32 bits after about 45 s. The sample
  // clock then wraps, as RTP time stamps do.
  const int64_t samples = static_cast<int64_t>(sample_rate) * pts_ms / 1000;
  // Going through the unsigned type makes the wrap well defined. At 48 kHz, 100,000 ms is
  // 4,800,000,000 samples, which is kept as 505,032,704.
  return static_cast<uint32_t>(static_cast<uint64_t>(samples));
}

// Keeps the age of the time and changes only the clock: a capture 40 ms before the current wall
// time becomes TimeMillis() - 40.
int64_t NetworkProxy::ModuleClockMs(int64_t wall_ms) {
  return wall_ms - rtc::TimeUTCMicros() / rtc::kNumMicrosecsPerMillisec +
         rtc::TimeMillis();
}

// Two clocks leave here: time_ms comes from the capture time, while rtp_timestamp follows the
// count of samples and uses pts to start and to detect gaps.
int NetworkProxy::SendAudioPacket(const std::shared_ptr<AudioPacket>& packet,
                                  int64_t capture_time_us) {
  if (!net_) {
    DUV_LOGE(kNetworkProxyTag, "Net sdk is null");
    return -1;
  }
  const int32_t id = stream_id_.load();
  if (id < 0) {
    DUV_LOGE(kNetworkProxyTag, "Stream id is error, stream_id=%d", id);
    return -1;
  }
  if (!packet)
    return -1;
  auto frame = zephnet::AudioPacket::Create(packet->data, packet->size);
  frame->codec = packet->codec_id == AudioPacket::kCodecAac ? 1006 : 0;
  // Milliseconds, unlike video frames, whose pts is scaled to 90 kHz.
  frame->pts = frame->dts = packet->pts;
  frame->time_ms =
      capture_time_us > 0
          ? ModuleClockMs(capture_time_us / rtc::kNumMicrosecsPerMillisec)
          : rtc::TimeMillis();
  frame->sample_rate = packet->sample_rate;
  frame->channels = packet->channels;
  // Each AAC frame holds 1024 samples: the RTP clock advances by exactly
  // that, where stamps from the ms timeline would step by 1008 or 1056. A
  // step that differs by more than half a frame is a gap in the audio (a
  // frame lost upstream, a pause), and the clock takes the timeline's
  // stamp again so that it stays on the capture times.
  const uint32_t from_pts = SampleStamp(packet->sample_rate, packet->pts);
  uint32_t stamp = from_pts;
  // A config packet carries no audio samples, so it takes the timeline's stamp and leaves the
  // running clock alone; counting it would push later frames 1024 samples ahead.
  if ((packet->packet_type & kPacketConfig) == 0) {
    if (audio_stamp_rate_ == packet->sample_rate) {
      const uint32_t next = last_audio_stamp_ + kAacFrameSamples;
      // The signed difference stays right across the 32-bit wrap: 10 against 4294967290 gives 16.
      // At 48 kHz, pts 0 then 21 gives from_pts 1008 and next 1024, off by -16, so 1024 is used.
      // If pts then jumps to 100, from_pts is 4800 against 2048, beyond 512, and 4800 is taken.
      const int32_t off = static_cast<int32_t>(from_pts - next);
      if (off <= static_cast<int32_t>(kAacFrameSamples / 2) &&
          off >= -static_cast<int32_t>(kAacFrameSamples / 2))
        stamp = next;
    }
    // The stamp sent is remembered, not the one from pts, so millisecond rounding cannot build up
    // from frame to frame.
    last_audio_stamp_ = stamp;
    audio_stamp_rate_ = packet->sample_rate;
  }
  frame->rtp_timestamp = stamp;
  // The new pointer takes its own count, so the packet stays alive when `frame` goes out of scope.
  return net_->WriteFrame(id, kAudioLabel,
                          rtc::scoped_refptr<zephnet::Packet>(frame.get()));
}

// Run it once per buffer: a start code reads as a length of 1, so a second pass would misread
// units already rewritten.
int NetworkProxy::RewriteLengthPrefixes(uint8_t* data, int32_t size) {
  // An empty buffer counts as zero units and not as an error, even when the pointer is null.
  if (!data || size <= 0)
    return size == 0 ? 0 : -1;
  int units = 0;
  // 64 bits, so adding a length close to 2^31 cannot overflow.
  int64_t offset = 0;
  while (offset < size) {
    uint8_t* p = data + offset;
    const int64_t left = size - offset;
    // With fewer than 4 bytes left the prefix is not read at all, as that would run past the
    // buffer.
    const uint32_t length = left < 4
                                ? 0
                                : (static_cast<uint32_t>(p[0]) << 24) |
                                      (static_cast<uint32_t>(p[1]) << 16) |
                                      (static_cast<uint32_t>(p[2]) << 8) | p[3];
    // Only a unit that lies wholly inside the buffer becomes a start-code
    // unit: a length past the end would have the receiver read beyond it.
    if (left < 4 || (p[0] & 0x80) != 0 || length == 0 ||
        static_cast<int64_t>(length) + 4 > left) {
      DUV_LOGD(kNetworkProxyTag, "read size %d size %d sliceLength %d",
               static_cast<int>(offset), static_cast<int>(size),
               static_cast<int>(length));
      // Negative even when the first unit fails: -1 with nothing rewritten, -3 after two units.
      // Units already rewritten are not restored.
      return -1 - units;
    }
    // A start code is as long as the prefix it replaces, so nothing moves. For 00 00 00 02 AA BB
    // 00 00 00 01 CC the offset goes 0, 6, 11 and the result is 2.
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = 1;
    ++units;
    offset += static_cast<int64_t>(length) + 4;
  }
  return units;
}

int NetworkProxy::SendVideoPacket(const std::shared_ptr<VideoPacket>& packet,
                                  const uint8_t* prefix,
                                  int32_t prefix_size,
                                  const uint8_t* prefix2,
                                  int32_t prefix2_size) {
  if (!net_) {
    DUV_LOGE(kNetworkProxyTag, "Net sdk is null");
    return -1;
  }
  const int32_t id = stream_id_.load();
  if (id < 0) {
    DUV_LOGE(kNetworkProxyTag, "Stream id is error, stream_id=%d", id);
    return -1;
  }
  if (!packet || packet->size < 0)
    return -1;
  // A null pointer or a negative size means that the prefix is absent; the frame is still sent.
  if (!prefix || prefix_size < 0)
    prefix_size = 0;
  if (!prefix2 || prefix2_size < 0)
    prefix2_size = 0;
  // Summed in 64 bits because three 32-bit sizes can exceed the range that the packet's size
  // allows.
  const int64_t total =
      static_cast<int64_t>(packet->size) + prefix_size + prefix2_size;
  if (total > INT32_MAX)
    return -1;
  const int32_t n = static_cast<int32_t>(total);
  auto frame = zephnet::VideoPacket::Create(n);
  // A null data pointer is accepted only for an empty frame, where nothing is written.
  if (!frame->buffer || (n > 0 && !frame->buffer->data()))
    return -1;
  uint8_t* out = frame->buffer->data();
  // Zero sizes skip the copy because the source may be null, which memcpy does not allow even for
  // 0 bytes.
  if (prefix2_size)
    memcpy(out, prefix2, prefix2_size);
  if (prefix_size)
    memcpy(out + prefix2_size, prefix, prefix_size);
  if (packet->size)
    memcpy(out + prefix2_size + prefix_size, packet->data, packet->size);

  // Key frames carry their times too: the capture time becomes the frame's
  // RTP timestamp, and an IDR stamped 0 would jump the receiver's clock back.
  const int64_t capture =
      NetworkProxyPositiveOr(packet->capture_time_ms, packet->time_a);
  const int64_t input = packet->input_time_ms > 0 ? packet->input_time_ms : 0;
  // The module stamps RTP and extrapolates sender reports on its own
  // clock; a frame without a capture time is taken as captured now.
  frame->time_ms = capture > 0 ? ModuleClockMs(capture) : rtc::TimeMillis();
  frame->begin_ms = input;
  frame->end_ms = packet->output_time_ms > 0 ? packet->output_time_ms : 0;
  // Both times must be known, or the difference would distort the average. Capture 1000 and input
  // 1012 add 12 ms; the statistics event in OnMediaEvents drains the totals.
  if (capture > 0 && input > 0) {
    capture_delay_sum_ += input - capture;
    ++capture_delay_count_;
  }
  // Works on the copy in `out`, so the caller's packet keeps its length prefixes. The prefixes are
  // part of the walk and must be length-prefixed units too.
  if (RewriteLengthPrefixes(out, n) < 0) {
    // A frame sent in part (some units still length-prefixed) would reach
    // the receiver corrupted: it is not sent at all.
    ++refused_frames_;
    DUV_LOGW(kNetworkProxyTag,
             "video frame refused, malformed length prefix, pts=%lld size=%d "
             "refused=%lld",
             static_cast<long long>(packet->pts), n,
             static_cast<long long>(refused_frames_.load()));
    return -1;
  }
  // Milliseconds to 90 kHz ticks: 40 ms becomes 3600.
  frame->pts = frame->dts = packet->pts * 90;
  frame->width = packet->width;
  frame->height = packet->height;
  frame->codec = packet->codec == VideoPacket::kCodecH264 ? 3 : 4;
  frame->frame_type = packet->packet_type == kVideoPacketKey ? 5 : 0;
  // Picture ids are 15 bits on the wire, so they fit the engine's signed
  // field; the delta is a small count of pictures.
  frame->picture_id = static_cast<int16_t>(packet->picture_id & 0x7fff);
  frame->temporal_index = packet->temporal_layer;
  // Clamped before narrowing: 200 becomes 127, where a bare cast to 8 bits would give -56.
  frame->ref_picture_delta =
      static_cast<int8_t>(std::min<int>(packet->reference_picture_delta, 127));
  return net_->WriteFrame(id, kVideoLabel,
                          rtc::scoped_refptr<zephnet::Packet>(frame.get()));
}

void NetworkProxy::OnPublishResult(const zephnet::StreamResult& result,
                                   int code) {
  // With current id 7, a failure for 6 is only logged and reported, while one for 7 reaches the
  // plugin. So does a failure with a negative id, since it cannot be matched to another stream.
  const int32_t current = stream_id_.load();
  if (code != 0 && result.stream.stream_id >= 0 &&
      result.stream.stream_id != current) {
    // A publish this proxy gave up (a reset before a republish fails the
    // one in flight): its failure says nothing about the current stream.
    DUV_LOGW(kNetworkProxyTag,
             "Stale publish result, stream_id=%d, current stream_id=%d, "
             "code=%d",
             result.stream.stream_id, current, code);
  } else if (callback_) {
    if (code != 0) {
      callback_->OnPublishFailure(code, PublishFailureCause(result, code));
    } else {
      // The stream id first: the plugin sends as soon as it hears success.
      const int32_t id = result.stream.stream_id;
      const int32_t last = stream_id_.load();
      if (id != last) {
        DUV_LOGE(kNetworkProxyTag,
                 "Stream id is error, last stream_id=%d, OnPublish result "
                 "stream_id=%d",
                 last, id);
        stream_id_ = id;
      }
      // The server's trace id travels in the stream record; the result's
      // own is the one this client sent.
      callback_->OnPublishSuccess(result.stream.trace_id);
    }
  }
  // Stale results are reported as well; only the plugin is spared them.
  Report("kNetEventPublish", zephnet::PubResultToString(result, code));
}

void NetworkProxy::OnUnPublishResult(const zephnet::StreamIdResult& result,
                                     int code) {
  // From here on sends and UnPublish return -1 until a new id is stored.
  stream_id_ = -1;
  Report("kNetEventUnPublish", zephnet::UnPubResultToString(result, code));
}

// The event is read during the call only, neither kept nor freed. Without a callback nothing
// happens, not even the report.
void NetworkProxy::OnMediaEvents(zephnet::NetEventBase* event) {
  if (!callback_ || !event)
    return;
  const int32_t code = event->evt;
  const NetEventRow* row = nullptr;
  for (const NetEventRow& r : kNetEventRows) {
    if (r.code == code)
      row = &r;
  }
  // The concrete type is checked as well as the code here and in the cases below, so an event
  // whose type does not fit its code yields null instead of being misread.
  auto* transport = dynamic_cast<zephnet::TransportEvent*>(event);
  if (transport && code == zephnet::kNetEventTransportError) {
    const std::string cause = UnreachableCause(
        transport->server_addr, transport->server_port, transport->err_no);
    // An errno that UnreachableCause does not know gives empty text, and the plugin is not told.
    if (!cause.empty()) {
      DUV_LOGW(kNetworkProxyTag, "%s", cause.c_str());
      callback_->OnServerUnreachable(cause);
    }
  } else if (!row) {
    DUV_LOGE(kNetworkProxyTag,
             "OnMediaEvents, ssrc=%u, event is error event=%d", event->ssrc,
             code);
  } else {
    switch (row->action) {
      case NetEventAction::kBitrate: {
        auto* e = dynamic_cast<zephnet::VideoEncodingStatusStrategy*>(event);
        const int bitrate = e ? static_cast<int>(e->bitrate) : 0;
        DUV_LOGI(kNetworkProxyTag,
                 "OnMediaEvents, event type VideoEncodingStatusStrategy, "
                 "bitrate=%d",
                 bitrate);
        // Without the expected type the bitrate above is only a logged 0, which must not reach the
        // plugin as a real target.
        if (e)
          callback_->OnUpdateBitrate(bitrate);
        break;
      }
      case NetEventAction::kKeyFrameStrategy: {
        auto* e = dynamic_cast<zephnet::VideoEncodingEventStrategy*>(event);
        if (!e)
          break;
        DUV_LOGI(kNetworkProxyTag,
                 "OnMediaEvents, event type VideoEncodingEventStrategy, "
                 "ssrc=%u, drop_frame=%d, key_frame=%d, ltr=%lld",
                 event->ssrc, e->drop_frame, e->key_frame,
                 static_cast<long long>(e->ltr));
        if (e->key_frame == 1)
          callback_->OnRequestKeyFrame();
        break;
      }
      case NetEventAction::kFirstMedia:
        DUV_LOGI(kNetworkProxyTag, "OnMediaEvents, event type %s", row->name);
        break;
      case NetEventAction::kLost:
        callback_->LostConnection(code);
        break;
      case NetEventAction::kStats: {
        // exchange reads and clears in one step, so a delay added by a sending thread at that
        // moment is kept for this interval or the next. Delays of 12 and 20 ms give 32 / 2 = 16.
        const int64_t sum = capture_delay_sum_.exchange(0);
        int64_t count = capture_delay_count_.exchange(0);
        // With no timed frame in the interval this avoids dividing by zero, and the average comes
        // out as 0.
        if (count == 0)
          count = 1;
        if (auto* stats = dynamic_cast<zephnet::NetStats*>(event))
          callback_->OnGetNetworkStats(*stats, static_cast<int>(sum / count));
        break;
      }
      case NetEventAction::kRecovered:
        callback_->OnRecoveredConnection();
        break;
      case NetEventAction::kDnsFailed:
        callback_->OnDnsFailed();
        break;
    }
  }
  // Checked after every branch, so a code without a row, such as 22, is still reported.
  if (NetworkProxyReportedCodes().count(code))
    Report(zephnet::GetNetEventTag(code), event->ToString());
}

std::string NetworkProxy::PublishFailureCause(
    const zephnet::StreamResult& result,
    int code) {
  const std::string where =
      result.server.empty() ? "the server" : result.server;
  switch (code) {
    case -4: {
      std::string text = "no answer from " + where;
      const int64_t ms = result.status.sct;
      // Whole seconds, rounded down: 30000 gives "in 30 s" and 1999 gives "in 1 s". Shorter waits
      // are left out, as they would read "in 0 s".
      if (ms >= 1000)
        text += " in " + std::to_string(ms / 1000) + " s";
      return text;
    }
    case -8:
      return where + " refused the publish";
    default:
      return "the publish to " + where + " failed (code " +
             std::to_string(code) + ")";
  }
}

// Covers only the errno values that say the address cannot be reached; for others the empty result
// tells OnMediaEvents to stay silent.
std::string NetworkProxy::UnreachableCause(const std::string& ip,
                                           int32_t port,
                                           int32_t err) {
  const char* what = nullptr;
  switch (err) {
    case ECONNREFUSED:
      what = "port unreachable, nothing listens there";
      break;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      what = "host unreachable";
      break;
    case ENETUNREACH:
    case ENETDOWN:
      what = "network unreachable";
      break;
    default:
      return std::string();
  }
  return "no answer from " + ip + ":" + std::to_string(port) + " (" + what +
         ")";
}

// Every report of this class goes through here, with its text under the "netsdk" key; one without
// a tag is dropped.
void NetworkProxy::Report(const std::string& tag, const std::string& text) {
  if (tag.empty())
    return;
  SendEventReport(report_core_, kReportKindUsage, tag, {{"netsdk", text}});
}

}  // namespace avcore
