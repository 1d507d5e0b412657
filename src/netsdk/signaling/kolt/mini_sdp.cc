/*
 * Converts a compact session description between C++ structs and nested tag-length-value items,
 * and renders one as text for logs. Small settings such as codec, retransmission and bitrate
 * travel as fixed-layout big-endian blobs, handled by paired Read and Make functions. Tracks carry
 * those blobs undecoded as byte buffers, and the track writers and readers put them under numbered
 * tags inside one block per track. The transport blob of a track decides which optional items are
 * written, read and dumped, so it has to be known before them. Tag numbers have meaning only
 * within their own block, and each writer must agree with its reader.
 */
#include "netsdk/signaling/kolt/mini_sdp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace zephnet {
namespace kolt {

namespace {

// Multi-byte numbers are big-endian throughout: bytes 0x01 0x2C give 300. Neither getter knows the
// buffer length, so callers check the size first.
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before the shift, because a plain uint8_t promotes to signed int and a
  // top byte of 0x80 or more would not fit after moving 24 bits.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(ByteBuffer* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
void Put32(ByteBuffer* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// An empty config yields 0, which matches no codec branch in the track writer or reader, so
// neither the aac nor the opus item is handled for it.
uint8_t CodecByte(const ByteBuffer& codec_config) {
  return codec_config.empty() ? 0 : codec_config[0];
}

// Pieces of the dump are bounded, as a runaway msid must not make a log
// line unbounded.
void AppendF(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void AppendF(std::string* out, const char* format, ...) {
  char piece[1024];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(piece, sizeof(piece), format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, not what it stored. A
  // 2000-character result therefore has to be cut to the 1023 characters really in the buffer, or
  // the append would read past it. A negative result means a formatting error and adds nothing.
  if (n > 0)
    out->append(piece,
                std::min<size_t>(static_cast<size_t>(n), sizeof(piece) - 1));
}

std::string Text(const ByteBuffer& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// These tags must stay in step with ReadAttributes. They live in a nested block of the head, so
// they do not clash with the head's own tags 1 to 6.
void WriteAttributes(const MiniSdpAttributes& a, TLVWriter* w) {
  w->WriteBuffer(1, a.text);
  w->WriteU8(2, a.value);
  w->WriteBuffer(3, a.item3);
  w->WriteBuffer(4, a.item4);
  w->WriteBuffer(5, a.item5);
  w->WriteBuffer(6, a.item6);
}

void ReadAttributes(const TLVReader& r, MiniSdpAttributes* a) {
  r.ReadBytes(1, &a->text);
  r.ReadU8(2, &a->value);
  r.ReadBytes(3, &a->item3);
  r.ReadBytes(4, &a->item4);
  r.ReadBytes(5, &a->item5);
  r.ReadBytes(6, &a->item6);
}

void WriteAudioTrack(const MiniSdpAudioTrack& t, TLVWriter* w) {
  w->WriteU8(14, t.active);
  w->WriteU8(1, t.pt);
  w->WriteBuffer(2, t.msid);
  w->WriteU32(3, t.ssrc);
  w->WriteBuffer(4, t.codec_config);
  w->WriteBuffer(12, t.bitrate);
  // The first codec byte picks at most one codec-specific item: tag 5 for codec 1, tag 6 for codec
  // 2, none for other values.
  const uint8_t codec = CodecByte(t.codec_config);
  if (codec == 1)
    w->WriteBuffer(5, t.aac_config);
  else if (codec == 2)
    w->WriteBuffer(6, t.opus_config);
  w->WriteBuffer(7, t.trans_config);
  // The flags come from the same bytes that were just written as tag 7, so the receiver derives
  // the same set of optional items. A filled rtx_config is left out when the blob does not
  // announce rtx.
  const TransConfig trans = ReadTransConfig(t.trans_config);
  if (trans.fec) {
    w->WriteBuffer(8, t.fec_alg);
    w->WriteBuffer(10, t.fec_config);
  }
  if (trans.rtx)
    w->WriteBuffer(9, t.rtx_config);
  if (trans.red)
    w->WriteBuffer(11, t.red_config);
}

void ReadAudioTrack(const TLVReader& r, MiniSdpAudioTrack* t) {
  // Being present in the message is what enables a track. WriteMiniSdp skips tracks whose enable
  // is 0, so without this a parsed track would vanish when written again.
  t->enable = 1;
  r.ReadBool(14, &t->active);
  r.ReadU8(1, &t->pt);
  r.ReadBytes(2, &t->msid);
  r.ReadU32(3, &t->ssrc);
  r.ReadBytes(4, &t->codec_config);
  r.ReadBytes(12, &t->bitrate);
  // codec_config has to be read before this point, since its first byte decides whether tag 5 or
  // tag 6 is looked up.
  const uint8_t codec = CodecByte(t->codec_config);
  if (codec == 1)
    r.ReadBytes(5, &t->aac_config);
  else if (codec == 2)
    r.ReadBytes(6, &t->opus_config);
  r.ReadBytes(7, &t->trans_config);
  // Depends on tag 7 having been read just above. Items whose flag is off are ignored even if the
  // sender included them.
  const TransConfig trans = ReadTransConfig(t->trans_config);
  if (trans.fec) {
    r.ReadBytes(8, &t->fec_alg);
    r.ReadBytes(10, &t->fec_config);
  }
  if (trans.rtx)
    r.ReadBytes(9, &t->rtx_config);
  if (trans.red)
    r.ReadBytes(11, &t->red_config);
}

void WriteVideoTrack(const MiniSdpVideoTrack& t, TLVWriter* w) {
  w->WriteU8(18, t.active);
  w->WriteU8(1, t.pt);
  w->WriteBuffer(2, t.msid);
  w->WriteU32(3, t.ssrc);
  w->WriteU8(4, t.codec);
  w->WriteBuffer(5, t.trans_config);
  const TransConfig trans = ReadTransConfig(t.trans_config);
  if (trans.fec) {
    w->WriteBuffer(6, t.fec_alg);
    w->WriteBuffer(11, t.fec_config);
  }
  if (trans.rtx)
    w->WriteBuffer(7, t.rtx_config);
  if (trans.red)
    w->WriteBuffer(12, t.red_config);
  // Parameter sets go out for codecs 1 and 2 alone, and the vps for codec 2 alone. DumpMiniSdp
  // names these two H264 and H265.
  if (t.codec == 1 || t.codec == 2) {
    w->WriteBuffer(8, t.sps);
    w->WriteBuffer(9, t.pps);
    if (t.codec == 2)
      w->WriteBuffer(10, t.vps);
  }
  // Tag 13 is repeated, one item per entry, and the reader collects them again through Values(13).
  for (const ByteBuffer& entry : t.correlative_msids)
    w->WriteBuffer(13, entry);
  // Seven bytes is the smallest blob ReadMsidInfo accepts, so a shorter one is left out rather
  // than sent undecodable.
  if (t.msid_info.size() >= 7)
    w->WriteBuffer(14, t.msid_info);
  if (t.item16.size() >= 5)
    w->WriteBuffer(16, t.item16);
  w->WriteU8(15, t.ltr);
  w->WriteU8(19, t.rcc);
}

void ReadVideoTrack(const TLVReader& r, MiniSdpVideoTrack* t) {
  t->enable = 1;
  r.ReadBool(18, &t->active);
  r.ReadU8(1, &t->pt);
  r.ReadBytes(2, &t->msid);
  r.ReadU32(3, &t->ssrc);
  r.ReadU8(4, &t->codec);
  r.ReadBytes(5, &t->trans_config);
  const TransConfig trans = ReadTransConfig(t->trans_config);
  if (trans.fec) {
    r.ReadBytes(6, &t->fec_alg);
    r.ReadBytes(11, &t->fec_config);
  }
  if (trans.rtx)
    r.ReadBytes(7, &t->rtx_config);
  if (trans.red)
    r.ReadBytes(12, &t->red_config);
  // Tags 8 and 9 are looked up whatever the codec is, while tag 10 depends on the codec value read
  // earlier.
  r.ReadBytes(8, &t->sps);
  r.ReadBytes(9, &t->pps);
  if (t->codec == 2)
    r.ReadBytes(10, &t->vps);
  // Kept for the dump; the stream description takes nothing from them.
  for (const ByteView entry : r.Values(13)) {
    if (!entry.empty())
      t->correlative_msids.emplace_back(entry.begin(), entry.end());
  }
  r.ReadBytes(14, &t->msid_info);
  r.ReadU8(15, &t->ltr);
  r.ReadBool(19, &t->rcc);
}

// The blob readers leave their output untouched when the input is too short. Each struct is
// therefore filled with defaults first, and the dump prints those when the flag is set but the
// blob cannot be decoded. Such numbers did not come from the message.
void DumpTransParts(std::string* out,
                    const TransConfig& trans,
                    const ByteBuffer& rtx_config,
                    const ByteBuffer& fec_alg,
                    const ByteBuffer& fec_config,
                    const ByteBuffer& red_config,
                    const FecConfig& fec_fallback,
                    const RedConfig& red_fallback) {
  if (trans.rtx) {
    RtxConfig rtx;
    ReadRtxConfig(rtx_config, &rtx);
    AppendF(out, ", RTX: { pt:%d apt:%d ssrc:%u }", rtx.pt, rtx.apt, rtx.ssrc);
  }
  if (trans.fec) {
    out->append(". FEC: { Alg: ");
    // Indexed directly by algorithm id, with slot 0 unused; the range check below keeps other ids
    // from writing outside the array. Duplicates collapse and the order is fixed, so ids 3, 1, 1
    // print "xor, zeph, ".
    bool has[4] = {false, false, false, false};
    for (uint8_t alg : fec_alg) {
      if (alg >= 1 && alg <= 3)
        has[alg] = true;
    }
    if (has[1])
      out->append("xor, ");
    if (has[2])
      out->append("rs, ");
    if (has[3])
      out->append("zeph, ");
    FecConfig fec = fec_fallback;
    ReadFecConfig(fec_config, &fec);
    AppendF(out, "Trans: type:%d, pt:%d, prime_ssrc:%u, fec_ssrc:%u }",
            fec.type, fec.pt, fec.primary_ssrc, fec.fec_ssrc);
  }
  if (trans.red) {
    RedConfig red = red_fallback;
    ReadRedConfig(red_config, &red);
    AppendF(out, ", RED: { type:%d pt:%d }", red.type, red.pt);
  }
}

}  // namespace

// Byte 0 holds four two-bit fields from the top: direction, nack, rtx, fec. Red is on when either
// of the top two bits of byte 1 is set. For example 0xD5 0x40 gives direction 3 with all four
// flags on. Fewer than two bytes return a default TransConfig.
TransConfig ReadTransConfig(const ByteBuffer& bytes) {
  TransConfig t;
  if (bytes.size() < 2)
    return t;
  t.direction = bytes[0] >> 6;
  t.nack = (bytes[0] & 0x30) != 0;
  t.rtx = (bytes[0] & 0x0C) != 0;
  t.fec = (bytes[0] & 0x03) != 0;
  t.red = bytes[1] >= 0x40;
  return t;
}

// Inverse of ReadTransConfig: direction 3, nack, rtx, fec 1 and red give 0xC0 + 0x10 + 0x04 + 0x01
// = 0xD5, then 0x40. Direction and fec keep their low two bits, so a larger value cannot spill
// into neighbouring fields.
ByteBuffer MakeTransConfig(int direction,
                           bool nack,
                           bool rtx,
                           int fec,
                           bool red) {
  return ByteBuffer{
      static_cast<uint8_t>((direction & 0x3) << 6 | (nack ? 0x10 : 0) |
                           (rtx ? 0x04 : 0) | (fec & 0x3)),
      static_cast<uint8_t>(red ? 0x40 : 0)};
}

// Layout is codec, four bytes of sample rate, channels. Codec 2 at 48000 Hz with 2 channels is 02
// 00 00 BB 80 02. As in the other blob readers, short input returns false before anything is
// stored, and extra trailing bytes are ignored.
bool ReadAudioCodecConfig(const ByteBuffer& b, AudioCodecConfig* out) {
  if (b.size() < 6)
    return false;
  out->codec = b[0];
  out->sample_rate = Get32(&b[1]);
  out->channels = b[5];
  return true;
}

ByteBuffer MakeAudioCodecConfig(const AudioCodecConfig& c) {
  ByteBuffer b{c.codec};
  Put32(&b, c.sample_rate);
  b.push_back(c.channels);
  return b;
}

// Three 16-bit values in the order max, min, avg; MakeBitrateConfig must keep that order.
bool ReadBitrateConfig(const ByteBuffer& b, BitrateConfig* out) {
  if (b.size() < 6)
    return false;
  out->max = Get16(&b[0]);
  out->min = Get16(&b[2]);
  out->avg = Get16(&b[4]);
  return true;
}

ByteBuffer MakeBitrateConfig(const BitrateConfig& c) {
  ByteBuffer b;
  Put16(&b, c.max);
  Put16(&b, c.min);
  Put16(&b, c.avg);
  return b;
}

bool ReadRtxConfig(const ByteBuffer& b, RtxConfig* out) {
  if (b.size() < 6)
    return false;
  out->pt = b[0];
  out->apt = b[1];
  out->ssrc = Get32(&b[2]);
  return true;
}

ByteBuffer MakeRtxConfig(const RtxConfig& c) {
  ByteBuffer b{c.pt, c.apt};
  Put32(&b, c.ssrc);
  return b;
}

// Ten bytes: type, pt, then two 32-bit ssrcs at offsets 2 and 6.
bool ReadFecConfig(const ByteBuffer& b, FecConfig* out) {
  if (b.size() < 10)
    return false;
  out->type = b[0];
  out->pt = b[1];
  out->primary_ssrc = Get32(&b[2]);
  out->fec_ssrc = Get32(&b[6]);
  return true;
}

ByteBuffer MakeFecConfig(const FecConfig& c) {
  ByteBuffer b{c.type, c.pt};
  Put32(&b, c.primary_ssrc);
  Put32(&b, c.fec_ssrc);
  return b;
}

bool ReadRedConfig(const ByteBuffer& b, RedConfig* out) {
  if (b.size() < 2)
    return false;
  out->type = b[0];
  out->pt = b[1];
  return true;
}

ByteBuffer MakeRedConfig(const RedConfig& c) {
  return ByteBuffer{c.type, c.pt};
}

bool ReadMsidInfo(const ByteBuffer& b, MsidInfo* out) {
  if (b.size() < 7)
    return false;
  // Priority and type share one byte, so each is limited to 0..15: 0x21 means priority 2, type 1.
  out->priority = b[0] >> 4;
  out->type = b[0] & 0x0F;
  out->max = Get16(&b[1]);
  out->min = Get16(&b[3]);
  out->avg = Get16(&b[5]);
  return true;
}

ByteBuffer MakeMsidInfo(const MsidInfo& m) {
  ByteBuffer b{
      static_cast<uint8_t>((m.priority & 0x0F) << 4 | (m.type & 0x0F))};
  Put16(&b, m.max);
  Put16(&b, m.min);
  Put16(&b, m.avg);
  return b;
}

bool ReadCorrelativeMsid(const ByteBuffer& b, CorrelativeMsid* out) {
  if (b.size() < 2)
    return false;
  const size_t msid_length = Get16(&b[0]);
  // Checks the sender's length against the real size before any iterator is formed. An msid of 3
  // bytes needs 2 + 3 + 7 = 12 bytes in total. The length is at most 65535 and held in a size_t,
  // so the sum cannot wrap.
  if (b.size() < 2 + msid_length + 7)
    return false;
  ByteBuffer info(b.begin() + 2 + msid_length, b.begin() + 2 + msid_length + 7);
  out->msid.assign(b.begin() + 2, b.begin() + 2 + msid_length);
  return ReadMsidInfo(info, &out->info);
}

ByteBuffer MakeCorrelativeMsid(const CorrelativeMsid& entry) {
  ByteBuffer b;
  // The length prefix has 16 bits, so an msid must not exceed 65535 bytes if ReadCorrelativeMsid
  // is to split the entry at the right place.
  Put16(&b, static_cast<uint16_t>(entry.msid.size()));
  b.insert(b.end(), entry.msid.begin(), entry.msid.end());
  const ByteBuffer info = MakeMsidInfo(entry.info);
  b.insert(b.end(), info.begin(), info.end());
  return b;
}

void WriteMiniSdpHead(const MiniSdpHead& head, TLVWriter* w) {
  w->WriteU8(1, head.sdp_version);
  // Two bytes make one extension pair, the smallest list worth sending; DumpMiniSdp prints the
  // buffer pair by pair.
  if (head.rtp_ext.size() >= 2)
    w->WriteBuffer(2, head.rtp_ext);
  TLVWriter attributes;
  WriteAttributes(head.attributes, &attributes);
  w->WriteBlock(3, attributes);
  w->WriteBuffer(4, head.caps);
  if (head.extra.size() >= 5)
    w->WriteBuffer(5, head.extra);
  w->WriteU8(6, head.flag);
}

void ReadMiniSdpHead(const uint8_t* data, size_t size, MiniSdpHead* head) {
  TLVReader r(data, size, /*has_head=*/false);
  head->present = 1;
  r.ReadU8(1, &head->sdp_version);
  r.ReadBytes(2, &head->rtp_ext);
  ByteBuffer attributes;
  // ReadBytes reports success with 0. The local buffer stays in scope while the nested reader
  // works on its memory.
  if (r.ReadBytes(3, &attributes) == 0 && !attributes.empty()) {
    ReadAttributes(TLVReader(attributes.data(), attributes.size(), false),
                   &head->attributes);
  }
  r.ReadBytes(4, &head->caps);
  r.ReadBytes(5, &head->extra);
  r.ReadU8(6, &head->flag);
}

// Writes tracks alone, audio under tag 2 and video under tag 3. The head has its own writer, and
// ReadMiniSdp looks for it as a block under tag 1.
void WriteMiniSdp(const MiniSdp& sdp, TLVWriter* w) {
  for (const MiniSdpAudioTrack& track : sdp.audio_tracks) {
    if (track.enable == 0)
      continue;
    TLVWriter block;
    WriteAudioTrack(track, &block);
    w->WriteBlock(2, block);
  }
  for (const MiniSdpVideoTrack& track : sdp.video_tracks) {
    if (track.enable == 0)
      continue;
    TLVWriter block;
    WriteVideoTrack(track, &block);
    w->WriteBlock(3, block);
  }
}

// Tracks are appended to what sdp already holds, so pass a fresh object to get just this message.
// A missing or empty head item leaves sdp->head as it was.
void ReadMiniSdp(const uint8_t* data, size_t size, MiniSdp* sdp) {
  TLVReader r(data, size, /*has_head=*/false);
  ByteBuffer head;
  if (r.ReadBytes(1, &head) == 0 && !head.empty())
    ReadMiniSdpHead(head.data(), head.size(), &sdp->head);
  for (const ByteView block : r.Values(2)) {
    MiniSdpAudioTrack track;
    ReadAudioTrack(TLVReader(block.data(), block.size(), false), &track);
    sdp->audio_tracks.push_back(std::move(track));
  }
  for (const ByteView block : r.Values(3)) {
    MiniSdpVideoTrack track;
    ReadVideoTrack(TLVReader(block.data(), block.size(), false), &track);
    sdp->video_tracks.push_back(std::move(track));
  }
}

std::string DumpMiniSdp(const MiniSdp& sdp) {
  std::string out = "mini_sdp:{ ";
  const ByteBuffer& ext = sdp.head.rtp_ext;
  AppendF(&out, "sdp_version:%d rtp_ext: { num:%zu ", sdp.head.sdp_version,
          ext.size() / 2);
  // The bound i + 1 < size drops an unpaired last byte: five bytes print num:2 and two pairs.
  for (size_t i = 0; i + 1 < ext.size(); i += 2)
    AppendF(&out, " |%d:%d|", ext[i], ext[i + 1]);
  out.append(" } ");

  int index = 0;
  for (const MiniSdpAudioTrack& t : sdp.audio_tracks) {
    AppendF(&out, "AUDIO[%d]: { ", index++);
    AudioCodecConfig codec;
    // The result is ignored on purpose of the dump: with a short config, the default rate and
    // channels are printed and the line continues.
    ReadAudioCodecConfig(t.codec_config, &codec);
    AppendF(&out,
            "active:%d, pt:%d, ssrc:%u, msid:%s, sample_rate:%d, "
            "channle:%d",
            t.active, t.pt, t.ssrc, Text(t.msid).c_str(),
            static_cast<int>(codec.sample_rate), codec.channels);
    switch (CodecByte(t.codec_config)) {
      case 2: {
        const uint8_t opus = t.opus_config.empty() ? 0 : t.opus_config[0];
        AppendF(&out,
                ", codec:opus, opus_config: use_inband_fec:%d "
                "use_dtx:%d",
                (opus >> 6) & 0x3, (opus >> 4) & 0x3);
        break;
      }
      case 3:
        AppendF(&out, ", codec:g722, aac_config len:%u",
                static_cast<unsigned>(t.aac_config.size()));
        break;
      case 4:
        AppendF(&out, ", codec:PCMA, aac_config len:%u",
                static_cast<unsigned>(t.aac_config.size()));
        break;
      // Also reached for an empty codec_config, so "aac" in the log does not prove that codec 1
      // was received.
      default:
        AppendF(&out, ", codec:aac, aac_config len:%u",
                static_cast<unsigned>(t.aac_config.size()));
        break;
    }
    const TransConfig trans = ReadTransConfig(t.trans_config);
    AppendF(&out,
            ", TransConfig: { direction:%d, nack:%d rtx:%d fec:%d "
            "red:%d }",
            trans.direction, trans.nack, trans.rtx, trans.fec, trans.red);
    DumpTransParts(&out, trans, t.rtx_config, t.fec_alg, t.fec_config,
                   t.red_config, FecConfig{2, 98, 333, 334}, RedConfig{1, 96});
    BitrateConfig bitrate;
    if (ReadBitrateConfig(t.bitrate, &bitrate)) {
      AppendF(&out, ", abps:{ max:%d min:%d avg:%d}", bitrate.max, bitrate.min,
              bitrate.avg);
    }
    out.append("} ");
  }

  // Video numbering restarts at 0, independent of the audio tracks.
  index = 0;
  for (const MiniSdpVideoTrack& t : sdp.video_tracks) {
    AppendF(&out, "VIDEO[%d]: { ", index++);
    AppendF(&out, "active:%d, pt:%d, ssrc:%u, msid:%s", t.active, t.pt, t.ssrc,
            Text(t.msid).c_str());
    const char* codec = t.codec == 1   ? "H264"
                        : t.codec == 2 ? "H265"
                        : t.codec == 3 ? "H264_SCC"
                                       : "UNKNOWN";
    AppendF(&out, ", codec: %s", codec);
    const TransConfig trans = ReadTransConfig(t.trans_config);
    AppendF(&out,
            ", TransConfig: { direction:%d, nack:%d rtx:%d fec:%d "
            "red:%d}",
            trans.direction, trans.nack, trans.rtx, trans.fec, trans.red);
    DumpTransParts(&out, trans, t.rtx_config, t.fec_alg, t.fec_config,
                   t.red_config, FecConfig{2, 96, 666, 667}, RedConfig{1, 98});
    out.append("} ");
    AppendF(&out, ", sps_size:%d, pps_size:%d, vps_size:%d, ltr:%d, ",
            static_cast<int>(t.sps.size()), static_cast<int>(t.pps.size()),
            static_cast<int>(t.vps.size()), t.ltr);
    // Entries come from the network: a malformed one prints nothing rather
    // than being read past its end.
    for (const ByteBuffer& entry : t.correlative_msids) {
      CorrelativeMsid correlative;
      if (!ReadCorrelativeMsid(entry, &correlative))
        continue;
      AppendF(&out,
              " Correlative Msid: { %s, priority: %d, type: %d, "
              "max_rate %d },",
              correlative.msid.c_str(), correlative.info.priority,
              correlative.info.type, correlative.info.max);
    }
    MsidInfo info;
    if (ReadMsidInfo(t.msid_info, &info)) {
      AppendF(&out, " msid_info : { priority: %d, type: %d, max_rate: %d } ",
              info.priority, info.type, info.max);
    }
    out.append("} ");
  }
  out.append("} ");
  return out;
}

}  // namespace kolt
}  // namespace zephnet
