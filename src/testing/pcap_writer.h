// Writes UDP datagrams to a pcap file for tshark: raw IPv4 link type with
// synthesized IPv4 and UDP headers (checksums 0), the form the RTC
// stand-in's --pcap writes. Time stamps are the caller's (simulated or
// real), so a file made on a simulated clock reads back deterministically.
//
//   test::PcapWriter pcap(dir.path() + "/rtp.pcap");
//   pcap.WriteUdp(packet.data(), packet.size(), time_us, 40000, 50000);
#ifndef TESTING_PCAP_WRITER_H_
#define TESTING_PCAP_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace test {

class PcapWriter {
 public:
  // The IPv4 link type (228), or the older raw-IP one (101), the only one
  // of the two GStreamer's pcapparse reads; the records are the same.
  enum class Link : uint32_t { kIpv4 = 228, kRawIp = 101 };

  // 127.0.0.1 on both sides unless the addresses are given (host order).
  explicit PcapWriter(const std::string& path, Link link = Link::kIpv4);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool ok() const { return file_ != nullptr; }

  // False when the file could not be written.
  bool WriteUdp(const uint8_t* payload,
                size_t size,
                int64_t time_us,
                uint16_t src_port,
                uint16_t dst_port,
                uint32_t src_ip = 0x7F000001,
                uint32_t dst_ip = 0x7F000001);
  // Flushes and closes; the destructor does it too.
  void Close();

 private:
  FILE* file_;
};

}  // namespace test

#endif  // TESTING_PCAP_WRITER_H_
