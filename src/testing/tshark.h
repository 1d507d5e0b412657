// Runs tshark over a capture file and returns the fields it decoded, one
// row per packet, for checks of what we put on the wire.
//
//   auto rows = test::TsharkFields(pcap, {"-d", "udp.port==50000,rtp"},
//                                  {"rtp.seq", "rtp.marker"}, &error);
#ifndef TESTING_TSHARK_H_
#define TESTING_TSHARK_H_

#include <string>
#include <vector>

namespace test {

// `-T fields` with one `-e` per field; a field that occurs several times in
// a packet comes back with its values joined by ','. An empty result and
// `error` set when tshark failed.
std::vector<std::vector<std::string>> TsharkFields(
    const std::string& pcap,
    const std::vector<std::string>& options,
    const std::vector<std::string>& fields,
    std::string* error);

// Decode-as options for our push on `udp_port`: RTP (RTCP beside it), and
// our payload types, which tshark would otherwise take for its defaults
// (99 for redundant audio, 100 for telephone events): 99 (AAC) as data,
// 100 as H.264.
std::vector<std::string> PushDecodeAs(int udp_port);

// tshark's whole output for other forms (`-T ek`, `-V`).
std::string TsharkRun(const std::string& pcap,
                      const std::vector<std::string>& options,
                      std::string* error);

}  // namespace test

#endif  // TESTING_TSHARK_H_
