// tavo-push: pushes the camera and the microphone to an RTMP server through
// the SDK's public pusher, printing one status line a second.
//
//   tavo-push --url rtmp://HOST/APP/STREAM|nubo://HOST/APP/STREAM
//             [--duration S]
//             [--resolution 240p|360p|540p|720p|1080p] [--landscape]
//             [--fps N]
//             [--encoder hardware|software] [--gop S]
//             [--bitrate KBPS] [--min-bitrate KBPS]
//             [--audio speech.wav|sine] [--snapshot out.png] [--av-marks]
//             [--ntp HOST[:PORT]]... [--report-endpoint URL]
//             [--debug-overlay DIR] [--background-at S [--background-for S]]
//             [--verbose] [--check-args]
//             [--sei HEX [--sei-repeat N]] [--watermark image.png]
//
// --bitrate and --min-bitrate (kbit/s, 100 to 5000) set the video
// bitrates: the target the automatic bitrate control never exceeds and the
// floor below which it reports a poor network. Without them the engine's
// presets for the size apply.
//
// --ntp and --report-endpoint set the service hosts through the public
// settings call: time servers for the network clock (repeatable) and the
// base URL the event reports go to. Without them nothing leaves the process
// but the push.
//
// With --debug-overlay the SDK's debug overlay is shown before the pusher is
// made, and at each of its 3 s refreshes DIR receives what it shows:
// data_list.txt, log.txt and charts.json (the primitives each chart drew),
// with reports.txt gaining the statistics report line of every second.
// With --background-at the application goes to the background at second S
// and comes back --background-for seconds later (default 3).
//
// With --sei the bytes HEX spells (any bytes, zeros included) go out once
// as an SEI message a second after the push has started, on the next N
// frames (--sei-repeat, default 1). Once the push has started the push's
// trace id is printed ("tavo-push: trace id ..."), when it has one.
//
// With --check-args the arguments are checked as for a push (the URL by
// the SDK's own check too) and nothing else is done: exit status 0 when
// they would be taken, 2 with the reason and the usage text otherwise.
//
// Only its own lines reach the terminal: the SDK's log, and what the
// libraries under it say, is shown with --verbose (on standard error).
//
// With --watermark the PNG image lies over the picture as the pusher's
// watermark: its top-left corner 5% of the width and height in, a quarter
// of the width wide.
//
// --effects draws the effects engine's skin smoothing, whitening, rosiness,
// a lookup table (FILE:STRENGTH) or the automatic filter on the camera
// picture, through the custom-filter delegate on the render stage's GL
// context; the status adds the effect time per frame. --camera-file makes
// the back camera show a Y4M file. Keying (green=FILE, blue=1,
// pure=FILE:TYPE) reads the camera picture back for its analyses, and so
// do effects that need a vision model (faces for mosaic, makeup.*,
// faceshape.* and the face-buffing effects, the person mask for
// background=): no models ship, so such an effect is refused at start
// unless --models DIR names a folder holding a model pack (nexa/, bokeh/,
// ...) whose files load; the face results the engine reports are counted
// at the end. Every file the list names is read from the working directory
// and checked at start from its header (a picture of at most 4096 on a
// side; a look-up table a 512x512 colour one). red= alone switches the
// whitening pass on without whitening; blue=1 needs green=.
//
// --material adds a material package folder (stickers, a colour filter) to
// the picture in the same way, named from the working directory and
// checked at start: a package that would draw nothing or not as written is
// refused, and one whose stickers follow faces or hands, or that holds
// makeup, needs --models (the picture is then analysed for it); with
// --material-for it is removed that many seconds into the push. --material-url
// downloads a zipped package as the sticker pack of the effects engine's
// material downloads (progress on the status line), then adds the unpacked
// folder like --material. A sticker pack unpacked by an earlier run is used
// again: the pack record under $XDG_DATA_HOME/marlo_material and
// $XDG_CACHE_HOME/tavo keeps one pack a type.
//
// Without a display the preview is drawn off screen. The camera is the back
// camera (neither the preview nor the push is mirrored): the machine's first
// V4L2 camera, or the synthetic one (TAVO_CAMERA=synthetic
// forces it); the microphone reads the given WAV file (16-bit PCM, looped)
// or a sine tone. With --av-marks the synthetic camera flashes the middle of
// the first picture past each whole second and the microphone clicks (a
// 10 ms burst at 12 kHz, above speech) at that picture's capture time, so
// that a checker can match the two in the recording. Ctrl-C stops the push
// cleanly. Exit status 0 when the push ran to its end, 1 when the SDK reported
// an error or the snapshot asked for was not written, 2 for bad usage (a
// snapshot folder that is not writable among it).
#include <GLES2/gl2.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/effects/marlo_material.h"
#include "api/pusher/debug/tavo_push_floating_window.h"
#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_gl_display_view.h"
#include "api/pusher/tavo_live_microphone_input.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_error.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_service_hosts.h"
#include "api/pusher/tavo_live_url_tools.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/pusher/tavo_sdk_info.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "effects_list/effects_check.h"
#include "effects_list/effects_list.h"

namespace {

std::atomic<bool> g_interrupted{false};

// The log front end's debug level: what the libraries say, not every frame.
constexpr int kVerboseLogLevel = 2;

void OnSignal(int) {
  g_interrupted = true;
}

int64_t NowMs() {
  return TavoLiveAssistTools::getMonotonicTimeUs() / 1000;
}

struct Options {
  std::string url;
  int duration_s = 0;  // 0: until Ctrl-C
  int resolution = TavoLivePushResolution540P;
  int fps = 0;                    // 0: the configuration's default
  bool software_encoder = false;  // the own H.264 encoder, not the hardware
  int gop_s = 0;                  // 0: the configuration's default
  int bitrate_kbps = 0;           // 0: the size's target
  int min_bitrate_kbps = 0;       // 0: the size's minimum
  std::string audio = "sine";
  std::string snapshot;
  bool av_marks = false;
  bool landscape = false;
  bool verbose = false;
  // --check-args: the arguments are parsed and checked, nothing started.
  bool check_args = false;
  std::vector<std::string> ntp;
  std::string report_endpoint;
  std::string debug_overlay;
  int background_at_s = 0;  // 0: never
  int background_for_s = 3;
  // The streaming mode: pictures from a Y4M file and sound from a WAV file,
  // handed to the pusher at their own pace instead of camera and
  // microphone.
  std::string extern_video;
  std::string extern_audio;
  // An SEI message, sent once when the push has started.
  std::optional<std::string> sei;
  int sei_repeat = 1;
  std::string watermark;
  // Effects drawn on the camera picture (--effects), and a Y4M file as the
  // camera (--camera-file).
  std::string effects;
  std::string camera_file;
  // A material package drawn on the camera picture (--material), removed
  // after --material-for seconds when given.
  std::string material;
  std::string material_url;
  int material_for_s = 0;
  // The model pack folder the effects' vision algorithms read (--models).
  std::string models;
};

void Usage(FILE* out) {
  fprintf(
      out,
      "usage: tavo-push --url rtmp://HOST/APP/STREAM|nubo://HOST/APP/STREAM\n"
      "                 [--duration S]\n"
      "                 [--resolution 240p|360p|540p|720p|1080p]\n"
      "                 [--landscape]\n"
      "                 [--fps N] [--encoder hardware|software] [--gop S]\n"
      "                 [--bitrate KBPS] [--min-bitrate KBPS]\n"
      "                 [--audio speech.wav|sine] [--snapshot out.png]\n"
      "                 [--av-marks] [--ntp HOST[:PORT]]...\n"
      "                 [--report-endpoint URL] [--debug-overlay DIR]\n"
      "                 [--background-at S [--background-for S]]\n"
      "                 [--verbose] [--check-args]\n"
      "                 [--extern-video in.y4m --extern-audio in.wav]\n"
      "                 [--sei HEX [--sei-repeat N]]\n"
      "                 [--watermark image.png]\n"
      "                 [--effects smooth=V,white=V,red=V,lut=FILE:V,auto]\n"
      "                 [--camera-file picture.y4m]\n"
      "                 [--material DIR|--material-url URL\n"
      "                  [--material-for S]]\n"
      "                 [--models DIR]\n");
}

std::optional<int> ParseInt(const char* text, int min, int max) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (!*text || *end || v < min || v > max)
    return std::nullopt;
  return static_cast<int>(v);
}

// The bytes two hex digits each spell; nullopt for anything else.
std::optional<std::string> ParseHex(const std::string& text) {
  if (text.empty() || text.size() % 2)
    return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const long v = strtol(pair.c_str(), &end, 16);
    if (*end || !isxdigit(static_cast<unsigned char>(pair[0])))
      return std::nullopt;
    bytes.push_back(static_cast<char>(v));
  }
  return bytes;
}

// The custom filter of --effects: a MarloEngine on the render stage's GL
// context, one texture frame per picture on the stage's thread.
class EffectsFilter : public TavoLivePusherCustomFilterDelegate {
 public:
  EffectsFilter(std::vector<Effect> effects,
                std::string material,
                std::string models = "")
      : effects_(std::move(effects)),
        material_(std::move(material)),
        models_(std::move(models)) {
    for (const Effect& e : effects_) {
      keying_ = keying_ || NeedsCpuFrames(e);
      faces_ = faces_ || NeedsFaces(e);
    }
    // A package whose stickers follow faces or hands, or that holds
    // makeup, needs the picture analysed like the effects that do.
    if (!material_.empty()) {
      for (int64_t type : MarloEngine::beautyTypesOfMaterialPath(material_)) {
        keying_ = true;
        faces_ = faces_ || type == kMarloBeautyTypeFaceDetect;
      }
    }
  }
  void onCreate(TavoLivePusher&, void*) override {
    auto config = std::make_shared<MarloEngineConfigInfo>();
    config->withContext = false;  // the stage's context
    if (!models_.empty())
      config->modelRootPath = models_;
    engine_ = MarloEngine::initWithConfigInfo(config);
    if (engine_)
      engine_->setDelegate(results_);
    ApplyEffects(effects_, *engine_);
    // The engine's face reports, counted for the closing line.
    if (engine_ && faces_)
      engine_->setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
    if (engine_ && !material_.empty())
      engine_->addMaterialWithPath(material_);
  }
  // Any thread; the next frame removes the material.
  void RemoveMaterial() { remove_material_ = true; }
  int onProcess(TavoLivePusher&,
                int texture,
                int width,
                int height,
                int64_t) override {
    if (!engine_)
      return texture;
    if (remove_material_.exchange(false))
      engine_->removeMaterialWithPath(material_);
    const int64_t start = TavoLiveAssistTools::getMonotonicTimeUs();
    METextureData data{static_cast<uint32_t>(texture), 0, width, height};
    const int code = engine_->processTexture(&data);
    if (keying_)
      RunKeyingAnalysis(texture, width, height);
    total_us_ += TavoLiveAssistTools::getMonotonicTimeUs() - start;
    ++frames_;
    return code == kMarloResultOk ? static_cast<int>(data.outputTextureID)
                                  : texture;
  }
  void onDestory(TavoLivePusher&) override {
    if (engine_)
      engine_->destroyEngine();
    engine_.reset();
    if (read_fbo_)
      glDeleteFramebuffers(1, &read_fbo_);
    read_fbo_ = 0;
  }
  // "N face results (the last with K faces)", or "" without face effects.
  std::string FaceResults() const {
    if (!faces_)
      return "";
    return std::to_string(results_->results.load()) +
           " face results (the last with " +
           std::to_string(results_->faces.load()) + " faces)";
  }
  // Mean effect time per frame since the last call, in ms (-1: no frame).
  double TakeMeanMs() {
    const int64_t frames = frames_.exchange(0);
    const int64_t us = total_us_.exchange(0);
    return frames > 0 ? static_cast<double>(us) / frames / 1000.0 : -1.0;
  }

 private:
  // Counts what the engine reports, on the main queue.
  struct Results : MarloEngineDelegate {
    void marloEngineDidDetectFaceInfo(MarloEngine&,
                                      const MEFaceInfoData& f) override {
      ++results;
      faces = f.faceCount;
    }
    void marloEngineDidMissModel(MarloEngine&,
                                 const MEModelMissingData& m) override {
      fprintf(stderr, "tavo-push: effect %lld has no model %s in %s\n",
              static_cast<long long>(m.beautyType), m.model.c_str(),
              m.folder.c_str());
    }
    std::atomic<int> results{0};
    std::atomic<int> faces{0};
  };

  // The keying analyses and the vision models measure the picture on the
  // CPU: the camera's texture is read back and handed to them (for the
  // next frame's draw).
  // Rows come bottom-up, which histograms do not mind.
  void RunKeyingAnalysis(int texture, int width, int height) {
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    if (!read_fbo_)
      glGenFramebuffers(1, &read_fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, read_fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           static_cast<GLuint>(texture), 0);
    rgba_.resize(static_cast<size_t>(width) * height * 4);
    const bool complete =
        glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
      glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                   rgba_.data());
    }
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
    if (complete) {
      engine_->updateInputDataAndRunAlg(rgba_.data(), kMarloImageFormatRGBA,
                                        width, height, width * 4, 0, 0, 0);
    }
  }

  std::vector<Effect> effects_;
  std::string material_;
  std::string models_;
  std::atomic<bool> remove_material_{false};
  bool keying_ = false;
  bool faces_ = false;
  std::shared_ptr<Results> results_ = std::make_shared<Results>();
  GLuint read_fbo_ = 0;
  std::vector<uint8_t> rgba_;
  std::shared_ptr<MarloEngine> engine_;
  std::atomic<int64_t> total_us_{0};
  std::atomic<int64_t> frames_{0};
};

// False (with the reason) when an effect of --effects could not be drawn
// as asked: checked before anything starts.
bool EffectsUsable(const Options& o) {
  std::vector<Effect> list;
  if (o.effects.empty() || !ParseEffects(o.effects, &list))
    return true;
  auto config = std::make_shared<MarloEngineConfigInfo>();
  if (!o.models.empty())
    config->modelRootPath = o.models;
  const std::string problem = CheckEffects(list, config, "--models");
  if (problem.empty())
    return true;
  fprintf(stderr, "tavo-push: --effects %s\n", problem.c_str());
  return false;
}

// False (with the reason) when the material package `folder` would draw
// nothing or not as written, or needs a model (faces, hands, the person
// mask) that --models does not hold.
bool MaterialUsable(const Options& o, const std::string& folder) {
  auto config = std::make_shared<MarloEngineConfigInfo>();
  if (!o.models.empty())
    config->modelRootPath = o.models;
  const std::string problem = CheckMaterial(folder, config, "--models");
  if (problem.empty())
    return true;
  fprintf(stderr, "tavo-push: --material %s refused: %s\n", folder.c_str(),
          problem.c_str());
  return false;
}

// Fills `o`; false (with a message) for anything it does not understand.
bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      exit(0);
    }
    if (arg == "--verbose") {
      o->verbose = true;
      continue;
    }
    if (arg == "--check-args") {
      o->check_args = true;
      continue;
    }
    if (arg == "--av-marks") {
      o->av_marks = true;
      continue;
    }
    if (arg == "--landscape") {
      o->landscape = true;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "tavo-push: %s needs a value\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--url") {
      o->url = value;
    } else if (arg == "--duration") {
      auto v = ParseInt(value, 1, 24 * 3600);
      if (!v) {
        fprintf(stderr, "tavo-push: bad --duration %s\n", value);
        return false;
      }
      o->duration_s = *v;
    } else if (arg == "--resolution") {
      const std::string r = value;
      if (r == "240p") {
        o->resolution = TavoLivePushResolution240P;
      } else if (r == "360p") {
        o->resolution = TavoLivePushResolution360P;
      } else if (r == "540p") {
        o->resolution = TavoLivePushResolution540P;
      } else if (r == "720p") {
        o->resolution = TavoLivePushResolution720P;
      } else if (r == "1080p") {
        o->resolution = TavoLivePushResolution1080P;
      } else {
        fprintf(stderr, "tavo-push: bad --resolution %s\n", value);
        return false;
      }
    } else if (arg == "--fps") {
      auto v = ParseInt(value, 1, 60);
      if (!v) {
        fprintf(stderr, "tavo-push: bad --fps %s\n", value);
        return false;
      }
      o->fps = *v;
    } else if (arg == "--encoder") {
      const std::string e = value;
      if (e != "software" && e != "hardware") {
        fprintf(stderr, "tavo-push: bad --encoder %s\n", value);
        return false;
      }
      o->software_encoder = e == "software";
    } else if (arg == "--gop") {
      auto v = ParseInt(value, 1, 60);
      if (!v) {
        fprintf(stderr, "tavo-push: bad --gop %s\n", value);
        return false;
      }
      o->gop_s = *v;
    } else if (arg == "--bitrate" || arg == "--min-bitrate") {
      // The range the push configuration accepts.
      auto v = ParseInt(value, 100, 5000);
      if (!v) {
        fprintf(stderr, "tavo-push: bad %s %s (kbit/s, 100 to 5000)\n",
                arg.c_str(), value);
        return false;
      }
      (arg == "--bitrate" ? o->bitrate_kbps : o->min_bitrate_kbps) = *v;
    } else if (arg == "--audio") {
      o->audio = value;
    } else if (arg == "--snapshot") {
      o->snapshot = value;
    } else if (arg == "--ntp") {
      o->ntp.push_back(value);
    } else if (arg == "--report-endpoint") {
      o->report_endpoint = value;
    } else if (arg == "--debug-overlay") {
      o->debug_overlay = value;
    } else if (arg == "--watermark") {
      o->watermark = value;
    } else if (arg == "--extern-video") {
      o->extern_video = value;
    } else if (arg == "--extern-audio") {
      o->extern_audio = value;
    } else if (arg == "--sei") {
      o->sei = ParseHex(value);
      if (!o->sei) {
        fprintf(stderr, "tavo-push: bad --sei %s (hex digits, in pairs)\n",
                value);
        return false;
      }
    } else if (arg == "--sei-repeat") {
      auto v = ParseInt(value, 1, 100);
      if (!v) {
        fprintf(stderr, "tavo-push: bad --sei-repeat %s\n", value);
        return false;
      }
      o->sei_repeat = *v;
    } else if (arg == "--background-at") {
      auto v = ParseInt(value, 1, 24 * 3600);
      if (!v) {
        fprintf(stderr, "tavo-push: bad --background-at %s\n", value);
        return false;
      }
      o->background_at_s = *v;
    } else if (arg == "--effects") {
      if (!ParseEffects(value, nullptr)) {
        fprintf(stderr, "tavo-push: bad --effects %s\n", value);
        return false;
      }
      o->effects = value;
    } else if (arg == "--camera-file") {
      if (access(value, R_OK) != 0) {
        fprintf(stderr, "tavo-push: --camera-file %s cannot be read\n", value);
        return false;
      }
      o->camera_file = value;
    } else if (arg == "--material") {
      // Against the working directory, where the check reads it: the
      // engine would look for a relative name under its resource folder.
      // Checked once --models is known (MaterialUsable).
      o->material = AbsoluteFile(value);
    } else if (arg == "--models") {
      if (!std::filesystem::is_directory(value)) {
        fprintf(stderr, "tavo-push: --models %s is not a folder\n", value);
        return false;
      }
      o->models = AbsoluteFile(value);
    } else if (arg == "--material-url") {
      if (!*value) {
        fprintf(stderr, "tavo-push: --material-url needs an address\n");
        return false;
      }
      o->material_url = value;
    } else if (arg == "--material-for") {
      auto v = ParseInt(value, 1, 24 * 3600);
      if (!v) {
        fprintf(stderr, "tavo-push: bad --material-for %s\n", value);
        return false;
      }
      o->material_for_s = *v;
    } else if (arg == "--background-for") {
      auto v = ParseInt(value, 1, 24 * 3600);
      if (!v) {
        fprintf(stderr, "tavo-push: bad --background-for %s\n", value);
        return false;
      }
      o->background_for_s = *v;
    } else {
      fprintf(stderr, "tavo-push: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  if (o->url.empty()) {
    fprintf(stderr, "tavo-push: --url is required\n");
    return false;
  }
  // The SDK's own check, the one its start call follows: a URL it would
  // refuse is refused here, before a preview or an encoder starts, with the
  // reason on the line. The URL is shown masked, with control characters
  // escaped.
  if (const std::string problem = TavoLiveURLTools::pushURLProblem(o->url);
      !problem.empty()) {
    fprintf(stderr, "tavo-push: --url %s refused: %s\n",
            TavoLiveURLTools::printableURL(o->url).c_str(), problem.c_str());
    return false;
  }
  // A snapshot that could not be written would only be found missing after
  // the whole push: its folder is checked before anything starts.
  if (!o->snapshot.empty()) {
    const std::filesystem::path folder =
        std::filesystem::path(o->snapshot).parent_path();
    const std::string dir = folder.empty() ? "." : folder.string();
    if (!std::filesystem::is_directory(dir) || access(dir.c_str(), W_OK) != 0) {
      fprintf(stderr,
              "tavo-push: --snapshot %s refused: the folder %s is not "
              "writable\n",
              o->snapshot.c_str(), dir.c_str());
      return false;
    }
  }
  if (o->extern_video.empty() != o->extern_audio.empty()) {
    fprintf(stderr,
            "tavo-push: --extern-video and --extern-audio go together\n");
    return false;
  }
  if (!o->material.empty() && !o->material_url.empty()) {
    fprintf(stderr,
            "tavo-push: --material and --material-url exclude "
            "each other\n");
    return false;
  }
  if (!o->material.empty() && !MaterialUsable(*o, o->material))
    return false;
  return EffectsUsable(*o);
}

// The pictures of a YUV4MPEG2 file (4:2:0, 8 bits), one after another.
class Y4mReader {
 public:
  ~Y4mReader() {
    if (file_)
      fclose(file_);
  }
  bool Open(const std::string& path) {
    file_ = fopen(path.c_str(), "rb");
    if (!file_)
      return false;
    std::string header;
    for (int c = fgetc(file_); c != EOF && c != '\n'; c = fgetc(file_))
      header.push_back(static_cast<char>(c));
    if (header.rfind("YUV4MPEG2 ", 0) != 0)
      return false;
    size_t at = 0;
    while ((at = header.find(' ', at)) != std::string::npos) {
      const std::string tag =
          header.substr(at + 1, header.find(' ', at + 1) - at - 1);
      ++at;
      if (tag.empty())
        continue;
      if (tag[0] == 'W')
        width_ = atoi(tag.c_str() + 1);
      else if (tag[0] == 'H')
        height_ = atoi(tag.c_str() + 1);
      else if (tag[0] == 'F' &&
               sscanf(tag.c_str() + 1, "%d:%d", &fps_num_, &fps_den_) != 2)
        return false;
      else if (tag[0] == 'C' && tag.rfind("C420", 0) != 0)
        return false;
    }
    return width_ > 0 && height_ > 0 && width_ <= 8192 && height_ <= 8192 &&
           fps_num_ > 0 && fps_den_ > 0;
  }
  // The next picture (I420, rows as wide as the picture); false at the end.
  bool Next(std::vector<char>* picture) {
    std::string line;
    for (int c = fgetc(file_); c != EOF && c != '\n'; c = fgetc(file_))
      line.push_back(static_cast<char>(c));
    if (line.rfind("FRAME", 0) != 0)
      return false;
    picture->resize(FrameBytes());
    return fread(picture->data(), 1, picture->size(), file_) == picture->size();
  }
  size_t FrameBytes() const {
    const size_t cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    return size_t(width_) * height_ + 2 * cw * ch;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  // Microseconds per picture.
  int64_t FrameUs() const { return int64_t{1000000} * fps_den_ / fps_num_; }
  int Fps() const { return (fps_num_ + fps_den_ / 2) / fps_den_; }

 private:
  FILE* file_ = nullptr;
  int width_ = 0, height_ = 0, fps_num_ = 0, fps_den_ = 0;
};

// The 16-bit PCM of a WAV file, whole.
struct WavPcm {
  int sample_rate = 0;
  int channels = 0;
  std::vector<char> data;
};

std::optional<WavPcm> ReadWav(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  auto u32 = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
           uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
  };
  auto u16 = [&](size_t at) {
    return static_cast<int>(bytes[at] | bytes[at + 1] << 8);
  };
  if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) ||
      memcmp(bytes.data() + 8, "WAVE", 4)) {
    return std::nullopt;
  }
  WavPcm wav;
  bool format_ok = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (size > bytes.size() - body)
      return std::nullopt;
    if (!memcmp(bytes.data() + at, "fmt ", 4) && size >= 16) {
      format_ok = u16(body) == 1 && u16(body + 14) == 16;
      wav.channels = u16(body + 2);
      wav.sample_rate = static_cast<int>(u32(body + 4));
    } else if (!memcmp(bytes.data() + at, "data", 4)) {
      wav.data.assign(bytes.begin() + body, bytes.begin() + body + size);
    }
    at = body + size + (size & 1);
  }
  if (!format_ok || wav.channels < 1 || wav.channels > 8 ||
      wav.sample_rate < 8000 || wav.sample_rate > 192000 || wav.data.empty()) {
    return std::nullopt;
  }
  return wav;
}

// Hands the pusher the Y4M's pictures and the WAV's sound in 10 ms blocks,
// each when its time has come, through the public calls only. Stops at the
// end of both files or when asked.
class ExternFeeder {
 public:
  ExternFeeder(std::shared_ptr<TavoLivePusher> pusher,
               std::unique_ptr<Y4mReader> video,
               WavPcm audio)
      : pusher_(std::move(pusher)),
        video_(std::move(video)),
        audio_(std::move(audio)) {}
  ~ExternFeeder() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  int pictures() const { return pictures_; }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "extern_feeder");
    const int64_t start_us = TavoLiveAssistTools::getMonotonicTimeUs();
    // The times handed over start at 0, as an application's own clock
    // often does; the SDK takes any origin.
    const size_t block = size_t(audio_.sample_rate) / 100 * audio_.channels * 2;
    size_t audio_at = 0;
    int64_t next_video_us = start_us;
    int64_t next_audio_us = start_us;
    bool video_left = true;
    std::vector<char> picture;
    while (!stop_ && !g_interrupted &&
           (video_left || audio_at < audio_.data.size())) {
      const int64_t due =
          std::min(video_left ? next_video_us : INT64_MAX,
                   audio_at < audio_.data.size() ? next_audio_us : INT64_MAX);
      const int64_t wait_us = due - TavoLiveAssistTools::getMonotonicTimeUs();
      if (wait_us > 0) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::min<int64_t>(wait_us, 20000)));
        continue;
      }
      if (video_left && next_video_us == due) {
        video_left = video_->Next(&picture);
        if (video_left) {
          pusher_->sendVideoData(picture.data(), video_->width(),
                                 video_->height(),
                                 static_cast<int>(picture.size()),
                                 static_cast<uint64_t>(due - start_us), 0);
          ++pictures_;
        }
        next_video_us += video_->FrameUs();
        continue;
      }
      const size_t n = std::min(block, audio_.data.size() - audio_at);
      pusher_->sendPCMData(audio_.data.data() + audio_at, static_cast<int>(n),
                           audio_.sample_rate, audio_.channels,
                           static_cast<uint64_t>(due - start_us));
      audio_at += n;
      next_audio_us += 10000;
    }
  }

  std::shared_ptr<TavoLivePusher> pusher_;
  std::unique_ptr<Y4mReader> video_;
  WavPcm audio_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pictures_{0};
  std::thread thread_;
};

// A number the statistics report line carries after `key` (",llaf:"), or 0.
int64_t ReportNumber(const std::string& report, const char* key) {
  const size_t at = report.find(key);
  return at == std::string::npos
             ? 0
             : strtoll(report.c_str() + at + strlen(key), nullptr, 10);
}

// Video frames and audio packets never sent, with their duration.
std::string DroppedText(const TavoLivePushStatsInfo& s) {
  // Audio counted as sent or dropped, less the sent.
  const int64_t audio = ReportNumber(s.reportSlsStr, ",llaf:") -
                        ReportNumber(s.reportSlsStr, ",luaf:");
  char text[160];
  snprintf(text, sizeof(text),
           "%d video frames (%d ms), %" PRId64 " audio packets (%d ms)",
           s.totalTimesOfDropingVideoFrames,
           s.totalDurationOfDropingVideoFrames, std::max<int64_t>(audio, 0),
           s.totalDurationOfDropingAudioFrames);
  return text;
}

// Prints what the pusher reports and remembers the first error.
class Listener : public TavoLivePusherInfoDelegate,
                 public TavoLivePusherNetworkDelegate,
                 public TavoLivePusherErrorDelegate {
 public:
  void onPreviewStarted(TavoLivePusher&) override { Say("preview started"); }
  void onPushStarted(TavoLivePusher&) override {
    pushed_ = true;
    Say("push started");
  }
  void onPushStoped(TavoLivePusher&) override {
    stopped_ = true;
    Say("push stopped");
  }
  void onConnectFail(TavoLivePusher&, const TavoLivePushError& e) override {
    Fail("connection failed", e);
  }
  void onReconnectStart(TavoLivePusher&) override { Say("reconnecting"); }
  void onReconnectSuccess(TavoLivePusher&) override { Say("reconnected"); }
  void onReconnectError(TavoLivePusher&, const TavoLivePushError& e) override {
    Fail("reconnection failed", e);
  }
  void onSendDataTimeout(TavoLivePusher&) override { Say("send timed out"); }
  void onConnectionLost(TavoLivePusher&) override { Say("connection lost"); }
  // Media the push dropped (congestion, a dead link, or sound lost on its
  // way): the main loop prints what never left, as the status counts it
  // (the statistics are not read on the pusher's own queue).
  void onPacketsLost(TavoLivePusher&) override { lost_ = true; }
  void onNetworkPoor(TavoLivePusher&) override { Say("network poor"); }
  void onConnectRecovery(TavoLivePusher&) override { Say("network recovered"); }
  void onSystemError(TavoLivePusher&, const TavoLivePushError& e) override {
    Fail("system error", e);
  }
  void onSDKError(TavoLivePusher&, const TavoLivePushError& e) override {
    // Warnings (a slow machine, a poor network) leave the push running.
    if (TavoLivePushIsNonFatalWarning(static_cast<uint32_t>(e.errorCode))) {
      std::lock_guard<std::mutex> lock(mutex_);
      printf("tavo-push: warning 0x%08" PRIx32 ": %s\n",
             static_cast<uint32_t>(e.errorCode), e.errorDescription.c_str());
      fflush(stdout);
      return;
    }
    Fail("SDK error", e);
  }

  bool failed() const { return failed_; }
  // The first failure's description; empty while there is none.
  std::string cause() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cause_;
  }
  bool pushed() const { return pushed_; }
  bool stopped() const { return stopped_; }
  bool TakeLost() { return lost_.exchange(false); }

 private:
  void Say(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    printf("tavo-push: %s\n", what);
    fflush(stdout);
  }
  void Fail(const char* what, const TavoLivePushError& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(stderr, "tavo-push: %s 0x%08" PRIx32 ": %s\n", what,
            static_cast<uint32_t>(e.errorCode), e.errorDescription.c_str());
    if (cause_.empty())
      cause_ = e.errorDescription;
    failed_ = true;
  }

  mutable std::mutex mutex_;
  std::string cause_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> pushed_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> lost_{false};
};

const char* ReturnText(int r) {
  switch (r) {
    case -2:
      return "invalid argument";
    case -4:
      return "refused in this state";
    case -5:
      return "not possible with this configuration";
    default:
      return "engine error";
  }
}

// The overlay's refresh, run by the main loop so that every refresh can be
// written out after it ran.
class OverlayDump {
 public:
  explicit OverlayDump(std::string dir) : dir_(std::move(dir)) {
    MakePrivateFolders(dir_);
    TavoPushFloatingWindow::setScheduler(
        [this](int64_t, std::function<void()> tick) {
          std::lock_guard<std::mutex> lock(mutex_);
          pending_ = std::move(tick);
        });
  }
  ~OverlayDump() { TavoPushFloatingWindow::setScheduler(nullptr); }

  // Runs the refresh that is due and writes what the overlay shows.
  void Refresh() {
    std::function<void()> tick;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tick = std::move(pending_);
      pending_ = nullptr;
    }
    if (!tick)
      return;
    tick();
    auto* window = TavoPushFloatingWindow::sharedInstance();
    Write("data_list.txt", window->dataListText());
    Write("log.txt", window->logText());
    Write("charts.json", ChartsJson(*window->chartView()));
  }
  void AppendReport(const std::string& line) {
    const int fd = OpenPrivate(dir_ + "/reports.txt", O_APPEND);
    if (fd < 0)
      return;
    WriteAll(fd, TavoLiveURLTools::redactSecrets(line) + "\n");
    close(fd);
  }

 private:
  // The folders of `dir` that do not exist yet, made for the user alone
  // whatever the umask; a folder that exists is left as it is.
  static void MakePrivateFolders(const std::string& dir) {
    std::error_code error;
    std::filesystem::path path;
    for (const auto& part : std::filesystem::path(dir)) {
      path /= part;
      if (std::filesystem::exists(path, error))
        continue;
      if (mkdir(path.c_str(), 0700) == 0)
        chmod(path.c_str(), 0700);
    }
  }
  // What the overlay shows may carry the push URL and the SDK's lines: the
  // files are the user's alone, whatever the umask, and never written
  // through a link.
  // Only a regular file is written: a FIFO or a device planted at the name
  // is refused without waiting (non-blocking for the open only).
  static int OpenPrivate(const std::string& path, int flags) {
    const int fd = open(
        path.c_str(),
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | flags, 0600);
    if (fd < 0)
      return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return -1;
    }
    fchmod(fd, 0600);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  static bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void Write(const char* name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // A name of this process's own, made new: nothing found at it is
    // written into or removed.
    const std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" +
                            std::to_string(++tmp_count_);
    const int fd = OpenPrivate(tmp, O_EXCL);
    if (fd < 0)
      return;
    const bool ok = WriteAll(fd, TavoLiveURLTools::redactSecrets(text));
    close(fd);
    if (ok)
      rename(tmp.c_str(), path.c_str());
    else
      unlink(tmp.c_str());
  }
  static std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    return out;
  }
  static std::string ChartsJson(const TavoPushDebugChartView& page) {
    static const char* const kNames[] = {"PTS", "Video FPS", "Audio FPS",
                                         "Video Bitrate", "Audio Bitrate"};
    std::string json = "{";
    for (int c = 0; c < 5; ++c) {
      json += std::string(c ? ",\n" : "\n") + "\"" + kNames[c] + "\": [";
      page.withChart(static_cast<TavoPushDebugChartView::Chart>(c),
                     [&](const TavoPushLineChartView& v) {
                       bool first = true;
                       for (const auto& p : v.primitives()) {
                         char buf[256];
                         if (p.kind == TavoChartPrimitive::kText) {
                           snprintf(buf, sizeof(buf),
                                    "{\"text\":\"%s\",\"x\":%.1f,"
                                    "\"y\":%.1f,\"color\":\"%s\"}",
                                    Escaped(p.text).c_str(), p.frame.origin.x,
                                    p.frame.origin.y, p.color.c_str());
                         } else if (p.kind == TavoChartPrimitive::kDot) {
                           snprintf(buf, sizeof(buf),
                                    "{\"dot\":[%.1f,%.1f],\"d\":%.0f,"
                                    "\"color\":\"%s\"}",
                                    p.start.x, p.start.y, p.size,
                                    p.color.c_str());
                         } else {
                           snprintf(buf, sizeof(buf),
                                    "{\"segment\":[%.1f,%.1f,%.1f,%.1f],"
                                    "\"w\":%.0f,\"color\":\"%s\"}",
                                    p.start.x, p.start.y, p.end.x, p.end.y,
                                    p.size, p.color.c_str());
                         }
                         json += std::string(first ? "" : ",") + buf;
                         first = false;
                       }
                       return 0;
                     });
      json += "]";
    }
    return json + "\n}\n";
  }

  const std::string dir_;
  std::mutex mutex_;
  std::function<void()> pending_;  // guarded by mutex_
  uint64_t tmp_count_ = 0;         // the main loop's
};

// --material-url: the download's reports, which arrive on the main queue.
class MaterialWait : public MarloMaterialDelegate {
 public:
  void marloMaterialOnReady(uint64_t) override { Finish(true); }
  void marloMaterialOnError(uint64_t) override { Finish(false); }
  void marloMaterialOnProgress(uint64_t,
                               uint32_t current,
                               uint32_t total,
                               float progress) override {
    // One status line, rewritten in place.
    if (total > 0)
      printf("\rtavo-push: material %3d%% of %" PRIu32 " B",
             static_cast<int>(progress * 100.f + 0.5f), total);
    else
      printf("\rtavo-push: material %" PRIu32 " B", current);
    fflush(stdout);
  }
  // The outcome, or nullopt when nothing was reported within `seconds` or
  // a signal came.
  std::optional<bool> Wait(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (int i = 0; i < seconds * 10 && !done_ && !g_interrupted; ++i)
      cond_.wait_for(lock, std::chrono::milliseconds(100));
    if (!done_)
      return std::nullopt;
    return ok_;
  }

 private:
  void Finish(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ok_ = ok;
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  bool ok_ = false;
};

// The folder of an unpacked pack that holds "material.json": the pack's
// root, or the first of its folders (in name order) that holds one, as a
// zipped package folder unpacks.
std::string FindMaterialFolder(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::is_regular_file(root + "/material.json", error))
    return root;
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    if (entry.is_directory(error) &&
        fs::is_regular_file(entry.path() / "material.json", error))
      folders.push_back(entry.path().string());
  }
  std::sort(folders.begin(), folders.end());
  return folders.empty() ? std::string() : folders.front();
}

// Downloads and unpacks the pack at `url` as the sticker pack; the folder
// to add as a material, or "" (with a message) when that failed.
std::string FetchMaterial(const std::string& url) {
  // A download address may carry a token or signature: shown masked.
  const std::string shown = TavoLiveURLTools::printableURL(url);
  const std::shared_ptr<MarloMaterial>& material =
      MarloMaterial::sharedInstance();
  auto wait = std::make_shared<MaterialWait>();
  material->setDelegate(wait);
  material->setMaterialURL(kMarloMaterialTypeSticker, url);
  std::string root = material->getMaterialPath(kMarloMaterialTypeSticker);
  if (!root.empty()) {
    printf("tavo-push: the sticker pack unpacked earlier is used: %s\n",
           root.c_str());
  } else if (!material->requestMaterial(kMarloMaterialTypeSticker)) {
    fprintf(stderr, "tavo-push: --material-url %s: no download started\n",
            shown.c_str());
    return "";
  } else {
    const std::optional<bool> ok = wait->Wait(300);
    printf("\n");
    if (!ok || !*ok) {
      fprintf(stderr, "tavo-push: --material-url %s: %s\n", shown.c_str(),
              ok              ? "the download or unpacking failed"
              : g_interrupted ? "interrupted before an answer"
                              : "no answer in 300 s");
      material->setDelegate(nullptr);
      return "";
    }
    root = material->getMaterialPath(kMarloMaterialTypeSticker);
    printf("tavo-push: material unpacked in %s\n", root.c_str());
  }
  material->setDelegate(nullptr);
  const std::string folder = root.empty() ? "" : FindMaterialFolder(root);
  if (folder.empty()) {
    fprintf(stderr, "tavo-push: --material-url %s holds no material.json\n",
            shown.c_str());
  }
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  struct sigaction action = {};
  action.sa_handler = &OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // The SDK's log on the console down to debug lines, or not at all.
  TavoLiveBase::setConsoleEnable(options.verbose);
  if (options.verbose)
    TavoLiveBase::setLogLevel(kVerboseLogLevel);
  // Off screen when there is no display to draw on.
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
    setenv("EGL_PLATFORM", "surfaceless", 0);

  if (!options.ntp.empty() || !options.report_endpoint.empty()) {
    TavoLiveServiceHosts hosts;
    hosts.timeServers = options.ntp;
    hosts.reportEndpoint = options.report_endpoint;
    TavoLiveServiceSettings::setServiceHosts(hosts);
  }

  // The application's own media in the streaming mode.
  std::unique_ptr<Y4mReader> extern_video;
  std::optional<WavPcm> extern_audio;
  const bool extern_input = !options.extern_video.empty();
  if (extern_input) {
    extern_video = std::make_unique<Y4mReader>();
    if (!extern_video->Open(options.extern_video)) {
      fprintf(stderr, "tavo-push: cannot read %s (4:2:0 YUV4MPEG2)\n",
              options.extern_video.c_str());
      return 2;
    }
    extern_audio = ReadWav(options.extern_audio);
    if (!extern_audio) {
      fprintf(stderr, "tavo-push: cannot read %s (16-bit PCM WAV)\n",
              options.extern_audio.c_str());
      return 2;
    }
  }
  // The microphone: through the SDK's public input, unless the clicks of
  // --av-marks are mixed into it.
  if (extern_input) {
    // No microphone in the streaming mode.
  } else {
    const bool ok = options.audio == "sine"
                        ? (TavoLiveMicrophoneInput::useSine(440.0, 6000), true)
                        : TavoLiveMicrophoneInput::useWavFile(options.audio);
    if (!ok) {
      fprintf(stderr, "tavo-push: cannot read %s (16-bit PCM WAV)\n",
              options.audio.c_str());
      return 2;
    }
    // Flashes and clicks for the A/V offset check.
    TavoLiveMicrophoneInput::setSyncMarks(options.av_marks);
  }

  auto config = TavoLivePushConfig::initWithResolution(options.resolution);
  // The back camera: the synthetic camera, like a desk camera, faces the
  // scene. A front camera's picture is mirrored as a selfie view is, the
  // pushed one too unless the push mirror turns it back, and a viewer
  // would read the scene's text reversed.
  config->cameraType = 0;
  // The size's preset turned on its side (720p: 1280x720).
  if (options.landscape)
    config->orientation = 1;
  if (extern_input) {
    // The file's own size and rate: a landscape file pushes landscape.
    config->externMainStream = true;
    config->externVideoFormat = 5;  // I420
    config->orientation =
        extern_video->width() > extern_video->height() ? 1 : 0;
    if (options.fps <= 0)
      options.fps = std::clamp(extern_video->Fps(), 1, 60);
  }
  if (options.fps > 0) {
    // The engine's presets would otherwise pick the frame rate of the size.
    config->qualityMode = TavoLivePushQualityModeCustom;
    config->fps = options.fps;
    config->minFps = std::min(config->minFps, options.fps);
  }
  if (options.software_encoder)
    config->videoEncoderMode = 1;
  if (options.bitrate_kbps > 0 || options.min_bitrate_kbps > 0) {
    // The presets of the other quality modes would overwrite the bitrates.
    config->qualityMode = TavoLivePushQualityModeCustom;
    if (options.bitrate_kbps > 0)
      config->setTargetVideoBitrate(options.bitrate_kbps);
    if (options.min_bitrate_kbps > 0)
      config->setMinVideoBitrate(options.min_bitrate_kbps);
    const int target = config->targetVideoBitrate();
    const int floor = config->minVideoBitrate();
    if (floor > target) {
      fprintf(stderr,
              "tavo-push: the minimum bitrate %d is above the target %d\n",
              floor, target);
      Usage(stderr);
      return 2;
    }
    // The encoder starts at the size's figure, kept within the two.
    config->setInitialVideoBitrate(
        std::clamp(config->initialVideoBitrate(), floor, target));
  }
  if (options.gop_s > 0)
    config->videoEncodeGop = options.gop_s;
  if (!options.watermark.empty()) {
    if (!std::filesystem::is_regular_file(options.watermark)) {
      fprintf(stderr, "tavo-push: cannot read %s\n", options.watermark.c_str());
      return 2;
    }
    config->addWatermarkWithPath(options.watermark, 0.05, 0.05, 0.25);
  }
  // Every argument has passed the checks above; nothing has started.
  if (options.check_args)
    return 0;
  std::unique_ptr<OverlayDump> overlay;
  if (!options.debug_overlay.empty()) {
    overlay = std::make_unique<OverlayDump>(options.debug_overlay);
    TavoLivePusher::showDebugView();
  }
  // The package is fetched before anything starts: a push without it
  // would not be what was asked for.
  if (!options.material_url.empty()) {
    options.material = FetchMaterial(options.material_url);
    if (options.material.empty())
      return 1;
    if (!MaterialUsable(options, options.material))
      return 2;
  }
  // The file-fed camera is chosen before the pusher looks for cameras.
  if (!options.camera_file.empty())
    setenv("TAVO_CAMERA", ("file:" + options.camera_file).c_str(), 1);
  auto pusher = TavoLivePusher::initWithConfig(config);
  if (!pusher) {
    fprintf(stderr, "tavo-push: the pusher could not be created\n");
    return 1;
  }
  std::shared_ptr<EffectsFilter> effects;
  if (!options.effects.empty() || !options.material.empty()) {
    std::vector<Effect> list;
    if (!options.effects.empty())
      ParseEffects(options.effects, &list);
    effects = std::make_shared<EffectsFilter>(std::move(list), options.material,
                                              options.models);
    pusher->setCustomFilterDelegate(effects);
  }
  auto listener = std::make_shared<Listener>();
  pusher->setInfoDelegate(listener);
  pusher->setNetworkDelegate(listener);
  pusher->setErrorDelegate(listener);

  const TavoSize size = config->getPushResolution();
  auto view = TavoView::initWithFrame({{0, 0}, size});
  int r = pusher->startPreview(view);
  if (r != 0) {
    fprintf(stderr, "tavo-push: preview failed: %d (%s)\n", r, ReturnText(r));
    pusher->destory();
    return 1;
  }
  printf("tavo-push: pushing %dx%d at %d fps to %s\n",
         static_cast<int>(size.width), static_cast<int>(size.height),
         config->fps, TavoLiveURLTools::printableURL(options.url).c_str());
  fflush(stdout);
  // The start waits for the connection (up to its time-out): Ctrl-C in
  // that wait stops the push from here, which ends the connect at once.
  std::atomic<bool> start_done{false};
  std::thread start_watch([&] {
    while (!start_done && !g_interrupted)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (g_interrupted && !start_done)
      pusher->stopPush();
  });
  r = pusher->startPushWithURL(options.url);
  start_done = true;
  start_watch.join();
  if (r != 0 && g_interrupted) {
    printf("tavo-push: interrupted before the push started\n");
    pusher->stopPreview();
    pusher->destory();
    return 0;
  }
  if (r != 0) {
    // The start waits for the events raised before it returns: their cause
    // (a resolver or connect error, the server's refusal) says more than
    // the return code.
    const std::string cause = listener->cause();
    fprintf(stderr, "tavo-push: push failed: %d (%s)\n", r,
            cause.empty() ? ReturnText(r) : cause.c_str());
    pusher->stopPreview();
    pusher->destory();
    return 1;
  }

  std::unique_ptr<ExternFeeder> feeder;
  if (extern_input) {
    feeder = std::make_unique<ExternFeeder>(pusher, std::move(extern_video),
                                            std::move(*extern_audio));
    feeder->Start();
  }

  int64_t next_ms = NowMs() + 1000;
  int seconds = 0;
  bool said_started = false;
  int64_t started_ms = 0;
  while (!g_interrupted && !listener->failed() &&
         (options.duration_s == 0 || seconds < options.duration_s)) {
    const int64_t wait_ms = std::clamp<int64_t>(next_ms - NowMs(), 0, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    if (listener->TakeLost()) {
      const auto lost = pusher->getLivePushStatusSnapshot();
      printf("tavo-push: packets lost%s%s\n", lost ? ": " : "",
             lost ? (DroppedText(*lost) + " so far").c_str() : "");
      fflush(stdout);
    }
    if (listener->pushed() && !said_started) {
      said_started = true;
      started_ms = NowMs();
      // An RTMP push has no trace id: the line is left out then.
      const std::string trace_id = pusher->getTraceId();
      if (!trace_id.empty()) {
        printf("tavo-push: trace id %s\n", trace_id.c_str());
        fflush(stdout);
      }
    }
    // A second into the push: the first frames after the stream is added
    // may still be refused by the network SDK, and the SEI with them.
    if (options.sei && said_started && NowMs() - started_ms >= 1000) {
      const int sr =
          pusher->sendMessage(options.sei, options.sei_repeat, 0, false);
      printf("tavo-push: SEI of %zu bytes: %d%s%s\n", options.sei->size(), sr,
             sr ? " " : "", sr ? ReturnText(sr) : "");
      fflush(stdout);
      options.sei.reset();
    }
    if (NowMs() < next_ms)
      continue;
    next_ms += 1000;
    ++seconds;
    if (options.background_at_s > 0 &&
        (seconds == options.background_at_s ||
         seconds == options.background_at_s + options.background_for_s)) {
      const bool leaving = seconds == options.background_at_s;
      printf("tavo-push: application %s\n",
             leaving ? "in the background" : "in the foreground");
      // What the platform's notifications would call.
      if (leaving)
        pusher->applicationWillResignActive();
      else
        pusher->applicationDidBecomeActive();
    }
    if (effects && options.material_for_s > 0 &&
        seconds == options.material_for_s) {
      effects->RemoveMaterial();
      printf("tavo-push: material removed\n");
    }
    if (overlay && seconds % 3 == 0)
      overlay->Refresh();
    auto s = pusher->getLivePushStatusSnapshot();
    if (!s)
      continue;
    if (overlay)
      overlay->AppendReport(s->reportSlsStr);
    // Rates as encoded, then what left the socket over the last second
    // (a dark link shows here, not in the encoder's rate); bytes that left
    // and drops as the output counts them.
    printf(
        "[%4ds] state=%-7s fps=%2d video=%5d kbps audio=%3d kbps "
        "up=%5d kbps sent=%" PRIu64 " B dropped=%s\n",
        seconds, TavoLivePushStatusName(pusher->getLiveStatus()),
        s->videoEncodedFps, s->videoEncodedBitrate, s->audioEncodedBitrate,
        s->videoUploadBitrate + s->audioUploadBitrate,
        s->totalSizeOfUploadedPackets, DroppedText(*s).c_str());
    if (effects) {
      const double ms = effects->TakeMeanMs();
      if (ms >= 0)
        printf("[%4ds] effects=%.2f ms/frame\n", seconds, ms);
    }
    fflush(stdout);
  }
  if (g_interrupted)
    printf("tavo-push: interrupted, stopping\n");
  if (feeder) {
    feeder->Stop();
    printf("tavo-push: fed %d pictures\n", feeder->pictures());
  }

  bool snapshot_failed = false;
  if (!options.snapshot.empty()) {
    auto display = pusher->displayView();
    if (!display) {
      fprintf(stderr, "tavo-push: no picture for the snapshot\n");
      snapshot_failed = true;
    } else if (!display->writeLastPictureAsPng(options.snapshot)) {
      fprintf(stderr,
              "tavo-push: no snapshot written to %s (no picture, or the "
              "file could not be written)\n",
              options.snapshot.c_str());
      snapshot_failed = true;
    } else {
      printf("tavo-push: snapshot %s\n", options.snapshot.c_str());
    }
  }

  const bool pushed = listener->pushed();
  // Whatever state the push is in (connecting, reconnecting, paused), the
  // stop ends it.
  const int status = pusher->getLiveStatus();
  if (status >= TavoLivePushStatusPushRequested &&
      status != TavoLivePushStatusStopRequested) {
    pusher->stopPush();
    // The stop is confirmed by an event; the server gets a clean end of
    // stream meanwhile.
    const int64_t deadline_ms = NowMs() + 3000;
    while (!listener->stopped() && NowMs() < deadline_ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pusher->stopPreview();
  pusher->destory();
  pusher.reset();
  if (overlay) {
    TavoLivePusher::hideDebugView();
    overlay.reset();
  }
  // The last reports (the stop's among them) leave before the process does.
  if (!options.report_endpoint.empty())
    ZephLiveEventReportUtil::sharedInstance().waitForPendingReports(5000);
  TavoLiveMicrophoneInput::setSyncMarks(false);
  TavoLiveMicrophoneInput::useSilence();

  if (effects && !effects->FaceResults().empty())
    printf("tavo-push: %s\n", effects->FaceResults().c_str());
  if (listener->failed() || snapshot_failed)
    return 1;
  if (!pushed && !g_interrupted) {
    fprintf(stderr, "tavo-push: the push never started\n");
    return 1;
  }
  printf("tavo-push: done after %d s\n", seconds);
  return 0;
}
