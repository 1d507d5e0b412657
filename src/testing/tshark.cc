/*
 * Runs tshark over a capture and splits its tab-separated output into rows of strings.
 * TsharkFields adds the output format to the caller's options and goes through TsharkRun, which
 * reports a failed run by its error text.
 */
#include "testing/tshark.h"

#include <sstream>

#include "testing/subprocess.h"

namespace test {

std::string TsharkRun(const std::string& pcap,
                      const std::vector<std::string>& options,
                      std::string* error) {
  std::vector<std::string> argv = {"tshark", "-n", "-r", pcap};
  argv.insert(argv.end(), options.begin(), options.end());
  int code = -1;
  std::string err;
  std::string out = RunProgram(argv, &code, &err);
  if (code != 0) {
    if (error)
      *error = "tshark exited with " + std::to_string(code) + ": " + err;
    return std::string();
  }
  return out;
}

std::vector<std::string> PushDecodeAs(int udp_port) {
  return {"-d", "udp.port==" + std::to_string(udp_port) + ",rtp",
          "-d", "rtp.pt==99,data",
          "-d", "rtp.pt==100,h264"};
}

std::vector<std::vector<std::string>> TsharkFields(
    const std::string& pcap,
    const std::vector<std::string>& options,
    const std::vector<std::string>& fields,
    std::string* error) {
  std::vector<std::string> args = options;
  // The split below relies on the tab separator; occurrence=a keeps every value of a repeated
  // field.
  args.insert(args.end(), {"-T", "fields", "-E", "separator=/t", "-E",
                           "aggregator=,", "-E", "occurrence=a"});
  for (const std::string& f : fields) {
    args.push_back("-e");
    args.push_back(f);
  }
  // A local string, because a non-empty message is what marks failure, even when the caller passes
  // no `error`.
  std::string run_error;
  const std::string out = TsharkRun(pcap, args, &run_error);
  std::vector<std::vector<std::string>> rows;
  if (!run_error.empty()) {
    if (error)
      *error = run_error;
    return rows;
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      // On the last field tab is npos and substr stops at the end of the line. "7\t\t1" gives "7",
      // "" and "1".
      row.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos)
        break;
      start = tab + 1;
    }
    // Keeps one entry per requested field, so callers can index a row by field position.
    row.resize(fields.size());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace test
