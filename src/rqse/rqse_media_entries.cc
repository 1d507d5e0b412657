// The media entries of the engine interface: encoded frames of the
// published streams, received packets and the external audio decoder.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/audio/audio_frame.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "core/buffer.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"
#include "rqse/rqse_media.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_coding/encoded_image.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

using namespace webrtc_qos;  // NOLINT: the C interface

namespace {

// Shared by the refusals in rqse_send_video. It takes the frame by reference, so the null check
// has to come first.
void LogFrame(const char* what, uint32_t ssrc, const rqse_video_frame& f) {
  RTC_LOG(LS_ERROR) << "<RQSE> " << what << "::  ssrc " << ssrc << " pic_id "
                    << f.pic_id << " temp_idx " << static_cast<int>(f.temp_idx)
                    << " frame_type " << f.frame_type;
}

}  // namespace

// Repacks the caller's encoded frame as an EncodedImage and a CodecSpecificHeader and hands both
// to the send stream of this ssrc. The refusals run in order: unknown ssrc, suspended stream,
// empty frame, then the verdict of the dynamic control. Each returns false before onEncodedFrame
// is reached.
bool rqse_send_video(rqse_handle_s* h,
                     uint32_t ssrc,
                     const rqse_video_frame* frame) {
  // A null handle is no success: the caller would count a frame as sent.
  if (!h || !frame)
    return false;
  // Held until the return, because v refers into send_video_streams and its stream is used down to
  // the last line.
  std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
  auto it = h->send_video_streams.find(ssrc);
  if (it == h->send_video_streams.end())
    return false;
  const rqse_handle_s::VideoSend& v = it->second;
  bool suspended;
  {
    // The suspended flag sits in a second map with its own mutex, taken inside pub_lock and held
    // just for this lookup. Code that needs both locks must keep that order, or two threads could
    // deadlock. An ssrc missing from this map counts as not suspended.
    std::lock_guard<std::mutex> map_lock(h->context.video_map_mutex);
    auto p = h->context.send_video_map.find(ssrc);
    suspended = p != h->context.send_video_map.end() && p->second.suspended;
  }
  if (suspended) {
    LogFrame("stream suspended", ssrc, *frame);
    return false;
  }
  const uint8_t* bytes = frame->buffer ? frame->buffer->payload() : nullptr;
  const int32_t length = frame->buffer ? frame->buffer->size() : 0;
  // A missing buffer, a null payload and a zero or negative size all end here, so the casts of
  // length to unsigned types below can't turn a negative size into a huge one.
  if (!bytes || length <= 0) {
    LogFrame("empty frame", ssrc, *frame);
    return false;
  }
  VideoDynamicControl* control = v.stream->dynamic_control;
  // Whole milliseconds: 1,234,567 us becomes 1234 ms and an RTP timestamp of 111,060, which
  // rqse_get_video_frame's conversion turns into 1,234,000 us. The part below a millisecond is
  // lost.
  const int64_t capture_ms = frame->capture_time_us / 1000;
  if (control) {
    VideoDynamicInfo info;
    info.ssrc = ssrc;
    info.track_name = v.track_name;
    info.has_frame = true;
    info.width = frame->width;
    info.height = frame->height;
    info.frame_byte = frame->frame_byte;
    info.length = static_cast<uint32_t>(length);
    info.key_frame = frame->frame_type == 1;
    info.capture_ms = capture_ms;
    info.duration = frame->duration;
    // The frame is reported before the status is read, so a frame refused below has been reported
    // as well. With bypass_bitrate_control set the report is still made, but the status no longer
    // stops the frame.
    control->UpdateVidoDynamicInfo(info);
    if (!h->context.bypass_bitrate_control &&
        control->GetStatus().allowed == 0) {
      LogFrame("stream not avaliable", ssrc, *frame);
      return false;
    }
  }
  EncodedImage image;
  // The image borrows the caller's bytes and nothing is copied here, so the frame's buffer must
  // stay alive until onEncodedFrame returns. The cast is there because the image's pointer isn't
  // const.
  image.buffer = const_cast<uint8_t*>(bytes);
  image.length = static_cast<size_t>(length);
  image.size = static_cast<size_t>(length);
  image.capture_time_ms = capture_ms;
  // The RTP video clock runs at 90 kHz: receivers time frames, and RTCP
  // sender reports extrapolate, at that rate.
  image.timestamp = static_cast<uint32_t>(capture_ms * 90);
  image.frame_type =
      frame->frame_type == 1 ? EncodedImage::kKey : EncodedImage::kDelta;
  image.rotation = static_cast<int32_t>(frame->reserved);
  image.content_type = v.stream_type == 4 ? 1 : 0;
  CodecSpecificHeader header;
  header.codec_type = frame->codec_type;
  header.temp_idx = frame->temp_idx;
  header.pic_id = frame->pic_id;
  for (int i = 0; i < 4; ++i)
    header.header[i] = frame->header[i];
  // Has to agree with image.frame_type above: in both, a frame_type of 1 means key and any other
  // value goes out as not key.
  header.key = frame->frame_type == 1;
  header.ref_pic_delta = frame->ref_pic_delta;
  return v.stream->onEncodedFrame(image, header, nullptr, frame);
}

// Unlike video, the suspended flag is part of the stream's own map entry, so pub_lock alone covers
// it. An unknown or suspended ssrc returns false without a log line.
bool rqse_send_audio(rqse_handle_s* h, uint32_t ssrc, rqse_audio_frame frame) {
  if (!h)
    return false;
  std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
  auto it = h->send_audio_map.find(ssrc);
  if (it == h->send_audio_map.end() || it->second.suspended)
    return false;
  const bool sent = it->second.stream->SendAudioData(frame);
  // Runs whether or not SendAudioData succeeded; the result is kept first so that it is still what
  // the caller gets.
  it->second.stream->OnSendTime(rtc::TimeMillis());
  return sent;
}

// Checks a received packet and passes it to the call. A null desc means media type 0, not for_bwe
// and not from cache, so such a packet has its padding stripped like other media.
void rqse_add_rtp(rqse_handle_s* h,
                  uint8_t* packet,
                  size_t length,
                  const rqse_rtp_desc* desc) {
  if (!h || !packet || !h->call)
    return;
  // Stamped before the checks, so time spent checking and logging doesn't count as network delay.
  const int64_t arrival_us = rtc::TimeMicros();
  const int32_t media = desc ? desc->media_type : 0;
  const uint8_t for_bwe = desc ? desc->for_bwe : 0;
  const uint8_t from_cache = desc ? desc->from_cache : 0;
  // May shorten the local length and clear the padding bit in the caller's own packet, which
  // therefore has to be writable.
  if (!rqse_check_rtp_packet(packet, &length, for_bwe))
    return;
  h->call->DeliverRtp(media, packet, length, arrival_us, for_bwe != 0,
                      from_cache != 0);
}

void rqse_add_rtcp(rqse_handle_s* h,
                   const uint8_t* packet,
                   size_t length,
                   const rqse_rtcp_desc* desc) {
  if (!h || !packet || !h->call)
    return;
  // The length limits above apply to RTP; RTCP goes on with the length it was given.
  h->call->DeliverRtcp(desc ? desc->media_type : 0, packet, length);
}

// Hands an encoded frame to the registered decoder callback and returns the callback's own result.
// A null handle or frame, or no callback, gives -1; decoded is passed on unchecked, so the
// callback sees a null there.
int64_t rqse_audio_decode(rqse_handle_s* h,
                          uint32_t ssrc,
                          const rqse_audio_encoded_frame* encoded,
                          rqse_audio_decoded_frame* decoded) {
  if (!h || !encoded)
    return -1;
  rqse_audio_decode_callback callback;
  void* user_data;
  {
    // Callback and user data are copied under one lock so that they belong together. The call
    // itself is made after the lock is released: callbacks_lock isn't recursive, and a callback
    // that led back to it would deadlock.
    std::lock_guard<std::mutex> lock(h->callbacks_lock);
    callback = h->callbacks.audio_decode;
    user_data = h->callbacks.audio_decode_data;
  }
  if (!callback) {
    RTC_LOG(LS_WARNING) << "<RQSE> audio_decode_cb is null, ssrc:" << ssrc;
    return -1;
  }
  return callback(user_data, ssrc, encoded, decoded);
}

// Feeds the outcome of the caller's decoding back to the receive stream of this ssrc. A result for
// an unknown ssrc is dropped silently, as can happen when a stream is gone before its last result
// arrives.
void rqse_add_video_decoded_result(rqse_handle_s* h,
                                   uint32_t ssrc,
                                   const rqse_video_decoded_result* r) {
  if (!h || !r)
    return;
  std::lock_guard<std::recursive_mutex> lock(h->sub_lock);
  auto it = h->recv_video_streams.find(ssrc);
  if (it == h->recv_video_streams.end())
    return;
  webrtc_qos::VideoDecodeResult d;
  d.result = r->rsult;
  d.idr_nr = r->idr_nr;
  d.cur_fn = r->cur_fn;
  d.rpsi = r->rpsi;
  d.send_rpsi = r->send_rpsi;
  d.hardware_decoding = r->hardware_decoding;
  d.picture_id = r->picture_id;
  d.decode_cost_ms = r->decode_cost_ms;
  d.qp = r->qp;
  d.further = r->further;
  d.render_time_ms = r->render_time_ms;
  d.complete = r->complete;
  d.non_stand_scc = r->non_stand_scc;
  d.non_stand_rcc = r->non_stand_rcc;
  it->second->OnDecodeResult(d);
}

// Pulls one block of PCM from the receive stream. The caller owns the returned record and gives it
// back through rqse_release_audio_frame; null means no stream, a failed pull or an unusable sample
// count.
rqse_pulled_audio* rqse_get_audio_frame(rqse_handle_s* h, uint32_t ssrc) {
  if (!h)
    return nullptr;
  std::lock_guard<std::recursive_mutex> lock(h->sub_lock);
  auto it = h->recv_audio_streams.find(ssrc);
  if (it == h->recv_audio_streams.end())
    return nullptr;
  auto frame = std::make_unique<webrtc::AudioFrame>();
  bool muted = false;
  if (it->second->GetAudioFrameWithInfo(frame.get(), &muted) != 0)
    return nullptr;
  const size_t samples = frame->samples_per_channel_ * frame->num_channels_;
  // The upper bound keeps the copy below inside data_. A block of 480 samples in 2 channels is 960
  // samples, or 1920 bytes.
  if (samples == 0 || samples > webrtc::AudioFrame::kMaxDataSizeSamples)
    return nullptr;
  const int32_t bytes = static_cast<int32_t>(samples * sizeof(int16_t));
  // The trailing parentheses zero the array, which is what makes a muted block come out as silence
  // when the copy is skipped.
  uint8_t* pcm = new uint8_t[bytes]();
  // A muted block is silence: its samples were never written.
  if (!muted && !frame->muted_)
    std::memcpy(pcm, frame->data_, static_cast<size_t>(bytes));
  auto* buffer =
      new avbase::ReferCountedObject<avbase::Buffer>(pcm, bytes, true, true);
  // This is the reference that rqse_release_audio_frame drops.
  buffer->AddRef();
  // Fields not set below stay zero. The record comes from calloc, so it must go back through free,
  // not delete.
  auto* out = static_cast<rqse_pulled_audio*>(
      std::calloc(1, sizeof(rqse_pulled_audio)));
  out->channels = static_cast<uint16_t>(frame->num_channels_);
  // The rate the samples were made at: a decoder's output rate need not be
  // the RTP clock rate the stream was signalled with (G.722: 8000 signalled,
  // 16000 decoded).
  out->sample_rate = static_cast<uint32_t>(frame->sample_rate_hz_);
  out->samples_per_channel = static_cast<uint32_t>(frame->samples_per_channel_);
  out->ssrc = ssrc;
  out->buffer = buffer;
  return out;
}

// Pulls one encoded frame from the receive stream and repacks it as the caller's record, to be
// returned through rqse_release_video_frame. sub_lock covers just the lookup and Decode; the rest
// works on the local pulled.
rqse_video_frame* rqse_get_video_frame(rqse_handle_s* h, uint32_t ssrc) {
  if (!h)
    return nullptr;
  PulledVideoFrame pulled;
  {
    std::lock_guard<std::recursive_mutex> lock(h->sub_lock);
    auto it = h->recv_video_streams.find(ssrc);
    if (it == h->recv_video_streams.end() || !it->second->Decode(&pulled))
      return nullptr;
  }
  const EncodedImage& image = pulled.image;
  // The record's buffer adopts the frame's bytes (new[]): no copy. A frame
  // without bytes still gets an empty buffer, so the caller's release is
  // the same either way.
  const bool adopt = pulled.bitstream && image.buffer == pulled.bitstream.get();
  // release() gives up ownership; otherwise the bytes would be freed with pulled on return while
  // the buffer still pointed at them. When nothing is adopted, length is 0 as well.
  uint8_t* bytes = adopt ? pulled.bitstream.release() : nullptr;
  const int32_t length = bytes ? static_cast<int32_t>(image.length) : 0;
  auto* buffer =
      new avbase::ReferCountedObject<avbase::Buffer>(bytes, length, true, true);
  buffer->AddRef();
  auto* out =
      static_cast<rqse_video_frame*>(std::calloc(1, sizeof(rqse_video_frame)));
  out->width = static_cast<uint16_t>(image.encoded_width);
  out->height = static_cast<uint16_t>(image.encoded_height);
  out->buffer = buffer;
  out->ssrc = ssrc;
  // The sending engine stamps frames with its capture milliseconds on the
  // 90 kHz clock (rqse_send_video); the 32-bit stamp wraps every 13.25 h.
  out->capture_time_us = static_cast<int64_t>(image.timestamp) * 1000 / 90;
  out->codec_type = static_cast<uint32_t>(pulled.codec_type);
  // The reverse of the mapping in rqse_send_video, except that delta comes back as 2 and any other
  // type as 0.
  out->frame_type = image.frame_type == EncodedImage::kKey     ? 1
                    : image.frame_type == EncodedImage::kDelta ? 2
                                                               : 0;
  out->reserved = static_cast<uint32_t>(image.rotation);
  const CodecSpecificInfoH264& h264 = pulled.codec_specific.codecSpecific.H264;
  out->temp_idx = h264.temporal_id;
  // Narrowed to signed 16 bits, so an id of 65535 reads as -1 here.
  out->pic_id = static_cast<int16_t>(pulled.picture_id);
  out->value16 = pulled.picture_id;
  out->render_time_ms = pulled.render_time_ms;
  out->qp = static_cast<uint32_t>(image.qp);
  out->content_type = image.content_type;
  out->complete = image.complete_frame ? 1 : 0;
  out->scc = h264.non_stand_scc;
  out->rcc = h264.non_stand_rcc;
  out->ref_pic_delta = static_cast<int8_t>(h264.ref_picid_delta);
  return out;
}

// For records made by rqse_get_video_frame. The buffer's reference is dropped before the record is
// freed, since the pointer to it lives in the record.
void rqse_release_video_frame(rqse_video_frame* frame) {
  if (!frame)
    return;
  if (frame->buffer)
    frame->buffer->Release();
  std::free(frame);
}

void rqse_release_audio_frame(rqse_pulled_audio* frame) {
  if (!frame)
    return;
  if (frame->buffer)
    frame->buffer->Release();
  std::free(frame);
}

// Overwrites whatever the record held, so it belongs before the record is filled.
void rqse_audio_frame_init(rqse_audio_decoded_frame* frame) {
  if (frame)
    std::memset(frame, 0, sizeof(*frame));
}
