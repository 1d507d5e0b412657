/*
 * Turns negotiated text into codec numbers and H.264 profile and level pairs, and keeps small
 * value types consistent. The SDP lookup hands a found value to a file-local parser, which splits
 * it into bytes and matches them against a table of bit patterns. Text that cannot be read gives
 * an empty optional, while an index or size out of bounds is fatal. The bitrate table holds its
 * running sum in step with its entries.
 */
#include "rqse/common_types.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base/rtc_base/checks.h"

namespace webrtc_qos {

// Only a whole-name match counts, so "H265" and "H2640" find nothing; HEVC is known by that name
// alone.
std::optional<VideoCodecType> PayloadStringToCodecType(
    const std::string& name) {
  static const struct {
    const char* name;
    VideoCodecType type;
  } kNames[] = {
      {"VP8", kVideoCodecVP8},       {"VP9", kVideoCodecVP9},
      {"H264", kVideoCodecH264},     {"HEVC", kVideoCodecHEVC},
      {"I420", kVideoCodecI420},     {"RED", kVideoCodecRED},
      {"ULPFEC", kVideoCodecULPFEC}, {"Generic", kVideoCodecGeneric},
      {"RSFEC", kVideoCodecRSFEC},
  };
  for (const auto& entry : kNames) {
    if (strcasecmp(name.c_str(), entry.name) == 0)
      return entry.type;
  }
  return std::nullopt;
}

namespace {

// The mask keeps the bits of profile_iop that decide a row. For "42e01f", 0xE0 & 0b01001111 is
// 0b01000000, constrained baseline; for "42001f" the result is 0, plain baseline.
struct ProfilePattern {
  uint8_t profile_idc;
  uint8_t mask;
  uint8_t pattern;
  H264Profile profile;
};

// The first row that matches profile_idc and (profile_iop & mask) wins.
constexpr ProfilePattern kProfilePatterns[] = {
    {0x42, 0b01001111, 0b01000000, H264Profile::kConstrainedBaseline},
    {0x4D, 0b10001111, 0b10000000, H264Profile::kConstrainedBaseline},
    {0x58, 0b11001111, 0b11000000, H264Profile::kConstrainedBaseline},
    {0x42, 0b01001111, 0b00000000, H264Profile::kBaseline},
    {0x58, 0b11001111, 0b10000000, H264Profile::kBaseline},
    {0x4D, 0b10101111, 0b00000000, H264Profile::kMain},
    {0x64, 0b11111111, 0b00000000, H264Profile::kHigh},
    {0x64, 0b11111111, 0b00001100, H264Profile::kConstrainedHigh},
};

std::optional<H264ProfileLevelId> ParseProfileLevelId(const std::string& str) {
  if (str.size() != 6)
    return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(str.c_str(), &end, 16);
  // "42e0zz" stops the conversion after four digits and is refused here. Zero is also what strtoul
  // returns when it converts nothing.
  if (end != str.c_str() + str.size() || value == 0)
    return std::nullopt;
  const uint32_t number = static_cast<uint32_t>(value);
  const uint8_t level_idc = number & 0xFF;
  const uint8_t profile_iop = (number >> 8) & 0xFF;
  const uint8_t profile_idc = (number >> 16) & 0xFF;

  H264Level level;
  // Level 1b has the enumerator 0, so it needs its own case: "42f00b" gives 1b, "42e00b" gives
  // 1.1.
  switch (level_idc) {
    case 11:
      // Level 1b is signalled by level 11 with constraint_set3.
      level =
          (profile_iop & 0x10) ? H264Level::kLevel1_b : H264Level::kLevel1_1;
      break;
    case 10:
    case 12:
    case 13:
    case 20:
    case 21:
    case 22:
    case 30:
    case 31:
    case 32:
    case 40:
    case 41:
    case 42:
    case 50:
    case 51:
    case 52:
      // The cast holds because these enumerators equal their level_idc; a new case needs an
      // enumerator of the same value.
      level = static_cast<H264Level>(level_idc);
      break;
    default:
      return std::nullopt;
  }
  for (const ProfilePattern& p : kProfilePatterns) {
    if (p.profile_idc == profile_idc && (profile_iop & p.mask) == p.pattern)
      return H264ProfileLevelId{p.profile, level};
  }
  // A known level with an unlisted profile ends here, as "6e001f" does.
  return std::nullopt;
}

}  // namespace

std::optional<H264ProfileLevelId> H264ProfileFromSdp(
    const std::map<std::string, std::string>& parameters) {
  // An entry that is present but empty does not get the default: the parser refuses it by its
  // length.
  const auto it = parameters.find("profile-level-id");
  if (it == parameters.end())
    return H264ProfileLevelId{H264Profile::kConstrainedBaseline,
                              H264Level::kLevel3_1};
  return ParseProfileLevelId(it->second);
}

VideoCodec::VideoCodec() : codecType(kVideoCodecUnknown) {
  // "{}" on a union sets its first member only; the larger H.264 member's
  // tail would be left to the compiler.
  std::memset(&codec_specific_, 0, sizeof(codec_specific_));
}

void StreamIdSet(char* field, const char* data, size_t size) {
  // The name of this local shows up in the fatal message, which a death test matches.
  const size_t kMaxSize = kStreamIdMaxSize;
  RTC_CHECK_LE(size, kMaxSize);
  std::memcpy(field, data, size);
  // Exactly 16 characters leave no room for a NUL, so a reader must stop at kStreamIdMaxSize.
  if (size < kMaxSize)
    field[size] = '\0';
}

VideoBitrateAllocation::VideoBitrateAllocation() : sum_(0), bitrates_{} {}

bool VideoBitrateAllocation::SetBitrate(size_t spatial_index,
                                        size_t temporal_index,
                                        uint32_t bitrate_bps) {
  RTC_CHECK_LT(spatial_index, kMaxSpatialLayers);
  RTC_CHECK_LT(temporal_index, kMaxTemporalStreams);
  // No entry may exceed the sum, or the subtraction below would wrap.
  RTC_CHECK_LE(bitrates_[spatial_index][temporal_index], sum_);
  const uint64_t new_sum = static_cast<uint64_t>(sum_) -
                           bitrates_[spatial_index][temporal_index] +
                           bitrate_bps;
  // Tested before either member is written, so a refusal leaves entry and sum as they were.
  if (new_sum > 0xFFFFFFFFu)
    return false;
  bitrates_[spatial_index][temporal_index] = bitrate_bps;
  sum_ = static_cast<uint32_t>(new_sum);
  return true;
}

uint32_t VideoBitrateAllocation::GetBitrate(size_t spatial_index,
                                            size_t temporal_index) const {
  RTC_CHECK_LT(spatial_index, kMaxSpatialLayers);
  RTC_CHECK_LT(temporal_index, kMaxTemporalStreams);
  return bitrates_[spatial_index][temporal_index];
}

}  // namespace webrtc_qos
