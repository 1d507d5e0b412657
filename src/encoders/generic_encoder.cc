/*
 * Forwards calls to a wrapped video encoder and can rewrite its output on the way to the user.
 * GenericEncoder registers the given callback with the encoder when constructed and answers -1 to
 * each operation when there is no encoder. GenericVideoEncoderCallback receives the encoded frames
 * and, if its flag asks for it, has ConvertAnnexBToLengthPrefixed replace 4-byte start codes by
 * unit lengths before passing them on.
 */
#include "encoders/generic_encoder.h"

#include <cstdlib>
#include <cstring>

#include "encoders/encoder_log.h"

namespace avbase {

namespace {

constexpr char kGenericEncoderClass[] = "GenericEncoder";
constexpr char kCallbackClass[] = "GenericVideoEncoderCallback";
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Reads four bytes from pos without a bounds check; the caller must know that they exist.
bool StartCode4At(const uint8_t* data, size_t pos) {
  return memcmp(data + pos, kStartCode, 4) == 0;
}

bool StartCode3At(const uint8_t* data, size_t pos) {
  return data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1;
}

// Replaces every 4-byte start code in data[0, size) by the length of the
// unit after it, scanning backwards so that each unit ends where the next
// converted one begins.
void ReplaceStartCodes(uint8_t* data, size_t size) {
  if (size <= 4)
    return;
  size_t end = size;
  // Starts at size - 5, the last place where a start code still has a byte after it. The test
  // comes before the decrement, so the unsigned index ends cleanly after 0.
  for (size_t i = size - 4; i-- > 0;) {
    if (!StartCode4At(data, i))
      continue;
    // In 00 00 00 01 AA BB 00 00 00 01 CC the code at 6 gets length 11 - 10 = 1 and end becomes 6;
    // the code at 0 then gets 6 - 4 = 2. The length is stored with the highest byte first.
    const uint32_t length = static_cast<uint32_t>(end - (i + 4));
    data[i] = static_cast<uint8_t>(length >> 24);
    data[i + 1] = static_cast<uint8_t>(length >> 16);
    data[i + 2] = static_cast<uint8_t>(length >> 8);
    data[i + 3] = static_cast<uint8_t>(length);
    end = i;
  }
}

// The payload length without a trailer some encoders append: the offset of
// a start code inside the payload (little endian), then four zero bytes.
size_t EffectiveLength(const uint8_t* data, size_t size) {
  if (size < 8 || data[size - 4] != 0 || data[size - 3] != 0 ||
      data[size - 2] != 0 || data[size - 1] != 0) {
    return size;
  }
  const uint32_t offset = static_cast<uint32_t>(data[size - 8]) |
                          (static_cast<uint32_t>(data[size - 7]) << 8) |
                          (static_cast<uint32_t>(data[size - 6]) << 16) |
                          (static_cast<uint32_t>(data[size - 5]) << 24);
  // Four zero bytes alone could belong to the payload, so the offset must also point at a start
  // code within it. The eight trailer bytes behind the payload keep the 4-byte comparison inside
  // the buffer, even for the largest offset.
  if (offset > 0 && offset < size - 8 &&
      (StartCode4At(data, offset) || StartCode3At(data, offset))) {
    return size - 8;
  }
  return size;
}

}  // namespace

GenericEncoder::GenericEncoder(VideoEncoder* encoder,
                               VideoEncoderCallback* callback)
    : encoder_(encoder), callback_(callback) {
  ENCODER_LOG(LS_INFO, kGenericEncoderClass, "api") << "ctor";
  // The callback is registered here, before InitEncode can be called. Neither pointer is owned, so
  // the owner must keep both objects alive while they are in use.
  if (encoder_)
    encoder_->RegisterEncodeCompleteCallback(callback_);
}

GenericEncoder::~GenericEncoder() {
  ENCODER_LOG(LS_INFO, kGenericEncoderClass, "api") << "dtor";
}

int GenericEncoder::InitEncode(const VideoEncoderSettings& settings,
                               int init_mode) {
  ENCODER_LOG(LS_INFO, kGenericEncoderClass, "api") << "start to init encode";
  init_mode_ = init_mode;
  if (!encoder_)
    return -1;
  const int result = encoder_->InitEncode(settings, init_mode);
  if (result != 0) {
    ENCODER_LOG(LS_ERROR, kGenericEncoderClass, "api")
        << "encoder init error=" << result;
  }
  // The wrapped encoder's code is passed on unchanged; only a missing encoder is reported as -1.
  return result;
}

int GenericEncoder::Encode(const std::shared_ptr<VideoFrame>& frame,
                           int frame_type) {
  return encoder_ ? encoder_->Encode(frame, frame_type) : -1;
}

int GenericEncoder::Release() {
  ENCODER_LOG(LS_INFO, kGenericEncoderClass, "api") << "release";
  return encoder_ ? encoder_->Release() : -1;
}

int GenericEncoder::SetRates(int bitrate_bps, int frame_rate) {
  return encoder_ ? encoder_->SetRates(bitrate_bps, frame_rate) : -1;
}

int GenericEncoder::SetOption(
    const std::shared_ptr<VideoEncoderOptionBase>& option) {
  return encoder_ ? encoder_->SetOption(option) : -1;
}

int GenericEncoder::GetOption(
    const std::shared_ptr<VideoEncoderOptionBase>& option) {
  return encoder_ ? encoder_->GetOption(option) : -1;
}

GenericVideoEncoderCallback::GenericVideoEncoderCallback(
    VideoEncoderCallback* user_callback,
    uint32_t flags)
    : user_callback_(user_callback), flags_(flags) {}

int GenericVideoEncoderCallback::OnEncodedImage(
    const std::shared_ptr<EncodedVideoFrame>& frame) {
  if (!user_callback_ || !frame || frame->size <= 0 || !frame->data())
    return -1;
  // Without the flag the user gets the same frame object, untouched.
  if (!(flags_ & kConvertToLengthPrefixed))
    return user_callback_->OnEncodedImage(frame);
  // A frame that does not begin with a 4-byte start code is passed on as it is and not treated as
  // an error.
  if (frame->size < 4 || !StartCode4At(frame->data(), 0)) {
    ENCODER_LOG(LS_INFO, kCallbackClass, "info")
        << "this frame is not AnnexB format to init encode";
    return user_callback_->OnEncodedImage(frame);
  }
  std::shared_ptr<EncodedVideoFrame> converted =
      ConvertAnnexBToLengthPrefixed(frame);
  if (!converted)
    return -1;
  return user_callback_->OnEncodedImage(converted);
}

int GenericVideoEncoderCallback::OnEncoderEvent(
    const std::shared_ptr<VideoEncoderEventBase>& event) {
  if (!user_callback_)
    return -1;
  return user_callback_->OnEncoderEvent(event);
}

// Returns the input itself when there is nothing to convert. Without a trailer the start codes are
// overwritten in the caller's own buffer; with one, a shortened copy is changed and the original
// keeps its bytes. Null input comes back as null, and so does a failed allocation.
std::shared_ptr<EncodedVideoFrame> ConvertAnnexBToLengthPrefixed(
    const std::shared_ptr<EncodedVideoFrame>& frame) {
  if (!frame || frame->size <= 0 || !frame->data())
    return frame;
  const uint8_t* data = frame->data();
  const size_t size = static_cast<size_t>(frame->size);
  if (size < 4 || !StartCode4At(data, 0))
    return frame;
  const size_t effective = EffectiveLength(data, size);
  std::shared_ptr<EncodedVideoFrame> target = frame;
  if (effective != size) {
    void* copy = malloc(effective);
    if (!copy)
      return nullptr;
    memcpy(copy, data, effective);
    target = frame->Clone(copy, static_cast<int>(effective));
  }
  // Works with the length without the trailer, so the last unit's length does not include those
  // eight bytes.
  ReplaceStartCodes(target->data(), effective);
  return target;
}

}  // namespace avbase
