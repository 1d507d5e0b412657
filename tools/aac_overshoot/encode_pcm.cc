// Encodes 16-bit mono 48 kHz PCM (raw, little-endian) to ADTS at 64 kbit/s
// through the AAC adapter the SDK uses; for aac_overshoot.py.
//   encode_pcm in.raw out.aac
#include <cstdio>
#include <vector>
#include "platform/codec/aac_enc.h"
// Reads all samples into memory, sets the encoder up, then offers it everything left on each pass.
// Exits with 2 when the set-up is refused and 3 when encoding fails.
int main(int argc, char** argv) {
  FILE* in = fopen(argv[1], "rb");
  FILE* out = fopen(argv[2], "wb");
  std::vector<int16_t> pcm;
  int16_t s;
  while (fread(&s, 2, 1, in) == 1)
    pcm.push_back(s);
  HANDLE_AACENCODER h = nullptr;
  aacEncOpen(&h, 0, 1);
  aacEncoder_SetParam(h, AACENC_BITRATE, 64000);
  aacEncoder_SetParam(h, AACENC_SAMPLERATE, 48000);
  aacEncoder_SetParam(h, AACENC_AOT, 2);
  aacEncoder_SetParam(h, AACENC_TRANSMUX, TT_MP4_ADTS);
  aacEncoder_SetParam(h, AACENC_CHANNELMODE, 1);
  // A call without buffers applies the parameters set above, so it must come before the first
  // samples.
  if (aacEncEncode(h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK)
    return 2;
  std::vector<uint8_t> buf(8192);
  size_t pos = 0;
  for (;;) {
    int in_id = IN_AUDIO_DATA, out_id = OUT_BITSTREAM_DATA, el = 2, one = 1;
    int remain = int(pcm.size() - pos);
    int in_size = remain * 2, out_size = int(buf.size());
    void* ib = pcm.data() + pos;
    void* ob = buf.data();
    AacEncBufferDesc id{1, &ib, &in_id, &in_size, &el};
    AacEncBufferDesc od{1, &ob, &out_id, &out_size, &one};
    AacEncInArgs ia;
    // When no samples are left, -1 makes the encoder flush what it still holds, until it answers
    // AACENC_ENCODE_EOF.
    ia.num_in_samples = remain > 0 ? remain : -1;
    AacEncOutArgs oa;
    int r = aacEncEncode(h, &id, &od, &ia, &oa);
    if (r == AACENC_ENCODE_EOF)
      break;
    if (r != AACENC_OK)
      return 3;
    // The encoder may take fewer samples than offered; the next pass resumes after those it
    // consumed.
    pos += oa.num_in_samples;
    if (oa.num_out_bytes)
      fwrite(buf.data(), 1, oa.num_out_bytes, out);
  }
  aacEncClose(&h);
  fclose(out);
  return 0;
}
