// libFuzzer target for the video packet buffer: scripts of inserts (sequence
// number, timestamp, size, frame-start and marker flags, frame type, codec),
// padding, ClearTo and Clear. Every frame handed out is read back (payload
// and codec header); some are kept across later operations and released
// after the buffer's creator has let go, so that the shared count is
// exercised. Stream content must never reach a fatal check.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/packet_buffer.h"

namespace {

using webrtc_qos::VCMPacket;
using webrtc_qos::video_coding::PacketBuffer;
using webrtc_qos::video_coding::RtpFrameObject;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Sink : public webrtc_qos::video_coding::OnReceivedFrameCallback {
 public:
  void OnReceivedFrame(std::unique_ptr<RtpFrameObject> frame) override {
    std::vector<uint8_t> copy(frame->length + 8);
    frame->CopyBitstream(copy.data());
    (void)frame->CodecHeader();
    if (kept.size() < 16 && (frame->first_seq_num() & 1))
      kept.push_back(std::move(frame));
  }
  std::vector<std::unique_ptr<RtpFrameObject>> kept;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size > 16384)
    return 0;
  Reader in(data, size);
  webrtc::SimulatedClock clock(1000000);
  Sink sink;
  // A small maximum reaches the growth limit and its clear quickly.
  const size_t max_size = (in.U8() & 1) ? 2048 : 65536;
  auto buffer = PacketBuffer::Create(1, &clock, 512, max_size, &sink);
  uint16_t base = in.U16();
  while (!in.empty()) {
    const uint8_t op = in.U8();
    const uint16_t seq = static_cast<uint16_t>(base + in.U16() % 4096);
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const uint8_t flags = in.U8();
        VCMPacket packet;
        packet.seqNum = seq;
        packet.timestamp = base + (in.U8() % 8) * 3000u;
        packet.markerBit = flags & 1;
        packet.video_header.frame_begin = (flags >> 1) & 1;
        packet.is_first_packet_in_frame = (flags >> 1) & 1;
        packet.frameType = (flags & 4) ? webrtc_qos::kVideoFrameKey
                                       : webrtc_qos::kVideoFrameDelta;
        const bool h264 = flags & 8;
        packet.codec =
            h264 ? webrtc_qos::kVideoCodecH264 : webrtc_qos::kVideoCodecUnknown;
        packet.video_header.codec =
            h264 ? webrtc_qos::kRtpVideoH264 : webrtc_qos::kRtpVideoGeneric;
        packet.video_header.temporal_id = static_cast<int16_t>(flags >> 5) - 1;
        packet.video_header.codecHeader.H264.nalus_length = flags >> 4;
        packet.video_header.codecHeader.H264.nalus[0].type = in.U8() & 31;
        packet.timesNacked = (flags & 0x40) ? 2 : -1;
        packet.receive_time_ms = clock.TimeInMilliseconds();
        packet.sizeBytes = in.U8() % 64;
        packet.dataPtr = new uint8_t[packet.sizeBytes];
        for (size_t i = 0; i < packet.sizeBytes; ++i)
          packet.dataPtr[i] = static_cast<uint8_t>(i);
        buffer->InsertPacket(&packet);
        delete[] packet.dataPtr;  // null unless the buffer misbehaved
        break;
      }
      case 4:
        buffer->PaddingReceived(seq);
        break;
      case 5:
        buffer->ClearTo(seq, op & 0x10);
        break;
      case 6:
        if ((op >> 3) == 0)
          buffer->Clear();
        else
          base = static_cast<uint16_t>(base + in.U16());
        break;
      case 7:
        clock.AdvanceTimeMilliseconds(op);
        if (!sink.kept.empty() && (op & 0x20))
          sink.kept.erase(sink.kept.begin());
        break;
    }
  }
  buffer = nullptr;  // kept frames now hold the last references
  for (auto& frame : sink.kept)
    (void)frame->CodecHeader();
  return 0;
}
