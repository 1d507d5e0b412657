/*
 * Converts captured video, PCM audio and encoded H.264 samples into packets of a fixed 64-byte
 * header plus payload, and turns packets into wire bytes and back. The sample converters start
 * from NewHeader, fill in what applies to their kind of payload and finish in MakePacket;
 * packetToNSData then writes the header field by field and appends the payload. On the way in,
 * headerWithRawData checks the size and the announced length before packetWithRawData copies the
 * payload out. Parsing does not look at magic or version, so a receiver has to call
 * isMatchedVersion or compare the fields itself. Failures are logged and come back as null or
 * nullopt.
 */
#include "api/pusher/screenshare/zeph_broadcast_packet.h"

#include <cstddef>
#include <cstring>

#include "base/rtc_base/buffer.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/video/nalu_rewriter.h"

// The same offsets appear as plain numbers in ReadHeader and writeHeader. These asserts tie the
// struct to them, so a field added, resized or moved stops the build here; the numbers in those
// two functions must then be changed by hand to match.
static_assert(offsetof(zeph_broadcast_packet_t, magic) == 0);
static_assert(offsetof(zeph_broadcast_packet_t, version) == 8);
static_assert(offsetof(zeph_broadcast_packet_t, dataType) == 12);
static_assert(offsetof(zeph_broadcast_packet_t, format) == 14);
static_assert(offsetof(zeph_broadcast_packet_t, width) == 16);
static_assert(offsetof(zeph_broadcast_packet_t, height) == 20);
static_assert(offsetof(zeph_broadcast_packet_t, strideY) == 24);
static_assert(offsetof(zeph_broadcast_packet_t, strideU) == 28);
static_assert(offsetof(zeph_broadcast_packet_t, strideV) == 32);
static_assert(offsetof(zeph_broadcast_packet_t, dataLenght) == 36);
static_assert(offsetof(zeph_broadcast_packet_t, rotation) == 40);
static_assert(offsetof(zeph_broadcast_packet_t, channels) == 44);
static_assert(offsetof(zeph_broadcast_packet_t, sampleRate) == 46);
static_assert(offsetof(zeph_broadcast_packet_t, sampleSize) == 48);
// pts sits at 50, which is not a multiple of 8. This works only because the struct is packed;
// natural alignment would move the field to 56 and grow the struct beyond 64 bytes.
static_assert(offsetof(zeph_broadcast_packet_t, pts) == 50);
static_assert(offsetof(zeph_broadcast_packet_t, videoEncoding) == 58);
static_assert(offsetof(zeph_broadcast_packet_t, videoEncodeCostMs) == 60);

namespace {

using namespace platform;  // NOLINT: the platform calls read as they do there

// Shifts the lowest byte out first, so the result does not depend on the host's byte order: a
// uint16_t 0x0102 is stored as 02 01. The type of the argument decides how many bytes are written,
// so passing a wider type would overwrite the next field. The value is taken by copy, which lets
// packed, unaligned header fields be passed directly.
template <typename T>
void PutLE(uint8_t* out, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out[offset + i] =
        static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// The inverse of PutLE. T cannot be deduced from the arguments, so the caller names it, and its
// size decides how many bytes are read. Each byte is widened to 64 bits before the shift, since a
// shift by up to 56 would overflow an int.
template <typename T>
T GetLE(const uint8_t* in, size_t offset) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
  return static_cast<T>(v);
}

// Needs 64 readable bytes at `in` and checks nothing itself; headerWithRawData does the size check
// first. Each type and offset must mirror writeHeader.
zeph_broadcast_packet_t ReadHeader(const uint8_t* in) {
  zeph_broadcast_packet_t h{};
  h.magic = GetLE<uint64_t>(in, 0);
  h.version = GetLE<uint32_t>(in, 8);
  h.dataType = GetLE<uint16_t>(in, 12);
  h.format = GetLE<uint16_t>(in, 14);
  h.width = GetLE<uint32_t>(in, 16);
  h.height = GetLE<uint32_t>(in, 20);
  h.strideY = GetLE<uint32_t>(in, 24);
  h.strideU = GetLE<uint32_t>(in, 28);
  h.strideV = GetLE<uint32_t>(in, 32);
  h.dataLenght = GetLE<uint32_t>(in, 36);
  h.rotation = GetLE<uint32_t>(in, 40);
  h.channels = GetLE<uint16_t>(in, 44);
  h.sampleRate = GetLE<uint16_t>(in, 46);
  h.sampleSize = GetLE<uint16_t>(in, 48);
  h.pts = GetLE<uint64_t>(in, 50);
  h.videoEncoding = GetLE<uint16_t>(in, 58);
  h.videoEncodeCostMs = GetLE<uint32_t>(in, 60);
  return h;
}

// Fields other than magic and version start at zero, so a converter sets only what applies to its
// payload and the rest goes out as 0.
zeph_broadcast_packet_t NewHeader() {
  zeph_broadcast_packet_t h{};
  h.magic = kZephPacketMagic;
  h.version = kZephPacketVersion;
  return h;
}

// Does not set dataLenght: the caller must already have put the payload's size in the header,
// because packetToNSData and packetSize go by that field. An empty payload leaves data() null
// instead of pointing to an empty vector, so a header-only packet can be told by the null.
std::shared_ptr<ZephBroadcastPacket> MakePacket(
    const zeph_broadcast_packet_t& header,
    std::vector<uint8_t> payload) {
  auto packet = std::make_shared<ZephBroadcastPacket>();
  packet->setHeader(header);
  if (!payload.empty())
    packet->setData(
        std::make_shared<const std::vector<uint8_t>>(std::move(payload)));
  return packet;
}

}  // namespace

// A fresh packet has an all-zero header, so isMatchedVersion is false until setHeader supplies the
// magic and version.
ZephBroadcastPacket::ZephBroadcastPacket() : header_{} {}

// The caller provides 64 writable bytes at `out`. The fields cover them without gaps, the last one
// filling bytes 60 to 63, so the buffer need not be cleared beforehand.
void ZephBroadcastPacket::writeHeader(const zeph_broadcast_packet_t& h,
                                      uint8_t* out) {
  PutLE(out, 0, h.magic);
  PutLE(out, 8, h.version);
  PutLE(out, 12, h.dataType);
  PutLE(out, 14, h.format);
  PutLE(out, 16, h.width);
  PutLE(out, 20, h.height);
  PutLE(out, 24, h.strideY);
  PutLE(out, 28, h.strideU);
  PutLE(out, 32, h.strideV);
  PutLE(out, 36, h.dataLenght);
  PutLE(out, 40, h.rotation);
  PutLE(out, 44, h.channels);
  PutLE(out, 46, h.sampleRate);
  PutLE(out, 48, h.sampleSize);
  PutLE(out, 50, h.pts);
  PutLE(out, 58, h.videoEncoding);
  PutLE(out, 60, h.videoEncodeCostMs);
}

std::vector<uint8_t> ZephBroadcastPacket::packetToNSData(
    const std::shared_ptr<ZephBroadcastPacket>& packet) {
  if (!packet)
    return std::vector<uint8_t>(kZephPacketHeaderSize, 0);
  const zeph_broadcast_packet_t& h = packet->header_;
  // The announced length, not the payload's real size, decides how long the result is. A longer
  // payload is cut to dataLenght.
  std::vector<uint8_t> out(kZephPacketHeaderSize + h.dataLenght, 0);
  writeHeader(h, out.data());
  // A payload shorter than announced leaves zeros rather than reading past
  // its end.
  if (packet->data_ && h.dataLenght != 0) {
    std::memcpy(out.data() + kZephPacketHeaderSize, packet->data_->data(),
                std::min<size_t>(h.dataLenght, packet->data_->size()));
  }
  return out;
}

std::optional<zeph_broadcast_packet_t> ZephBroadcastPacket::headerWithRawData(
    const uint8_t* bytes,
    size_t size) {
  if (bytes == nullptr || size < kZephPacketHeaderSize) {
    RTC_LOG(LS_ERROR) << "(Error)packet header needs " << kZephPacketHeaderSize
                      << " bytes, got " << size;
    return std::nullopt;
  }
  zeph_broadcast_packet_t h = ReadHeader(bytes);
  // Refusing here comes before packetWithRawData allocates the payload, and also protects a caller
  // that reads only the header and sizes its next read from it. A length equal to the limit is
  // accepted.
  if (h.dataLenght > kZephMaxPacketDataLength) {
    RTC_LOG(LS_ERROR) << "(Error)packet dataLenght " << h.dataLenght
                      << " above the limit of " << kZephMaxPacketDataLength;
    return std::nullopt;
  }
  return h;
}

std::shared_ptr<ZephBroadcastPacket> ZephBroadcastPacket::packetWithRawData(
    const uint8_t* bytes,
    size_t size) {
  std::optional<zeph_broadcast_packet_t> h = headerWithRawData(bytes, size);
  if (!h)
    return nullptr;
  // The subtraction cannot wrap, because headerWithRawData has already refused anything under 64
  // bytes. Bytes after the announced payload are ignored: 73 bytes with dataLenght 4 leave 9 after
  // the header, of which 4 are kept.
  if (size - kZephPacketHeaderSize < h->dataLenght) {
    RTC_LOG(LS_ERROR) << "(Error)packet announces " << h->dataLenght
                      << " payload bytes, only " << size - kZephPacketHeaderSize
                      << " follow";
    return nullptr;
  }
  const uint8_t* payload = bytes + kZephPacketHeaderSize;
  return MakePacket(*h, std::vector<uint8_t>(payload, payload + h->dataLenght));
}

std::shared_ptr<ZephBroadcastPacket> ZephBroadcastPacket::packetWithNSData(
    const std::vector<uint8_t>& data) {
  return packetWithRawData(data.data(), data.size());
}

// The values follow the EXIF orientation numbering. Only the plain rotations 3, 6 and 8 are
// mapped; upright, mirrored and unknown values give 0, so mirroring is not passed on.
uint32_t ZephBroadcastPacket::rotationForOrientation(int64_t orientation) {
  switch (orientation) {
    case 3:
      return 180;
    case 6:
      return 270;
    case 8:
      return 90;
    default:
      return 0;
  }
}

std::shared_ptr<ZephBroadcastPacket>
ZephBroadcastPacket::packetWithSampleBuffer(CMSampleBufferRef sample) {
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
  if (image == nullptr) {
    RTC_LOG(LS_ERROR) << "(Error)wrong output params";
    return nullptr;
  }
  const OSType pixel_format = CVPixelBufferGetPixelFormatType(image);
  const size_t width = CVPixelBufferGetWidth(image);
  const size_t height = CVPixelBufferGetHeight(image);
  zeph_broadcast_packet_t h = NewHeader();
  std::vector<uint8_t> payload;
  // Plane and base addresses may be read by the CPU only while the buffer is locked, so the copies
  // below happen before the unlock. Every path from here must unlock exactly once with the same
  // flag, including the early return for an unsupported format.
  CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
  if (pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
      pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
    const uint8_t* y = static_cast<const uint8_t*>(
        CVPixelBufferGetBaseAddressOfPlane(image, 0));
    const uint8_t* uv = static_cast<const uint8_t*>(
        CVPixelBufferGetBaseAddressOfPlane(image, 1));
    const size_t y_stride = CVPixelBufferGetBytesPerRowOfPlane(image, 0);
    const size_t uv_stride = CVPixelBufferGetBytesPerRowOfPlane(image, 1);
    if (y != nullptr && uv != nullptr && width * height > 0) {
      // The planes are repacked without row padding: the luma rows, then half as many rows of
      // interleaved chroma. With 18x7 the size is 189, made of 126 luma bytes, 3 chroma rows of 18
      // (54 bytes) and 9 bytes left at the zeros from resize.
      payload.resize(width * height * 3 / 2);
      uint8_t* out = payload.data();
      for (size_t row = 0; row < height; ++row, out += width)
        std::memcpy(out, y + row * y_stride, width);
      for (size_t row = 0; row < height / 2; ++row, out += width)
        std::memcpy(out, uv + row * uv_stride, width);
    }
    h.format = kZephFormatNV12;
    // The strides describe the repacked copy, not the source buffer, whose rows may be longer than
    // the width.
    h.strideY = h.strideU = static_cast<uint32_t>(width);
    h.strideV = static_cast<uint32_t>(width / 2);
  } else if (pixel_format == kCVPixelFormatType_32BGRA) {
    const uint8_t* base =
        static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
    const size_t stride = CVPixelBufferGetBytesPerRow(image);
    // Unlike NV12, the rows are copied with their padding, so the reader must step by strideY and
    // not by width * 4.
    if (base != nullptr)
      payload.assign(base, base + stride * height);
    h.format = kZephFormatBGRA;
    h.strideY = static_cast<uint32_t>(stride);
  } else {
    CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    RTC_LOG(LS_ERROR) << "(Error)unsupported pixelBuffer format";
    return nullptr;
  }
  CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
  // Empty means a plane had no address or the picture has no area. The upper bound is the one
  // headerWithRawData applies, so a larger packet would be refused on arrival; it also keeps the
  // cast to uint32_t below exact.
  if (payload.empty() || payload.size() > kZephMaxPacketDataLength) {
    RTC_LOG(LS_ERROR) << "(Error)wrong output params";
    return nullptr;
  }
  h.dataType = 1;
  h.width = static_cast<uint32_t>(width);
  h.height = static_cast<uint32_t>(height);
  h.dataLenght = static_cast<uint32_t>(payload.size());
  // The orientation is an attachment of the sample, not of the pixel buffer. When it is absent or
  // not an integer, rotation stays 0.
  std::optional<CFValue> orientation =
      CMGetAttachment(sample, kRPVideoSampleOrientationKey, nullptr);
  if (orientation && std::holds_alternative<int64_t>(*orientation))
    h.rotation = rotationForOrientation(std::get<int64_t>(*orientation));
  return MakePacket(h, std::move(payload));
}

// Does no bounds check; the caller keeps `index` within the data. Floats are truncated toward zero
// after scaling, so 0.5 gives 16383.5 and then 16383, while 1.5 is clamped to 32767. Clamping
// comes before the cast because converting an out-of-range float to int16_t is undefined.
int16_t ZephBroadcastPacket::getSampleWithRawData(const uint8_t* data,
                                                  uint64_t index,
                                                  bool isFloat,
                                                  bool isBigEndian) {
  if (isFloat) {
    float f;
    // Copied instead of read through a float pointer, as the block's bytes need not be aligned for
    // float.
    std::memcpy(&f, data + index * sizeof(float), sizeof(float));
    const float scaled = f * 32767.0f;
    if (scaled >= 32767.0f)
      return 32767;
    if (scaled < -32767.0f)
      return -32767;
    // NaN compares false both ways above; it becomes silence instead of an
    // undefined conversion.
    if (scaled != scaled)
      return 0;
    return static_cast<int16_t>(scaled);
  }
  const uint8_t* p = data + index * sizeof(int16_t);
  const uint16_t v = isBigEndian ? static_cast<uint16_t>((p[0] << 8) | p[1])
                                 : static_cast<uint16_t>(p[0] | (p[1] << 8));
  return static_cast<int16_t>(v);
}

std::shared_ptr<ZephBroadcastPacket>
ZephBroadcastPacket::audioPacketWithSampleBuffer(CMSampleBufferRef sample,
                                                 uint64_t type) {
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
  if (block == nullptr) {
    RTC_LOG(LS_ERROR) << "(Error)get audio block buffer failed";
    return nullptr;
  }
  const size_t total = CMBlockBufferGetDataLength(block);
  // Backs `bytes` when the block is scattered over several pieces, so it has to live until the
  // last sample is read. A contiguous block is read in place without this copy. With no data at
  // all, `bytes` stays null and the sample is refused below.
  std::vector<uint8_t> flat;
  const uint8_t* bytes = nullptr;
  if (total > 0 && CMBlockBufferIsRangeContiguous(block, 0, 0)) {
    char* p = nullptr;
    if (CMBlockBufferGetDataPointer(block, 0, nullptr, nullptr, &p) == 0)
      bytes = reinterpret_cast<const uint8_t*>(p);
  } else if (total > 0) {
    flat.resize(total);
    if (CMBlockBufferCopyDataBytes(block, 0, total, flat.data()) == 0)
      bytes = flat.data();
  }
  if (bytes == nullptr) {
    RTC_LOG(LS_ERROR) << "(Error)get audio data ptr failed";
    return nullptr;
  }
  const AudioStreamBasicDescription* asbd =
      CMAudioFormatDescriptionGetStreamBasicDescription(
          CMSampleBufferGetFormatDescription(sample));
  if (asbd == nullptr) {
    RTC_LOG(LS_ERROR) << "(Error)audio sample without a stream description";
    return nullptr;
  }
  const bool is_float = (asbd->mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool is_big_endian =
      (asbd->mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
  const bool non_interleaved =
      (asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  // Samples are read as 32-bit floats or 16-bit integers; any other width
  // (0 included, which would divide by zero) would read past the data.
  if (asbd->mBitsPerChannel != (is_float ? 32u : 16u)) {
    RTC_LOG(LS_ERROR) << "(Error)unsupported audio bits per channel "
                      << asbd->mBitsPerChannel
                      << (is_float ? " (float)" : " (integer)");
    return nullptr;
  }
  // The header holds the rate and the sample count in 16 bits; a larger
  // value would be sent truncated, i.e. wrong.
  if (!(asbd->mSampleRate >= 0 && asbd->mSampleRate <= 65535)) {
    RTC_LOG(LS_ERROR) << "(Error)unsupported audio sample rate "
                      << asbd->mSampleRate;
    return nullptr;
  }
  const size_t in_bytes = asbd->mBitsPerChannel / 8;
  // Counts single samples over all channels, not frames: 4096 bytes of stereo float give 1024,
  // which is 512 per channel. This is also the number that goes into sampleSize.
  const size_t count = total / in_bytes;
  if (count == 0 || count > 65535) {
    RTC_LOG(LS_ERROR) << "(Error)unsupported audio sample count " << count;
    return nullptr;
  }
  std::vector<uint8_t> payload(count * 2);
  auto put = [&payload](size_t i, int16_t s) {
    PutLE(payload.data(), i * 2, static_cast<uint16_t>(s));
  };
  // Non-interleaved stereo holds the whole left plane and then the whole right one. With count
  // 1024, half is 512, so i = 100 takes inputs 100 and 612 and writes them to outputs 200 and 201.
  if (asbd->mChannelsPerFrame == 2 && non_interleaved) {
    const size_t half = count / 2;
    for (size_t i = 0; i < half; ++i) {
      put(2 * i, getSampleWithRawData(bytes, i, is_float, is_big_endian));
      put(2 * i + 1,
          getSampleWithRawData(bytes, i + half, is_float, is_big_endian));
    }
  } else {
    for (size_t i = 0; i < count; ++i)
      put(i, getSampleWithRawData(bytes, i, is_float, is_big_endian));
  }
  // format stays 0, which is also the value of kZephFormatBGRA, so a reader needs dataType to tell
  // audio from a raw picture.
  zeph_broadcast_packet_t h = NewHeader();
  h.dataType = static_cast<uint16_t>(type);
  h.dataLenght = static_cast<uint32_t>(payload.size());
  h.channels = static_cast<uint16_t>(asbd->mChannelsPerFrame);
  h.sampleRate = static_cast<uint16_t>(asbd->mSampleRate);
  h.sampleSize = static_cast<uint16_t>(count);
  // Wall-clock milliseconds at the time of conversion, not the sample's own timestamp. The video
  // converters leave pts at 0.
  h.pts = static_cast<uint64_t>(rtc::TimeUTCMicros() / 1000);
  return MakePacket(h, std::move(payload));
}

std::shared_ptr<ZephBroadcastPacket>
ZephBroadcastPacket::packetWithSampleBuffer(CMSampleBufferRef sample,
                                            uint64_t type) {
  return type == 1 ? packetWithSampleBuffer(sample)
                   : audioPacketWithSampleBuffer(sample, type);
}

std::shared_ptr<ZephBroadcastPacket>
ZephBroadcastPacket::h264PacketWithSampleBuffer(CMSampleBufferRef sample) {
  std::vector<CFDictionary>* attachments =
      CMSampleBufferGetSampleAttachmentsArray(sample, true);
  // A sample counts as a key frame when the NotSync key is absent; only the key's presence is
  // tested, not its value. The result tells the converter whether to put the parameter sets in
  // front.
  const bool is_keyframe =
      attachments == nullptr || attachments->empty() ||
      attachments->front().find(kCMSampleAttachmentKey_NotSync) ==
          attachments->front().end();
  rtc::Buffer annexb;
  std::unique_ptr<webrtc::NaluFragmentTable> table;
  if (!webrtc::H264CMSampleBufferToAnnexBBuffer(sample, is_keyframe, &annexb,
                                                &table, webrtc::kCodecH264) ||
      annexb.size() > kZephMaxPacketDataLength) {
    RTC_LOG(LS_ERROR) << "(Error)H264CMSampleBufferToAnnexBBuffer failed";
    return nullptr;
  }
  // Width, height and strides stay 0 for encoded video; the picture size has to come from the
  // parameter sets in the stream.
  zeph_broadcast_packet_t h = NewHeader();
  h.dataType = 1;
  h.format = kZephFormatH264;
  h.dataLenght = static_cast<uint32_t>(annexb.size());
  h.videoEncoding = 1;
  return MakePacket(h, std::vector<uint8_t>(annexb.begin(), annexb.end()));
}

bool ZephBroadcastPacket::isMatchedVersion() const {
  return header_.version == kZephPacketVersion &&
         header_.magic == kZephPacketMagic;
}

// Computed from the header alone, so it equals the size of packetToNSData's result even when the
// attached payload has another length.
int ZephBroadcastPacket::packetSize() const {
  return static_cast<int>(kZephPacketHeaderSize + header_.dataLenght);
}
