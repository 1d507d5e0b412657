/*
 * Builds the bodies of FLV video tags and an H.264 SEI NAL unit. The two sequence header builders
 * start with the common 5-byte tag header and append a decoder configuration record followed by
 * the parameter sets. The HEVC one first parses the SPS to decide whether its fixed record fits
 * the stream. BuildSeiNal assembles its message unescaped, passes it through AppendEscaped and
 * fills in the length last. Nothing is shared between calls; the Append functions add to the
 * caller's vector, while BuildSeiNal replaces its content.
 */
#include "output/rtmp/flv_tag.h"

#include "base/rtc_base/bit_buffer.h"

namespace avcore {
namespace {

void Put8(std::vector<char>* out, uint8_t v) {
  out->push_back(static_cast<char>(v));
}

// High byte first, as the records require. Only the low 16 bits are written.
void Put16(std::vector<char>* out, uint32_t v) {
  Put8(out, static_cast<uint8_t>(v >> 8));
  Put8(out, static_cast<uint8_t>(v));
}

void PutBytes(std::vector<char>* out, const uint8_t* data, size_t len) {
  out->insert(out->end(), reinterpret_cast<const char*>(data),
              reinterpret_cast<const char*>(data) + len);
}

// The bytes of an RBSP with the emulation-prevention bytes removed.
std::vector<uint8_t> Unescape(const uint8_t* data, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(len);
  int zeros = 0;
  for (size_t i = 0; i < len; ++i) {
    // A 03 after two zeros was put there by the escaping and is dropped: 00 00 03 01 becomes 00 00
    // 01. The count restarts, so in 00 00 03 00 00 03 both are removed.
    if (zeros >= 2 && data[i] == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace

void AppendVideoTagHeader(uint8_t first,
                          uint8_t packet_type,
                          int32_t composition_ms,
                          std::vector<char>* out) {
  // The field is a signed 24-bit number, so masking the two's complement form keeps negative times
  // intact: -1 becomes FF FF FF.
  const uint32_t cts = static_cast<uint32_t>(composition_ms) & 0xFFFFFF;
  Put8(out, first);
  Put8(out, packet_type);
  Put8(out, static_cast<uint8_t>(cts >> 16));
  Put8(out, static_cast<uint8_t>(cts >> 8));
  Put8(out, static_cast<uint8_t>(cts));
}

void AppendAvcSequenceHeader(const uint8_t* sps,
                             size_t sps_len,
                             const uint8_t* pps,
                             size_t pps_len,
                             std::vector<char>* out) {
  AppendVideoTagHeader(kFlvAvcKeyFrame, 0x00, 0, out);
  Put8(out, 0x01);    // configuration version
  // sps[0] is the NAL header, so the three profile bytes start at index 1.
  Put8(out, sps[1]);  // profile
  Put8(out, sps[2]);  // compatibility
  Put8(out, sps[3]);  // level
  // Six reserved one bits, then the length size minus one: 3 means 4 bytes. The next byte has
  // three reserved ones and the SPS count in its low five bits.
  Put8(out, 0xFF);    // 4-byte NAL lengths
  Put8(out, 0xE1);    // one SPS
  Put16(out, static_cast<uint32_t>(sps_len));
  PutBytes(out, sps, sps_len);
  Put8(out, 0x01);  // one PPS
  Put16(out, static_cast<uint32_t>(pps_len));
  PutBytes(out, pps, pps_len);
}

// Reads the SPS in bitstream order, as each field's position depends on those before it. It
// returns false when the data runs out or a value is out of range; by then some fields of out may
// already be set, so use them only after true.
bool ParseHevcSpsProfile(const uint8_t* sps, size_t len, HevcSpsProfile* out) {
  if (len < 3)
    return false;
  // The profile area often holds runs of zeros and thus escape bytes, which would shift every
  // later field if they stayed in.
  std::vector<uint8_t> rbsp = Unescape(sps + 2, len - 2);
  rtc::BitBuffer b(rbsp.data(), rbsp.size());
  uint32_t v, max_sub_layers_minus1;
  if (!b.ReadBits(&v, 4) || !b.ReadBits(&max_sub_layers_minus1, 3) ||
      !b.ReadBits(&v, 1))
    return false;
  uint32_t space, tier, idc, compat;
  if (!b.ReadBits(&space, 2) || !b.ReadBits(&tier, 1) || !b.ReadBits(&idc, 5) ||
      !b.ReadBits(&compat, 32))
    return false;
  out->profile_space = static_cast<uint8_t>(space);
  out->tier = static_cast<uint8_t>(tier);
  out->profile_idc = static_cast<uint8_t>(idc);
  out->compatibility = compat;
  for (uint8_t& c : out->constraints) {
    if (!b.ReadBits(&v, 8))
      return false;
    c = static_cast<uint8_t>(v);
  }
  if (!b.ReadBits(&v, 8))
    return false;
  out->level_idc = static_cast<uint8_t>(v);
  // The sub-layer count comes from 3 bits and is at most 7, so eight entries are enough.
  uint32_t profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (!b.ReadBits(&profile_present[i], 1) ||
        !b.ReadBits(&level_present[i], 1))
      return false;
  }
  // When there are sub-layers, the flags are padded to eight pairs. With 2 of them, two pairs are
  // read above and six skipped here, always 16 bits in total.
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) {
      if (!b.ReadBits(&v, 2))
        return false;
    }
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    // A sub-layer profile has the layout of the general one without the level: 8 + 32 + 48 = 88
    // bits.
    if (profile_present[i] && !b.ConsumeBits(88))
      return false;
    if (level_present[i] && !b.ConsumeBits(8))
      return false;
  }
  uint32_t sps_id, chroma, width, height, conformance;
  if (!b.ReadExponentialGolomb(&sps_id) || !b.ReadExponentialGolomb(&chroma))
    return false;
  // Only 4:4:4 streams carry this extra bit, the flag for separate colour planes.
  if (chroma == 3 && !b.ReadBits(&v, 1))
    return false;
  if (!b.ReadExponentialGolomb(&width) || !b.ReadExponentialGolomb(&height) ||
      !b.ReadBits(&conformance, 1))
    return false;
  // The four conformance window offsets are skipped; they have to be read because their length
  // varies.
  if (conformance) {
    for (int i = 0; i < 4; ++i) {
      if (!b.ReadExponentialGolomb(&v))
        return false;
    }
  }
  uint32_t luma_minus8, chroma_minus8;
  if (!b.ReadExponentialGolomb(&luma_minus8) ||
      !b.ReadExponentialGolomb(&chroma_minus8) || luma_minus8 > 8 ||
      chroma_minus8 > 8 || chroma > 3)
    return false;
  out->chroma_format_idc = chroma;
  out->bit_depth_luma = luma_minus8 + 8;
  out->bit_depth_chroma = chroma_minus8 + 8;
  return true;
}

void AppendHevcSequenceHeader(const uint8_t* vps,
                              size_t vps_len,
                              const uint8_t* sps,
                              size_t sps_len,
                              const uint8_t* pps,
                              size_t pps_len,
                              std::vector<char>* out) {
  AppendVideoTagHeader(kFlvHevcKeyFrame, 0x00, 0, out);
  // The fixed record: Main profile, level 3.0, 8-bit 4:2:0. Peers know Main
  // streams by these bytes, so they stay; only a stream the SPS shows to be
  // something else (Main 10 above all) gets its own values.
  uint8_t profile_byte = 0x01;
  uint8_t compat[4] = {0x60, 0x00, 0x00, 0x00};
  uint8_t constraints[6] = {0x90, 0x00, 0x00, 0x00, 0x00, 0x00};
  uint8_t level = 0x5A;
  uint8_t chroma = 1, luma_depth = 8, chroma_depth = 8;
  HevcSpsProfile p;
  // The fixed record stays if the SPS cannot be parsed or describes 8-bit 4:2:0 Main. Level and
  // tier are not compared, so a Main stream at another level still announces 5A.
  if (ParseHevcSpsProfile(sps, sps_len, &p) &&
      !(p.profile_space == 0 && p.profile_idc == 1 &&
        p.chroma_format_idc == 1 && p.bit_depth_luma == 8 &&
        p.bit_depth_chroma == 8)) {
    // Two bits of profile space, one of tier and five of profile: Main 10 gives 02, or 22 in the
    // high tier.
    profile_byte = static_cast<uint8_t>((p.profile_space << 6) | (p.tier << 5) |
                                        p.profile_idc);
    for (int i = 0; i < 4; ++i)
      compat[i] = static_cast<uint8_t>(p.compatibility >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i)
      constraints[i] = p.constraints[i];
    level = p.level_idc;
    chroma = static_cast<uint8_t>(p.chroma_format_idc);
    luma_depth = static_cast<uint8_t>(p.bit_depth_luma);
    chroma_depth = static_cast<uint8_t>(p.bit_depth_chroma);
  }
  Put8(out, 0x01);  // configuration version
  Put8(out, profile_byte);
  for (uint8_t c : compat)
    Put8(out, c);
  for (uint8_t c : constraints)
    Put8(out, c);
  Put8(out, level);
  Put8(out, 0xF0);  // no minimum spatial segmentation
  Put8(out, 0x00);
  Put8(out, 0xFC);  // parallelism type 0
  // The unused high bits of these three bytes are reserved ones. 4:2:0 gives FD, and a depth of 10
  // bits gives F8 | 2 = FA.
  Put8(out, static_cast<uint8_t>(0xFC | chroma));
  Put8(out, static_cast<uint8_t>(0xF8 | (luma_depth - 8)));
  Put8(out, static_cast<uint8_t>(0xF8 | (chroma_depth - 8)));
  Put16(out, 0);    // average frame rate
  Put8(out, 0x0F);  // one temporal layer, nested, 4-byte NAL lengths
  Put8(out, 0x03);  // three arrays
  const struct {
    uint8_t type;
    const uint8_t* nal;
    size_t len;
  } arrays[] = {
      {0x20, vps, vps_len}, {0x21, sps, sps_len}, {0x22, pps, pps_len}};
  // Each array is a type byte, a 16-bit unit count, a 16-bit length and the NAL unit. The types
  // 20, 21 and 22 leave the top bit, array completeness, at zero.
  for (const auto& a : arrays) {
    Put8(out, a.type);
    Put16(out, 1);
    Put16(out, static_cast<uint32_t>(a.len));
    PutBytes(out, a.nal, a.len);
  }
}

// The zero count starts afresh on each call, so zeros already at the end of out are not
// considered. Data that belongs together must be passed in one call.
void AppendEscaped(const uint8_t* data, size_t len, std::vector<uint8_t>* out) {
  int zeros = 0;
  for (size_t i = 0; i < len; ++i) {
    // Checked before the byte is written, so that the 03 lands in front of it. Four zeros become
    // 00 00 03 00 00. A real 03 is escaped too, since a reader would otherwise remove it.
    if (zeros >= 2 && data[i] <= 0x03) {
      out->push_back(0x03);
      zeros = 0;
    }
    out->push_back(data[i]);
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
}

void BuildSeiNal(const uint8_t* data,
                 size_t data_len,
                 const uint8_t uuid[kSeiUuidSize],
                 std::vector<uint8_t>* out) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(data_len + kSeiUuidSize + 24);
  rbsp.push_back(0x05);  // user data unregistered
  size_t payload = data_len + kSeiUuidSize;
  // The size is a run of FF bytes worth 255 each, ended by a smaller byte. A payload of exactly
  // 255 must therefore become FF 00, which is why the comparison includes 255. The size counts the
  // bytes before escaping.
  while (payload >= 255) {
    rbsp.push_back(0xFF);
    payload -= 255;
  }
  rbsp.push_back(static_cast<uint8_t>(payload));
  rbsp.insert(rbsp.end(), uuid, uuid + kSeiUuidSize);
  rbsp.insert(rbsp.end(), data, data + data_len);
  rbsp.push_back(0x80);  // trailing bits

  // Keeps room for the length, which is known only after escaping. The length prefix itself is not
  // part of the NAL unit and must not be escaped.
  out->assign(4, 0);
  out->push_back(0x06);  // NAL type 6
  AppendEscaped(rbsp.data(), rbsp.size(), out);
  // Counts the NAL header and the inserted bytes, but not the four length bytes.
  const uint32_t nal_len = static_cast<uint32_t>(out->size() - 4);
  (*out)[0] = static_cast<uint8_t>(nal_len >> 24);
  (*out)[1] = static_cast<uint8_t>(nal_len >> 16);
  (*out)[2] = static_cast<uint8_t>(nal_len >> 8);
  (*out)[3] = static_cast<uint8_t>(nal_len);
}

}  // namespace avcore
