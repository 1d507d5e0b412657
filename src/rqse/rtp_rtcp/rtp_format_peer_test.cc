// H.264 and HEVC over RTP against other implementations on 127.0.0.1: our
// packets through GStreamer's depayloaders and FFmpeg's RTP demuxer (reading
// an SDP), and GStreamer's (and for H.264 FFmpeg's) packets through our
// depacketizers. Frames must decode to the source's (framemd5); only an
// H.264 SPS's VUI may differ.
//
// FFmpeg sends HEVC only with aggregation packets (type 48) for neighbouring
// small units, and its muxer has no switch to stop that for HEVC (H.264 has
// mode 0). Our HEVC depacketizer does not split aggregation packets, so
// FFmpeg feeds only our H.264 depacketizer; rtph265pay with
// aggregate-mode=none feeds the HEVC one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/base64.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/common_video/h264/sps_vui_rewriter.h"
#include "rqse/rtp_rtcp/rtp_format_h264.h"
#include "rqse/rtp_rtcp/rtp_format_hevc.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "testing/gstreamer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds short H.264 and HEVC streams, passes them over loopback UDP between our RTP code and a
// child process, and compares what comes out with what went in. When we send, the peer is started
// and its port awaited before the first packet goes out, since UDP drops whatever arrives before a
// bind. When we receive, the socket is bound first and its port number handed to the sender, and
// the depacketized payloads are written back as an Annex B file. Most checks compare checksums of
// decoded pictures; the VUI test compares slice bytes and traced SPS fields instead. Each test
// keeps its files in its own temporary directory.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, and a
  // program started on the next line reads all of it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Opens the file at its end, so the read position is its size. A file that does not exist yet
// counts as 0, which SendAndSettle takes as "no output so far".
size_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<size_t>(in.tellg()) : 0;
}

// The decoded frames' checksums, in output order.
std::vector<std::string> FrameMd5(const std::string& path,
                                  const std::string& format = "h264") {
  // Starts at a failing value, so a run that does not set it cannot pass for success.
  int code = -1;
  std::string err;
  // The format is named because the input is a bare elementary stream. The checksum lines go to
  // standard output ("-") and are parsed below, while errors land in err for the failure text.
  const std::string out =
      test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", format, "-i",
                        path, "-f", "framemd5", "-"},
                       &code, &err);
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they do not compile in
  // a function that returns one.
  EXPECT_EQ(code, 0) << err;
  std::vector<std::string> md5s;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // framemd5 opens with header lines that begin with '#'; they describe the stream and are no
    // frames.
    if (line.empty() || line[0] == '#')
      continue;
    // A frame line ends with its hash, after timestamps and size. Keeping only the text behind the
    // last comma lets two streams with different timing compare equal. The blank after the comma
    // stays in, on both sides of the comparison.
    md5s.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5s;
}

// A 1080p stream without B-frames, so that a decoder told not to reorder
// outputs exactly the source's frames.
struct Source {
  // The encoder's output, with the parameter sets in headers and the slices in frames; the two
  // members below are built from it.
  tavo_test::X264Stream stream;
  std::vector<Bytes> access_units;  // Annex B; the first with SPS and PPS
  // All access units joined in order, as written to the source file whose checksums the tests
  // expect.
  Bytes annexb;
};

// Encodes three frames and groups their NAL units by frame. The grouping matters to the users:
// OurPackets gives each access unit its own timestamp, and the GStreamer payloader is fed one file
// for each.
Source MakeSource() {
  tavo_test::X264Settings settings;
  settings.width = 1920;
  settings.height = 1080;
  settings.frames = 3;
  settings.qp = 32;
  settings.preset = "ultrafast";
  settings.bframes = 0;
  Source s;
  s.stream = tavo_test::EncodeX264(settings);
  for (size_t f = 0; f < s.stream.frames.size(); ++f) {
    Bytes au;
    // The parameter sets come apart from the frames, so they are put before the first one; a
    // decoder needs them ahead of the first slice.
    if (f == 0) {
      for (const auto& h : s.stream.headers)
        au.insert(au.end(), h.bytes.begin(), h.bytes.end());
    }
    for (const auto& n : s.stream.frames[f].nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    // Copied before the move below, which leaves au without usable contents.
    s.annexb.insert(s.annexb.end(), au.begin(), au.end());
    s.access_units.push_back(std::move(au));
  }
  return s;
}

// Packetizes each access unit by itself and returns finished datagrams. The payload type 96 and
// the SSRC set here must match the caps, the SDP and the BYE used further down.
std::vector<Bytes> OurPackets(const Source& source) {
  std::vector<Bytes> packets;
  // Declared outside the frame loop, so that numbering runs on across frames; a restart at each
  // frame would look like reordering or loss to a jitter buffer.
  uint16_t seq = 1000;
  for (size_t f = 0; f < source.access_units.size(); ++f) {
    const Bytes& au = source.access_units[f];
    RTPFragmentationHeader fragmentation;
    // The offsets point behind the start codes and the sizes leave them out, since RTP carries NAL
    // units without them.
    for (const auto& u : H264::FindNalUnits(au.data(), au.size())) {
      fragmentation.fragmentationOffset.push_back(u.payload_offset);
      fragmentation.fragmentationLength.push_back(u.payload_size);
    }
    // Non-interleaved mode permits STAP-A and FU-A packets besides single NAL units. It is the
    // mode the SDP test announces as packetization-mode=1.
    RtpPacketizerH264 packetizer(1200, 0,
                                 H264PacketizationMode::NonInterleaved);
    packetizer.SetPayloadData(au.data(), au.size(), &fragmentation);
    // One packet object serves the whole frame: type, SSRC and timestamp are set once, and each
    // NextPacket call fills in the next payload. All packets of a frame thus share one timestamp.
    RtpPacketToSend packet(nullptr);
    packet.SetPayloadType(96);
    packet.SetSsrc(0x11223344);
    // 3600 ticks of the 90 kHz video clock are 40 ms, or 25 frames a second. The three frames get
    // 3600, 7200 and 10800.
    packet.SetTimestamp(static_cast<uint32_t>(3600 * (f + 1)));
    while (packetizer.NextPacket(&packet)) {
      // The number has to be in the header before the bytes are copied out on the next line. The
      // copy is needed because the following round overwrites the packet.
      packet.SetSequenceNumber(seq++);
      packets.emplace_back(packet.data(), packet.data() + packet.size());
    }
  }
  return packets;
}

// Owns one IPv4 datagram descriptor from construction to destruction. Bind and SendTo use the
// loopback address only, so no test traffic leaves the machine.
class UdpSocket {
 public:
  UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    // Asks for 8 MiB of receive buffer, because GStreamer senders run with sync=false and can emit
    // a whole stream in one burst. The system may grant less.
    const int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~UdpSocket() { close(fd_); }
  // Leaves the port at 0 so that the system picks a free one, then reads it back with getsockname.
  // Returns 0 when either call fails, which callers must check before naming the port to a peer.
  uint16_t Bind() {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return 0;
    }
    // The address holds the port in network byte order; callers put it into command lines as a
    // plain number.
    return ntohs(addr.sin_port);
  }
  // Works on a socket that was not bound: the system then picks a source port at the first send.
  void SendTo(uint16_t port, const Bytes& data) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr),
           sizeof(addr));
  }
  // One datagram, or nothing after `timeout_ms`.
  bool Receive(Bytes* out, int timeout_ms) {
    // A timeout and a poll error both return false and leave *out as it was.
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return false;
    // No UDP datagram is larger than this, so none is cut off; the vector then shrinks to the
    // bytes that arrived. An empty datagram gives an empty vector and true.
    out->resize(65536);
    const ssize_t n = recv(fd_, out->data(), out->size(), 0);
    if (n < 0)
      return false;
    out->resize(static_cast<size_t>(n));
    return true;
  }

 private:
  const int fd_;
};

// Sends paced, so that a reader on a loaded machine keeps up, and then
// waits until the peer's output stops growing.
void SendAndSettle(const std::vector<Bytes>& packets,
                   uint16_t port,
                   const std::string& output) {
  // Only sends, so it needs no Bind. The caller must have waited for the peer's port already.
  UdpSocket socket;
  for (const Bytes& p : packets) {
    socket.SendTo(port, p);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  size_t last = 0;
  // Ten equal readings in a row, 50 ms apart, mean half a second without growth and end the wait.
  // 400 readings, about 20 s, end it in any case, and the caller's comparison then shows what is
  // missing.
  for (int stable = 0, polls = 0; stable < 10 && polls < 400; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = FileSize(output);
    // A size of 0 does not count as stable; otherwise a peer that is slow to write its first byte
    // would be taken as finished.
    stable = now == last && now > 0 ? stable + 1 : 0;
    last = now;
  }
}

// Our depacketizer over received packets, back to an Annex B stream.
Bytes Depacketize(const std::vector<Bytes>& packets, int* sps_rewritten) {
  // Datagrams are used in the order they arrived, with no sorting by sequence number, which suits
  // a single sender on loopback.
  RtpDepacketizerH264 depacketizer;
  Bytes annexb;
  static const uint8_t kStartCode[] = {0, 0, 0, 1};
  for (const Bytes& datagram : packets) {
    RtpPacketReceived packet;
    // A datagram that is no valid RTP packet is passed over quietly, whereas an RTP payload our
    // depacketizer refuses fails the test.
    if (!packet.Parse(datagram.data(), datagram.size()))
      continue;
    RtpDepacketizer::ParsedPayload parsed;
    const auto payload = packet.payload();
    if (!depacketizer.Parse(&parsed, payload.data(), payload.size())) {
      ADD_FAILURE() << "payload refused";
      continue;
    }
    // Reads the depacketizer's output and not the packet's own payload: the two differ where an
    // SPS was rewritten. The bytes are copied before the next Parse call.
    const uint8_t* out = parsed.payload;
    const size_t size = parsed.payload_length;
    switch (parsed.type.codecHeader.H264.packetization_type) {
      case kH264StapA:
        // Byte 0 is the STAP-A header, so the walk starts at 1. Each entry is a two-byte
        // big-endian size and then the NAL unit: a first size of 00 05 puts the unit at offset 3
        // and the next entry at 1 + 2 + 5 = 8.
        for (size_t i = 1; i + 2 <= size;) {
          const size_t length = (out[i] << 8) | out[i + 1];
          annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
          annexb.insert(annexb.end(), out + i + 2, out + i + 2 + length);
          *sps_rewritten += (out[i + 2] & 0x1F) == 7;
          i += 2 + length;
        }
        break;
      case kH264FuA:
        // The flag marks the first fragment of a NAL unit here. Later fragments are appended with
        // nothing between them, since a start code at each would cut the unit into pieces.
        if (parsed.type.is_first_packet_in_frame)
          annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
        annexb.insert(annexb.end(), out, out + size);
        break;
      default:
        // A packet holding one NAL unit, header byte included. The low five bits of that byte are
        // the type, and 7 is an SPS. The counter takes in every SPS handed on in this form or in a
        // STAP-A, changed or not.
        annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
        annexb.insert(annexb.end(), out, out + size);
        *sps_rewritten += (out[0] & 0x1F) == 7;
        break;
    }
  }
  return annexb;
}

// Collects datagrams until the sender has exited and the socket has then stayed quiet for 200 ms.
// Callers must check for an empty result, which is what a sender that failed at once leaves.
std::vector<Bytes> ReceiveUntilDone(UdpSocket* socket,
                                    test::InterruptibleProgram* sender) {
  std::vector<Bytes> packets;
  Bytes datagram;
  bool sender_done = false;
  // Bounds the loop when the sender hangs; whatever arrived by then is returned. The steady clock
  // is used because it does not jump with the system time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (socket->Receive(&datagram, 200)) {
      packets.push_back(datagram);
      continue;
    }
    // Finished is asked only after a quiet spell, and one more Receive follows a positive answer.
    // Datagrams that were still queued when the sender exited are therefore read before the loop
    // ends.
    if (sender_done)
      break;
    sender_done = sender->Finished();
  }
  return packets;
}

// Our packets pass through a jitter buffer and rtph264depay into a file. The file's decoded frames
// must match the source's.
TEST(RtpFormatH264PeerTest, GStreamerDepayloadsOurPackets) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"gst-launch-1.0", "ffmpeg"}));
  const Source source = MakeSource();
  ASSERT_EQ(source.access_units.size(), 3u);
  test::ScopedTempDir dir;
  const std::string source_path = dir.path() + "/source.h264";
  const std::string out_path = dir.path() + "/gst.h264";
  WriteBytes(source_path, source.annexb);

  const uint16_t port = test::PickFreeUdpPort();
  // Bare UDP does not say what it carries, so the caps name the codec, the clock and payload type
  // 96, as OurPackets sets them. The file sink is unbuffered because SendAndSettle watches the
  // file grow; buffered writes would look like a peer that has stopped.
  test::GstLaunch gst(
      {"udpsrc", "port=" + std::to_string(port), "buffer-size=8388608",
       "caps=application/x-rtp,media=video,clock-rate=90000,"
       "encoding-name=H264,payload=96",
       "!", "rtpjitterbuffer", "latency=50", "!", "rtph264depay", "!",
       "video/x-h264,stream-format=byte-stream", "!", "filesink",
       "location=" + out_path, "buffer-mode=unbuffered"});
  ASSERT_TRUE(gst.started());
  ASSERT_TRUE(test::WaitForUdpPort(port, 20000)) << gst.Output();
  SendAndSettle(OurPackets(source), port, out_path);
  // Stops the pipeline only after its output has settled, so the frames are in the file by now.
  gst.Interrupt();
  const auto expected = FrameMd5(source_path);
  // Without this, two failed decodes would both give empty lists and compare equal.
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(FrameMd5(out_path), expected) << gst.Output();
}

// Runs the same check for two senders. GStreamer is fed one file for each access unit, FFmpeg the
// joined stream; both results are compared with one list of expected checksums.
TEST(RtpFormatH264PeerTest, OurDepacketizerReadsGStreamerAndFfmpeg) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"gst-launch-1.0", "ffmpeg"}));
  const Source source = MakeSource();
  test::ScopedTempDir dir;
  const std::string source_path = dir.path() + "/source.h264";
  WriteBytes(source_path, source.annexb);
  // One file per access unit: the payloader takes whole access units.
  for (size_t i = 0; i < source.access_units.size(); ++i)
    WriteBytes(dir.path() + "/au" + std::to_string(i) + ".h264",
               source.access_units[i]);
  const auto expected = FrameMd5(source_path);

  for (const char* peer : {"gst", "ffmpeg"}) {
    // A new socket and port in each round, so no late datagram of the first peer can reach the
    // second one's list.
    UdpSocket socket;
    const uint16_t port = socket.Bind();
    ASSERT_NE(port, 0);
    std::unique_ptr<test::InterruptibleProgram> sender;
    if (std::string(peer) == "gst") {
      // multifilesrc reads au0, au1 and au2 and ends the stream at the first missing number, which
      // lets the program exit by itself. A config-interval of -1 sends the parameter sets with
      // every IDR frame.
      sender = std::make_unique<test::GstLaunch>(std::vector<std::string>{
          "multifilesrc", "location=" + dir.path() + "/au%d.h264", "index=0",
          "caps=video/x-h264,stream-format=byte-stream,alignment=au,"
          "framerate=25/1",
          "!", "rtph264pay", "pt=96", "mtu=1200", "config-interval=-1", "!",
          "udpsink", "host=127.0.0.1", "port=" + std::to_string(port),
          "sync=false"});
    } else {
      // Copying the codec data sends the source's own slices, so equal pictures are to be
      // expected; encoding again would change them.
      sender =
          std::make_unique<test::InterruptibleProgram>(std::vector<std::string>{
              "ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "h264", "-i",
              source_path, "-c", "copy", "-f", "rtp",
              "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200"});
    }
    ASSERT_TRUE(sender->started());
    const std::vector<Bytes> packets = ReceiveUntilDone(&socket, sender.get());
    ASSERT_FALSE(packets.empty()) << peer << sender->Output();
    int sps_count = 0;
    const Bytes received = Depacketize(packets, &sps_count);
    const std::string out_path = dir.path() + "/" + peer + ".h264";
    WriteBytes(out_path, received);
    EXPECT_EQ(FrameMd5(out_path), expected) << peer;
    // Shows that at least one SPS went through our depacketizer, the one NAL unit type it may
    // alter. The exact number is left open, since payloaders may repeat parameter sets.
    EXPECT_GT(sps_count, 0) << peer;
  }
}

// The NAL units of an Annex B stream whose type is in `types`.
std::vector<Bytes> NalUnits(const Bytes& stream, std::vector<int> types) {
  std::vector<Bytes> out;
  for (const auto& u : H264::FindNalUnits(stream.data(), stream.size())) {
    // Begins behind the start code, so streams with three-byte and four-byte start codes give
    // equal lists.
    const uint8_t* nal = stream.data() + u.payload_offset;
    // The mask is for H.264's one-byte header. HEVC keeps its type in other bits, so this helper
    // does not suit HEVC streams.
    if (std::find(types.begin(), types.end(), nal[0] & 0x1F) != types.end())
      out.emplace_back(nal, nal + u.payload_size);
  }
  return out;
}

// The value ffmpeg's header trace gives a syntax element of the first SPS.
std::string TracedSpsValue(const std::string& path, const std::string& name) {
  int code = -1;
  std::string err;
  // The bitstream filter prints the headers to the log, which is why err is read and the copied
  // stream goes to the null muxer. Nothing is decoded.
  test::RunProgram(
      {"ffmpeg", "-nostdin", "-v", "verbose", "-f", "h264", "-i", path, "-c",
       "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
      &code, &err);
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    // The blanks on both sides keep a name from matching inside a longer one.
    const size_t at = line.find(" " + name + " ");
    // The value follows the last "= " of the line, so "... = 2" gives "2". Returning at the first
    // match yields the first SPS; a name that does not occur gives "".
    if (at != std::string::npos)
      return line.substr(line.rfind('=') + 2);
  }
  return "";
}

// A stream with B-frames through GStreamer's payloader and our
// depacketizer: every slice arrives unchanged, and the SPS now says that
// no frame is reordered.
TEST(RtpFormatH264PeerTest, OurDepacketizerRewritesTheVui) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"gst-launch-1.0", "ffmpeg"}));
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 5;
  // B-frames make the encoder announce reordering, which gives the rewriter something to change.
  settings.bframes = 2;
  const auto stream = tavo_test::EncodeX264(settings);
  test::ScopedTempDir dir;
  Bytes source;
  for (size_t f = 0; f < stream.frames.size(); ++f) {
    Bytes au;
    if (f == 0) {
      for (const auto& h : stream.headers)
        au.insert(au.end(), h.bytes.begin(), h.bytes.end());
    }
    for (const auto& n : stream.frames[f].nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    WriteBytes(dir.path() + "/au" + std::to_string(f) + ".h264", au);
    source.insert(source.end(), au.begin(), au.end());
  }
  const std::string source_path = dir.path() + "/source.h264";
  WriteBytes(source_path, source);

  UdpSocket socket;
  const uint16_t port = socket.Bind();
  ASSERT_NE(port, 0);
  test::GstLaunch gst(
      {"multifilesrc", "location=" + dir.path() + "/au%d.h264", "index=0",
       "caps=video/x-h264,stream-format=byte-stream,alignment=au,"
       "framerate=25/1",
       "!", "rtph264pay", "pt=96", "mtu=1200", "config-interval=-1", "!",
       "udpsink", "host=127.0.0.1", "port=" + std::to_string(port),
       "sync=false"});
  ASSERT_TRUE(gst.started());
  const std::vector<Bytes> packets = ReceiveUntilDone(&socket, &gst);
  ASSERT_FALSE(packets.empty()) << gst.Output();
  int sps_count = 0;
  const Bytes received = Depacketize(packets, &sps_count);
  const std::string out_path = dir.path() + "/ours.h264";
  WriteBytes(out_path, received);

  // Types 1 and 5 are the non-IDR and IDR slices. They are compared as bytes and not by decoded
  // frames, because an SPS that denies reordering can change how a decoder outputs a stream with
  // B-frames.
  EXPECT_EQ(NalUnits(received, {1, 5}), NalUnits(source, {1, 5}));
  // Confirms that the source does announce reordering; otherwise the 0 expected next would prove
  // nothing.
  EXPECT_EQ(TracedSpsValue(source_path, "max_num_reorder_frames"), "2");
  EXPECT_EQ(TracedSpsValue(out_path, "max_num_reorder_frames"), "0");
  // H.264 does not allow a decoded picture buffer smaller than the number of reference frames, so
  // the source's count is the lowest value the rewritten SPS can state.
  EXPECT_EQ(TracedSpsValue(out_path, "max_dec_frame_buffering"),
            TracedSpsValue(source_path, "max_num_ref_frames"));
}

// 1080p HEVC from libx265 (through ffmpeg), split into access units at
// each parameter set or first slice segment.
std::vector<Bytes> HevcAccessUnits(const std::string& path) {
  int code = -1;
  std::string err;
  test::RunProgram({"ffmpeg",       "-nostdin",
                    "-v",           "error",
                    "-f",           "lavfi",
                    "-i",           "testsrc=size=1920x1080:rate=25",
                    "-frames:v",    "3",
                    "-c:v",         "libx265",
                    "-preset",      "ultrafast",
                    "-x265-params", "log-level=none:bframes=0",
                    "-f",           "hevc",
                    "-y",           path},
                   &code, &err);
  EXPECT_EQ(code, 0) << err;
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; {} stands for the end iterator. After a failed encode the result has no
  // units, which the callers' check for 3 catches.
  const Bytes stream((std::istreambuf_iterator<char>(in)), {});
  std::vector<Bytes> units;
  bool has_slice = false;
  for (const auto& u : H264::FindNalUnits(stream.data(), stream.size())) {
    const uint8_t* nal = stream.data() + u.payload_offset;
    // HEVC's NAL header has two bytes, with the type in bits 1 to 6 of the first: 0x40 gives 32, a
    // VPS.
    const int type = (nal[0] >> 1) & 0x3F;
    // Types below 32 are slices. The top bit of the first byte after the header says that a
    // segment is the first of its picture; the size is checked before that byte is read.
    const bool first_slice = type < 32 && u.payload_size > 2 && (nal[2] & 0x80);
    // A new unit opens only once the current one holds a slice. VPS, SPS, PPS and the first
    // picture thus stay together, and the next picture's first segment starts the second unit.
    // Further segments of one picture do not split it.
    if (units.empty() || (has_slice && (type == 32 || first_slice))) {
      units.emplace_back();
      has_slice = false;
    }
    has_slice |= type < 32;
    // Copies from the start code on, so each unit is an Annex B stream of its own.
    units.back().insert(units.back().end(), stream.data() + u.start_offset,
                        nal + u.payload_size);
  }
  return units;
}

// Our HEVC packets for the access units; every packetizer yields the count
// it announced.
std::vector<Bytes> OurHevcPackets(const std::vector<Bytes>& units) {
  std::vector<Bytes> packets;
  uint16_t seq = 0;
  for (size_t f = 0; f < units.size(); ++f) {
    RTPFragmentationHeader fragmentation;
    // The H.264 helper also works here because both codecs use the same start codes; it is asked
    // only for positions, not for types.
    for (const auto& u : H264::FindNalUnits(units[f].data(), units[f].size())) {
      fragmentation.fragmentationOffset.push_back(u.payload_offset);
      fragmentation.fragmentationLength.push_back(u.payload_size);
    }
    RtpPacketizerHEVC packetizer(1200, 0);
    const size_t announced = packetizer.SetPayloadData(
        units[f].data(), units[f].size(), &fragmentation);
    RtpPacketToSend packet(nullptr);
    packet.SetPayloadType(96);
    packet.SetSsrc(0x11223344);
    packet.SetTimestamp(static_cast<uint32_t>(3600 * (f + 1)));
    size_t yielded = 0;
    while (packetizer.NextPacket(&packet)) {
      packet.SetSequenceNumber(seq++);
      packets.emplace_back(packet.data(), packet.data() + packet.size());
      ++yielded;
    }
    // Catches a packetizer that announces one number of packets and then yields another.
    EXPECT_EQ(yielded, announced);
  }
  return packets;
}

TEST(RtpFormatHevcPeerTest, GStreamerDepayloadsOurPackets) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"gst-launch-1.0", "ffmpeg"}));
  test::ScopedTempDir dir;
  const std::string source_path = dir.path() + "/source.hevc";
  const std::string out_path = dir.path() + "/gst.hevc";
  const std::vector<Bytes> units = HevcAccessUnits(source_path);
  ASSERT_EQ(units.size(), 3u);
  const std::vector<Bytes> packets = OurHevcPackets(units);
  const uint16_t port = test::PickFreeUdpPort();
  test::GstLaunch gst(
      {"udpsrc", "port=" + std::to_string(port), "buffer-size=8388608",
       "caps=application/x-rtp,media=video,clock-rate=90000,"
       "encoding-name=H265,payload=96",
       "!", "rtpjitterbuffer", "latency=50", "!", "rtph265depay", "!",
       "video/x-h265,stream-format=byte-stream", "!", "filesink",
       "location=" + out_path, "buffer-mode=unbuffered"});
  ASSERT_TRUE(gst.started());
  ASSERT_TRUE(test::WaitForUdpPort(port, 20000)) << gst.Output();
  SendAndSettle(packets, port, out_path);
  gst.Interrupt();
  // The format must be named here, as the helper's default is h264.
  const auto expected = FrameMd5(source_path, "hevc");
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(FrameMd5(out_path, "hevc"), expected) << gst.Output();
}

TEST(RtpFormatHevcPeerTest, OurDepacketizerReadsGStreamer) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"gst-launch-1.0", "ffmpeg"}));
  test::ScopedTempDir dir;
  const std::string source_path = dir.path() + "/source.hevc";
  const std::vector<Bytes> units = HevcAccessUnits(source_path);
  ASSERT_EQ(units.size(), 3u);
  for (size_t i = 0; i < units.size(); ++i)
    WriteBytes(dir.path() + "/au" + std::to_string(i) + ".hevc", units[i]);

  UdpSocket socket;
  const uint16_t port = socket.Bind();
  ASSERT_NE(port, 0);
  test::GstLaunch gst(
      {"multifilesrc", "location=" + dir.path() + "/au%d.hevc", "index=0",
       "caps=video/x-h265,stream-format=byte-stream,alignment=au,"
       "framerate=25/1",
       "!", "rtph265pay", "pt=96", "mtu=1200", "config-interval=-1",
       "aggregate-mode=none", "!", "udpsink", "host=127.0.0.1",
       "port=" + std::to_string(port), "sync=false"});
  ASSERT_TRUE(gst.started());
  const std::vector<Bytes> packets = ReceiveUntilDone(&socket, &gst);
  ASSERT_FALSE(packets.empty()) << gst.Output();

  RtpDepacketizerHEVC depacketizer;
  Bytes annexb;
  static const uint8_t kStartCode[] = {0, 0, 0, 1};
  int frames_begun = 0;
  for (const Bytes& datagram : packets) {
    RtpPacketReceived packet;
    // Stricter than Depacketize: a datagram that is not RTP fails the test at once.
    ASSERT_TRUE(packet.Parse(datagram.data(), datagram.size()));
    RtpDepacketizer::ParsedPayload parsed;
    const auto payload = packet.payload();
    ASSERT_TRUE(depacketizer.Parse(&parsed, payload.data(), payload.size()));
    // As with FU-A above, the flag stands for the start of a NAL unit, so fragments that continue
    // one get no start code.
    if (parsed.type.is_first_packet_in_frame)
      annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
    annexb.insert(annexb.end(), parsed.payload,
                  parsed.payload + parsed.payload_length);
    frames_begun += parsed.frame_begin;
  }
  const std::string out_path = dir.path() + "/ours.hevc";
  WriteBytes(out_path, annexb);
  EXPECT_EQ(FrameMd5(out_path, "hevc"), FrameMd5(source_path, "hevc"));
  // At least one beginning for each of the three access units; more are accepted.
  EXPECT_GE(frames_begun, 3);
}

// An even UDP port whose neighbour is free too (RTP and RTCP, as an SDP
// reader binds them), or 0.
uint16_t PickFreeUdpPortPair() {
  // Takes a port from the system and then tries its neighbour while the first is still held. Both
  // sockets are closed on return, so that FFmpeg can bind the pair.
  for (int attempt = 0; attempt < 50; ++attempt) {
    UdpSocket rtp;
    const uint16_t port = rtp.Bind();
    if (port == 0 || port % 2 != 0 || port == 65534)
      continue;
    // Bound on every local address, so the neighbour counts as free only if no interface uses it.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port + 1);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const bool free =
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free)
      return port;
  }
  return 0;
}

std::string Base64(const Bytes& bytes) {
  return rtc::Base64::Encode(bytes.data(), bytes.size());
}

// FFmpeg's RTP demuxer reads our packets as an SDP describes them and
// decodes them to framemd5 lines; the checksums in output order.
//
// The stream ends with an RTCP receiver report and BYE: on a BYE of every
// stream FFmpeg's reader ends the input, so its parser hands over the last
// access unit and ffmpeg exits by itself. The BYE goes to the RTP port
// (FFmpeg reads RTCP multiplexed there, RFC 5761), so it comes after the
// last media packet: FFmpeg reads its RTCP socket first when both wait. A
// three-frame stream never fills FFmpeg's stream detection (it waits for seven
// decoded H.264 frames, or 5 s of stream time), so detection stops at the first
// packet: its parameter sets give the picture size.
std::vector<std::string> FfmpegDecodesFromSdp(const std::vector<Bytes>& packets,
                                              const std::string& rtpmap,
                                              const std::string& fmtp,
                                              const std::string& dir) {
  const uint16_t port = PickFreeUdpPortPair();
  EXPECT_NE(port, 0);
  const std::string sdp_path = dir + "/ours.sdp";
  const std::string md5_path = dir + "/ffmpeg.framemd5";
  // The temporary stream closes the file at the end of this statement, before ffmpeg is started to
  // read it.
  std::ofstream(sdp_path) << "v=0\r\n"
                             "o=- 0 0 IN IP4 127.0.0.1\r\n"
                             "s=tavo\r\n"
                             "c=IN IP4 127.0.0.1\r\n"
                             "t=0 0\r\n"
                             "m=video "
                          << port
                          << " RTP/AVP 96\r\n"
                             "a=rtpmap:96 "
                          << rtpmap << "\r\na=fmtp:96 " << fmtp << "\r\n";
  // The options before -i apply to the input. The whitelist is needed because an SDP file makes
  // FFmpeg open udp and rtp from within a file. Passthrough writes each decoded frame once,
  // without repeating or dropping any to hold a rate.
  test::InterruptibleProgram ffmpeg({"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-protocol_whitelist",
                                     "file,udp,rtp",
                                     "-buffer_size",
                                     "4194304",
                                     "-probesize",
                                     "32",
                                     "-fpsprobesize",
                                     "0",
                                     "-i",
                                     sdp_path,
                                     "-fps_mode",
                                     "passthrough",
                                     "-f",
                                     "framemd5",
                                     "-y",
                                     md5_path});
  EXPECT_TRUE(ffmpeg.started());
  // Both ports must be bound before sending: a packet lost at the start would cost the parameter
  // sets or part of the first frame.
  EXPECT_TRUE(test::WaitForUdpPort(port, 20000) &&
              test::WaitForUdpPort(port + 1, 20000))
      << ffmpeg.Output();
  UdpSocket socket;
  for (const Bytes& p : packets) {
    socket.SendTo(port, p);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // An empty RR (a compound starts with a report) and a BYE for our SSRC.
  const Bytes bye = {0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44,
                     0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44};
  // Each of the two parts is 8 bytes long, as the length field 1 counts 32-bit words less one. The
  // SSRC must be the one the packet builders set, or FFmpeg would not see its stream end.
  socket.SendTo(port, bye);
  // Waiting for the exit also makes sure that the checksum file is complete before it is read.
  EXPECT_EQ(ffmpeg.Wait(30000), 0) << ffmpeg.Output();
  std::vector<std::string> md5s;
  std::ifstream lines(md5_path);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#')
      md5s.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5s;
}

TEST(RtpFormatH264PeerTest, FfmpegReadsOurPacketsFromAnSdp) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const Source source = MakeSource();
  test::ScopedTempDir dir;
  const std::string source_path = dir.path() + "/source.h264";
  WriteBytes(source_path, source.annexb);
  const std::vector<Bytes> sps = NalUnits(source.annexb, {7});
  const std::vector<Bytes> pps = NalUnits(source.annexb, {8});
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  // Six hex digits and the terminating zero. Bytes 1 to 3 of the SPS, behind its NAL header, are
  // profile, constraint flags and level: 42 C0 28 would give "42C028".
  char profile_level_id[7];
  snprintf(profile_level_id, sizeof(profile_level_id), "%02X%02X%02X",
           sps[0][1], sps[0][2], sps[0][3]);
  const auto expected = FrameMd5(source_path);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(FfmpegDecodesFromSdp(
                OurPackets(source), "H264/90000",
                std::string("packetization-mode=1;profile-level-id=") +
                    profile_level_id + ";sprop-parameter-sets=" +
                    Base64(sps[0]) + "," + Base64(pps[0]),
                dir.path()),
            expected);
}

TEST(RtpFormatHevcPeerTest, FfmpegReadsOurPacketsFromAnSdp) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  const std::string source_path = dir.path() + "/source.hevc";
  const std::vector<Bytes> units = HevcAccessUnits(source_path);
  ASSERT_EQ(units.size(), 3u);
  // The parameter sets of the first access unit, by HEVC NAL type.
  std::map<int, Bytes> sets;
  for (const auto& u : H264::FindNalUnits(units[0].data(), units[0].size())) {
    const uint8_t* nal = units[0].data() + u.payload_offset;
    const int type = (nal[0] >> 1) & 0x3F;
    // Types 32, 33 and 34 are VPS, SPS and PPS. Only the first of each is kept, and the start code
    // is left out because the SDP carries bare NAL units.
    if (type >= 32 && type <= 34 && !sets.count(type))
      sets[type] = Bytes(nal, nal + u.payload_size);
  }
  // Makes sure that all three types were found; the lookups below would otherwise insert empty
  // sets and announce them.
  ASSERT_EQ(sets.size(), 3u);
  const auto expected = FrameMd5(source_path, "hevc");
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(FfmpegDecodesFromSdp(OurHevcPackets(units), "H265/90000",
                                 "sprop-vps=" + Base64(sets[32]) +
                                     ";sprop-sps=" + Base64(sets[33]) +
                                     ";sprop-pps=" + Base64(sets[34]),
                                 dir.path()),
            expected);
}

}  // namespace
}  // namespace webrtc_qos
