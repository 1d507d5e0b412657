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

// tshark's whole output for other forms (`-T ek`, `-V`).
std::string TsharkRun(const std::string& pcap,
                      const std::vector<std::string>& options,
                      std::string* error);

}  // namespace test

#endif  // TESTING_TSHARK_H_
