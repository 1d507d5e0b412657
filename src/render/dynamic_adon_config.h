// The description of a dynamic add-on (an animated sticker): a folder with
// "config.json" and numbered PNG pictures. The reader turns the description
// into the record the render plugin builds frame animations from. Times are
// microseconds.
#ifndef RENDER_DYNAMIC_ADON_CONFIG_H_
#define RENDER_DYNAMIC_ADON_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace avcore {

// A stretch of the frame timeline (see FramesAnimation).
struct TimeSegment {
  int64_t begin_time = 0;
  int64_t end_time = 0;
  bool shrink = false;
  int64_t min_time = 0;
  // 0 marks the loop segment.
  int64_t max_time = 0;
};

struct DynamicAdonConfig {
  int32_t pid = 0;
  int32_t fid = 0;
  // One cycle of the animation.
  int64_t du = 0;
  int32_t type = 0;
  float x = 0, y = 0, w = 0, h = 0, a = 0;
  float fx = 0, fy = 0, fw = 0, fh = 0;
  // File-name prefix of the pictures.
  std::string n;
  float c = 0;
  int32_t p_extend = 0;
  int32_t extend_section = 0;
  // One entry per frame, in file order.
  std::vector<int32_t> picture_numbers;
  std::vector<int64_t> frame_times;
  // One path per distinct picture number, ascending.
  std::vector<std::string> image_paths;
  std::vector<TimeSegment> time_segments;
};

// Reads `folder` + "/config.json". Null (and a log line) when the file does
// not open, is not a JSON object, or a key is missing or of the wrong type.
std::unique_ptr<DynamicAdonConfig> LoadDynamicAdonConfig(
    const std::string& folder);

// The same from the description's text (what the fuzz target feeds).
std::unique_ptr<DynamicAdonConfig> ParseDynamicAdonConfig(
    const std::string& folder,
    std::string_view text);

}  // namespace avcore

#endif  // RENDER_DYNAMIC_ADON_CONFIG_H_
