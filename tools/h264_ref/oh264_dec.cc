// Reference decoder for the encoder's tests: decodes an Annex B stream with
// the system's installed H.264 library and writes the cropped pictures as
// planar I420. Any decoding error ends it with a message and exit code 1.
//
//   oh264_dec <in.h264> <out.yuv>
//
// It runs in a process of its own: the library shares source names with
// our encoder, so the two never meet in one address space.
#include <wels/codec_api.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Offsets of the start codes (3- or 4-byte) in `s`.
std::vector<size_t> StartCodes(const std::vector<unsigned char>& s) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      at.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  return at;
}

bool WritePicture(FILE* out,
                  unsigned char* const planes[3],
                  const SBufferInfo& info) {
  const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (b.iWidth + 1) / 2 : b.iWidth;
    const int h = p ? (b.iHeight + 1) / 2 : b.iHeight;
    const int stride = b.iStride[p ? 1 : 0];
    for (int y = 0; y < h; ++y) {
      if (std::fwrite(planes[p] + static_cast<size_t>(y) * stride, 1, w, out) !=
          static_cast<size_t>(w)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <in.h264> <out.yuv>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "oh264_dec: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<unsigned char> stream((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "oh264_dec: cannot write %s\n", argv[2]);
    return 1;
  }
  ISVCDecoder* dec = nullptr;
  if (WelsCreateDecoder(&dec) != 0 || !dec) {
    std::fprintf(stderr, "oh264_dec: no decoder\n");
    return 1;
  }
  SDecodingParam param{};
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (dec->Initialize(&param) != 0) {
    std::fprintf(stderr, "oh264_dec: initialisation failed\n");
    return 1;
  }
  const std::vector<size_t> at = StartCodes(stream);
  if (at.empty() && !stream.empty()) {
    std::fprintf(stderr, "oh264_dec: no start code in %s\n", argv[1]);
    return 1;
  }
  int rc = 0;
  int pictures = 0;
  int started = 0;  // slices with first_mb_in_slice 0: pictures begun
  for (size_t n = 0; n < at.size() && rc == 0; ++n) {
    const size_t end = n + 1 < at.size() ? at[n + 1] : stream.size();
    const size_t header = at[n] + (stream[at[n] + 2] == 1 ? 3 : 4);
    if (header + 1 < end) {
      const int type = stream[header] & 0x1f;
      if ((type == 1 || type == 5) && (stream[header + 1] & 0x80))
        ++started;
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE state = dec->DecodeFrameNoDelay(
        stream.data() + at[n], static_cast<int>(end - at[n]), planes, &info);
    if (state != dsErrorFree) {
      std::fprintf(stderr, "oh264_dec: NAL unit %zu at byte %zu: state 0x%x\n",
                   n, at[n], static_cast<unsigned>(state));
      rc = 1;
    } else if (info.iBufferStatus == 1) {
      if (!WritePicture(out, planes, info))
        rc = 1;
      ++pictures;
    }
  }
  if (rc == 0) {
    int eos = 1;
    dec->SetOption(DECODER_OPTION_END_OF_STREAM, &eos);
    for (;;) {
      unsigned char* planes[3] = {nullptr, nullptr, nullptr};
      SBufferInfo info{};
      if (dec->FlushFrame(planes, &info) != dsErrorFree ||
          info.iBufferStatus != 1) {
        break;
      }
      if (!WritePicture(out, planes, info))
        rc = 1;
      ++pictures;
    }
  }
  // A picture cut short decodes to nothing without an error: count it.
  if (rc == 0 && pictures != started) {
    std::fprintf(stderr, "oh264_dec: %d pictures decoded of %d begun\n",
                 pictures, started);
    rc = 1;
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  if (std::fclose(out) != 0)
    rc = 1;
  std::fprintf(stderr, "oh264_dec: %d pictures\n", pictures);
  return rc;
}
