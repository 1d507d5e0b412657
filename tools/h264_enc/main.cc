// tavo-h264enc: the SDK's own H.264 encoder on a raw I420 file, Annex B out.
// For reproducing speed, rate and quality figures by hand and from scripts:
//
//   tavo-h264enc -i clip.yuv -o out.h264 --size 1280x720 --fps 30
//                [--bitrate KBPS | --qp QP] [--rc MODE] [--preset N]
//                [--slices N] [--threads N] [--ref N] [--layers N]
//                [--frames N] [--cabac 0|1] [--screen] [--no-skip]
//                [--min-qp N] [--max-qp N] [--mbtree 0|1] [--gop N]
//                [--stats FILE]
//
// Prints one summary line: frames read, frames coded, bytes, seconds spent
// in the encode calls, fps and the achieved kbit/s. --stats writes one line
// a frame: index, type (I, P or S for skipped), bytes and the top layer's
// average QP, so that a rate miss can be told from a QP range that binds.
// A preset sets its own MB-tree switch (on at preset 2): --mbtree counts
// without --preset. With more than one thread the next frame is read while
// the current one is coded. A regular input file is mapped and its frames
// handed to the encoder in place; a pipe or any other unmappable input is
// read frame by frame.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace {

void Usage() {
  std::fprintf(
      stderr,
      "usage: tavo-h264enc -i IN.yuv -o OUT.h264 --size WxH [--fps F]\n"
      "  [--bitrate KBPS] [--qp QP] [--rc MODE] [--preset N] [--slices N]\n"
      "  [--threads N] [--ref N] [--layers N] [--frames N] [--cabac 0|1]\n"
      "  [--screen] [--no-skip] [--min-qp N] [--max-qp N] [--mbtree 0|1]\n"
      "  [--gop N] [--stats FILE] [--verbose]\n");
}

// The input file mapped whole, or null when it cannot be (a pipe, an empty
// file): reading it then copies every frame through the kernel once more.
class MappedInput {
 public:
  explicit MappedInput(FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
      return;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                   MAP_PRIVATE, fileno(f), 0);
    if (p == MAP_FAILED)
      return;
    madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<size_t>(st.st_size);
  }
  ~MappedInput() {
    if (data_)
      munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;
  bool mapped() const { return data_ != nullptr; }
  // Frame `i` of `bytes` bytes, or null past the last whole frame.
  const uint8_t* Frame(long long i, size_t bytes) const {
    const auto end = static_cast<unsigned long long>(i + 1) * bytes;
    return end <= size_ ? data_ + (end - bytes) : nullptr;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace WelsEnc;
  std::string in_path, out_path, stats_path;
  int width = 0, height = 0, fps = 30, bitrate = 0, qp = -1, rc = -2;
  int preset = -1, slices = 1, threads = 1, refs = 1, layers = 1;
  int frames = -1, cabac = -1, min_qp = -1, max_qp = -1, mbtree = -1;
  int gop = 0;
  bool screen = false, no_skip = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto num = [&](int* out) {
      if (!v)
        return false;
      *out = std::atoi(v);
      ++i;
      return true;
    };
    bool ok = true;
    if (a == "-i" && v)
      in_path = v, ++i;
    else if (a == "-o" && v)
      out_path = v, ++i;
    else if (a == "--stats" && v)
      stats_path = v, ++i;
    else if (a == "--size" && v)
      ok = std::sscanf(v, "%dx%d", &width, &height) == 2, ++i;
    else if (a == "--fps")
      ok = num(&fps);
    else if (a == "--bitrate")
      ok = num(&bitrate);
    else if (a == "--qp")
      ok = num(&qp);
    else if (a == "--rc")
      ok = num(&rc);
    else if (a == "--preset")
      ok = num(&preset);
    else if (a == "--slices")
      ok = num(&slices);
    else if (a == "--threads")
      ok = num(&threads);
    else if (a == "--ref")
      ok = num(&refs);
    else if (a == "--layers")
      ok = num(&layers);
    else if (a == "--frames")
      ok = num(&frames);
    else if (a == "--cabac")
      ok = num(&cabac);
    else if (a == "--min-qp")
      ok = num(&min_qp);
    else if (a == "--max-qp")
      ok = num(&max_qp);
    else if (a == "--mbtree")
      ok = num(&mbtree);
    else if (a == "--gop")
      ok = num(&gop);
    else if (a == "--screen")
      screen = true;
    else if (a == "--no-skip")
      no_skip = true;
    else if (a == "--verbose")
      verbose = true;
    else
      ok = false;
    if (!ok) {
      Usage();
      return 2;
    }
  }
  if (in_path.empty() || out_path.empty() || width <= 0 || height <= 0 ||
      fps <= 0 || layers < 1 || layers > kMaxSpatialLayerNum) {
    Usage();
    return 2;
  }

  SEncParamExt p;
  FillDefaultParams(&p);
  p.iUsageType = screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.uiIntraPeriod = static_cast<uint32_t>(gop);
  p.iMultipleThreadIdc = static_cast<uint16_t>(threads);
  p.iNumRefFrame = refs;
  p.iSpatialLayerNum = layers;
  p.bEnableFrameSkip = !no_skip;
  if (bitrate > 0) {
    p.iRCMode = rc == -2 ? RC_BITRATE_MODE : rc;
    p.iTargetBitrate = bitrate * 1000;
    p.iMaxBitrate = bitrate * 1000 * 3 / 2;
  } else {
    p.iRCMode = RC_OFF_MODE;
  }
  if (cabac >= 0)
    p.iEntropyCodingModeFlag = cabac;
  if (min_qp >= 0)
    p.iMinQp = min_qp;
  if (max_qp >= 0)
    p.iMaxQp = max_qp;
  // The preset goes in with the parameters, as the pusher's wrapper sets
  // it; its switches apply at initialisation.
  if (preset >= 0)
    p.iPreset = preset;
  if (mbtree >= 0)
    p.iMbTree = mbtree;
  // Layer l (highest last) is the picture scaled by 1 / 2^(layers-1-l); the
  // rate is shared out by area.
  int area_sum = 0;
  for (int l = 0; l < layers; ++l) {
    const int shift = layers - 1 - l;
    area_sum += (width >> shift) * (height >> shift);
  }
  for (int l = 0; l < layers; ++l) {
    const int shift = layers - 1 - l;
    SSpatialLayerConfig& c = p.sSpatialLayers[l];
    c.iVideoWidth = width >> shift;
    c.iVideoHeight = height >> shift;
    c.fFrameRate = static_cast<float>(fps);
    const long long area =
        static_cast<long long>(c.iVideoWidth) * c.iVideoHeight;
    c.iSpatialBitrate =
        static_cast<int32_t>(static_cast<long long>(p.iTargetBitrate) * area /
                             std::max(area_sum, 1));
    c.iMaxSpatialBitrate = c.iSpatialBitrate * 3 / 2;
    if (qp >= 0)
      c.iDLayerQp = qp;
    if (slices > 1) {
      c.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      c.sSliceArgument.uiSliceNum = static_cast<uint32_t>(slices);
    }
  }

  CWelsH264SVCEncoder enc;
  int level = verbose ? WELS_LOG_INFO : WELS_LOG_QUIET;
  enc.SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  if (enc.InitializeExt(&p) != 0) {
    std::fprintf(stderr, "tavo-h264enc: encoder initialisation failed\n");
    return 1;
  }
  FILE* in = std::fopen(in_path.c_str(), "rb");
  FILE* out = std::fopen(out_path.c_str(), "wb");
  FILE* stats =
      stats_path.empty() ? nullptr : std::fopen(stats_path.c_str(), "w");
  if (!in || !out || (!stats_path.empty() && !stats)) {
    std::fprintf(stderr, "tavo-h264enc: cannot open %s\n",
                 !in    ? in_path.c_str()
                 : !out ? out_path.c_str()
                        : stats_path.c_str());
    return 1;
  }
  const size_t frame_bytes = static_cast<size_t>(width) * height * 3 / 2;
  const MappedInput mapped(in);
  std::vector<uint8_t> buf, next;
  const uint8_t* frame = nullptr;
  const auto read_into = [in, frame_bytes](std::vector<uint8_t>* b) {
    return std::fread(b->data(), 1, frame_bytes, in) == frame_bytes;
  };
  // The frame after `read` into `frame`, from the mapping or by reading.
  const auto next_frame = [&](int index) {
    if (mapped.mapped()) {
      frame = mapped.Frame(index, frame_bytes);
      return frame != nullptr;
    }
    const bool ok = read_into(&buf);
    frame = buf.data();
    return ok;
  };
  // Given threads, reading is one more stage beside the coding.
  const bool read_ahead = threads > 1 && !mapped.mapped();
  if (!mapped.mapped())
    buf.resize(frame_bytes);
  if (read_ahead)
    next.resize(frame_bytes);
  std::future<bool> ahead;
  long long bytes = 0;
  int read = 0, coded = 0;
  double seconds = 0;
  for (bool have = (frames < 0 || read < frames) && next_frame(read); have;) {
    const bool more = frames < 0 || read + 1 < frames;
    if (read_ahead && more)
      ahead = std::async(std::launch::async, read_into, &next);
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = width;
    src.iPicHeight = height;
    src.iStride[0] = width;
    src.iStride[1] = src.iStride[2] = width / 2;
    // The encoder only reads the planes.
    src.pData[0] = const_cast<uint8_t*>(frame);
    src.pData[1] = src.pData[0] + width * height;
    src.pData[2] = src.pData[1] + width * height / 4;
    src.uiTimeStamp = static_cast<int64_t>(read) * 1000 / fps;
    SFrameBSInfo info{};
    const auto t0 = std::chrono::steady_clock::now();
    const int r = enc.EncodeFrame(&src, &info);
    seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    ++read;
    if (r != 0) {
      std::fprintf(stderr, "tavo-h264enc: frame %d failed (%d)\n", read - 1, r);
      return 1;
    }
    if (info.eFrameType != videoFrameTypeSkip)
      ++coded;
    size_t frame_size = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& li = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < li.iNalCount; ++n)
        size += static_cast<size_t>(li.pNalLengthInByte[n]);
      std::fwrite(li.pBsBuf, 1, size, out);
      frame_size += size;
    }
    bytes += static_cast<long long>(frame_size);
    if (stats) {
      SEncoderStatistics st{};
      enc.GetOption(ENCODER_OPTION_GET_STATISTICS, &st);
      const char type = info.eFrameType == videoFrameTypeSkip  ? 'S'
                        : info.eFrameType == videoFrameTypeIDR ? 'I'
                                                               : 'P';
      std::fprintf(
          stats, "%d %c %zu %u\n", read - 1, type, frame_size,
          info.eFrameType == videoFrameTypeSkip ? 0u : st.uiAverageFrameQP);
    }
    if (!more) {
      have = false;
    } else if (read_ahead) {
      have = ahead.get();
      std::swap(buf, next);
      frame = buf.data();
    } else {
      have = next_frame(read);
    }
  }
  std::fclose(in);
  std::fclose(out);
  if (stats)
    std::fclose(stats);
  const double kbps = read ? bytes * 8.0 * fps / read / 1000.0 : 0;
  std::printf("frames %d coded %d bytes %lld seconds %.3f fps %.1f kbps %.1f\n",
              read, coded, bytes, seconds, seconds > 0 ? read / seconds : 0.0,
              kbps);
  return 0;
}
