// What tshark and GStreamer's RTCP reader make of every RTCP class we
// build, alone and in compounds, and our parsers over packets GStreamer
// writes.
//
// How tshark 4.0 labels the non-standard blocks: the XR block 42 is "Type:
// Unknown (42)" with its length and raw contents; our VBCM is "Video Back
// Channel Message (VBCM) (7)" and the Snfs "Unknown (16)", both with the
// body after the SSRCs as raw "Feedback Control Information" (rtcp.fci).
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtcp_packet/bye.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/testing/rtcp_samples.h"
#include "rqse/testing/rtcp_test_helpers.h"
#include "testing/pcap_writer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/tshark.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using rtcp_test::Build;
using rtcp_test::Bytes;
using rtcp_test::kMediaSsrc;
using rtcp_test::kSenderSsrc;
using Fields = std::map<std::string, std::string>;

// Dissect uses this both as the destination port in the capture and in tshark's decode-as rule;
// the two must agree for the datagrams to be read as RTCP.
constexpr uint16_t kRtcpPort = 5005;

// Gives two lowercase digits per byte with no separator, the form in which tshark prints rtcp.fci:
// bytes 2 and 0 become "0200".
std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  // Two digits and the terminating NUL; a uint8_t never needs more.
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(byte, sizeof(byte), "%02x", data[i]);
    out += byte;
  }
  return out;
}

std::string Hex32(uint32_t value) {
  // "0x", eight digits and the NUL make 11. The zero padding matters, since the result is compared
  // as text with tshark's SSRC columns.
  char text[11];
  snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

const std::vector<std::string> kFields = {
    "rtcp.pt",
    "rtcp.rc",
    "rtcp.sc",
    "rtcp.length",
    "rtcp.padding.count",
    "rtcp.rtpfb.fmt",
    "rtcp.psfb.fmt",
    "rtcp.senderssrc",
    "rtcp.mediassrc",
    "rtcp.timestamp.ntp.msw",
    "rtcp.timestamp.ntp.lsw",
    "rtcp.timestamp.rtp",
    "rtcp.sender.packetcount",
    "rtcp.sender.octetcount",
    "rtcp.ssrc.identifier",
    "rtcp.ssrc.fraction",
    "rtcp.ssrc.cum_nr",
    "rtcp.ssrc.ext_high",
    "rtcp.ssrc.jitter",
    "rtcp.ssrc.lsr",
    "rtcp.ssrc.dlsr",
    "rtcp.sdes.type",
    "rtcp.sdes.text",
    "rtcp.app.name",
    "rtcp.app.subtype",
    "rtcp.app.data",
    "rtcp.xr.bt",
    "rtcp.xr.bl",
    "rtcp.xr.lrr",
    "rtcp.xr.dlrr",
    "rtcp.xr.voipmetrics.burstduration",
    "rtcp.xr.voipmetrics.jbabsmax",
    "rtcp.rtpfb.nack_pid",
    "rtcp.rtpfb.nack_blp",
    "rtcp.rtpfb.tmmbr.fci.ssrc",
    "rtcp.rtpfb.tmmbr.fci.exp",
    "rtcp.rtpfb.tmmbr.fci.mantissa",
    "rtcp.rtpfb.tmmbr.fci.measuredoverhead",
    "rtcp.psfb.fir.fci.ssrc",
    "rtcp.psfb.fir.fci.csn",
    "rtcp.psfb.remb.identifier",
    "rtcp.psfb.remb.fci.br_exp",
    "rtcp.psfb.remb.fci.br_mantissa",
    "rtcp.psfb.remb.fci.number_ssrcs",
    "rtcp.psfb.remb.fci.ssrc",
    "rtcp.fci",
    "rtcp.rtpfb.transportcc.baseseq",
    "rtcp.rtpfb.transportcc.statuscount",
    "rtcp.rtpfb.transportcc.reftime",
    "rtcp.rtpfb.transportcc.pktcount",
    "rtcp.rtpfb.transportcc.pktchunk",
    "rtcp.rtpfb.transportcc.recv_delta",
    "rtcp.length_check",
    "_ws.malformed",
    "_ws.expert.message",
};

// tshark's fields for each datagram, by name.
std::vector<Fields> Dissect(const std::vector<Bytes>& datagrams) {
  // Held until the function returns, because tshark reads the capture from this directory.
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/rtcp.pcap";
  {
    // The inner scope destroys the writer before tshark opens the file.
    test::PcapWriter pcap(path);
    EXPECT_TRUE(pcap.ok());
    // Each datagram is its own capture record, starting at one second and 20 ms apart, so row i of
    // the result belongs to datagram i.
    int64_t time_us = 1000000;
    for (const Bytes& d : datagrams) {
      EXPECT_TRUE(pcap.WriteUdp(d.data(), d.size(), time_us, 5004, kRtcpPort));
      time_us += 20000;
    }
  }
  std::string error;
  // The -d option forces the RTCP dissector on the port, so the outcome does not rest on tshark
  // guessing the protocol. Several values of one field in a datagram come back joined by commas.
  const auto rows = test::TsharkFields(
      path, {"-d", "udp.port==" + std::to_string(kRtcpPort) + ",rtcp"}, kFields,
      &error);
  EXPECT_EQ(error, "");
  std::vector<Fields> out;
  for (const auto& row : rows) {
    Fields fields;
    // Each row must have as many columns as kFields. Empty columns are left out of the map, so a
    // field's presence means tshark gave it a value; ExpectClean relies on that for the malformed
    // mark.
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (!row[i].empty())
        fields[kFields[i]] = row[i];
    }
    out.push_back(std::move(fields));
  }
  // ASSERT_* cannot be used in a function that returns a value, so a wrong count is only recorded
  // here. Callers must check the size themselves before they index the rows.
  EXPECT_EQ(out.size(), datagrams.size());
  return out;
}

// No malformed mark, no length complaint, no bad transport-cc item.
void ExpectClean(const Fields& fields, const std::string& name) {
  EXPECT_EQ(fields.count("_ws.malformed"), 0u) << name;
  // An expert message alone is no failure, as tshark also uses them for remarks; just the three
  // texts below are refused.
  const auto expert = fields.find("_ws.expert.message");
  if (expert != fields.end()) {
    EXPECT_EQ(expert->second.find("Incorrect RTCP packet length"),
              std::string::npos)
        << name << ": " << expert->second;
    EXPECT_EQ(expert->second.find("Too many packet chunks"), std::string::npos)
        << name << ": " << expert->second;
    EXPECT_EQ(expert->second.find("Malformed"), std::string::npos)
        << name << ": " << expert->second;
  }
  // A missing length check fails too, since it would mean tshark never reached the end of the RTCP
  // data. In a list of values a single 0 is enough to fail: "1" passes, "1,0" does not.
  const auto check = fields.find("rtcp.length_check");
  ASSERT_NE(check, fields.end()) << name;
  EXPECT_EQ(check->second.find('0'), std::string::npos) << name;
}

// The comparison runs one way: fields tshark shows beyond the expected ones are ignored. Values
// must match as whole strings, so the order and number of comma-joined items count as well.
// Mismatches are non-fatal, so one run lists them all.
void ExpectFields(const Fields& got,
                  const Fields& expected,
                  const std::string& name) {
  for (const auto& [field, value] : expected) {
    const auto it = got.find(field);
    EXPECT_TRUE(it != got.end() && it->second == value)
        << name << " " << field << ": tshark "
        << (it == got.end() ? "<none>" : it->second) << ", ours " << value;
  }
}

// The report-block fields of the samples' blocks, `count` times.
Fields BlockFields(const std::vector<uint32_t>& ssrcs) {
  Fields f;
  // The sample blocks differ only in SSRC, so one value is repeated per block: two SSRCs turn "64"
  // into "64,64", as tshark joins repeated fields.
  auto join = [&](const std::string& value) {
    std::string out;
    for (size_t i = 0; i < ssrcs.size(); ++i)
      out += (i ? "," : "") + value;
    return out;
  };
  std::string ids;
  for (size_t i = 0; i < ssrcs.size(); ++i)
    ids += (i ? "," : "") + Hex32(ssrcs[i]);
  f["rtcp.ssrc.identifier"] = ids;
  f["rtcp.ssrc.fraction"] = join("64");
  f["rtcp.ssrc.cum_nr"] = join("1234");
  // 87672 is 65536 + 22136: one sequence number cycle in the upper 16 bits and sequence number
  // 22136 in the lower.
  f["rtcp.ssrc.ext_high"] = join("87672");
  f["rtcp.ssrc.jitter"] = join("99");
  f["rtcp.ssrc.lsr"] = join("305419896");
  // The delay counts units of 1/65536 second, so 131072 is two seconds.
  f["rtcp.ssrc.dlsr"] = join("131072");
  return f;
}

// On a shared key the entry of `a` stays, because insert does not overwrite. The first argument
// therefore has priority.
Fields Merge(Fields a, const Fields& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// What tshark must read from each sample (rtcp_samples.cc's values).
std::map<std::string, Fields> ExpectedSampleFields(
    const std::vector<rtcp_test::RtcpSample>& samples) {
  const std::string sender = Hex32(kSenderSsrc);
  const std::string media = Hex32(kMediaSsrc);
  std::map<std::string, Fields> expected;
  // The RTCP length is the block's size in 32-bit words minus one. Here header and SSRC take 8
  // bytes, sender info 20 and two report blocks 48: 76 bytes, 19 words, length 18. The NTP
  // fraction 2147483648 is 2^31, half a second.
  expected["SR"] = Merge({{"rtcp.pt", "200"},
                          {"rtcp.rc", "2"},
                          {"rtcp.length", "18"},
                          {"rtcp.senderssrc", sender},
                          {"rtcp.timestamp.ntp.msw", "3777185127"},
                          {"rtcp.timestamp.ntp.lsw", "2147483648"},
                          {"rtcp.timestamp.rtp", "16909060"},
                          {"rtcp.sender.packetcount", "1000"},
                          {"rtcp.sender.octetcount", "123456"}},
                         BlockFields({kMediaSsrc, kMediaSsrc + 1}));
  expected["RR"] = Merge({{"rtcp.pt", "201"},
                          {"rtcp.rc", "1"},
                          {"rtcp.length", "7"},
                          {"rtcp.senderssrc", sender}},
                         BlockFields({kMediaSsrc}));
  // The chunks are padded separately. "tavo@example" takes 4 + 2 + 12 bytes and is padded to 20;
  // "ab" takes 8, already a multiple of four, but still needs a terminating zero and so grows to
  // 12. With the header that is 36 bytes, length 8. The zeros in the type list are the end marks
  // of the two chunks.
  expected["SDES"] = {{"rtcp.pt", "202"},
                      {"rtcp.sc", "2"},
                      {"rtcp.length", "8"},
                      {"rtcp.ssrc.identifier", sender + "," + media},
                      {"rtcp.sdes.type", "1,0,1,0"},
                      {"rtcp.sdes.text", "tavo@example,ab"}};
  // Header, two SSRCs, a length byte and "gone" make 17 bytes, padded to 20, hence length 4.
  expected["BYE"] = {{"rtcp.pt", "203"},
                     {"rtcp.sc", "2"},
                     {"rtcp.length", "4"},
                     {"rtcp.ssrc.identifier", sender + "," + media},
                     {"rtcp.sdes.text", "gone"}};
  expected["APP"] = {{"rtcp.pt", "204"},
                     {"rtcp.length", "4"},
                     {"rtcp.app.name", "TAV0"},
                     {"rtcp.app.subtype", "5"},
                     {"rtcp.app.data", "0102030405060708"}};
  // Three blocks follow the 8 bytes of header and SSRC: 12, 16 and 36 bytes, each 4 * (bl + 1).
  // The total of 72 gives length 17. The DLRR delay 98304 is 1.5 seconds in 1/65536 units.
  expected["XR"] = {{"rtcp.pt", "207"},
                    {"rtcp.length", "17"},
                    {"rtcp.senderssrc", sender},
                    {"rtcp.xr.bt", "4,5,7"},
                    {"rtcp.xr.bl", "2,3,8"},
                    {"rtcp.xr.lrr", "1164394496"},
                    {"rtcp.xr.dlrr", "98304"},
                    {"rtcp.xr.voipmetrics.burstduration", "500"},
                    {"rtcp.xr.voipmetrics.jbabsmax", "200"}};
  // Just the type and length of block 42 can be checked by field, since tshark shows its contents
  // raw.
  expected["XR target bitrate"] = {{"rtcp.pt", "207"},
                                   {"rtcp.length", "4"},
                                   {"rtcp.xr.bt", "42"},
                                   {"rtcp.xr.bl", "2"}};
  // tshark expands each item into its packet ids. Item 100 has mask 0x8001: bit 0 is 101 and bit
  // 15 is 116. 117 lies 17 after 100, out of the mask's reach, so it starts a second item, and 300
  // a third. Three items of 4 bytes after the first 12 make 24 bytes, length 5.
  expected["NACK"] = {{"rtcp.pt", "205"},
                      {"rtcp.rtpfb.fmt", "1"},
                      {"rtcp.length", "5"},
                      {"rtcp.senderssrc", sender},
                      {"rtcp.mediassrc", media},
                      {"rtcp.rtpfb.nack_pid", "100,101,116,117,300"},
                      {"rtcp.rtpfb.nack_blp", "0x8001,0x0000,0x0000"}};
  // The bitrate is mantissa * 2^exp, here 125000 * 8 = 1000000. The mantissa has 17 bits, at most
  // 131071, so an exponent of 2 would need 250000 and not fit.
  expected["TMMBR"] = {{"rtcp.rtpfb.fmt", "3"},
                       {"rtcp.rtpfb.tmmbr.fci.ssrc", media},
                       {"rtcp.rtpfb.tmmbr.fci.exp", "3"},
                       {"rtcp.rtpfb.tmmbr.fci.mantissa", "125000"},
                       {"rtcp.rtpfb.tmmbr.fci.measuredoverhead", "40"}};
  // 100000 fits the 17-bit mantissa as it is, so the exponent stays 0.
  expected["TMMBN"] = {{"rtcp.rtpfb.fmt", "4"},
                       {"rtcp.rtpfb.tmmbr.fci.exp", "0"},
                       {"rtcp.rtpfb.tmmbr.fci.mantissa", "100000"},
                       {"rtcp.rtpfb.tmmbr.fci.measuredoverhead", "60"}};
  expected["RapidResync"] = {
      {"rtcp.rtpfb.fmt", "5"}, {"rtcp.length", "2"}, {"rtcp.mediassrc", media}};
  expected["PLI"] = {{"rtcp.psfb.fmt", "1"},
                     {"rtcp.length", "2"},
                     {"rtcp.senderssrc", sender},
                     {"rtcp.mediassrc", media}};
  expected["FIR"] = {{"rtcp.psfb.fmt", "4"},
                     {"rtcp.psfb.fir.fci.ssrc", media},
                     {"rtcp.psfb.fir.fci.csn", "7"}};
  // The REMB mantissa has 18 bits, at most 262143: 187500 * 8 = 1500000, while an exponent of 2
  // would need 375000.
  expected["REMB"] = {
      {"rtcp.psfb.fmt", "15"},
      {"rtcp.psfb.remb.identifier", "REMB"},
      {"rtcp.psfb.remb.fci.br_exp", "3"},
      {"rtcp.psfb.remb.fci.br_mantissa", "187500"},
      {"rtcp.psfb.remb.fci.number_ssrcs", "2"},
      {"rtcp.psfb.remb.fci.ssrc", media + "," + Hex32(kMediaSsrc + 1)}};
  // The raw bodies after the SSRCs: our bytes.
  for (const auto& s : samples) {
    // tshark does not split these bodies into fields, so the expectation comes from the bytes we
    // build ourselves. It shows that tshark finds the same block boundaries, not that the fields
    // inside are right. The FCI starts at byte 12, after the 4-byte header and two SSRCs.
    if (s.name == "RPSI" || s.name == "VBCM" || s.name == "Snfs") {
      const Bytes bytes = Build(*s.packet);
      expected[s.name]["rtcp.fci"] = Hex(bytes.data() + 12, bytes.size() - 12);
      expected[s.name]["rtcp.length"] = std::to_string(bytes.size() / 4 - 1);
    }
  }
  expected["RPSI"]["rtcp.psfb.fmt"] = "3";
  expected["VBCM"]["rtcp.psfb.fmt"] = "7";
  expected["Snfs"]["rtcp.psfb.fmt"] = "16";
  // Transport-wide feedback: its chunks and deltas as we hold them.
  for (const auto& s : samples) {
    if (s.name != "TransportFeedback")
      continue;
    // The cast is unchecked: the sample with this name must really hold a TransportFeedback.
    const auto& twcc = static_cast<const TransportFeedback&>(*s.packet);
    const Bytes bytes = Build(twcc);
    std::string chunks;
    // The bound is <= because the packet carries one chunk more than encoded_chunks() lists. The
    // chunks start at byte 20, after 12 bytes of header and SSRCs and 8 of base sequence, status
    // count, reference time and feedback count; each is a 16-bit big-endian number.
    for (size_t i = 0; i <= twcc.encoded_chunks().size(); ++i) {
      chunks += (i ? "," : "") +
                std::to_string((bytes[20 + 2 * i] << 8) | bytes[21 + 2 * i]);
    }
    std::string deltas;
    char text[8];
    for (const auto& p : twcc.GetReceivedPackets()) {
      // A delta of 0 to 255 ticks takes one byte on the wire, others two in two's complement, and
      // tshark prints as many digits: 5 gives 0x05, 300 gives 0x012c and -1 gives 0xffff. The cast
      // to uint16_t keeps a negative delta at four digits.
      if (p.delta_ticks() >= 0 && p.delta_ticks() <= 255) {
        snprintf(text, sizeof(text), "0x%02x", p.delta_ticks());
      } else {
        snprintf(text, sizeof(text), "0x%04x",
                 static_cast<uint16_t>(p.delta_ticks()));
      }
      deltas += (deltas.empty() ? "" : ",") + std::string(text);
    }
    expected[s.name] = {{"rtcp.rtpfb.fmt", "15"},
                        {"rtcp.rtpfb.transportcc.baseseq", "1000"},
                        {"rtcp.rtpfb.transportcc.statuscount",
                         std::to_string(twcc.GetPacketStatusCount())},
                        {"rtcp.rtpfb.transportcc.reftime", "100"},
                        {"rtcp.rtpfb.transportcc.pktcount", "3"},
                        {"rtcp.rtpfb.transportcc.pktchunk", chunks},
                        {"rtcp.rtpfb.transportcc.recv_delta", deltas}};
  }
  return expected;
}

TEST(RtcpPeerTest, TsharkDissectsEveryClass) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"tshark"}));
  const auto samples = rtcp_test::MakeRtcpSamples();
  std::vector<Bytes> datagrams;
  for (const auto& s : samples) {
    datagrams.push_back(Build(*s.packet));
    // Stops at a sample that builds to nothing, naming it, before it could become an empty
    // datagram in the capture.
    ASSERT_FALSE(datagrams.back().empty()) << s.name;
  }
  const auto rows = Dissect(datagrams);
  // The loop below pairs rows[i] with samples[i], so the counts must be equal first.
  ASSERT_EQ(rows.size(), samples.size());
  const auto expected = ExpectedSampleFields(samples);
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string& name = samples[i].name;
    // A sample added without an entry in ExpectedSampleFields fails here by name, rather than
    // passing unchecked; it also keeps at() from throwing.
    ASSERT_TRUE(expected.count(name)) << name;
    ExpectFields(rows[i], expected.at(name), name);
    // tshark 4.0 reads a padded block of a FMT it does not know (our
    // padded Snfs acknowledgment) with the padding inside the FCI, then
    // looks for the padding past the end and marks the packet malformed.
    // The same block before another one, and an Snfs without padding,
    // dissect clean (below).
    if (name != "Snfs")
      ExpectClean(rows[i], name);
  }
}

TEST(RtcpPeerTest, TsharkDissectsCompounds) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"tshark"}));
  const auto samples = rtcp_test::MakeRtcpSamples();
  // Plain pointers into `samples`, which keeps ownership and must outlive the map and the
  // compounds. Looking up a name that no sample has would insert a null pointer, so the names in
  // the lists below must match exactly.
  std::map<std::string, RtcpPacket*> by_name;
  for (const auto& s : samples)
    by_name[s.name] = s.packet.get();

  // SR + SDES + NACK + REMB + XR.
  CompoundPacket report;
  for (const char* name : {"SR", "SDES", "NACK", "REMB", "XR"})
    report.Append(by_name[name]);
  // Our acknowledgment Snfs (padded) with a block after it.
  CompoundPacket ack;
  for (const char* name : {"RR", "Snfs", "PLI"})
    ack.Append(by_name[name]);
  // An Snfs without padding, alone.
  Snfs bitmask;
  // Built by hand because the sample Snfs is the padded acknowledgment; this one covers the same
  // FMT without padding.
  bitmask.SetSenderSsrc(kSenderSsrc);
  bitmask.SetMediaSsrc(kMediaSsrc);
  bitmask.SetMsgId(9);
  bitmask.SetBitmask(0x21);
  const std::vector<Bytes> datagrams = {Build(report), Build(ack),
                                        Build(bitmask)};
  const auto rows = Dissect(datagrams);
  ASSERT_EQ(rows.size(), 3u);
  ExpectClean(rows[0], "SR+SDES+NACK+REMB+XR");
  // Per-block fields come back in block order, one item for each block that has the field. The
  // lengths 18, 8, 5 and 17 are those of the lone samples, so joining the blocks must leave them
  // unchanged.
  ExpectFields(rows[0],
               {{"rtcp.pt", "200,202,205,206,207"},
                {"rtcp.length", "18,8,5,6,17"},
                {"rtcp.rtpfb.nack_pid", "100,101,116,117,300"},
                {"rtcp.psfb.remb.fci.br_mantissa", "187500"},
                {"rtcp.xr.bt", "4,5,7"},
                {"rtcp.sdes.text", "tavo@example,ab"}},
               "SR+SDES+NACK+REMB+XR");
  ExpectClean(rows[1], "RR+Snfs+PLI");
  const Bytes snfs = Build(*by_name["Snfs"]);
  // The RR has no feedback FMT, so only "16,1" is listed, and the PLI has no FCI, so rtcp.fci is
  // the Snfs body alone. Its expected bytes come from the block built by itself.
  ExpectFields(rows[1],
               {{"rtcp.pt", "201,206,206"},
                {"rtcp.psfb.fmt", "16,1"},
                {"rtcp.length", "7,5,2"},
                {"rtcp.fci", Hex(snfs.data() + 12, snfs.size() - 12)}},
               "RR+Snfs+PLI");
  ExpectClean(rows[2], "Snfs bitmask");
  // Length 4 means 20 bytes: 12 of header and SSRCs, then the 8 FCI bytes written here as 16 hex
  // digits.
  ExpectFields(rows[2],
               {{"rtcp.psfb.fmt", "16"},
                {"rtcp.length", "4"},
                {"rtcp.fci", "0200000902000121"}},
               "Snfs bitmask");
}

// GStreamer's RTCP reader (libgstrtp).

void GstInitOnce() {
  // The initializer of a function-local static runs once per process, so each test can call this
  // first and work alone or in any order.
  static const bool once = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)once;
}

// Validates with GStreamer's compound rule (or the reduced-size one).
bool GstValidates(const Bytes& bytes, bool reduced) {
  // The buffer holds its own copy of the bytes, so the unref below releases that copy and leaves
  // the caller's vector alone.
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  const bool ok = reduced ? gst_rtcp_buffer_validate_reduced(buffer)
                          : gst_rtcp_buffer_validate(buffer);
  gst_buffer_unref(buffer);
  return ok;
}

// The blocks of a compound as GStreamer walks them.
class GstReader {
 public:
  // The initial values of mapped_, valid_ and rtcp_ are set before this body runs; rtcp_ must be
  // in its INIT state when it is mapped. If mapping fails, the && skips the first-packet call and
  // packet_ stays unset, so callers check valid() before they use packet().
  explicit GstReader(const Bytes& bytes)
      : buffer_(gst_buffer_new_memdup(bytes.data(), bytes.size())) {
    mapped_ = gst_rtcp_buffer_map(buffer_, GST_MAP_READ, &rtcp_);
    valid_ = mapped_ && gst_rtcp_buffer_get_first_packet(&rtcp_, &packet_);
  }
  // The mapping has to go before the reference to the buffer it belongs to, and only a mapping
  // that succeeded may be undone.
  ~GstReader() {
    if (mapped_)
      gst_rtcp_buffer_unmap(&rtcp_);
    gst_buffer_unref(buffer_);
  }
  bool valid() const { return valid_; }
  GstRTCPPacket* packet() { return &packet_; }
  // Moves packet_ in place, so the pointer from packet() then describes the next block. After a
  // false return it must not be read further.
  bool Next() { return valid_ = gst_rtcp_packet_move_to_next(&packet_); }

 private:
  GstBuffer* buffer_;
  // packet_ keeps a pointer to this member, so the reader must stay where it was built while it is
  // in use.
  GstRTCPBuffer rtcp_ = GST_RTCP_BUFFER_INIT;
  GstRTCPPacket packet_;
  bool mapped_ = false;
  bool valid_ = false;
};

void ExpectGstReportBlocks(GstRTCPPacket* p,
                           const std::vector<ReportBlock>& blocks) {
  // Fatal on a mismatch, since the loop indexes `blocks` and asks GStreamer for the same number of
  // blocks.
  ASSERT_EQ(gst_rtcp_packet_get_rb_count(p), blocks.size());
  for (guint i = 0; i < blocks.size(); ++i) {
    guint32 ssrc, exthighestseq, jitter, lsr, dlsr;
    guint8 fractionlost;
    gint32 packetslost;
    gst_rtcp_packet_get_rb(p, i, &ssrc, &fractionlost, &packetslost,
                           &exthighestseq, &jitter, &lsr, &dlsr);
    EXPECT_EQ(ssrc, blocks[i].source_ssrc());
    EXPECT_EQ(fractionlost, blocks[i].fraction_lost());
    // The loss count is a signed 24-bit number on the wire, and GStreamer returns it as signed.
    // The cast suits the samples, whose 1234 is positive.
    EXPECT_EQ(static_cast<uint32_t>(packetslost), blocks[i].cumulative_lost());
    EXPECT_EQ(exthighestseq, blocks[i].extended_high_seq_num());
    EXPECT_EQ(jitter, blocks[i].jitter());
    EXPECT_EQ(lsr, blocks[i].last_sr());
    EXPECT_EQ(dlsr, blocks[i].delay_since_last_sr());
  }
}

// Sender/media SSRCs, FMT and the FCI bytes of a feedback block.
void ExpectGstFeedback(GstRTCPPacket* p,
                       const Bytes& ours,
                       const std::string& name) {
  // The low five bits of the first byte hold the FMT in feedback packets and the count in others,
  // which is why the count accessor can read it too.
  const int fmt = ours[0] & 0x1F;
  // GstRTCPFBType holds 0 to 15: FMT 16 (Snfs) read through it would be
  // an invalid enum value, so the count accessor reads that one.
  if (fmt <= 15)
    EXPECT_EQ(static_cast<int>(gst_rtcp_packet_fb_get_type(p)), fmt) << name;
  EXPECT_EQ(gst_rtcp_packet_get_count(p), fmt) << name;
  // The top byte is widened to uint32_t before the shift; promoted to int, a value of 0x80 or more
  // would shift into the sign bit. The lower bytes fit in an int.
  EXPECT_EQ(gst_rtcp_packet_fb_get_sender_ssrc(p), (uint32_t{ours[4]} << 24) |
                                                       (ours[5] << 16) |
                                                       (ours[6] << 8) | ours[7])
      << name;
  EXPECT_EQ(
      gst_rtcp_packet_fb_get_media_ssrc(p),
      (uint32_t{ours[8]} << 24) | (ours[9] << 16) | (ours[10] << 8) | ours[11])
      << name;
  // GStreamer gives the FCI length in 32-bit words. The size is asserted before the bytes are
  // copied, so the range stays inside the FCI. For a PLI of 12 bytes it is 0 words, and two empty
  // vectors are compared.
  const guint16 words = gst_rtcp_packet_fb_get_fci_length(p);
  const guint8* fci = gst_rtcp_packet_fb_get_fci(p);
  ASSERT_EQ(words * 4u, ours.size() - 12) << name;
  EXPECT_EQ(Bytes(fci, fci + words * 4), Bytes(ours.begin() + 12, ours.end()))
      << name;
}

TEST(RtcpGstreamerTest, ValidatesAndReadsOurCompounds) {
  GstInitOnce();
  const auto samples = rtcp_test::MakeRtcpSamples();
  std::map<std::string, RtcpPacket*> by_name;
  for (const auto& s : samples)
    by_name[s.name] = s.packet.get();
  // The casts are unchecked and depend on each name standing for that class in the samples.
  const auto& sr = static_cast<const SenderReport&>(*by_name["SR"]);
  const auto& sdes = static_cast<const Sdes&>(*by_name["SDES"]);
  const auto& xr = static_cast<const ExtendedReports&>(*by_name["XR"]);
  const auto& bye = static_cast<const Bye&>(*by_name["BYE"]);

  CompoundPacket report;
  for (const char* name : {"SR", "SDES", "NACK", "REMB", "XR"})
    report.Append(by_name[name]);
  const Bytes bytes = Build(report);
  ASSERT_TRUE(GstValidates(bytes, false));

  GstReader reader(bytes);
  ASSERT_TRUE(reader.valid());
  // SR: sender info and blocks.
  ASSERT_EQ(gst_rtcp_packet_get_type(reader.packet()), GST_RTCP_TYPE_SR);
  guint32 ssrc, rtptime, packet_count, octet_count;
  guint64 ntptime;
  gst_rtcp_packet_sr_get_sender_info(reader.packet(), &ssrc, &ntptime, &rtptime,
                                     &packet_count, &octet_count);
  EXPECT_EQ(ssrc, sr.sender_ssrc());
  // Both sides are the 64-bit NTP form, with seconds in the upper 32 bits and the fraction in the
  // lower.
  EXPECT_EQ(ntptime, static_cast<uint64_t>(sr.ntp()));
  EXPECT_EQ(rtptime, sr.rtp_timestamp());
  EXPECT_EQ(packet_count, sr.sender_packet_count());
  EXPECT_EQ(octet_count, sr.sender_octet_count());
  ExpectGstReportBlocks(reader.packet(), sr.report_blocks());
  // SDES: each chunk's CNAME.
  ASSERT_TRUE(reader.Next());
  ASSERT_EQ(gst_rtcp_packet_get_type(reader.packet()), GST_RTCP_TYPE_SDES);
  ASSERT_EQ(gst_rtcp_packet_sdes_get_item_count(reader.packet()),
            sdes.chunks().size());
  ASSERT_TRUE(gst_rtcp_packet_sdes_first_item(reader.packet()));
  // In GStreamer's terms an item is one SSRC's chunk and an entry is one field within it. The
  // first entry of each chunk is read, and it has to be the CNAME.
  for (const Sdes::Chunk& chunk : sdes.chunks()) {
    EXPECT_EQ(gst_rtcp_packet_sdes_get_ssrc(reader.packet()), chunk.ssrc);
    ASSERT_TRUE(gst_rtcp_packet_sdes_first_entry(reader.packet()));
    GstRTCPSDESType type;
    guint8 length;
    guint8* data;
    ASSERT_TRUE(
        gst_rtcp_packet_sdes_get_entry(reader.packet(), &type, &length, &data));
    EXPECT_EQ(type, GST_RTCP_SDES_CNAME);
    // The text is not NUL-terminated inside the packet, so the length must be passed along.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), chunk.cname);
    // The result is not needed: the item count was asserted above, and the move after the last
    // chunk has nowhere to go.
    gst_rtcp_packet_sdes_next_item(reader.packet());
  }
  // NACK and REMB: type, SSRCs, FCI.
  for (const char* name : {"NACK", "REMB"}) {
    // The names must stand in the order in which the blocks were appended, as each Next() goes one
    // block on.
    ASSERT_TRUE(reader.Next()) << name;
    ExpectGstFeedback(reader.packet(), Build(*by_name[name]), name);
  }
  // The reader still stands on the REMB, the last name of the loop; its FMT 15 is application
  // layer feedback to GStreamer.
  EXPECT_EQ(gst_rtcp_packet_fb_get_type(reader.packet()),
            GST_RTCP_PSFB_TYPE_AFB);
  // XR: RRT and DLRR.
  ASSERT_TRUE(reader.Next());
  ASSERT_EQ(gst_rtcp_packet_get_type(reader.packet()), GST_RTCP_TYPE_XR);
  EXPECT_EQ(gst_rtcp_packet_xr_get_ssrc(reader.packet()), xr.sender_ssrc());
  ASSERT_TRUE(gst_rtcp_packet_xr_first_rb(reader.packet()));
  std::vector<int> types;
  // The first block was already selected by gst_rtcp_packet_xr_first_rb, so the body has to run
  // before the first move.
  do {
    const GstRTCPXRType type =
        gst_rtcp_packet_xr_get_block_type(reader.packet());
    types.push_back(type);
    if (type == GST_RTCP_XR_TYPE_RRT) {
      guint64 timestamp = 0;
      ASSERT_TRUE(gst_rtcp_packet_xr_get_rrt(reader.packet(), &timestamp));
      EXPECT_EQ(timestamp, static_cast<uint64_t>(xr.rrtr()->ntp()));
    } else if (type == GST_RTCP_XR_TYPE_DLRR) {
      guint32 dlrr_ssrc, last_rr, delay;
      ASSERT_TRUE(gst_rtcp_packet_xr_get_dlrr_block(
          reader.packet(), 0, &dlrr_ssrc, &last_rr, &delay));
      // The sample's DLRR block has length 3, which is one 12-byte sub-block, so index 0 exists on
      // both sides.
      const ReceiveTimeInfo& info = xr.dlrr().sub_blocks()[0];
      EXPECT_EQ(dlrr_ssrc, info.ssrc);
      EXPECT_EQ(last_rr, info.last_rr);
      EXPECT_EQ(delay, info.delay_since_last_rr);
    }
  } while (gst_rtcp_packet_xr_next_rb(reader.packet()));
  // Checks the order and also that the RRT and DLRR branches ran at all; without it, a missing
  // block would go unnoticed.
  EXPECT_EQ(types,
            (std::vector<int>{GST_RTCP_XR_TYPE_RRT, GST_RTCP_XR_TYPE_DLRR,
                              GST_RTCP_XR_TYPE_VOIP_METRICS}));
  EXPECT_FALSE(reader.Next());

  // RR + SDES + BYE (with CSRC and reason), RR + APP, RR + XR block 42.
  CompoundPacket leaving;
  for (const char* name : {"RR", "SDES", "BYE"})
    leaving.Append(by_name[name]);
  const Bytes leaving_bytes = Build(leaving);
  ASSERT_TRUE(GstValidates(leaving_bytes, false));
  GstReader bye_reader(leaving_bytes);
  ASSERT_TRUE(bye_reader.valid());
  ExpectGstReportBlocks(
      bye_reader.packet(),
      static_cast<const ReceiverReport&>(*by_name["RR"]).report_blocks());
  // Two moves: over the SDES, whose contents were checked above, and on to the BYE.
  ASSERT_TRUE(bye_reader.Next());
  ASSERT_TRUE(bye_reader.Next());
  ASSERT_EQ(gst_rtcp_packet_get_type(bye_reader.packet()), GST_RTCP_TYPE_BYE);
  // A BYE has one SSRC list. Our class keeps its first entry as the sender and the rest as CSRCs,
  // so one CSRC makes a count of 2.
  ASSERT_EQ(gst_rtcp_packet_bye_get_ssrc_count(bye_reader.packet()), 2u);
  EXPECT_EQ(gst_rtcp_packet_bye_get_nth_ssrc(bye_reader.packet(), 0),
            bye.sender_ssrc());
  EXPECT_EQ(gst_rtcp_packet_bye_get_nth_ssrc(bye_reader.packet(), 1),
            bye.csrcs()[0]);
  // GStreamer returns a newly allocated string that the caller must release with g_free. It can be
  // null, which std::string must not be given, hence the fatal check.
  gchar* reason = gst_rtcp_packet_bye_get_reason(bye_reader.packet());
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::string(reason), bye.reason());
  g_free(reason);
  for (const char* name : {"APP", "XR target bitrate"}) {
    CompoundPacket with_rr;
    // The RR comes first because the compound rule wants a report at the start; APP or XR alone
    // would be refused for that reason.
    with_rr.Append(by_name["RR"]);
    with_rr.Append(by_name[name]);
    EXPECT_TRUE(GstValidates(Build(with_rr), false)) << name;
  }
}

TEST(RtcpGstreamerTest, ReadsEveryLoneFeedbackBlock) {
  GstInitOnce();
  for (const auto& s : rtcp_test::MakeRtcpSamples()) {
    const Bytes bytes = Build(*s.packet);
    // The second byte is the packet type: 205 is transport feedback and 206 payload-specific
    // feedback. Other samples are passed over.
    if (bytes[1] != 205 && bytes[1] != 206)
      continue;
    // A feedback block alone is a reduced-size packet: the compound rule
    // (it must start with SR or RR) refuses it.
    EXPECT_TRUE(GstValidates(bytes, true)) << s.name;
    EXPECT_FALSE(GstValidates(bytes, false)) << s.name;
    GstReader reader(bytes);
    ASSERT_TRUE(reader.valid()) << s.name;
    ExpectGstFeedback(reader.packet(), bytes, s.name);
    EXPECT_FALSE(reader.Next());
  }
}

// A compound written with GstRTCPBuffer: SR with two blocks, SDES, a NACK,
// a PLI and a BYE with a CSRC.
Bytes GstWrittenCompound() {
  // 1400 is the capacity, not the final size; the packet ends up as long as the blocks added to
  // it.
  GstBuffer* buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket p;
  // Each gst_rtcp_buffer_add_packet appends a block and points `p` at it, so a block must be
  // filled in before the next is added.
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &p);
  gst_rtcp_packet_sr_set_sender_info(&p, 0xAABBCCDD, 0xE000000180000000ull,
                                     90000, 77, 7777);
  gst_rtcp_packet_add_rb(&p, 0x01010101, 12, 345, 0x00020003, 17, 0x11112222,
                         65536);
  // Fills the 8-bit fraction and the 24-bit loss count with ones, to show that our reader takes in
  // their full width.
  gst_rtcp_packet_add_rb(&p, 0x02020202, 255, 0xFFFFFF, 7, 0, 0, 0);
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &p);
  gst_rtcp_packet_sdes_add_item(&p, 0xAABBCCDD);
  const std::string cname = "gst@peer";
  gst_rtcp_packet_sdes_add_entry(&p, GST_RTCP_SDES_CNAME, cname.size(),
                                 reinterpret_cast<const guint8*>(cname.data()));
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RTPFB, &p);
  gst_rtcp_packet_fb_set_type(&p, GST_RTCP_RTPFB_TYPE_NACK);
  gst_rtcp_packet_fb_set_sender_ssrc(&p, 0xAABBCCDD);
  gst_rtcp_packet_fb_set_media_ssrc(&p, 0x01010101);
  // Reserves two words, 8 bytes, and must come before gst_rtcp_packet_fb_get_fci, which returns
  // the space reserved here.
  gst_rtcp_packet_fb_set_fci_length(&p, 2);
  guint8* fci = gst_rtcp_packet_fb_get_fci(&p);
  // Two NACK items. 0x03E8 is 1000, and mask 0x8001 adds 1001 (bit 0) and 1016 (bit 15); 0x07D0 is
  // 2000 with an empty mask.
  const guint8 items[8] = {0x03, 0xE8, 0x80, 0x01, 0x07, 0xD0, 0x00, 0x00};
  memcpy(fci, items, sizeof(items));
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &p);
  gst_rtcp_packet_fb_set_type(&p, GST_RTCP_PSFB_TYPE_PLI);
  gst_rtcp_packet_fb_set_sender_ssrc(&p, 0xAABBCCDD);
  gst_rtcp_packet_fb_set_media_ssrc(&p, 0x02020202);
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_BYE, &p);
  // (GStreamer 1.22's gst_rtcp_packet_bye_set_reason refuses to add a
  // reason to a new BYE, so a reason is checked the other way only.)
  gst_rtcp_packet_bye_add_ssrc(&p, 0xAABBCCDD);
  // The second SSRC of the list, which our Bye reads back as a CSRC.
  gst_rtcp_packet_bye_add_ssrc(&p, 0x01010101);
  // Unmapping finishes the packet and cuts the buffer to the bytes written, so it must precede the
  // read mapping whose size is used below.
  gst_rtcp_buffer_unmap(&rtcp);
  GstMapInfo info;
  gst_buffer_map(buffer, &info, GST_MAP_READ);
  // Copied while the mapping is still valid; afterwards the buffer can be released.
  const Bytes bytes(info.data, info.data + info.size);
  gst_buffer_unmap(buffer, &info);
  gst_buffer_unref(buffer);
  return bytes;
}

TEST(RtcpGstreamerTest, OurParsersReadGstreamersCompound) {
  GstInitOnce();
  const Bytes bytes = GstWrittenCompound();
  ASSERT_TRUE(GstValidates(bytes, false));
  std::vector<int> types;
  CommonHeader header;
  // The step uses the header parsed in the body. A failed Parse ends the test through the ASSERT,
  // so NextPacket() is not asked of a header that did not parse.
  for (const uint8_t* p = bytes.data(); p < bytes.data() + bytes.size();
       p = header.NextPacket()) {
    ASSERT_TRUE(header.Parse(p, bytes.data() + bytes.size() - p));
    types.push_back(header.type());
    switch (header.type()) {
      case SenderReport::kPacketType: {
        SenderReport sr;
        ASSERT_TRUE(sr.Parse(header));
        EXPECT_EQ(sr.sender_ssrc(), 0xAABBCCDDu);
        EXPECT_EQ(static_cast<uint64_t>(sr.ntp()), 0xE000000180000000ull);
        EXPECT_EQ(sr.rtp_timestamp(), 90000u);
        EXPECT_EQ(sr.sender_packet_count(), 77u);
        EXPECT_EQ(sr.sender_octet_count(), 7777u);
        ASSERT_EQ(sr.report_blocks().size(), 2u);
        const ReportBlock& a = sr.report_blocks()[0];
        EXPECT_EQ(a.source_ssrc(), 0x01010101u);
        EXPECT_EQ(a.fraction_lost(), 12);
        EXPECT_EQ(a.cumulative_lost(), 345u);
        EXPECT_EQ(a.extended_high_seq_num(), 0x00020003u);
        EXPECT_EQ(a.jitter(), 17u);
        EXPECT_EQ(a.last_sr(), 0x11112222u);
        EXPECT_EQ(a.delay_since_last_sr(), 65536u);
        EXPECT_EQ(sr.report_blocks()[1].cumulative_lost(), 0xFFFFFFu);
        EXPECT_EQ(sr.report_blocks()[1].fraction_lost(), 255);
        break;
      }
      case Sdes::kPacketType: {
        Sdes sdes;
        ASSERT_TRUE(sdes.Parse(header));
        ASSERT_EQ(sdes.chunks().size(), 1u);
        EXPECT_EQ(sdes.chunks()[0].ssrc, 0xAABBCCDDu);
        EXPECT_EQ(sdes.chunks()[0].cname, "gst@peer");
        break;
      }
      case Nack::kPacketType: {
        // The case covers packet type 205, which several feedback classes share, so the FMT must
        // be checked before the Nack parser is used.
        ASSERT_EQ(header.fmt(), Nack::kFeedbackMessageType);
        Nack nack;
        ASSERT_TRUE(nack.Parse(header));
        EXPECT_EQ(nack.sender_ssrc(), 0xAABBCCDDu);
        EXPECT_EQ(nack.media_ssrc(), 0x01010101u);
        EXPECT_EQ(nack.packet_ids(),
                  (std::vector<uint16_t>{1000, 1001, 1016, 2000}));
        break;
      }
      case Pli::kPacketType: {
        ASSERT_EQ(header.fmt(), Pli::kFeedbackMessageType);
        Pli pli;
        ASSERT_TRUE(pli.Parse(header));
        EXPECT_EQ(pli.media_ssrc(), 0x02020202u);
        break;
      }
      case Bye::kPacketType: {
        Bye bye;
        ASSERT_TRUE(bye.Parse(header));
        EXPECT_EQ(bye.sender_ssrc(), 0xAABBCCDDu);
        // The first of the two SSRCs went to sender_ssrc(), so only the second is left here.
        EXPECT_EQ(bye.csrcs(), (std::vector<uint32_t>{0x01010101}));
        EXPECT_EQ(bye.reason(), "");
        break;
      }
      default:
        ADD_FAILURE() << "unexpected type " << int{header.type()};
    }
  }
  // The checks above sit in switch cases and would not be missed if a block were absent. This list
  // proves that all five blocks came, once each and in the order written.
  EXPECT_EQ(types, (std::vector<int>{200, 202, 205, 206, 203}));
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
