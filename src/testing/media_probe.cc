/*
 * Runs ffprobe and ffmpeg as child processes and turns their output into plain values. Stream and
 * packet queries share one path: Probe() splits the text into key/value rows, and the typed
 * readers convert the fields they asked for. The decoders take ffmpeg's standard output as raw
 * bytes and use its exit code to tell a full result from a failed one. Nothing is kept between
 * calls.
 */
#include "testing/media_probe.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testing/subprocess.h"

namespace test {
namespace {

// NaN marks text that does not start with a number, such as "N/A" or an absent field, so that it
// cannot pass for time 0.
double Seconds(const std::string& text) {
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  return end != text.c_str() ? v : std::nan("");
}

// Gives 0 for empty text, which is how an audio stream ends up with width 0.
int Int(const std::string& text) {
  return atoi(text.c_str());
}

}  // namespace

std::string MediaToolsMissingReason() {
  return MissingProgramsReason({"ffprobe", "ffmpeg"});
}

std::vector<ProbeRow> Probe(const std::vector<std::string>& args) {
  // p=0 leaves out the section name that would otherwise start each line, so the first field is a
  // key=value pair like the rest.
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of",
                                   "compact=p=0"};
  argv.insert(argv.end(), args.begin(), args.end());
  int code;
  std::istringstream out(RunProgram(argv, &code));
  std::vector<ProbeRow> rows;
  std::string line;
  while (std::getline(out, line)) {
    ProbeRow row;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      // Splits at the first '=' only, so a value may contain more of them.
      // "index=0|codec_type=video" becomes a row of two entries.
      const size_t eq = field.find('=');
      if (eq != std::string::npos)
        row[field.substr(0, eq)] = field.substr(eq + 1);
    }
    if (!row.empty())
      rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<MediaStream> ProbeStreams(const std::string& file) {
  std::vector<MediaStream> streams;
  // The rows are taken by mutable reference because operator[] adds an empty string for a field
  // that ffprobe did not print.
  for (ProbeRow& row :
       Probe({"-show_entries",
              "stream=index,codec_type,codec_name,width,height,sample_rate,"
              "channels,start_time",
              file})) {
    MediaStream s;
    s.index = Int(row["index"]);
    s.type = row["codec_type"];
    s.codec = row["codec_name"];
    s.width = Int(row["width"]);
    s.height = Int(row["height"]);
    s.sample_rate = Int(row["sample_rate"]);
    s.channels = Int(row["channels"]);
    s.start_time = Seconds(row["start_time"]);
    streams.push_back(std::move(s));
  }
  return streams;
}

// The result points into `streams`, so the vector must outlive it and stay unmodified.
const MediaStream* FindStream(const std::vector<MediaStream>& streams,
                              const std::string& type) {
  for (const MediaStream& s : streams) {
    if (s.type == type)
      return &s;
  }
  return nullptr;
}

std::vector<MediaPacket> ProbePackets(const std::string& file,
                                      const std::string& streams) {
  std::vector<std::string> args;
  if (!streams.empty())
    args = {"-select_streams", streams};
  args.insert(args.end(),
              {"-show_entries",
               "packet=codec_type,pts_time,dts_time,size,flags", file});
  std::vector<MediaPacket> packets;
  for (ProbeRow& row : Probe(args)) {
    MediaPacket p;
    // The empty check keeps a missing type at 0 instead of indexing into an empty string.
    p.type = row["codec_type"].empty() ? 0 : row["codec_type"][0];
    p.pts = Seconds(row["pts_time"]);
    p.dts = Seconds(row["dts_time"]);
    p.size = atoll(row["size"].c_str());
    // ffprobe marks key packets with a K among the flags, as in "K__".
    p.key = row["flags"].find('K') != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

std::string DecodeErrors(const std::string& file) {
  int code;
  std::string err;
  // -xerror makes ffmpeg stop with a failure on an error instead of carrying on.
  RunProgram({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-fps_mode",
              "passthrough", "-enc_time_base", "-1", "-f", "null", "-"},
             &code, &err);
  // A silent failure still needs a text, since an empty result means success.
  if (code != 0 && err.empty())
    err = "ffmpeg ended with " + std::to_string(code);
  return err;
}

std::string DecodeRawVideo(const std::string& file,
                           const std::string& pix_fmt,
                           const std::string& filter,
                           std::string* err) {
  std::vector<std::string> argv = {
      "ffmpeg",    "-v",          "error",          "-i", file,
      "-fps_mode", "passthrough", "-enc_time_base", "-1"};
  if (!filter.empty())
    argv.insert(argv.end(), {"-vf", filter});
  // Pictures follow each other without headers, so the caller must know their size: "gray" after
  // "scale=8:8" takes 64 bytes each.
  argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", pix_fmt, "-"});
  int code;
  std::string errors;
  std::string raw = RunProgram(argv, &code, &errors);
  // The exit code decides: success drops any messages, and failure drops the partial pictures, so
  // a caller never gets both.
  if (code == 0) {
    errors.clear();
  } else {
    raw.clear();
    if (errors.empty())
      errors = "ffmpeg ended with " + std::to_string(code);
  }
  if (err)
    *err = errors;
  return raw;
}

std::vector<int16_t> DecodeAudio(const std::string& file,
                                 int rate,
                                 int channels) {
  int code;
  const std::string pcm =
      RunProgram({"ffmpeg", "-v", "error", "-i", file, "-vn", "-ac",
                  std::to_string(channels), "-ar", std::to_string(rate), "-f",
                  "s16le", "-"},
                 &code);
  // Two bytes make a sample and an odd last byte is dropped: 5 bytes give 2 samples. A failed run
  // gives none.
  std::vector<int16_t> samples(code == 0 ? pcm.size() / 2 : 0);
  if (!samples.empty())
    memcpy(samples.data(), pcm.data(), samples.size() * 2);
  return samples;
}

}  // namespace test
