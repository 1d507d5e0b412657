// Runs the system's stock H.264 encoder through its reference tool
// (tools/h264_ref/oh264_enc) on a clip held in memory, for the comparison
// benchmarks: the clip is written out as planar I420, the tool codes it in
// a process of its own (the library shares source names with our encoder,
// so the two never meet in one process), and the stream, the inputs it
// coded and its own encode time (encode calls only, dropped inputs
// included) come back.
//
// The tool is the one this build made, or TAVO_OH264_ENC from the
// environment.
#ifndef BENCH_OH264_TOOL_RUNNER_H_
#define BENCH_OH264_TOOL_RUNNER_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench_oh264 {

inline std::string ToolPath() {
  if (const char* env = std::getenv("TAVO_OH264_ENC"))
    return env;
#ifdef TAVO_OH264_ENC_PATH
  return TAVO_OH264_ENC_PATH;
#else
  return "";
#endif
}

struct ToolRun {
  std::string stream;       // Annex B
  std::vector<bool> coded;  // per input: false when rate control dropped it
  double seconds = 0;       // the tool's encode calls
  std::string error;        // empty on success
};

// `frames`: w x h I420 pictures; `args`: the tool's options besides --size
// and the files (plain tokens, no quoting needed).
inline ToolRun RunTool(const std::vector<std::vector<uint8_t>>& frames,
                       int w,
                       int h,
                       const std::vector<std::string>& args) {
  ToolRun run;
  const std::string tool = ToolPath();
  if (tool.empty() || access(tool.c_str(), X_OK) != 0) {
    run.error = "stock encoder tool not found (set TAVO_OH264_ENC)";
    return run;
  }
  char in_name[] = "/tmp/oh264_bench_in_XXXXXX";
  const int in_fd = mkstemp(in_name);
  if (in_fd < 0) {
    run.error = "cannot create the clip file";
    return run;
  }
  close(in_fd);
  const std::string out_name = std::string(in_name) + ".h264";
  {
    std::ofstream f(in_name, std::ios::binary);
    for (const auto& pic : frames)
      f.write(reinterpret_cast<const char*>(pic.data()),
              static_cast<std::streamsize>(static_cast<size_t>(w) * h * 3 / 2));
  }
  std::string cmd = tool + " --size " + std::to_string(w) + "x" +
                    std::to_string(h) + " --frames " +
                    std::to_string(frames.size());
  for (const std::string& a : args)
    cmd += " " + a;
  cmd += std::string(" ") + in_name + " " + out_name + " 2>&1";
  run.coded.assign(frames.size(), false);
  std::string output;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      output += line;
      int n = 0;
      long long us = 0;
      if (std::sscanf(line, "frame %d %lld", &n, &us) == 2 && n >= 0 &&
          n < static_cast<int>(frames.size())) {
        run.coded[n] = true;
        run.seconds += us / 1e6;
      } else if (std::sscanf(line, "skipped %d %lld", &n, &us) == 2) {
        run.seconds += us / 1e6;  // a dropped input costs its analysis too
      }
    }
    if (pclose(p) != 0)
      run.error = "the tool failed: " + output;
  } else {
    run.error = "cannot start the tool";
  }
  std::ifstream s(out_name, std::ios::binary);
  run.stream.assign(std::istreambuf_iterator<char>(s), {});
  unlink(in_name);
  unlink(out_name.c_str());
  if (run.error.empty() && run.stream.empty())
    run.error = "the tool wrote no stream: " + output;
  return run;
}

}  // namespace bench_oh264

#endif  // BENCH_OH264_TOOL_RUNNER_H_
