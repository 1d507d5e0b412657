// libFuzzer target for the records a decode callback hands back: the input
// scripts what the callback reports (return code, channels, rate, samples,
// speech type, flag, used length, and whether it swaps in a buffer of its
// own with a given capacity), the caller's array size, whether the call is
// a concealment, and the payload; or, in another mode, a format for the
// codec record. Whatever the record says, the decoder writes only inside
// the caller's array, returns -1 or a sample count that fits it, and leaks
// no buffer; no format stops the process.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/buffer.h"
#include "rqse/neteq/extern_audio_decoder.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"

namespace {

struct FuzzRecord {
  int64_t rc = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t samples = 0;
  uint16_t speech = 0;
  uint8_t flag = 0;
  int32_t used = 0;
  bool swap = false;
  int32_t swap_capacity = 0;
};

FuzzRecord g_record;

int64_t FuzzCallback(void*,
                     uint32_t,
                     const rqse_audio_encoded_frame*,
                     rqse_audio_decoded_frame* decoded) {
  avbase::Buffer* out = decoded->buffer;
  if (g_record.swap) {
    uint8_t* bytes = new uint8_t[g_record.swap_capacity + 1]();
    auto* own = new avbase::ReferCountedObject<avbase::Buffer>(
        bytes, g_record.swap_capacity, true, true);
    own->AddRef();
    decoded->buffer = own;
    out = own;
  } else if (g_record.used > 0 && out->capacity() > 0) {
    // An honest callback writes at most what it was given.
    memset(
        out->data(), 0x5a,
        static_cast<size_t>(out->capacity() < g_record.used ? out->capacity()
                                                            : g_record.used));
  }
  out->set_size(g_record.used);
  decoded->channels = g_record.channels;
  decoded->sample_rate = g_record.rate;
  decoded->samples_per_channel = g_record.samples;
  decoded->extra16 = g_record.speech;
  decoded->extra_byte = g_record.flag;
  return g_record.rc;
}

template <typename T>
T Take(const uint8_t*& data, size_t& size) {
  T v{};
  const size_t n = size < sizeof(T) ? size : sizeof(T);
  memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rqse_handle_s* handle = [] {
    auto* h = new rqse_handle_s;
    rqse_set_audio_decode_callback(h, &FuzzCallback, nullptr);
    return h;
  }();
  static webrtc_qos::BridgeContext context{handle};

  const uint8_t mode = Take<uint8_t>(data, size);
  g_record.rc = static_cast<int8_t>(Take<uint8_t>(data, size));
  g_record.channels = Take<uint16_t>(data, size);
  g_record.rate = Take<uint32_t>(data, size);
  g_record.samples = Take<uint32_t>(data, size);
  g_record.speech = Take<uint16_t>(data, size);
  g_record.flag = Take<uint8_t>(data, size);
  g_record.used = Take<int32_t>(data, size);
  g_record.swap = (mode & 1) != 0;
  g_record.swap_capacity = Take<uint16_t>(data, size);
  const size_t array_samples = Take<uint16_t>(data, size);

  static const int kRates[] = {8000, 16000, 32000, 48000};
  const webrtc_qos::SdpAudioFormat format{
      (mode & 8) ? "g722" : "opus",
      kRates[(mode >> 4) & 3],
      static_cast<size_t>(1 + ((mode >> 6) & 1)),
      {}};
  webrtc_qos::ExternAudioDecoderImplement decoder(format, &context);
  std::vector<int16_t> out(array_samples + 1, 0);
  const int16_t guard = 0x1234;
  out[array_samples] = guard;

  if (mode & 4) {
    // A format as the remote's offer may spell it: refused or described,
    // never fatal.
    webrtc_qos::SdpAudioFormat offered{
        std::string(reinterpret_cast<const char*>(data), size),
        static_cast<int>(g_record.rate),
        g_record.channels,
        {}};
    if (g_record.flag & 1)
      offered.parameters["stereo"] = std::string(1, char(g_record.speech));
    const auto record = webrtc_qos::CodecRecordFromFormat(96, offered);
    if (record && record->plname[sizeof(record->plname) - 1] != '\0')
      abort();
    return 0;
  }

  int result;
  if (mode & 2) {
    const size_t bytes = array_samples * 2;
    result = decoder.DecodeConcealment(
        1, out.data(), static_cast<int16_t>(bytes > 32767 ? 32767 : bytes), 7);
  } else {
    auto frames =
        decoder.MakeFrames(std::vector<uint8_t>(data, data + size), 1, 7);
    if (frames.size() != 1)
      abort();
    auto r = frames[0].frame->Decode(out.data(), array_samples);
    result = r ? static_cast<int>(r->num_decoded_samples) : -1;
    if (r && r->one_byte_payload != (size == 1))
      abort();
  }
  if (out[array_samples] != guard)
    abort();
  if (result < -1 ||
      (result >= 0 && static_cast<size_t>(result) > array_samples))
    abort();
  return 0;
}
