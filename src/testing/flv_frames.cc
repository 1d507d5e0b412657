/*
 * Loads a whole FLV file into memory and walks its tags, turning H.264 and AAC payloads into
 * frames. An AVC configuration yields no frame of its own: its SPS and PPS are kept and put before
 * every later key frame, until another configuration replaces them. Frames are appended to the
 * caller's vector, which is not cleared first.
 */
#include "testing/flv_frames.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace test {
namespace {

uint32_t Be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool ReadFlvFrames(const std::string& path, std::vector<FlvFrame>* frames) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)),
                std::istreambuf_iterator<char>());
  if (b.size() < 13 || b.compare(0, 3, "FLV") != 0)
    return false;
  const uint8_t* d = reinterpret_cast<const uint8_t*>(b.data());
  std::vector<uint8_t> parameter_sets;  // length-prefixed SPS and PPS
  // Tags start after the 9-byte header and the 4-byte size field that follows it.
  for (size_t pos = 13; pos + 11 <= b.size();) {
    const uint8_t type = d[pos];
    const uint32_t size = Be(d + pos + 1, 3);
    // The fourth timestamp byte holds the highest bits: 00 00 10 followed by 01 is 0x01000010.
    const int64_t ts = Be(d + pos + 4, 3) | (int64_t{d[pos + 7]} << 24);
    if (pos + 11 + size > b.size())
      break;
    const uint8_t* t = d + pos + 11;
    // Moves past the tag and its trailing 4-byte size before parsing, so that each `continue`
    // below goes on with the next tag.
    pos += 11 + size + 4;
    if (type == 9 && size > 5 && (t[0] & 0x0f) == 7) {
      if (t[1] == 0) {
        // AVCDecoderConfigurationRecord: one SPS, one PPS.
        const uint8_t* r = t + 5;
        if (size < 5 + 8)
          continue;
        const uint32_t sps_len = Be(r + 6, 2);
        if (5 + 8 + sps_len + 3 > size)
          continue;
        const uint32_t pps_len = Be(r + 8 + sps_len + 1, 2);
        if (5 + 8 + sps_len + 3 + pps_len > size)
          continue;
        // Reached once both lengths are known to fit, so a truncated record leaves the earlier
        // sets in place.
        parameter_sets.clear();
        for (auto [p, n] : {std::pair{r + 8, sps_len},
                            std::pair{r + 8 + sps_len + 3, pps_len}}) {
          for (int s = 24; s >= 0; s -= 8)
            parameter_sets.push_back(static_cast<uint8_t>(n >> s));
          parameter_sets.insert(parameter_sets.end(), p, p + n);
        }
        continue;
      }
      FlvFrame f{true, (t[0] >> 4) == 1 ? 5 : 1, ts, 0, {}};
      // The composition offset is a signed 24-bit number: 0xFFFFD8 becomes -40.
      int32_t cts = static_cast<int32_t>(Be(t + 2, 3));
      if (cts & 0x800000)
        cts -= 0x1000000;
      f.cts_ms = cts;
      if (f.type == 5)
        f.data = parameter_sets;
      f.data.insert(f.data.end(), t + 5, t + size);
      frames->push_back(std::move(f));
    } else if (type == 8 && size > 2 && (t[0] >> 4) == 10) {
      frames->push_back(FlvFrame{false, t[1] == 0 ? 10 : 0, ts, 0,
                                 std::vector<uint8_t>(t + 2, t + size)});
    }
  }
  return !frames->empty();
}

}  // namespace test
