// The bit writer, the parameter-set syntax and NAL encapsulation, read back
// with the system's own bit reader and SPS reader where they apply.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/common_video/h264/sps_parser.h"
#include "base/rtc_base/bit_buffer.h"
#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/parameter_sets.h"

namespace {

using namespace WelsEnc;
using Bytes = std::vector<uint8_t>;

// Holds only bytes already stored in the buffer. Bits still in the accumulator are missing, so a
// writer must be flushed or exactly full first.
Bytes Written(const BitStreamWriter& bs) {
  return Bytes(bs.pStartBuf, bs.pCurBuf);
}

// Each round writes 60 random fields through one writer, closes it and reads them back in the same
// order. The fixed seed makes a failing round repeat on the next run.
TEST(BitWriterTest, RandomFieldsReadBackWithAnIndependentReader) {
  std::mt19937 rng(66);
  for (int round = 0; round < 200; ++round) {
    struct Field {
      int kind;  // 0 bits, 1 ue, 2 se
      int n;
      uint32_t u;
      int32_t s;
    };
    std::vector<Field> fields;
    // The longest field here is a 63-bit ue, so 60 of them take at most 3780 bits, under 473
    // bytes, and overflow cannot disturb the round.
    Bytes buf(4096);
    BitStreamWriter bs;
    InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
    for (int i = 0; i < 60; ++i) {
      // The width covers 0 to 32 with both ends included; only plain bit fields use it.
      Field f{static_cast<int>(rng() % 3), static_cast<int>(rng() % 33), 0, 0};
      const uint32_t r = rng();
      // Small and large values alike; ue up to 2^32 - 2 (the reader's limit).
      const uint32_t v = (rng() & 1) ? r % 300 : r;
      if (f.kind == 0) {
        // The writer keeps just the low n bits, so the expected value is masked the same way.
        // Width 32 is split off because shifting a 32-bit value by 32 is undefined.
        f.u = f.n == 32 ? v : v & ((1u << f.n) - 1);
        ASSERT_EQ(BsWriteBits(&bs, f.n, f.u), 0);
      } else if (f.kind == 1) {
        f.u = v == 0xffffffffu ? v - 1 : v;
        ASSERT_EQ(BsWriteUE(&bs, f.u), 0);
      } else {
        // Halving keeps the mapped code in range: the lowest value, -2^30, maps to 2^31.
        f.s = static_cast<int32_t>(v) / 2;
        ASSERT_EQ(BsWriteSE(&bs, f.s), 0);
      }
      fields.push_back(f);
    }
    // Without this the last bits would stay in the accumulator and Written would lose them.
    ASSERT_EQ(BsRbspTrailingBits(&bs), 0);
    EXPECT_EQ(bs.iLeftBits, 32);
    const Bytes out = Written(bs);
    EXPECT_EQ(static_cast<int32_t>(out.size()), BsGetBytePos(&bs));

    rtc::BitBuffer reader(out.data(), out.size());
    for (const Field& f : fields) {
      if (f.kind == 0) {
        uint32_t got = 0;
        // A field of width 0 put nothing in the stream, so nothing is read. Its mask is 0, which
        // matches the initial value of got.
        if (f.n > 0) {
          ASSERT_TRUE(reader.ReadBits(&got, f.n));
        }
        ASSERT_EQ(got, f.u) << "bits " << f.n;
      } else if (f.kind == 1) {
        uint32_t got;
        ASSERT_TRUE(reader.ReadExponentialGolomb(&got));
        ASSERT_EQ(got, f.u);
      } else {
        int32_t got;
        ASSERT_TRUE(reader.ReadSignedExponentialGolomb(&got));
        ASSERT_EQ(got, f.s);
      }
    }
    uint32_t stop;
    ASSERT_TRUE(reader.ReadBits(&stop, 1));
    EXPECT_EQ(stop, 1u);
    uint64_t rest = reader.RemainingBitCount();
    // Only the zero padding up to the byte boundary may follow the stop bit, so 0 to 7 bits
    // remain.
    EXPECT_LT(rest, 8u);
    uint32_t zeros = 1;
    if (rest) {
      ASSERT_TRUE(reader.ReadBits(&zeros, rest));
      EXPECT_EQ(zeros, 0u);
    }
  }
}

// Covers the boundary where a write needs exactly the bits that are free: the word must go out at
// once, leaving 32 free bits and not 0.
TEST(BitWriterTest, FillingTheAccumulatorExactlyStoresIt) {
  Bytes buf(8);
  BitStreamWriter bs;
  InitBits(&bs, buf.data(), 8);
  // The shift drops the lowest bit, which is 0, and the next write puts it back, so the stored
  // word is 0x12345678 again.
  ASSERT_EQ(BsWriteBits(&bs, 31, 0x12345678u >> 1), 0);
  EXPECT_EQ(bs.pCurBuf, buf.data());     // still in the accumulator
  ASSERT_EQ(BsWriteBits(&bs, 1, 0), 0);  // one bit into one free bit: stored
  EXPECT_EQ(bs.pCurBuf, buf.data() + 4);
  EXPECT_EQ(bs.iLeftBits, 32);
  EXPECT_EQ(Written(bs), (Bytes{0x12, 0x34, 0x56, 0x78}));
  // ue codes value + 1 in 2 * len - 1 bits. 254 gives 255, which has 8 bits, so 15; 255 gives 256,
  // which has 9 bits, so 17.
  EXPECT_EQ(BsSizeUE(254), 15);
  EXPECT_EQ(BsSizeUE(255), 17);
  EXPECT_EQ(BsSizeUE(0xfffffffeu), 63);
}

// A write past the buffer's end stores nothing, reports an overflow and
// keeps reporting it; the buffer is sized exactly, so AddressSanitizer sees
// any byte beyond it.
TEST(BitWriterTest, OverflowReportsAndWritesNothingBeyondTheEnd) {
  // Memory is touched one 32-bit word at a time, so sizes 0, 1 and 3 fail on the fifth 7-bit
  // write, at 35 bits. Sizes 4 and 5 store one word and fail on the tenth; size 9 stores two and
  // fails on the fourteenth.
  for (int size : {0, 1, 3, 4, 5, 9}) {
    SCOPED_TRACE(size);
    // Size 0 still gets a real pointer, but InitBits is told 0, so the first store has to fail.
    auto* buf = new uint8_t[size > 0 ? size : 1];
    BitStreamWriter bs;
    InitBits(&bs, buf, size);
    int32_t r = 0;
    int writes = 0;
    // The cap ends the loop if an overflow is never reported.
    while (r == 0 && writes < 100) {
      r = BsWriteBits(&bs, 7, 0x55);
      ++writes;
    }
    EXPECT_EQ(r, ENC_RESULT_BUFFER_OVERFLOW);
    EXPECT_LE(bs.pCurBuf, buf + size);
    // ue of 1 is 3 bits and would fit in the accumulator, so this error can only come from the
    // overflow flag that the failed write left set.
    EXPECT_EQ(BsWriteUE(&bs, 1), ENC_RESULT_BUFFER_OVERFLOW);
    EXPECT_EQ(BsRbspTrailingBits(&bs), ENC_RESULT_BUFFER_OVERFLOW);
    delete[] buf;
  }
  // Trailing bits store only the bytes they reach: 9 bits fit 2 bytes.
  uint8_t two[2];
  BitStreamWriter bs;
  InitBits(&bs, two, 2);
  // With the stop bit, 9 bits are pending and (9 + 7) / 8 gives 2 bytes. Storing the whole 4-byte
  // word would not fit in this buffer.
  ASSERT_EQ(BsWriteBits(&bs, 8, 0xAB), 0);
  ASSERT_EQ(BsRbspTrailingBits(&bs), 0);
  EXPECT_EQ(two[0], 0xAB);
  EXPECT_EQ(two[1], 0x80);
}

// 80 x 45 macroblocks make 1280x720. The value initialisation leaves each field not set below at
// zero, and the byte comparison relies on that.
SpsRecord VectorSps() {
  SpsRecord s{};
  s.uiProfileIdc = 100;
  s.bConstraintSet0 = 1;
  s.bConstraintSet1 = 1;
  s.uiLevelIdc = 31;
  s.iMbWidth = 80;
  s.iMbHeight = 45;
  s.uiLog2MaxFrameNum = 15;
  s.uiLog2MaxPocLsb = 16;
  s.iNumRefFrames = 2;
  s.bGapsInFrameNumAllowed = 1;
  s.bFrameCropping = 1;
  // Counted in units of two luma lines, so 4 removes 8 lines and leaves 712.
  s.iCropBottom = 4;
  s.bVuiPresent = 1;
  s.bAspectRatioPresent = 1;
  // 255 is the extended value in H.264, with which the width and height of the sample aspect ratio
  // are written out explicitly.
  s.uiAspectRatioIdc = 255;
  s.uiSarWidth = 4;
  s.uiSarHeight = 3;
  s.bVideoSignalTypePresent = 1;
  s.uiVideoFormat = 5;
  s.bFullRange = 1;
  s.bColorDescriptionPresent = 1;
  s.uiColorPrimaries = 1;
  s.uiTransferCharacteristics = 1;
  s.uiColorMatrix = 1;
  return s;
}

Bytes SpsBytes(const SpsRecord& sps, const int32_t* offsets = nullptr) {
  Bytes buf(256);
  BitStreamWriter bs;
  InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one.
  EXPECT_EQ(WriteSpsRbsp(&sps, &bs, offsets), 0);
  return Written(bs);
}

Bytes PpsBytes(const PpsRecord& pps) {
  Bytes buf(64);
  BitStreamWriter bs;
  InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
  EXPECT_EQ(WritePpsRbsp(&pps, &bs, nullptr), 0);
  return Written(bs);
}

TEST(ParameterSetSyntaxTest, KnownSpsAndPpsBytes) {
  EXPECT_EQ(SpsBytes(VectorSps()),
            (Bytes{0x64, 0xC0, 0x1F, 0xAC, 0x19, 0x1A, 0xE0, 0x50,
                   0x05, 0xB7, 0x97, 0xFF, 0x00, 0x04, 0x00, 0x03,
                   0x6E, 0x02, 0x02, 0x02, 0x0F, 0x08, 0x84, 0x6E}));
  PpsRecord pps{};
  pps.uiPpsId = 5;
  pps.uiSpsId = 3;
  pps.bEntropyCodingMode = 1;
  // Both starting quantisers are coded as a difference from 26, so these two become 0 and 2.
  pps.uiPicInitQp = 26;
  pps.uiPicInitQs = 28;
  pps.iChromaQpIndexOffset = -2;
  pps.bDeblockingFilterControlPresent = 1;
  EXPECT_EQ(PpsBytes(pps), (Bytes{0x31, 0x2E, 0x24, 0x2C, 0x80}));

  // The 8x8 transform adds its flag, no scaling matrix and the second chroma
  // offset, equal to the first.
  pps.bTransform8x8Mode = 1;
  const Bytes with8x8 = PpsBytes(pps);
  rtc::BitBuffer r(with8x8.data(), with8x8.size());
  uint32_t u;
  int32_t s;
  // The reads up to the two signed values only step over fields in syntax order. A wrong count
  // here would shift each check that follows.
  for (int i = 0; i < 2; ++i)
    r.ReadExponentialGolomb(&u);  // ids
  r.ReadBits(&u, 2);              // entropy, bottom
  for (int i = 0; i < 3; ++i)
    r.ReadExponentialGolomb(&u);
  r.ReadBits(&u, 3);
  for (int i = 0; i < 2; ++i)
    r.ReadSignedExponentialGolomb(&s);
  ASSERT_TRUE(r.ReadSignedExponentialGolomb(&s));
  EXPECT_EQ(s, -2);
  ASSERT_TRUE(r.ReadBits(&u, 3));
  EXPECT_EQ(u, 0b100u);  // deblocking 1, constrained intra 0, redundant 0
  ASSERT_TRUE(r.ReadBits(&u, 2));
  EXPECT_EQ(u, 0b10u);  // transform_8x8_mode 1, scaling matrix 0
  ASSERT_TRUE(r.ReadSignedExponentialGolomb(&s));
  EXPECT_EQ(s, -2);
}

// The system's SPS reader takes an escaped NAL payload without its header.
std::optional<webrtc::H264SpsFields> ReadBack(const Bytes& rbsp) {
  NalUnitRecord nal{};
  // The record takes a pointer to non-const bytes, hence the cast.
  nal.pRawData = const_cast<uint8_t*>(rbsp.data());
  nal.iPayloadSize = static_cast<int32_t>(rbsp.size());
  nal.iNalType = NAL_UNIT_SPS;
  nal.uiNalRefIdc = 3;
  // Escaping adds at most one byte for every two of payload, so twice the size plus 16 also covers
  // the start code and header.
  Bytes annexb(rbsp.size() * 2 + 16);
  int32_t len = 0;
  EXPECT_EQ(WelsEncodeNal(&nal, nullptr, static_cast<int32_t>(annexb.size()),
                          annexb.data(), &len),
            0);
  // Skips the 4-byte start code and the one-byte NAL header.
  return webrtc::H264SpsReader::ReadSps(annexb.data() + 5, len - 5);
}

// The pair FillSps works from. The config is also an output, as the chosen level is written back
// into it.
struct Layer {
  SSpatialLayerConfig cfg{};
  SDependencyLayerState state{};
};

// w x h is the coded size in whole macroblocks and actual_w x actual_h the picture inside it; the
// difference becomes cropping. Profile, level and bit rate keep their defaults unless a test sets
// them.
Layer MakeLayer(int w, int h, int actual_w, int actual_h) {
  Layer l;
  l.cfg.iVideoWidth = w;
  l.cfg.iVideoHeight = h;
  l.state.iActualWidth = actual_w;
  l.state.iActualHeight = actual_h;
  l.state.fOutputFrameRate = 30;
  return l;
}

TEST(ParameterSetSyntaxTest, FillChoosesCroppingProfileLevelAndGaps) {
  // The crop amounts count pairs of luma samples: 1088 - 1080 = 8 lines gives bottom 4, and 656 -
  // 640 = 16 columns gives right 8.
  struct CropCase {
    int w, h, aw, ah;
    bool flag;
    int right, bottom;
    uint32_t shown_w, shown_h;
  };
  const CropCase crops[] = {
      {1280, 720, 1280, 720, false, 0, 0, 1280, 720},
      {1920, 1088, 1920, 1080, true, 0, 4, 1920, 1080},
      // Odd actual sizes are coded as the even size below them.
      {656, 496, 641, 481, true, 8, 8, 640, 480},
  };
  for (const CropCase& c : crops) {
    SCOPED_TRACE(c.w);
    Layer l = MakeLayer(c.w, c.h, c.aw, c.ah);
    SpsRecord sps{};
    ASSERT_EQ(FillSps(&sps, &l.cfg, &l.state, 0, 1, 0, true, true, 1, true), 0);
    EXPECT_EQ(sps.bFrameCropping, c.flag);
    EXPECT_EQ(sps.iCropRight, c.right);
    EXPECT_EQ(sps.iCropBottom, c.bottom);
    const auto read = ReadBack(SpsBytes(sps));
    ASSERT_TRUE(read);
    // The reader subtracts the cropping itself, so this checks that the written offsets really
    // lead back to the visible size.
    EXPECT_EQ(read->width, c.shown_w);
    EXPECT_EQ(read->height, c.shown_h);
  }

  // Profile 0: Baseline, constraint_set1 only; the level from the size.
  Layer l = MakeLayer(1280, 720, 1280, 720);
  SpsRecord sps{};
  FillSps(&sps, &l.cfg, &l.state, 0, 1, 0, true, true, 1, true);
  EXPECT_EQ(sps.uiProfileIdc, 66);
  EXPECT_EQ(sps.bConstraintSet0, 0);
  EXPECT_EQ(sps.bConstraintSet1, 1);
  EXPECT_EQ(sps.bConstraintSet2, 0);
  // 80 x 45 is 3600 macroblocks, and at 30 frames a second 108000, which is just what level 3.1
  // allows.
  EXPECT_EQ(sps.uiLevelIdc, 31);
  // The level lands in the config as well, so a config used again carries it into the next call.
  EXPECT_EQ(l.cfg.uiLevelIdc, 31);
  // A configured higher level stays.
  l.cfg.uiLevelIdc = 40;
  FillSps(&sps, &l.cfg, &l.state, 0, 1, 0, true, true, 1, true);
  EXPECT_EQ(sps.uiLevelIdc, 40);

  // Level 1b for Baseline is level_idc 11 with constraint_set3.
  Layer q = MakeLayer(176, 144, 176, 144);
  q.state.fOutputFrameRate = 15;
  // 99 macroblocks at 15 frames a second fit level 1, but 100000 bit/s is above its 64000 and
  // within the 128000 of level 1b.
  q.cfg.iSpatialBitrate = 100000;
  q.cfg.uiProfileIdc = 66;
  FillSps(&sps, &q.cfg, &q.state, 0, 1, 0, true, true, 1, true);
  EXPECT_EQ(sps.uiLevelIdc, 11);
  EXPECT_EQ(sps.bConstraintSet3, 1);
  // Asking for profile 66 by number sets this flag, whereas profile 0 above also gave 66 but left
  // it 0.
  EXPECT_EQ(sps.bConstraintSet0, 1);

  // The gaps flag is 0 only for one layer with one reference.
  const struct {
    int layers, refs, gaps;
  } gaps[] = {{1, 1, 0}, {1, 2, 1}, {2, 1, 1}, {2, 4, 1}};
  for (const auto& g : gaps) {
    // A fresh layer for each case, since FillSps leaves its chosen level in the config.
    Layer m = MakeLayer(320, 192, 320, 192);
    FillSps(&sps, &m.cfg, &m.state, 0, g.refs, 0, true, true, g.layers, true);
    EXPECT_EQ(sps.bGapsInFrameNumAllowed, g.gaps) << g.layers << " " << g.refs;
    EXPECT_EQ(sps.bConstraintSet2, g.layers > 1);
    const auto read = ReadBack(SpsBytes(sps));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->max_num_ref_frames, static_cast<uint32_t>(g.refs));
  }
}

TEST(ParameterSetSyntaxTest, LargeIdsAndOffsetsCodeAsOneUe) {
  // 254 and 255 lie on either side of a step in ue length, 256 and 300 no longer fit a byte, and
  // 70000 does not fit 16 bits.
  for (uint32_t id : {0u, 31u, 254u, 255u, 256u, 300u, 70000u}) {
    SCOPED_TRACE(id);
    SpsRecord sps = VectorSps();
    sps.uiSpsId = id;
    const auto read = ReadBack(SpsBytes(sps));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, id);
    // These fields come after the id in the stream, so an id coded with the wrong length would
    // shift them and spoil their values.
    EXPECT_EQ(read->width, 1280u);
    EXPECT_EQ(read->height, 712u);  // 45 rows less the cropped 8 lines
    EXPECT_EQ(read->colour_primaries, 1u);
  }
  // The id written is the internal id plus its kind's offset.
  const int32_t offsets[4] = {0, 0, 7, 0};
  SpsRecord sps = VectorSps();
  sps.uiSpsId = 2;
  // The internal id 2 plus the 7 gives 9.
  EXPECT_EQ(ReadBack(SpsBytes(sps, offsets))->id, 9u);
}

TEST(ParameterSetSyntaxTest, SubsetSpsCarriesTheSvcExtension) {
  Layer l = MakeLayer(640, 368, 640, 368);
  l.cfg.uiProfileIdc = 83;
  SubsetSpsRecord subset{};
  ASSERT_EQ(FillSubsetSps(&subset, &l.cfg, &l.state, 0, 1, 1, true, true, 2),
            0);
  EXPECT_EQ(subset.sSps.uiProfileIdc, 83);
  EXPECT_EQ(subset.bSliceHeaderRestriction, 1);
  Bytes buf(128);
  BitStreamWriter bs;
  InitBits(&bs, buf.data(), 128);
  ASSERT_EQ(WriteSubsetSpsRbsp(&subset, &bs, nullptr), 0);
  const Bytes out = Written(bs);
  rtc::BitBuffer r(out.data(), out.size());
  // Reads straight from the unescaped bytes and leaves the reader just behind the SPS fields, so
  // the same reader can go on into the extension.
  const auto fields = webrtc::H264SpsReader::ReadSpsFields(&r, false);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->width, 640u);
  EXPECT_EQ(fields->vui_params_present, 0u);
  uint32_t u;
  // inter-layer deblocking 1, spatial scalability 0, chroma phase x 0,
  // phase y 1, tcoeff prediction 0, slice header restriction 1, svc vui 0,
  // additional_extension2 0, stop bit.
  ASSERT_TRUE(r.ReadBits(&u, 11));
  // The fields take 1, 2, 1, 2, 1, 1, 1, 1 and 1 bits, so the literal splits as 1 00 0 01 0 1 0 0
  // 1.
  EXPECT_EQ(u, 0b10000101001u);
}

TEST(NalUnitTest, EmulationPreventionAndRoom) {
  const struct {
    // A 3 goes in before a byte of 0 to 3 that follows two zeros, and the count of zeros then
    // starts again. Four zeros therefore need one escape only, a payload 3 is escaped itself, and
    // a 4 is left alone.
    Bytes payload, escaped;
  } cases[] = {
      {{0, 0, 0, 1}, {0, 0, 3, 0, 1}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
      {{0, 0, 3, 0, 0, 2}, {0, 0, 3, 3, 0, 0, 3, 2}},
      {{0, 0}, {0, 0}},  // nothing after the last byte
  };
  for (const auto& c : cases) {
    NalUnitRecord nal{};
    Bytes payload = c.payload;
    nal.pRawData = payload.data();
    nal.iPayloadSize = static_cast<int32_t>(payload.size());
    nal.iNalType = NAL_UNIT_CODED_SLICE;
    nal.uiNalRefIdc = 2;
    Bytes out(64, 0xEE);
    int32_t len = -1;
    ASSERT_EQ(WelsEncodeNal(&nal, nullptr, 64, out.data(), &len), 0);
    // The header byte is nal_ref_idc 2 shifted left by 5, plus type 1: 0x41.
    Bytes want = {0, 0, 0, 1, 0x41};
    want.insert(want.end(), c.escaped.begin(), c.escaped.end());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), want);
  }

  Bytes ten(10, 0x11);
  NalUnitRecord nal{};
  nal.pRawData = ten.data();
  nal.iPayloadSize = 10;
  nal.iNalType = NAL_UNIT_CODED_SLICE;
  Bytes out(21, 0xEE);
  int32_t len = -1;
  // The room check works from a bound and not from the final length: these 10 bytes need no escape
  // and end up as 15, yet 21 is refused and 22 accepted. A refusal leaves both the length and the
  // output untouched.
  EXPECT_EQ(WelsEncodeNal(&nal, nullptr, 21, out.data(), &len), 1);
  EXPECT_EQ(len, -1);
  EXPECT_EQ(out, Bytes(21, 0xEE));
  out.resize(22);
  EXPECT_EQ(WelsEncodeNal(&nal, nullptr, 22, out.data(), &len), 0);
  EXPECT_EQ(len, 15);
  // A negative size is answered with its own code, 4, distinct from the 1 for too little room.
  nal.iPayloadSize = -10;
  EXPECT_EQ(WelsEncodeNal(&nal, nullptr, 22, out.data(), &len), 4);
}

TEST(NalUnitTest, PrefixAndExtensionHeaders) {
  // A prefix NAL unit: empty for nal_ref_idc 0, one byte 0x20 otherwise,
  // both through the owner's record list.
  Bytes buf(32);
  BitStreamWriter bs;
  InitBits(&bs, buf.data(), 32);
  NalUnitRecord list[2];
  SWelsNalOwner owner{buf.data(), &bs, list, 0};
  for (int ref_idc : {0, 1}) {
    // Load opens the record at the owner's index and Unload closes it and moves the index on, so
    // whatever is written in between becomes that record's payload.
    WelsLoadNal(&owner, NAL_UNIT_PREFIX, ref_idc);
    ASSERT_EQ(BsWriteStuffingBits(&bs, ref_idc, false), 0);
    WelsUnloadNal(&owner);
  }
  ASSERT_EQ(owner.iNalIndex, 2);
  const SNalHeaderExt base{false, 0, 0, false};
  Bytes out(32);
  int32_t len = 0;
  ASSERT_EQ(WelsEncodeNal(&list[0], &base, 32, out.data(), &len), 0);
  // 4 bytes of start code, the header byte and 3 extension bytes, with no payload.
  EXPECT_EQ(len, 8);
  ASSERT_EQ(WelsEncodeNal(&list[1], &base, 32, out.data(), &len), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len),
            (Bytes{0, 0, 0, 1, 0x2E, 0x80, 0x80, 0x07, 0x20}));

  // An IDR slice of dependency 1, temporal 0, not discardable.
  Bytes payload{0x88};
  NalUnitRecord ext{payload.data(), 1, 0, 3, NAL_UNIT_CODED_SLICE_EXT, 0};
  const SNalHeaderExt layer{true, 1, 0, false};
  ASSERT_EQ(WelsEncodeNal(&ext, &layer, 32, out.data(), &len), 0);
  // The header is 3 shifted left by 5, plus type 20: 0x74. Compared with the prefix unit above,
  // the IDR flag turns the first 0x80 into 0xC0 and dependency 1 turns the second into 0x90.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len),
            (Bytes{0, 0, 0, 1, 0x74, 0xC0, 0x90, 0x07, 0x88}));
}

}  // namespace
