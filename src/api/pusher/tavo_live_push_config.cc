/*
 * Fills in the values of a push configuration and reports the first rule they break. A table
 * indexed by resolution supplies the output size and default bitrates: setResolution copies the
 * bitrates at once, while getPushResolution looks the size up again at each call. An explicit
 * bitrate setter clears its own flag, which keeps later setResolution calls off that value. The
 * setters store out-of-range numbers as they come; ranges and relations between fields are checked
 * in TavoLivePushConfigViolation. Its answer holds for the moment of the call, since the public
 * fields can change afterwards.
 */
#include "api/pusher/tavo_live_push_config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace {

// One line of the table: portrait size in pixels, bitrates in kbit/s. Lines are found by position,
// so inserting or reordering one shifts the resolution values behind it onto other sizes and
// bitrates.
struct ResolutionRow {
  int width;
  int height;
  int min_kbps;
  int basic_kbps;  // default bitrate in the basic mode
  int other_kbps;  // default bitrate in any other mode
};

// Indexed by TavoLivePushResolution.
constexpr ResolutionRow kResolutions[] = {
    {192, 320, 100, 400, 400},     {240, 320, 100, 600, 320},
    {368, 640, 200, 600, 600},     {480, 640, 200, 800, 800},
    {544, 960, 200, 800, 1000},    {720, 1280, 200, 1200, 1600},
    {1088, 1920, 200, 1500, 2000}, {720, 1280, 200, 1200, 1600},
};
// Any value outside the table.
constexpr ResolutionRow kUnknownResolution = {192, 320, 200, 800, 800};

// Never fails: -1 and 9 both give the fallback line, 192 x 320 with 800/200/800 kbit/s. The
// reference points at a constant with static storage, so callers may keep it.
const ResolutionRow& Row(int resolution) {
  if (resolution < 0 ||
      resolution >= static_cast<int>(std::size(kResolutions))) {
    return kUnknownResolution;
  }
  return kResolutions[resolution];
}

}  // namespace

std::shared_ptr<TavoLivePushConfig> TavoLivePushConfig::init() {
  return std::make_shared<TavoLivePushConfig>();
}

// A fresh object is in the basic mode, so the bitrates come from that column. For another mode,
// set livePushMode and call setResolution() again; at 240P the target then goes from 600 to 320.
std::shared_ptr<TavoLivePushConfig> TavoLivePushConfig::initWithResolution(
    int resolution) {
  auto config = init();
  config->setResolution(resolution);
  return config;
}

// Assigns a default-built object over this one, so a field added to the class is reset without
// being named here. A field that must survive has to be moved out before the assignment and back
// after it.
void TavoLivePushConfig::setDefaultValue() {
  // Images and business info belong to the application and stay.
  auto pause_img = std::move(pauseImg);
  auto poor_img = std::move(networkPoorImg);
  auto business = std::move(businessInfo);
  *this = TavoLivePushConfig();
  pauseImg = std::move(pause_img);
  networkPoorImg = std::move(poor_img);
  businessInfo = std::move(business);
}

void TavoLivePushConfig::setResolution(int resolution) {
  // Stored as given, even outside the table: after setResolution(9), resolution() returns 9 while
  // size and bitrates come from the fallback line.
  resolution_ = resolution;
  const ResolutionRow& row = Row(resolution);
  const int default_kbps =
      livePushMode == TavoLivePushBasicMode ? row.basic_kbps : row.other_kbps;
  if (needSetTargetBiterateDefaultValue)
    targetVideoBitrate_ = default_kbps;
  if (needSetMinBiterateDefaultValue)
    minVideoBitrate_ = row.min_kbps;
  if (needSetInitBiterateDefaultValue)
    initialVideoBitrate_ = default_kbps;
}

void TavoLivePushConfig::setTargetVideoBitrate(int kbps) {
  targetVideoBitrate_ = kbps;
  needSetTargetBiterateDefaultValue = false;
}

void TavoLivePushConfig::setMinVideoBitrate(int kbps) {
  minVideoBitrate_ = kbps;
  needSetMinBiterateDefaultValue = false;
}

void TavoLivePushConfig::setInitialVideoBitrate(int kbps) {
  initialVideoBitrate_ = kbps;
  needSetInitBiterateDefaultValue = false;
}

TavoSize TavoLivePushConfig::getPushResolution() const {
  const ResolutionRow& row = Row(resolution_);
  TavoSize size{static_cast<double>(row.width),
                static_cast<double>(row.height)};
  // Both switches are needed; an external stream without the size switch keeps the table's size.
  if (enableExternSampleBufferSize && externMainStream)
    size = sampleBufferSize;
  // Whole pixels; std::trunc, since a cast of NaN or 1e300 is undefined.
  if (orientation != 0)
    return {size.height, std::trunc(size.width)};
  return size;
}

void TavoLivePushConfig::addWatermarkWithPath(
    const std::optional<std::string>& path,
    double x,
    double y,
    double width) {
  // The entry is dropped silently. Paths are not compared, so adding the same file twice uses two
  // of the three places.
  if (!path || watermarkArray.size() >= kMaxWatermarks)
    return;
  watermarkArray.push_back({*path, x, y, width});
}

void TavoLivePushConfig::updateWatermarkWithPath(const std::string& path,
                                                 double x,
                                                 double y,
                                                 double width) {
  for (auto& entry : watermarkArray) {
    if (entry.watermarkPath == path)
      entry = {path, x, y, width};
  }
}

void TavoLivePushConfig::removeWatermarkWithPath(const std::string& path) {
  std::erase_if(watermarkArray, [&](const TavoLiveWatermark& entry) {
    return entry.watermarkPath == path;
  });
}

std::optional<std::string> TavoLivePushConfigViolation(
    const TavoLivePushConfig& c) {
  // A NaN fails both comparisons and so counts as out of range. The integer settings convert to
  // double exactly, so both bounds are inclusive without rounding.
  auto in = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
  if (!in(c.targetVideoBitrate(), 100, 5000))
    return "PushConfig TargetBitrate Value Illegality, Permissible "
           "Range:[100 5000]";
  if (!in(c.minVideoBitrate(), 100, 5000))
    return "PushConfig MinBitrate Value Illegality, Permissible Range:[100 "
           "5000]";
  if (!in(c.initialVideoBitrate(), 100, 5000))
    return "PushConfig InitialVideoBitrate Value Illegality, Permissible "
           "Range:[100 5000]";
  char line[128];
  // The range checks above come first, so both numbers have at most four digits here and the line
  // fits the buffer. Returning it copies the text into the string, so the local array does not
  // escape. Equal values pass.
  if (c.targetVideoBitrate() < c.minVideoBitrate()) {
    snprintf(line, sizeof(line), "PushConfig TargetBiterate:%d < MinBitrate:%d",
             c.targetVideoBitrate(), c.minVideoBitrate());
    return line;
  }
  if (c.initialVideoBitrate() < c.minVideoBitrate()) {
    snprintf(line, sizeof(line),
             "PushConfig InitialVideoBitrate:%d < Minbitrate:%d",
             c.initialVideoBitrate(), c.minVideoBitrate());
    return line;
  }
  if (!in(c.audioBitrate, 10, 1000))
    return "PushConfig AudioVideoBitrate Value Illegality, Permissible "
           "Range:[10 1000]";
  if (!in(c.connectRetryCount, 0, 100))
    return "PushConfig ConnectRetryCount Value Illegality, Permissible "
           "Range:[0 100]";
  // Written as a negated test so that NaN is refused too; "<= 0 || > 10000" would let it through.
  // Zero is excluded, unlike in the retry count.
  if (!(c.connectRetryInterval > 0 && c.connectRetryInterval <= 10000))
    return "PushConfig ConnectRetryInterval Value Illegality, Permissible "
           "Range:(0 10000]";
  // The AAC encoder's rates; the engine resamples the microphone to it.
  static constexpr int kAudioRates[] = {8000,  11025, 12000, 16000,
                                        22050, 24000, 32000, 44100,
                                        48000, 64000, 88200, 96000};
  if (std::find(std::begin(kAudioRates), std::end(kAudioRates),
                c.audioSampleRate) == std::end(kAudioRates))
    return "PushConfig AudioSampleRate Value Illegality, Permissible "
           "Values:8000 11025 12000 16000 22050 24000 32000 44100 48000 "
           "64000 88200 96000";
  if (!in(c.audioChannel, 1, 2))
    return "PushConfig AudioChannel Value Illegality, Permissible Range:[1 "
           "2]";
  // The engine's AAC encoder codes AAC-LC alone (no SBR, PS or low-delay
  // tools): any other object type would start a push without sound.
  if (c.audioEncoderProfile != 2)
    return "PushConfig AudioEncoderProfile Value Illegality, Permissible "
           "Values:2";
  if (!in(c.videoHardEncoderCodec, 0, 1))
    return "PushConfig VideoHardEncoderCodec Value Illegality, Permissible "
           "Range:[0 1]";
  // The frame rate and key-frame interval multiply into a frame count and
  // the rate paces the render, so both stay where a camera and a player
  // can follow.
  if (!in(c.fps, 1, TavoLivePushConfig::kMaxFps))
    return "PushConfig FPS Value Illegality, Permissible Range:[1 60]";
  if (!in(c.videoEncodeGop, 1, TavoLivePushConfig::kMaxGopSeconds))
    return "PushConfig VideoEncodeGop Value Illegality, Permissible Range:[1 "
           "60]";
  // The external stream's size becomes the encoder's.
  if (c.externMainStream && c.enableExternSampleBufferSize &&
      !(in(c.sampleBufferSize.width, 16, 4096) &&
        in(c.sampleBufferSize.height, 16, 4096)))
    return "PushConfig SampleBufferSize Value Illegality, Permissible "
           "Range:[16 4096]";
  if (c.minFps < 1)
    return "PushConfig MinFPS Value Illegality";
  // Lowering fps alone can end here: fps 5 with the default minFps of 8 is refused until minFps is
  // lowered as well.
  if (c.minFps > c.fps)
    return "PushConfig MinFPS > FPS";
  if (c.audioOnly && c.videoOnly)
    return "PushConfig AudioOnly And ViedeoOnly Just Allow One";
  for (const auto& w : c.watermarkArray) {
    // Read as single precision, as the overlay takes them.
    const float x = static_cast<float>(w.watermarkCoordX);
    const float y = static_cast<float>(w.watermarkCoordY);
    const float width = static_cast<float>(w.watermarkWidth);
    if (!in(x, 0, 1))
      return "PushConfig Watermark Setting X Value Illegality, Permissible "
             "Range:[0 1]";
    if (!in(y, 0, 1))
      return "PushConfig Watermark Setting Y Value Illegality, Permissible "
             "Range:[0 1]";
    // Checked after the conversion to float, so a width of 1e-50, positive as a double, has become
    // 0 and is refused.
    if (!(width > 0 && width <= 1))
      return "PushConfig Watermark Setting Width Value Illegality, "
             "Permissible Range:(0 1]";
  }
  return std::nullopt;
}
