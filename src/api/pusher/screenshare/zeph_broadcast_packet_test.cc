/*
 * Checks the packet format from both ends: exact wire bytes, refusal of malformed input, and
 * conversion of video, audio and H.264 samples. The helpers build platform samples with known
 * contents, the tests pass them to the converters and compare header fields and payload bytes, and
 * SampleHolder releases the samples afterwards. Refusals are checked by the log text as well as
 * the null result, which shows that the intended check fired and not another one. A log capture
 * has to be created before the call it observes.
 */
#include "api/pusher/screenshare/zeph_broadcast_packet.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace tavo::screenshare::test_packet {

using namespace platform;  // NOLINT: the platform calls read as they do there

using Bytes = std::vector<uint8_t>;

// A captured picture in `format`, every byte of plane p row r column c set to
// a value that tells where it came from, orientation attachment optional.
CMSampleBufferRef PictureSample(OSType format,
                                size_t width,
                                size_t height,
                                int64_t orientation = 0) {
  CVPixelBufferRef pixels = nullptr;
  EXPECT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(width, height, format, nullptr, &pixels));
  // A non-planar buffer reports no planes; the minimum of 1 makes the loop run once for it, using
  // the whole-buffer calls.
  const size_t planes = std::max<size_t>(1, CVPixelBufferGetPlaneCount(pixels));
  for (size_t p = 0; p < planes; ++p) {
    const bool planar = CVPixelBufferIsPlanar(pixels);
    uint8_t* base = static_cast<uint8_t*>(
        planar ? CVPixelBufferGetBaseAddressOfPlane(pixels, p)
               : CVPixelBufferGetBaseAddress(pixels));
    const size_t stride = planar ? CVPixelBufferGetBytesPerRowOfPlane(pixels, p)
                                 : CVPixelBufferGetBytesPerRow(pixels);
    const size_t rows =
        planar ? CVPixelBufferGetHeightOfPlane(pixels, p) : height;
    // The row padding is filled too, so a converter that copied padding into an NV12 payload would
    // produce wrong bytes and not harmless zeros. Plane 1, row 2, column 3 holds 100 + 14 + 3 =
    // 117; larger sums wrap to 8 bits.
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < stride; ++c)
        base[r * stride + c] = static_cast<uint8_t>(p * 100 + r * 7 + c);
  }
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(pixels, nullptr, &sample);
  // The sample holds its own reference to the pixel buffer, so the one from the create call is
  // given up here.
  CVPixelBufferRelease(pixels);
  // 0 stands for no attachment at all, which tests the path where the converter finds no
  // orientation.
  if (orientation != 0)
    CMSetAttachment(sample, kRPVideoSampleOrientationKey, orientation,
                    kCMAttachmentMode_ShouldNotPropagate);
  return sample;
}

// Builds a PCM sample, setting only the description fields the converter reads. No check is made
// that the flags, bits and data agree, which lets the refusal test describe impossible audio. The
// caller owns the returned sample.
CMSampleBufferRef AudioSample(const Bytes& data,
                              double rate,
                              uint32_t flags,
                              uint32_t channels,
                              uint32_t bits) {
  AudioStreamBasicDescription asbd{};
  asbd.mSampleRate = rate;
  asbd.mFormatFlags = flags;
  asbd.mChannelsPerFrame = channels;
  asbd.mBitsPerChannel = bits;
  CMFormatDescriptionRef description = nullptr;
  CMAudioFormatDescriptionCreate(&asbd, &description);
  CMBlockBufferRef block = nullptr;
  CMBlockBufferCreateEmpty(&block);
  // Two pieces: the converter must not assume one contiguous block.
  const size_t half = data.size() / 2;
  // Empty pieces are skipped, so empty data gives a block of length 0, the input for the "no data"
  // case.
  if (half > 0)
    CMBlockBufferAppendMemoryBlock(block, data.data(), half);
  if (data.size() > half)
    CMBlockBufferAppendMemoryBlock(block, data.data() + half,
                                   data.size() - half);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReady(block, description, nullptr, &sample);
  CFRelease(block);
  CFRelease(description);
  return sample;
}

// Takes over the one reference its creator returned and releases it at the end of the scope, also
// when an ASSERT leaves the test early. It must not be copied, since both copies would release the
// same reference.
struct SampleHolder {
  explicit SampleHolder(CMSampleBufferRef s) : sample(s) {}
  ~SampleHolder() { CFRelease(sample); }
  CMSampleBufferRef sample;
};

TEST(ZephBroadcastPacketTest, HeaderIsSixtyFourLittleEndianBytes) {
  EXPECT_EQ(Bytes(64, 0), ZephBroadcastPacket::packetToNSData(nullptr));

  // Most fields get bytes that differ from each other and from their neighbours, so a swapped byte
  // order or a wrong offset shows up in the comparison. The rotation 270 is 0x010E and appears on
  // the wire as 0E 01 00 00.
  zeph_broadcast_packet_t h{};
  h.magic = 255;
  h.version = 1;
  h.dataType = 0x0102;
  h.format = 0x0304;
  h.width = 0x05060708;
  h.height = 0x090A0B0C;
  h.strideY = 0x11121314;
  h.strideU = 0x15161718;
  h.strideV = 0x191A1B1C;
  h.dataLenght = 3;
  h.rotation = 270;
  h.channels = 0x2122;
  h.sampleRate = 0x2324;
  h.sampleSize = 0x2526;
  h.pts = 0x3132333435363738;
  h.videoEncoding = 0x4142;
  h.videoEncodeCostMs = 0x43444546;
  auto packet = std::make_shared<ZephBroadcastPacket>();
  packet->setHeader(h);
  packet->setData(std::make_shared<const Bytes>(Bytes{0xA1, 0xA2, 0xA3}));
  const Bytes wire = ZephBroadcastPacket::packetToNSData(packet);
  const Bytes expected = {
      255,  0,    0,    0,    0,    0,    0,    0,     // magic
      1,    0,    0,    0,                             // version
      0x02, 0x01, 0x04, 0x03,                          // dataType, format
      0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09,  // width, height
      0x14, 0x13, 0x12, 0x11, 0x18, 0x17, 0x16, 0x15,  // strideY, strideU
      0x1C, 0x1B, 0x1A, 0x19, 3,    0,    0,    0,     // strideV, dataLenght
      0x0E, 0x01, 0,    0,                             // rotation
      0x22, 0x21, 0x24, 0x23, 0x26, 0x25,              // channels, rate, size
      0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,  // pts
      0x42, 0x41, 0x46, 0x45, 0x44, 0x43,              // encoding, cost
      0xA1, 0xA2, 0xA3};
  EXPECT_EQ(expected, wire);
  // 64 header bytes plus the 3 announced.
  EXPECT_EQ(67, packet->packetSize());

  auto back = ZephBroadcastPacket::packetWithNSData(wire);
  ASSERT_TRUE(back);
  // A plain memcmp is valid because the packed struct has no padding bytes with unspecified
  // contents.
  EXPECT_EQ(0, std::memcmp(&h, &back->header(), sizeof(h)));
  ASSERT_TRUE(back->data());
  EXPECT_EQ((Bytes{0xA1, 0xA2, 0xA3}), *back->data());
  EXPECT_EQ(wire, ZephBroadcastPacket::packetToNSData(back));
}

TEST(ZephBroadcastPacketTest, VersionCheck) {
  struct Case {
    uint64_t magic;
    uint32_t version;
    bool matched;
  };
  // The magic and the version are each wrong on their own once, so a check that looked at only one
  // of them would fail. The last case is the header of a newly constructed packet.
  for (const Case& c : {Case{255, 1, true}, Case{255, 2, false},
                        Case{254, 1, false}, Case{0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.magic << "/" << c.version);
    zeph_broadcast_packet_t h{};
    h.magic = c.magic;
    h.version = c.version;
    ZephBroadcastPacket p;
    p.setHeader(h);
    EXPECT_EQ(c.matched, p.isMatchedVersion());
  }
}

// Lengths come from a peer: a packet is built only from bytes that hold all
// it announces, and a huge announcement is refused before any allocation.
TEST(ZephBroadcastPacketTest, BytesMustHoldTheAnnouncedPayload) {
  // Takes the announced length and the real payload size separately, so the two can disagree. The
  // buffer starts out filled with 0x5A, and writeHeader then replaces the first 64 bytes.
  auto wire_with = [](uint32_t announced, size_t payload_bytes) {
    Bytes b(64 + payload_bytes, 0x5A);
    zeph_broadcast_packet_t h{};
    h.magic = 255;
    h.version = 1;
    h.dataLenght = announced;
    ZephBroadcastPacket::writeHeader(h, b.data());
    return b;
  };
  struct Case {
    const char* name;
    Bytes wire;
    bool made;
    size_t payload;  // bytes of data kept
    const char* log;
  };
  const Case kCases[] = {
      {"header only", wire_with(0, 0), true, 0, nullptr},
      {"header only, trailing bytes ignored", wire_with(0, 5), true, 0,
       nullptr},
      {"exact", wire_with(4, 4), true, 4, nullptr},
      {"longer than announced", wire_with(4, 9), true, 4, nullptr},
      {"short header", Bytes(63, 0), false, 0, "needs 64 bytes, got 63"},
      {"empty", Bytes(), false, 0, "needs 64 bytes, got 0"},
      {"payload cut", wire_with(10, 9), false, 0,
       "announces 10 payload bytes, only 9 follow"},
      {"header alone but payload announced", wire_with(10, 0), false, 0,
       "only 0 follow"},
      {"above the limit", wire_with(kZephMaxPacketDataLength + 1, 0), false, 0,
       "above the limit"},
      {"all ones", wire_with(0xFFFFFFFF, 0), false, 0, "above the limit"},
  };
  // The refused rows fail for different reasons, which the expected log text keeps apart. The rows
  // above the limit also lack their payload, yet must report the limit, because headerWithRawData
  // runs before the check of the remaining bytes.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tavo_test::ScopedLogCapture log;
    auto packet = ZephBroadcastPacket::packetWithNSData(c.wire);
    ASSERT_EQ(c.made, packet != nullptr);
    if (c.made) {
      // A packet without payload has null data, so the size is read only when there is some.
      EXPECT_EQ(c.payload, packet->data() ? packet->data()->size() : 0u);
      EXPECT_EQ(static_cast<int>(64 + c.payload), packet->packetSize());
    } else {
      EXPECT_TRUE(log.Contains(c.log)) << log.All();
    }
  }
  // A length exactly at the limit passes. Only the header is parsed here, so 64 bytes are enough
  // and no 64 MiB payload has to be built.
  EXPECT_EQ(kZephMaxPacketDataLength,
            ZephBroadcastPacket::headerWithRawData(
                wire_with(kZephMaxPacketDataLength, 0).data(), 64)
                ->dataLenght);
}

TEST(ZephBroadcastPacketTest, RawVideoIsPackedWithRotation) {
  struct Case {
    OSType format;
    int64_t orientation;  // 0: no attachment
    uint16_t wire_format;
    uint32_t rotation;
  };
  // Each rotation that the mapping can return occurs, with and without an attachment. Orientations
  // 1 and 5 are present but unmapped, so they must give 0 just like a missing one.
  const Case kCases[] = {
      {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 6, 3, 270},
      {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 3, 3, 180},
      {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 8, 3, 90},
      {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1, 3, 0},
      {kCVPixelFormatType_32BGRA, 5, 0, 0},
      {kCVPixelFormatType_32BGRA, 0, 0, 0},
  };
  const size_t w = 18, h = 7;  // odd height: the chroma rows round down
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.format << " o=" << c.orientation);
    SampleHolder s(PictureSample(c.format, w, h, c.orientation));
    // Goes through the overload with a type, where 1 selects the video path.
    auto packet = ZephBroadcastPacket::packetWithSampleBuffer(s.sample, 1);
    ASSERT_TRUE(packet);
    const zeph_broadcast_packet_t& hd = packet->header();
    EXPECT_TRUE(packet->isMatchedVersion());
    EXPECT_EQ(1, hd.dataType);
    EXPECT_EQ(c.wire_format, hd.format);
    EXPECT_EQ(w, hd.width);
    EXPECT_EQ(h, hd.height);
    EXPECT_EQ(c.rotation, hd.rotation);
    EXPECT_EQ(0u, uint64_t{hd.pts});  // a copy: the field is unaligned
    EXPECT_EQ(0, hd.videoEncoding);
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(s.sample);
    Bytes expected;
    if (c.wire_format == 3) {
      EXPECT_EQ(w, hd.strideY);
      EXPECT_EQ(w, hd.strideU);
      EXPECT_EQ(w / 2, hd.strideV);
      // Builds the expected payload row by row from the sample's own planes, leaving out the
      // padding. For 18x7 this gives 126 luma bytes and 3 * 18 = 54 chroma bytes, 180 in all,
      // before the resize to 189.
      for (size_t p = 0; p < 2; ++p) {
        const uint8_t* base = static_cast<const uint8_t*>(
            CVPixelBufferGetBaseAddressOfPlane(image, p));
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(image, p);
        for (size_t r = 0; r < (p == 0 ? h : h / 2); ++r)
          expected.insert(expected.end(), base + r * stride,
                          base + r * stride + w);
      }
      // The chroma rows round down; the length is still w * h * 3 / 2, the
      // rest zeros.
      expected.resize(w * h * 3 / 2, 0);
    } else {
      const size_t stride = CVPixelBufferGetBytesPerRow(image);
      EXPECT_EQ(stride, hd.strideY);
      EXPECT_EQ(0u, hd.strideU);
      const uint8_t* base =
          static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
      // BGRA keeps its padding, so whole strides are expected and the length is stride * h.
      expected.assign(base, base + stride * h);
    }
    EXPECT_EQ(expected.size(), hd.dataLenght);
    ASSERT_TRUE(packet->data());
    EXPECT_EQ(expected, *packet->data());
    // The converter must have balanced its lock; a count left above 0 would mean a path that
    // returned without unlocking.
    EXPECT_EQ(0, CVPixelBufferGetLockCount(image));
  }

  tavo_test::ScopedLogCapture log;
  // Planar 4:2:0 with separate chroma planes is not among the accepted formats. It is refused
  // after the buffer was locked, hence the lock count check below for this path as well.
  SampleHolder i420(
      PictureSample(kCVPixelFormatType_420YpCbCr8Planar, w, h, 1));
  EXPECT_FALSE(ZephBroadcastPacket::packetWithSampleBuffer(i420.sample));
  EXPECT_TRUE(log.Contains("(Error)unsupported pixelBuffer format"));
  EXPECT_EQ(
      0, CVPixelBufferGetLockCount(CMSampleBufferGetImageBuffer(i420.sample)));
  // A null sample yields no image buffer and ends at the first check, before anything is locked.
  // The earlier refusal logs another text, so the message must come from this call.
  EXPECT_FALSE(ZephBroadcastPacket::packetWithSampleBuffer(nullptr));
  EXPECT_TRUE(log.Contains("(Error)wrong output params"));
}

// Keeps the host's byte order, which matches how getSampleWithRawData copies a float out of the
// data.
Bytes FloatBytes(const std::vector<float>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Reassembles the i-th 16-bit sample from its low and high byte, as the payload is little-endian
// whatever the host is. The packet must have a payload.
int16_t SampleAt(const ZephBroadcastPacket& p, size_t i) {
  const Bytes& d = *p.data();
  return static_cast<int16_t>(d[2 * i] | (d[2 * i + 1] << 8));
}

TEST(ZephBroadcastPacketTest, AudioBecomesInterleavedSixteenBit) {
  // 16-bit big-endian mono: 512 samples, each byte pair swapped.
  Bytes be(1024);
  // The two bytes of a sample are derived differently, so an unswapped pair is noticed. For i =
  // 300 the input is 01 84, and the payload must hold 84 01.
  for (size_t i = 0; i < 512; ++i) {
    be[2 * i] = static_cast<uint8_t>(i >> 8);
    be[2 * i + 1] = static_cast<uint8_t>(i * 3);
  }
  SampleHolder mono(AudioSample(
      be, 44100, kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsSignedInteger,
      1, 16));
  auto p = ZephBroadcastPacket::packetWithSampleBuffer(mono.sample, 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(2, p->header().dataType);
  // Audio leaves format at 0.
  EXPECT_EQ(0, p->header().format);
  EXPECT_EQ(512, p->header().sampleSize);
  EXPECT_EQ(1024u, p->header().dataLenght);
  EXPECT_EQ(1, p->header().channels);
  EXPECT_EQ(44100, p->header().sampleRate);
  EXPECT_GT(uint64_t{p->header().pts},
            1600000000000u);  // wall clock, ms since 1970
  for (size_t i = 0; i < 512; ++i) {
    EXPECT_EQ(be[2 * i + 1], (*p->data())[2 * i]) << i;
    EXPECT_EQ(be[2 * i], (*p->data())[2 * i + 1]) << i;
  }

  // Non-interleaved float stereo, 1024 floats: left plane then right plane
  // become 1024 interleaved samples, clamped to +-32767.
  std::vector<float> planes(1024);
  for (size_t i = 0; i < 512; ++i) {
    planes[i] = static_cast<float>(i) / 1024.0f;         // left
    planes[512 + i] = -static_cast<float>(i) / 1024.0f;  // right
  }
  // Replaces the first sample of each plane with a value outside -1 to 1. They land in outputs 0
  // and 1 and must be clamped, not wrapped.
  planes[0] = 1.5f;
  planes[512] = -2.0f;
  SampleHolder stereo(AudioSample(
      FloatBytes(planes), 48000,
      kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved, 2, 32));
  auto s = ZephBroadcastPacket::audioPacketWithSampleBuffer(stereo.sample, 2);
  ASSERT_TRUE(s);
  // Both channels are counted: 512 left and 512 right samples give 1024, and 2048 payload bytes at
  // 2 bytes each.
  EXPECT_EQ(1024, s->header().sampleSize);
  EXPECT_EQ(2048u, s->header().dataLenght);
  EXPECT_EQ(2, s->header().channels);
  EXPECT_EQ(32767, SampleAt(*s, 0));
  EXPECT_EQ(-32767, SampleAt(*s, 1));
  // Input 100 of the left plane becomes output 200, and its right partner output 201. The value
  // 100 / 1024 * 32767 is about 3199.9 and is truncated to 3199, as the cast in the expectation
  // does.
  EXPECT_EQ(static_cast<int16_t>(100 / 1024.0f * 32767), SampleAt(*s, 200));
  EXPECT_EQ(static_cast<int16_t>(-100 / 1024.0f * 32767), SampleAt(*s, 201));

  // Interleaved float passes straight through.
  SampleHolder inter(AudioSample(FloatBytes({0.5f, -0.5f, 1.0f, -1.0f}), 48000,
                                 kAudioFormatFlagIsFloat, 2, 32));
  auto t = ZephBroadcastPacket::audioPacketWithSampleBuffer(inter.sample, 3);
  ASSERT_TRUE(t);
  // The type given by the caller is stored unchanged, so values other than 2 are kept.
  EXPECT_EQ(3, t->header().dataType);
  EXPECT_EQ(16383, SampleAt(*t, 0));
  EXPECT_EQ(-16383, SampleAt(*t, 1));
  EXPECT_EQ(32767, SampleAt(*t, 2));
  EXPECT_EQ(-32767, SampleAt(*t, 3));
}

// Descriptions that would divide by zero, read past the data or be sent
// truncated are refused with a log line.
TEST(ZephBroadcastPacketTest, AudioRefusesWhatTheHeaderCannotCarry) {
  struct Case {
    const char* name;
    size_t bytes;
    double rate;
    uint32_t flags;
    uint32_t bits;
    const char* log;
  };
  // The 24-bit row has 66 bytes, a whole number of 3-byte samples, so its width alone is the
  // reason for refusal. 2 * 65536 bytes are 65536 samples, one more than 16 bits can hold. The
  // empty row stops at the data pointer, before the description is looked at.
  const Case kCases[] = {
      {"zero bits", 64, 48000, 0, 0, "unsupported audio bits per channel 0"},
      {"8-bit integers", 64, 48000, 0, 8, "bits per channel 8"},
      {"24-bit integers", 66, 48000, 0, 24, "bits per channel 24"},
      {"16-bit floats", 64, 48000, kAudioFormatFlagIsFloat, 16,
       "bits per channel 16 (float)"},
      {"96 kHz", 64, 96000, 0, 16, "unsupported audio sample rate 96000"},
      {"65536 Hz", 64, 65536, 0, 16, "sample rate 65536"},
      {"too many samples", 2 * 65536, 48000, 0, 16, "sample count 65536"},
      {"no data", 0, 48000, 0, 16, "(Error)get audio data ptr failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tavo_test::ScopedLogCapture log;
    SampleHolder s(AudioSample(Bytes(c.bytes, 1), c.rate, c.flags, 1, c.bits));
    EXPECT_FALSE(ZephBroadcastPacket::audioPacketWithSampleBuffer(s.sample, 2));
    EXPECT_TRUE(log.Contains(c.log)) << log.All();
  }
  // 65535 Hz still fits the field.
  SampleHolder edge(AudioSample(Bytes(64, 1), 65535, 0, 1, 16));
  auto p = ZephBroadcastPacket::audioPacketWithSampleBuffer(edge.sample, 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(65535, p->header().sampleRate);

  tavo_test::ScopedLogCapture log;
  // A sample without any block buffer is a different failure from an empty block, and has its own
  // message.
  CMSampleBufferRef no_block = nullptr;
  CMSampleBufferCreateReady(nullptr, nullptr, nullptr, &no_block);
  EXPECT_FALSE(ZephBroadcastPacket::audioPacketWithSampleBuffer(no_block, 2));
  EXPECT_TRUE(log.Contains("(Error)get audio block buffer failed"));
  CFRelease(no_block);
}

// Builds an encoded sample the way the platform stores H.264: each unit is preceded by its length
// in `length_size` big-endian bytes, and the parameter sets sit in the format description, not in
// the data. With a length size of 2, a 3-byte slice is stored as 00 03 followed by its bytes. The
// caller owns the result.
CMSampleBufferRef EncodedSample(const std::vector<Bytes>& nalus,
                                bool key,
                                int length_size) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0x8C};
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  const uint8_t* sets[] = {sps.data(), pps.data()};
  const size_t sizes[] = {sps.size(), pps.size()};
  CMFormatDescriptionRef description = nullptr;
  // The length size is recorded in the description as well, and must agree with the prefixes
  // written below, because the converter needs it to split the data.
  CMVideoFormatDescriptionCreateFromH264ParameterSets(
      2, sets, sizes, length_size, &description);
  Bytes data;
  for (const Bytes& n : nalus) {
    for (int i = length_size - 1; i >= 0; --i)
      data.push_back(static_cast<uint8_t>(n.size() >> (8 * i)));
    data.insert(data.end(), n.begin(), n.end());
  }
  CMBlockBufferRef block = nullptr;
  CMBlockBufferCreateWithMemoryBlock(data.data(), data.size(), &block);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReady(block, description, nullptr, &sample);
  CFRelease(block);
  CFRelease(description);
  // Samples count as key frames by default; setting NotSync is what marks this one as a delta
  // frame.
  if (!key)
    (*CMSampleBufferGetSampleAttachmentsArray(
        sample, true))[0][kCMSampleAttachmentKey_NotSync] = true;
  return sample;
}

TEST(ZephBroadcastPacketTest, H264PacketsAreAnnexB) {
  const Bytes idr = {0x65, 0x88, 0x84, 0x00};
  const Bytes slice = {0x41, 0x9A, 0x02};
  // Prefixes of 1, 2 and 4 bytes must lead to the same output, since Annex B replaces them with
  // start codes.
  for (int length_size : {1, 2, 4}) {
    SCOPED_TRACE(length_size);
    SampleHolder key(EncodedSample({idr, slice}, true, length_size));
    auto p = ZephBroadcastPacket::h264PacketWithSampleBuffer(key.sample);
    ASSERT_TRUE(p);
    // The two parameter sets come first, then the units in their original order, each behind a
    // 4-byte start code: 16 bytes of start codes and 5 + 4 + 4 + 3 of content make 32.
    const Bytes expected = {0,    0, 0, 1, 0x67, 0x42, 0xC0, 0x1E,
                            0x8C, 0, 0, 0, 1,    0x68, 0xCE, 0x3C,
                            0x80, 0, 0, 0, 1,    0x65, 0x88, 0x84,
                            0x00, 0, 0, 0, 1,    0x41, 0x9A, 0x02};
    EXPECT_EQ(expected, *p->data());
    EXPECT_EQ(expected.size(), p->header().dataLenght);
    EXPECT_EQ(11, p->header().format);
    EXPECT_EQ(1, p->header().videoEncoding);
    EXPECT_EQ(1, p->header().dataType);

    // A delta frame must come out without parameter sets, so only the start code and the slice are
    // expected.
    SampleHolder delta(EncodedSample({slice}, false, length_size));
    auto d = ZephBroadcastPacket::h264PacketWithSampleBuffer(delta.sample);
    ASSERT_TRUE(d);
    EXPECT_EQ((Bytes{0, 0, 0, 1, 0x41, 0x9A, 0x02}), *d->data());
  }
  // A unit longer than the sample is refused, not read past.
  tavo_test::ScopedLogCapture log;
  SampleHolder bad(EncodedSample({slice}, true, 2));
  // Appends a prefix of 00 30, which announces 48 bytes, followed by a single one. The first unit
  // is still valid, so the converter has to check the length of later units too.
  CMBlockBufferAppendMemoryBlock(CMSampleBufferGetDataBuffer(bad.sample),
                                 Bytes{0x00, 0x30, 0x41}.data(), 3);
  EXPECT_FALSE(ZephBroadcastPacket::h264PacketWithSampleBuffer(bad.sample));
  EXPECT_TRUE(log.Contains("(Error)H264CMSampleBufferToAnnexBBuffer failed"));
}

}  // namespace tavo::screenshare::test_packet
