/*
 * Turns a signaling message into one RTCP APP packet, and a received packet back into a message
 * for a handler. Going out, Build writes the TLV head and items, and the writer wraps them in an
 * APP packet inside its reusable buffer. Coming in, Parse checks the common header and the APP
 * fields, then reads the TLV part and hands the message to the handler. The handler pointer and
 * the writer share one mutex, which is released before the handler is called.
 */
#include "netsdk/signaling/kolt/trtc_rtcp_app.h"

#include <cstring>
#include <string>

#include "base/rtc_base/time_utils.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"

namespace veva_ded {
namespace webrtc {
namespace rtcp {

bool CommonHeader::Parse(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4)
    return false;
  if ((data[0] >> 6) != 2)
    return false;
  // The length field counts 32-bit words after the first four bytes: a value of 3 means 12 more
  // bytes, so 16 in total. Bytes beyond the declared length are ignored, not refused.
  const size_t payload_size = static_cast<size_t>(data[2] << 8 | data[3]) * 4;
  if (payload_size + 4 > size)
    return false;
  size_t padding = 0;
  if ((data[0] & 0x20) != 0) {
    if (payload_size == 0)
      return false;
    // The last payload byte holds the padding count and includes itself, so 0 is invalid. Capping
    // it at payload_size keeps the subtraction below from wrapping.
    padding = data[4 + payload_size - 1];
    if (padding == 0 || padding > payload_size)
      return false;
  }
  // Fields are set once every check has passed, so a failed parse leaves them as they were.
  // payload points into the caller's data, which must outlive the header.
  count_or_format = data[0] & 0x1F;
  packet_type = data[1];
  payload = data + 4;
  this->payload_size = payload_size - padding;
  return true;
}

bool App::Parse(const CommonHeader& header) {
  if (header.packet_type != kPacketType)
    return false;
  if (header.payload_size < 8 || header.payload_size % 4 != 0)
    return false;
  const uint8_t* p = header.payload;
  sub_type_ = header.count_or_format;
  ssrc_ = static_cast<uint32_t>(p[0]) << 24 |
          static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
          p[3];
  name_ = static_cast<uint32_t>(p[4]) << 24 |
          static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 8 |
          p[7];
  data_.assign(p + 8, p + header.payload_size);
  return true;
}

void App::SetData(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0)
    data_.clear();
  else
    data_.assign(data, data + size);
}

bool App::Serialize(uint8_t* buffer,
                    size_t* index,
                    size_t capacity,
                    const PacketReadyCallback& callback) const {
  // If *index is already 0 and the packet still does not fit, it is larger than the whole buffer
  // and the loop gives up. With a null callback, pending bytes are dropped rather than flushed.
  while (*index + PacketLength() > capacity) {
    if (*index == 0)
      return false;
    if (callback)
      callback(buffer, *index);
    *index = 0;
  }
  uint8_t* p = buffer + *index;
  // A 16-byte packet gives 3. The division drops a remainder, so the data must already be a
  // multiple of four bytes; TrtcRtcpAppWriter::Write fills it up beforehand.
  const size_t words = (PacketLength() - 4) / 4;
  // The subtype is not masked and must fit in five bits, or it would change the padding and
  // version bits.
  p[0] = static_cast<uint8_t>(0x80 | sub_type_);
  p[1] = kPacketType;
  p[2] = static_cast<uint8_t>(words >> 8);
  p[3] = static_cast<uint8_t>(words);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(name_ >> (24 - 8 * i));
  }
  if (!data_.empty())
    std::memcpy(p + 12, data_.data(), data_.size());
  *index += PacketLength();
  return true;
}

}  // namespace rtcp
}  // namespace webrtc
}  // namespace veva_ded

namespace zephnet {
namespace kolt {

namespace {

// An APP name is four printable ASCII characters: a three-letter name is
// padded with a blank (a zero byte there makes readers reject the name).
uint32_t NameOf(uint32_t sub_type) {
  const char* text = SignalingSubTypeAppName(sub_type);
  uint8_t name[4] = {' ', ' ', ' ', ' '};
  for (int i = 0; i < 4 && text[i] != '\0'; ++i)
    name[i] = static_cast<uint8_t>(text[i]);
  return static_cast<uint32_t>(name[0]) << 24 |
         static_cast<uint32_t>(name[1]) << 16 |
         static_cast<uint32_t>(name[2]) << 8 | name[3];
}

}  // namespace

// Text for the packet's name field, indexed by subtype. It differs from SignalingSubTypeName at
// 12, 13 and in the fallback. NameOf puts these characters on the wire, so changing an entry
// changes the packets.
const char* SignalingSubTypeAppName(uint32_t sub_type) {
  static const char* const kNames[] = {
      "CON",  "PUB",  "SUB",  "PUBU", "SUBU",    "STOP",    "DISC", "HEBT",
      "MTUD", "MTUE", "CTRL", "NOTI", "UNKNOWN", "UNKNOWN", "NWRF"};
  return sub_type < 15 ? kNames[sub_type] : "UNKNOWN";
}

const char* SignalingSubTypeName(uint32_t sub_type) {
  static const char* const kNames[] = {
      "CON",  "PUB",  "SUB",  "PUBU", "SUBU",    "STOP",     "DISC", "HEBT",
      "MTUD", "MTUE", "CTRL", "NOTI", "unknown", "ipswitch", "NWRF"};
  return sub_type < 15 ? kNames[sub_type] : "unknown";
}

// The order is not that of the subtypes: 0 is "SUB" here but "CON" there. The argument is signed,
// so negatives need their own check before indexing.
const char* SignalTypeName(int32_t signal_type) {
  static const char* const kNames[] = {"SUB",    "PUB",   "SUBU", "PUBU",
                                       "unsub",  "unpub", "NOTI", "DISC",
                                       "server", "NWRF"};
  return signal_type >= 0 && signal_type <= 9 ? kNames[signal_type] : "unknown";
}

uint32_t DrawKoltSsrc(uint64_t state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const uint32_t r = static_cast<uint32_t>(state) * 1332534557u;
  // Taking the high half of the 64-bit product scales r to 0..4294967294, and adding 1 gives
  // 1..4294967295. A state of 0 stays 0 through the shifts and yields 1.
  return 1 + static_cast<uint32_t>((static_cast<uint64_t>(r) * 4294967295ull) >>
                                   32);
}

TrtcRtcpAppWriter::TrtcRtcpAppWriter(uint32_t ssrc) : ssrc_(ssrc) {
  buffer_.reserve(1350);
}

TrtcRtcpAppWriter::~TrtcRtcpAppWriter() = default;

ByteView TrtcRtcpAppWriter::Write(uint8_t sub_type,
                                  const uint8_t* payload,
                                  size_t length) {
  veva_ded::webrtc::rtcp::App app;
  app.SetSubType(sub_type);
  app.SetSsrc(ssrc_);
  app.SetName(NameOf(sub_type));
  ByteBuffer data;
  if (payload != nullptr && length > 0)
    data.assign(payload, payload + length);
  // 17 bytes leave a remainder of 1 and get 3 filler bytes. Aligned data must skip this, or it
  // would gain a whole extra word.
  if (data.size() % 4 != 0)
    data.insert(data.end(), 4 - data.size() % 4, 0xFF);
  app.SetData(data.data(), data.size());
  // Sized exactly, so Serialize at index 0 fits at once and needs no callback.
  buffer_.assign(app.PacketLength(), 0);
  size_t index = 0;
  app.Serialize(buffer_.data(), &index, buffer_.size(), nullptr);
  return ByteView(buffer_.data(), buffer_.size());
}

TrtcRtcpAppReader::TrtcRtcpAppReader() = default;
TrtcRtcpAppReader::~TrtcRtcpAppReader() = default;

bool TrtcRtcpAppReader::Parse(const uint8_t* data, size_t length) {
  veva_ded::webrtc::rtcp::CommonHeader header;
  if (!header.Parse(data, length))
    return false;
  return app_.Parse(header);
}

// ssrc_ is declared before writer_, so it is drawn before the writer receives it; swapping the
// members would pass an unset value.
TrtcRtcpApp::TrtcRtcpApp()
    : ssrc_(DrawKoltSsrc(static_cast<uint64_t>(rtc::TimeNanos()))),
      writer_(std::make_unique<TrtcRtcpAppWriter>(ssrc_)) {}

TrtcRtcpApp::~TrtcRtcpApp() = default;

void TrtcRtcpApp::SetHandler(TrtcRtcpAppHandlerInterface* handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handler_ = handler;
}

void TrtcRtcpApp::RemoveHandler() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handler_ = nullptr;
}

uint32_t TrtcRtcpApp::GetStatus() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return status_;
}

bool TrtcRtcpApp::SetMsgId(uint8_t* packet, size_t length, uint16_t msg_id) {
  if (packet == nullptr || length < 16)
    return false;
  packet[14] = static_cast<uint8_t>(msg_id >> 8);
  packet[15] = static_cast<uint8_t>(msg_id);
  return true;
}

TrtcRtcpAppInterface::TrtcRtcpAppHandlerInterface* TrtcRtcpApp::handler() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return handler_;
}

// The handler runs without this lock: the recorder builds its packets
// under its own lock, so a handler taking that lock under this one would
// order the two locks both ways (a potential deadlock).
void TrtcRtcpApp::Dispatch(const SignalingMessage& message) {
  // The pointer is copied under the lock and used after its release, so RemoveHandler does not
  // wait for a call in progress. The handler is not owned and must outlive any Parse still using
  // it.
  TrtcRtcpAppHandlerInterface* const h = handler();
  if (h == nullptr)
    return;
  switch (message.msg_type) {
    case kMsgTypeRequest:
      h->OnRequest(message);
      break;
    case kMsgTypeFinalResponse:
      h->OnFinalResponse(message);
      break;
    case kMsgTypeTempResponse:
      h->OnTempResponse(message);
      break;
    default:
      break;
  }
}

bool TrtcRtcpApp::Parse(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0)
    return false;
  TrtcRtcpAppReader reader;
  if ((data[0] & 0x1F) == kSubTypeIpSwitch) {
    std::string text;
    // Under 12 bytes there is no complete name field, so the framing is not checked and the
    // handler gets an empty string. From 12 bytes on, a framing error drops the packet.
    if (length >= 12) {
      if (!reader.Parse(data, length))
        return false;
      text.assign(reinterpret_cast<const char*>(data + 8), 4);
    }
    if (TrtcRtcpAppHandlerInterface* const h = handler())
      h->OnMobility(text);
    return true;
  }
  if (!reader.Parse(data, length))
    return false;
  const ByteView payload = reader.Payload();
  TLVReader tlv(payload, /*has_head=*/true);
  SignalingMessage message;
  message.msg_id = tlv.msg_id;
  message.msg_type = tlv.kind;
  message.ssrc = reader.ssrc();
  message.sub_type = reader.sub_type();
  // Handled before the catalogue, so a temporary response is accepted whatever its subtype.
  // trace_id stays empty without item 6 and lives on this stack frame, so a handler must copy it
  // before returning.
  if (message.msg_type == kMsgTypeTempResponse) {
    ByteBuffer trace_id;
    tlv.ReadBytes(6, &trace_id);
    message.extra_data = &trace_id;
    Dispatch(message);
    return true;
  }
  return ReadMessageItems(message, tlv,
                          [this](const SignalingMessage& m) { Dispatch(m); });
}

size_t TrtcRtcpApp::Build(const SignalingMessage& message,
                          uint8_t* out,
                          size_t capacity,
                          uint8_t version) {
  TLVWriter tlv(static_cast<uint8_t>(message.msg_type), message.msg_id,
                version);
  // extra_data is cast by kind and subtype without a check, so it must point to the matching
  // record. Null gives a packet with the head only: 12 + 4 = 16 bytes.
  if (message.extra_data != nullptr) {
    switch (message.msg_type) {
      case kMsgTypeRequest:
        WriteRequestItems(message.sub_type, message.extra_data, &tlv);
        break;
      case kMsgTypeFinalResponse:
        WriteResponseItems(message.sub_type, message.extra_data, &tlv);
        break;
      case kMsgTypeTempResponse:
        tlv.WriteBuffer(6, *static_cast<const ByteBuffer*>(message.extra_data));
        break;
      default:
        break;
    }
  }
  // packet points into the writer's shared buffer, so the lock is held until the copy is done; the
  // TLV part is local and is built outside it.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const ByteView data = tlv.Data();
  const ByteView packet = writer_->Write(static_cast<uint8_t>(message.sub_type),
                                         data.data(), data.size());
  if (out != nullptr && capacity >= packet.size())
    std::memcpy(out, packet.data(), packet.size());
  return packet.size();
}

}  // namespace kolt
}  // namespace zephnet
