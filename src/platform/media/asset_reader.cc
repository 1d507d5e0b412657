/*
 * Decodes the audio track of a file or URL into interleaved 16-bit samples at the rate and channel
 * count the caller asks for. Open builds the chain of demuxer, decoder and resampler in a State
 * and installs it only once every step has succeeded. StartReading then seeks if a start time was
 * given, and CopyNextSampleBuffer pulls one chunk at a time until the decoder and then the
 * resampler run dry. The demuxer and resampler are called through pointers loaded at first use,
 * while the decoder is called directly.
 */
#include "platform/media/asset_reader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace platform {

namespace {

// Shared by all readers in the process and used up by the first Open that reaches its check.
std::atomic<bool> g_fail_next_composition{false};

// The rates a music file may have.
constexpr int kMinInputRate = 1000;
// Both limits are themselves accepted.
constexpr int kMaxInputRate = 768000;

// libavformat and libswresample bring some forty libraries that only
// background music needs: they are opened when the first reader opens, not
// with every program that links the SDK.
struct MediaCalls {
  // Taking the types from FFmpeg's headers lets the compiler check each call as if it were linked
  // normally.
  decltype(&avformat_network_init) network_init;
  decltype(&avformat_open_input) open_input;
  decltype(&avformat_find_stream_info) find_stream_info;
  decltype(&avformat_close_input) close_input;
  decltype(&av_find_best_stream) find_best_stream;
  decltype(&av_read_frame) read_frame;
  decltype(&av_seek_frame) seek_frame;
  decltype(&swr_alloc_set_opts2) resample_alloc;
  decltype(&swr_init) resample_init;
  decltype(&swr_free) resample_free;
  decltype(&swr_get_out_samples) resample_out_samples;
  decltype(&swr_convert) resample_convert;
  std::string error;  // why they could not be loaded, else empty
};

// Only the first missing name is kept in `error`, so several calls can run in a row and be judged
// once at the end. If av_read_frame and av_seek_frame were both missing, the text would be "no
// av_read_frame".
template <typename T>
bool Resolve(void* library, const char* name, T* call, std::string* error) {
  *call = reinterpret_cast<T>(dlsym(library, name));
  if (!*call && error->empty())
    *error = std::string("no ") + name;
  return *call != nullptr;
}

MediaCalls LoadMediaCalls() {
  MediaCalls c{};
  // The major version comes from the headers compiled against. This code reads fields of
  // AVFormatContext and AVStream directly, so the loaded library must share their layout.
  const std::string format_name =
      "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
  const std::string resample_name =
      "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR);
  // RTLD_NOW makes an unresolved dependency fail here rather than in the middle of reading;
  // RTLD_LOCAL keeps the symbols out of the program's global scope.
  void* format = dlopen(format_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* resample = dlopen(resample_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!format || !resample) {
    const char* why = dlerror();
    c.error = why ? why : "cannot open " + format_name;
    return c;
  }
  // Kept open for the life of the process: readers may run at any time.
  Resolve(format, "avformat_network_init", &c.network_init, &c.error);
  Resolve(format, "avformat_open_input", &c.open_input, &c.error);
  Resolve(format, "avformat_find_stream_info", &c.find_stream_info, &c.error);
  Resolve(format, "avformat_close_input", &c.close_input, &c.error);
  Resolve(format, "av_find_best_stream", &c.find_best_stream, &c.error);
  Resolve(format, "av_read_frame", &c.read_frame, &c.error);
  Resolve(format, "av_seek_frame", &c.seek_frame, &c.error);
  Resolve(resample, "swr_alloc_set_opts2", &c.resample_alloc, &c.error);
  Resolve(resample, "swr_init", &c.resample_init, &c.error);
  Resolve(resample, "swr_free", &c.resample_free, &c.error);
  Resolve(resample, "swr_get_out_samples", &c.resample_out_samples, &c.error);
  Resolve(resample, "swr_convert", &c.resample_convert, &c.error);
  return c;
}

// Loaded once; check `error` before the first call.
const MediaCalls& Media() {
  // Initialisation of a function static is thread-safe and happens once, so a failed load is
  // remembered too and is not tried again.
  static const MediaCalls calls = LoadMediaCalls();
  return calls;
}

// FFmpeg's warnings about timestamps of skipped samples and the like say
// nothing the reader's callers can act on.
void QuietenFfmpegWarnings() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The level is global to the process, so it is only ever lowered: a host that already chose a
    // quieter one keeps it.
    if (av_log_get_level() > AV_LOG_ERROR)
      av_log_set_level(AV_LOG_ERROR);
  });
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// The name FFmpeg opens: network URLs as they are, paths through the file
// protocol so that a file name with a colon is never taken for a protocol.
std::string InputName(const std::string& location) {
  return AssetReader::IsNetworkLocation(location) ? location
                                                  : "file:" + location;
}

// The caller owns the returned context and must close it through Media().close_input. Null means
// failure, with the reason in `error` unless that is null.
AVFormatContext* OpenInput(const std::string& location, std::string* error) {
  if (!Media().error.empty()) {
    if (error)
      *error = "open " + location + ": " + Media().error;
    return nullptr;
  }
  QuietenFfmpegWarnings();
  static std::once_flag network_once;
  if (AssetReader::IsNetworkLocation(location))
    std::call_once(network_once, [] { Media().network_init(); });
  AVFormatContext* fmt = nullptr;
  const int r =
      Media().open_input(&fmt, InputName(location).c_str(), nullptr, nullptr);
  // avformat_open_input frees the context itself when it fails, so there is nothing to close here,
  // unlike after the stream probe below.
  if (r < 0) {
    if (error)
      *error = "open " + location + ": " + AvError(r);
    return nullptr;
  }
  // Some formats carry no full stream description in their header; this reads ahead far enough to
  // fill in codec parameters and durations.
  const int info = Media().find_stream_info(fmt, nullptr);
  if (info < 0) {
    if (error)
      *error = "stream info: " + AvError(info);
    Media().close_input(&fmt);
    return nullptr;
  }
  return fmt;
}

}  // namespace

// Owns every FFmpeg object of one open reader. Each pointer is null until its object exists, so a
// half-built State can be destroyed, which the early returns in Open rely on.
struct AssetReader::State {
  std::string location;
  int64_t start_ms = 0;
  int rate = 0;
  int channels = 0;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  // What the converter was set up for.
  int in_rate = 0;
  // An AVSampleFormat; -1 matches none of the real formats.
  int in_format = -1;
  // The layout as the decoder gives it (possibly of unspecified order).
  AVChannelLayout in_layout{};
  // The three flags mark the end moving down the chain: no more packets, then no more frames, then
  // nothing left in the resampler.
  bool input_ended = false;
  bool decoder_drained = false;
  bool converter_drained = false;
  // Packets the decoder rejected or failed on; reading goes on after them.
  int64_t skipped = 0;

  ~State() { Release(); }

  void Release() {
    // Made only through the loaded calls.
    if (swr)
      Media().resample_free(&swr);
    // The calls that free take a pointer to the pointer and null it, so Release can run on a State
    // that is partly or wholly empty.
    avcodec_free_context(&dec);
    if (fmt)
      Media().close_input(&fmt);
    av_packet_free(&packet);
    av_frame_free(&frame);
    av_channel_layout_uninit(&in_layout);
    stream = -1;
  }

  // Replaces the resampler with one for the given input format. `layout` must not be in_layout
  // itself, which is cleared before the copy.
  bool SetUpConverter(const AVChannelLayout& layout, int format, int in_r) {
    // A file's rate sizes the converter's filter: one no recording has
    // (a header may claim a gigahertz) would take gigabytes and minutes.
    if (in_r < kMinInputRate || in_r > kMaxInputRate)
      return false;
    Media().resample_free(&swr);
    av_channel_layout_uninit(&in_layout);
    // Kept exactly as the decoder gave it, not as the substitute chosen below.
    // CopyNextSampleBuffer compares each frame with this; a substitute would differ from an
    // unspecified layout every time and rebuild the resampler for each frame.
    av_channel_layout_copy(&in_layout, &layout);
    // The resampler needs a definite layout: two channels of unspecified order are taken as
    // stereo, and a count of 0 as mono.
    AVChannelLayout in{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || layout.nb_channels <= 0)
      av_channel_layout_default(
          &in, layout.nb_channels > 0 ? layout.nb_channels : 1);
    else
      av_channel_layout_copy(&in, &layout);
    AVChannelLayout out{};
    av_channel_layout_default(&out, channels);
    int r = Media().resample_alloc(&swr, &out, AV_SAMPLE_FMT_S16, rate, &in,
                                   static_cast<AVSampleFormat>(format), in_r, 0,
                                   nullptr);
    if (r >= 0)
      r = Media().resample_init(swr);
    av_channel_layout_uninit(&out);
    av_channel_layout_uninit(&in);
    if (r < 0) {
      Media().resample_free(&swr);
      return false;
    }
    // Recorded only on success, together with in_rate, as the format that later frames are
    // compared with.
    in_format = format;
    in_rate = in_r;
    return true;
  }

  // Converts `samples` input frames (null: what the converter holds).
  Next Convert(const uint8_t** data, int samples, std::vector<uint8_t>* out) {
    // An upper bound in samples per channel, counting those the resampler still holds.
    const int capacity = Media().resample_out_samples(swr, samples);
    if (capacity < 0)
      return kError;
    out->resize(static_cast<size_t>(capacity) * channels * 2 + 64);
    uint8_t* dst = out->data();
    const int n =
        Media().resample_convert(swr, &dst, capacity + 16, data, samples);
    if (n < 0)
      return kError;
    // Cuts the buffer to what was really produced: 1000 stereo samples per channel become 4000
    // bytes. Zero is possible while the resampler fills up, so kChunk can come with an empty
    // buffer and callers check for that.
    out->resize(static_cast<size_t>(n) * channels * 2);
    return kChunk;
  }
};

AssetReader::AssetReader() = default;
AssetReader::~AssetReader() = default;

bool AssetReader::IsNetworkLocation(const std::string& location) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // covers both http and https.
  return location.rfind("http", 0) == 0;
}

// Returns 0 for an empty location, an input that cannot be opened, or a duration that is not
// known.
double AssetReader::DurationSeconds(const std::string& location) {
  if (location.empty())
    return 0;
  AVFormatContext* fmt = OpenInput(location, nullptr);
  if (!fmt)
    return 0;
  double seconds = 0;
  if (fmt->duration > 0) {
    // The container's duration is in microseconds: 2500000 gives 2.5 seconds. An unknown duration
    // is a negative marker, which the test above rejects.
    seconds = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  } else {
    // Without a container duration, the first audio stream that has one decides. It counts in its
    // own time base: 441000 ticks of 1/44100 second are 10 seconds.
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      const AVStream* s = fmt->streams[i];
      if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->duration > 0) {
        seconds = static_cast<double>(s->duration) * av_q2d(s->time_base);
        break;
      }
    }
  }
  Media().close_input(&fmt);
  return seconds;
}

// Returns 0 or the code of the step that failed. Any earlier reader is closed first, so after a
// failure the object is not open; the unfinished State frees itself on each early return.
int AssetReader::Open(const std::string& location,
                      int64_t start_ms,
                      int sample_rate,
                      int channels,
                      std::string* error) {
  Close();
  auto s = std::make_unique<State>();
  s->location = location;
  s->start_ms = start_ms;
  s->rate = sample_rate;
  s->channels = channels;
  // The output rate sizes every converted chunk.
  if (sample_rate < 8000 || sample_rate > 192000 || channels <= 0 ||
      channels > 8) {
    if (error)
      *error = "bad output format";
    return kAssetReaderOutputRefused;
  }
  s->fmt = OpenInput(location, error);
  if (!s->fmt)
    return kAssetNoAudioTrack;
  const AVCodec* codec = nullptr;
  s->stream =
      Media().find_best_stream(s->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  // A missing decoder still means there is an audio track, so that case passes here and is
  // reported further down as a reader that could not be created.
  if (s->stream < 0 && s->stream != AVERROR_DECODER_NOT_FOUND) {
    if (error)
      *error = "no audio stream";
    return kAssetNoAudioTrack;
  }
  // Reading and clearing in one step makes exactly one Open fail. Opens that stop earlier, for
  // want of a file or an audio stream, leave the flag set.
  if (g_fail_next_composition.exchange(false)) {
    if (error)
      *error = "composition insert refused";
    return kAssetCompositionFailed;
  }
  if (s->stream < 0 || !codec) {
    if (error)
      *error = "no decoder for the audio stream";
    return kAssetReaderCreateFailed;
  }
  s->dec = avcodec_alloc_context3(codec);
  // A failed allocation is turned into an error code, so the one check below covers allocation,
  // parameters and opening.
  int r = s->dec ? avcodec_parameters_to_context(
                       s->dec, s->fmt->streams[s->stream]->codecpar)
                 : AVERROR(ENOMEM);
  if (r >= 0)
    r = avcodec_open2(s->dec, codec, nullptr);
  if (r < 0) {
    if (error)
      *error = "decoder: " + AvError(r);
    return kAssetReaderCreateFailed;
  }
  // Set up from what the stream declares; if decoded frames turn out different,
  // CopyNextSampleBuffer sets it up again.
  if (!s->SetUpConverter(s->dec->ch_layout, s->dec->sample_fmt,
                         s->dec->sample_rate)) {
    if (error)
      *error = "converter refused the formats";
    return kAssetReaderOutputRefused;
  }
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (!s->packet || !s->frame) {
    if (error)
      *error = "out of memory";
    return kAssetReaderCreateFailed;
  }
  state_ = std::move(s);
  return 0;
}

int AssetReader::StartReading() {
  if (!state_)
    return kAssetReaderStartFailed;
  if (state_->start_ms > 0) {
    // With stream -1 the time is in microseconds, so 1500 ms becomes 1500000. The backward flag
    // lands at or before that time, so the first chunk can begin earlier than start_ms.
    const int r = Media().seek_frame(state_->fmt, -1, state_->start_ms * 1000,
                                     AVSEEK_FLAG_BACKWARD);
    if (r < 0)
      return kAssetReaderStartFailed;
    // The decoder must forget anything from the old position, or it would mix with the first
    // frames after the seek.
    avcodec_flush_buffers(state_->dec);
  }
  return 0;
}

// Asks the decoder for a frame first and reads another packet only when it wants more input, since
// one packet can yield several frames or none. Returns kChunk with a non-empty buffer, kError, or
// kEnd, which repeats on later calls because the drained flags stay set.
AssetReader::Next AssetReader::CopyNextSampleBuffer(std::vector<uint8_t>* out) {
  out->clear();
  State* s = state_.get();
  if (!s)
    return kEnd;
  while (!s->decoder_drained) {
    int r = avcodec_receive_frame(s->dec, s->frame);
    if (r == 0) {
      AVFrame* f = s->frame;
      if (f->sample_rate != s->in_rate || f->format != s->in_format ||
          av_channel_layout_compare(&f->ch_layout, &s->in_layout) != 0) {
        // The stream changed its format: a converter for the new one.
        if (f->sample_rate <= 0 ||
            !s->SetUpConverter(f->ch_layout, f->format, f->sample_rate)) {
          av_frame_unref(f);
          return kError;
        }
      }
      // extended_data has a pointer for every channel of planar audio, whereas the frame's data
      // array stops at eight.
      const Next n = s->Convert(const_cast<const uint8_t**>(f->extended_data),
                                f->nb_samples, out);
      av_frame_unref(f);
      if (n == kError)
        return kError;
      if (!out->empty())
        return kChunk;
      // The resampler took the samples but gave none back yet; an empty chunk is not passed on.
      continue;
    }
    if (r == AVERROR_EOF) {
      s->decoder_drained = true;
      break;
    }
    if (r != AVERROR(EAGAIN)) {
      // A packet that did not decode; the next ones may.
      ++s->skipped;
      continue;
    }
    // The decoder wants input that will not come; without this exit the loop would not end.
    if (s->input_ended) {
      s->decoder_drained = true;
      break;
    }
    r = Media().read_frame(s->fmt, s->packet);
    // Any read failure, not just the end of the file, ends the input here.
    if (r < 0) {
      s->input_ended = true;
      // A null packet tells the decoder to hand out the frames it has delayed; after the last one
      // it reports AVERROR_EOF.
      avcodec_send_packet(s->dec, nullptr);
      continue;
    }
    if (s->packet->stream_index == s->stream) {
      r = avcodec_send_packet(s->dec, s->packet);
      if (r < 0 && r != AVERROR(EAGAIN))
        ++s->skipped;
    }
    // The demuxer also delivers packets of other streams, such as cover art, so each one is
    // released whether or not it was decoded.
    av_packet_unref(s->packet);
  }
  if (!s->converter_drained) {
    // Set before the attempt, so the tail is asked for once even if converting it fails; such a
    // failure ends the reading as kEnd.
    s->converter_drained = true;
    if (s->Convert(nullptr, 0, out) == kChunk && !out->empty())
      return kChunk;
    out->clear();
  }
  return kEnd;
}

int AssetReader::ResetForReading() {
  if (!state_)
    return kAssetReaderStartFailed;
  // Copied out because Open destroys the current State before it builds the new one.
  const std::string location = state_->location;
  const int rate = state_->rate;
  const int channels = state_->channels;
  // A fresh reader gives the same chunks as the first time, which seeking
  // a decoder back does not promise (codec delay, converter history).
  if (Open(location, 0, rate, channels) != 0)
    return kAssetReaderStartFailed;
  return StartReading();
}

void AssetReader::Close() {
  state_.reset();
}

bool AssetReader::is_open() const {
  return state_ != nullptr;
}

int64_t AssetReader::skipped_packets() const {
  // The count belongs to the State, so it starts again from 0 after Close, Open or
  // ResetForReading.
  return state_ ? state_->skipped : 0;
}

void AssetReader::FailNextCompositionForTesting() {
  g_fail_next_composition = true;
}

}  // namespace platform
