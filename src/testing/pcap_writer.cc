/*
 * Writes a pcap file with one record for each UDP payload. The constructor opens the file and
 * writes the global header; WriteUdp then builds the record header, the IPv4 and UDP headers and
 * the payload in one buffer and writes them together. file_ is the only state: null means closed
 * or failed, and WriteUdp then returns false.
 */
#include "testing/pcap_writer.h"

#include <vector>

namespace test {

namespace {

// The file header and records are little-endian; the packet bytes are in
// network order.
void PutLe16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
// The lowest byte goes first: 0xA1B2C3D4 is stored as D4 C3 B2 A1.
void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBe16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 3; i >= 0; --i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

PcapWriter::PcapWriter(const std::string& path, Link link)
    : file_(fopen(path.c_str(), "wb")) {
  if (!file_)
    return;
  std::vector<uint8_t> header;
  PutLe32(&header, 0xA1B2C3D4);  // microsecond time stamps
  PutLe16(&header, 2);
  PutLe16(&header, 4);
  PutLe32(&header, 0);      // time zone
  PutLe32(&header, 0);      // accuracy
  PutLe32(&header, 65535);  // snap length
  PutLe32(&header, static_cast<uint32_t>(link));
  // Records after a cut-off header could not be read, so the file is closed and ok() turns false.
  if (fwrite(header.data(), 1, header.size(), file_) != header.size())
    Close();
}

PcapWriter::~PcapWriter() {
  Close();
}

void PcapWriter::Close() {
  if (file_)
    fclose(file_);
  file_ = nullptr;
}

bool PcapWriter::WriteUdp(const uint8_t* payload,
                          size_t size,
                          int64_t time_us,
                          uint16_t src_port,
                          uint16_t dst_port,
                          uint32_t src_ip,
                          uint32_t dst_ip) {
  // The 28 bytes are the IPv4 header (20) and the UDP header (8). The largest payload, 65507,
  // gives a frame of 65535, which just fits the 16-bit IPv4 length and the snap length.
  if (!file_ || size > 65535 - 28)
    return false;
  const uint16_t udp_length = static_cast<uint16_t>(8 + size);
  const uint32_t frame_length = 20u + udp_length;
  std::vector<uint8_t> record;
  // A time of 1500000 is stored as 1 second and 500000 microseconds.
  PutLe32(&record, static_cast<uint32_t>(time_us / 1000000));
  PutLe32(&record, static_cast<uint32_t>(time_us % 1000000));
  // Captured and original length are equal because nothing is cut: a payload of 100 gives 128 for
  // both.
  PutLe32(&record, frame_length);
  PutLe32(&record, frame_length);
  // IPv4: version 4, header 5 words, TTL 64, UDP, checksum left 0.
  record.push_back(0x45);
  record.push_back(0);
  PutBe16(&record, static_cast<uint16_t>(frame_length));
  PutBe16(&record, 0);
  PutBe16(&record, 0);
  record.push_back(64);
  record.push_back(17);
  PutBe16(&record, 0);
  PutBe32(&record, src_ip);
  PutBe32(&record, dst_ip);
  PutBe16(&record, src_port);
  PutBe16(&record, dst_port);
  PutBe16(&record, udp_length);
  PutBe16(&record, 0);
  record.insert(record.end(), payload, payload + size);
  return fwrite(record.data(), 1, record.size(), file_) == record.size();
}

}  // namespace test
