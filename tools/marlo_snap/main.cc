// marlo-snap: runs the effects engine on a picture (PNG) or on the frames of
// a Y4M file and writes the result, and the input and result side by side,
// as PNG files. Built on the public MarloEngine with pixel buffers.
//
//   marlo-snap --in face.png --out out.png --set white=0.6,lut=t.png:0.8
//   marlo-snap --in clip.y4m --out out.png --frames 30 --every 10
//   marlo-snap --in face.png --out out.png --faces faces.json --set pouch=1
//   marlo-snap --in face.png --out out.png --faces faces.json \
//       --set makeup.mouth=lips.png:0.8:3,makeup.blush=blush.png:0.6
//   marlo-snap --in room.png --out w.png --set writing,hands \
//              --hands tools/marlo_snap/writing_hand.json --frames 50 --every 5
//   marlo-snap --in face.png --out out.png --faces faces.json \
//       --set faceshape.BigEye=0.6,faceshape.ThinFace=0.5
//   marlo-snap --in figure.png --out out.png --poses figure.txt \
//       --set bodyshape.ThinWaist=1,bodyshape.LongLag=0.5
//   marlo-snap --in face.png --out out.png --faces faces.json \
//       --material PACKAGE_FOLDER --frames 3
//   marlo-snap --in room.png --out out.png --segment person.png \
//       --set background=beach.png            (or background=blur)
//
// --faces (a developer option) installs the scripted face double with that
// script (algorithm/testing/scripted_nexa_face.h), since no trained face
// weights exist here; the face effects of --set then see its faces.
// tools/marlo_snap/make_face_picture.py writes a synthetic face picture
// with the script of its landmarks (face shape and makeup need a face laid
// out like one); their effect shows from the second frame (--frames 2).
// --hands likewise installs the scripted hand double
// (algorithm/testing/scripted_nexa_hand.h) for the gesture and AR-writing
// detectors; --set hands and --set writing then see its hands. Script
// points are in the detectors' image pixels: a 720 × 1280 picture is seen
// at 360 × 640, the size writing_hand.json (a wave, then a circle) is for.
// --poses (the same for bodies) installs the scripted pose double: the file
// holds one pose record per line, the numbers the pose engine writes (the
// body count; per body its label and 18 joints as x y score; then the
// posture and the sport count), the last line repeating.
//
// --segment (likewise) stands in for the segmentation runtime: the person
// mask of every frame is the picture MASK (bright = person, scaled to the
// frame), so background replacement and blurring can be seen without a
// trained model; the mask shows from the second frame (--frames 2).
//
// --models DIR names a model pack folder (nexa/, bokeh/, ...; see
// marlo-test-models) for the effects that need a vision model, in place of
// the stand-ins.
//
// --material adds a material package folder (stickers, a colour filter);
// stickers that follow a face need --faces or --models. Frames follow one
// another in real time, as the sticker's timeline does.
//
// Writes OUT (the last frame's result) and OUT with "_side" before its
// extension; with --every K also every K-th frame as OUT with "_NNN".
// Every effect and package is checked first, as tavo-push checks them: a
// file that is not a usable picture, an effect that draws nothing alone or
// whose model is missing (without a stand-in) is refused with the reason.
// Exit status 0 on success, 1 when the engine failed or drew nothing on the
// last frame (code 3, or a result with no pixel changed), 2 for bad arguments,
// refused effects or unreadable input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_sample_buffer.h"
#include "effects_list/effects_check.h"
#include "effects_list/effects_list.h"
#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_nexa_ar_writing.h"
#include "marlo/algorithm/alg_nexa_gesture_detect.h"
#include "marlo/algorithm/testing/scripted_nexa_face.h"
#include "marlo/algorithm/testing/scripted_nexa_hand.h"
#include "marlo/algorithm/testing/scripted_pose.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"

namespace {

struct Options {
  std::string in;
  std::string out;
  std::string faces;
  std::string hands;
  std::string poses;
  std::string material;
  std::string segment;
  std::string models;
  std::vector<Effect> effects;
  int frames = 1;
  int every = 0;
};

void Usage(FILE* out) {
  fprintf(out,
          "usage: marlo-snap --in picture.png|frame.y4m --out out.png\n"
          "                  [--set smooth=V,white=V,red=V,lut=FILE:V,auto,\n"
          "                         makeup.TYPE=FILE[:ALPHA[:BLEND]],\n"
          "                         faceshape.NAME=V,bodyshape.NAME=V]\n"
          "                  [--frames N --every K]\n"
          "                  [--faces faces.json] [--hands hands.json]\n"
          "                  [--poses RECORDS.txt] [--segment MASK.png]\n"
          "                  [--models DIR]\n"
          "                  [--material DIR]\n");
}

std::optional<int> ParseCount(const char* text, int min) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (!*text || *end || v < min || v > 1000000)
    return std::nullopt;
  return static_cast<int>(v);
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      exit(0);
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "marlo-snap: %s needs a value\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--in") {
      o->in = value;
    } else if (arg == "--out") {
      o->out = value;
    } else if (arg == "--faces") {
      o->faces = value;
    } else if (arg == "--poses") {
      o->poses = value;
    } else if (arg == "--hands") {
      o->hands = value;
    } else if (arg == "--material") {
      // Against the working directory, where the check reads it.
      o->material = AbsoluteFile(value);
    } else if (arg == "--models") {
      o->models = AbsoluteFile(value);
    } else if (arg == "--segment") {
      o->segment = value;
    } else if (arg == "--set") {
      if (!ParseEffects(value, &o->effects)) {
        fprintf(stderr, "marlo-snap: bad --set %s\n", value);
        return false;
      }
    } else if (arg == "--frames" || arg == "--every") {
      auto v = ParseCount(value, arg == "--frames" ? 1 : 0);
      if (!v) {
        fprintf(stderr, "marlo-snap: bad %s %s\n", arg.c_str(), value);
        return false;
      }
      (arg == "--frames" ? o->frames : o->every) = *v;
    } else {
      fprintf(stderr, "marlo-snap: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  if (o->in.empty() || o->out.empty()) {
    fprintf(stderr, "marlo-snap: --in and --out are required\n");
    return false;
  }
  return true;
}

// The frames of a Y4M file (4:2:0), each turned into RGBA.
class Y4mReader {
 public:
  bool Open(const std::string& path) {
    in_.open(path, std::ios::binary);
    std::string header;
    if (!in_ || !std::getline(in_, header) ||
        header.rfind("YUV4MPEG2 ", 0) != 0) {
      return false;
    }
    for (size_t p = 0; p < header.size();) {
      const size_t end = std::min(header.find(' ', p), header.size());
      const std::string token = header.substr(p, end - p);
      if (!token.empty() && token[0] == 'W')
        width_ = atoi(token.c_str() + 1);
      if (!token.empty() && token[0] == 'H')
        height_ = atoi(token.c_str() + 1);
      if (token.rfind("C", 0) == 0 && token.rfind("C420", 0) != 0)
        return false;  // only 4:2:0
      p = end + 1;
    }
    return width_ > 0 && height_ > 0 && width_ % 2 == 0 && height_ % 2 == 0;
  }
  // The next frame; null at the end.
  std::shared_ptr<TavoImage> Next() {
    std::string line;
    if (!std::getline(in_, line) || line.rfind("FRAME", 0) != 0)
      return nullptr;
    const size_t luma = static_cast<size_t>(width_) * height_;
    std::vector<uint8_t> yuv(luma * 3 / 2);
    if (!in_.read(reinterpret_cast<char*>(yuv.data()), yuv.size()))
      return nullptr;
    auto image = std::make_shared<TavoImage>();
    image->width = width_;
    image->height = height_;
    image->rgba.resize(luma * 4);
    const uint8_t* u = yuv.data() + luma;
    const uint8_t* v = u + luma / 4;
    // BT.601 limited range, as the camera files are written.
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const int c = 298 * (yuv[y * width_ + x] - 16);
        const int d = u[(y / 2) * (width_ / 2) + x / 2] - 128;
        const int e = v[(y / 2) * (width_ / 2) + x / 2] - 128;
        uint8_t* p = &image->rgba[(static_cast<size_t>(y) * width_ + x) * 4];
        p[0] =
            static_cast<uint8_t>(std::clamp((c + 409 * e + 128) >> 8, 0, 255));
        p[1] = static_cast<uint8_t>(
            std::clamp((c - 100 * d - 208 * e + 128) >> 8, 0, 255));
        p[2] =
            static_cast<uint8_t>(std::clamp((c + 516 * d + 128) >> 8, 0, 255));
        p[3] = 255;
      }
    }
    return image;
  }

 private:
  std::ifstream in_;
  int width_ = 0;
  int height_ = 0;
};

std::shared_ptr<TavoPixelBuffer> ToBgra(const TavoImage& image) {
  auto picture = TavoPixelBuffer::create(image.width, image.height,
                                         TavoPixelBuffer::kBGRA);
  if (!picture)
    return nullptr;
  for (int y = 0; y < image.height; ++y) {
    uint8_t* row = picture->baseAddress() + y * picture->bytesPerRow();
    const uint8_t* src = &image.rgba[static_cast<size_t>(y) * image.width * 4];
    for (int x = 0; x < image.width; ++x) {
      row[x * 4 + 0] = src[x * 4 + 2];
      row[x * 4 + 1] = src[x * 4 + 1];
      row[x * 4 + 2] = src[x * 4 + 0];
      row[x * 4 + 3] = src[x * 4 + 3];
    }
  }
  return picture;
}

TavoImage ToImage(TavoPixelBuffer& picture) {
  TavoImage image;
  image.width = picture.width();
  image.height = picture.height();
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = picture.baseAddress() + y * picture.bytesPerRow();
    uint8_t* dst = &image.rgba[static_cast<size_t>(y) * image.width * 4];
    for (int x = 0; x < image.width; ++x) {
      dst[x * 4 + 0] = row[x * 4 + 2];
      dst[x * 4 + 1] = row[x * 4 + 1];
      dst[x * 4 + 2] = row[x * 4 + 0];
      dst[x * 4 + 3] = 255;
    }
  }
  return image;
}

// OUT with `suffix` before its extension.
std::string Beside(const std::string& out, const std::string& suffix) {
  const size_t dot = out.rfind('.');
  const size_t slash = out.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return out + suffix;
  return out.substr(0, dot) + suffix + out.substr(dot);
}

bool WriteBoth(const TavoImage& in,
               const TavoImage& out,
               const std::string& path) {
  TavoImage side;
  side.width = in.width * 2;
  side.height = in.height;
  side.rgba.assign(static_cast<size_t>(side.width) * side.height * 4, 0);
  side.drawImage(in, 0, 0);
  side.drawImage(out, in.width, 0);
  return out.writePNG(path) && side.writePNG(Beside(path, "_side"));
}

// The face detector of `engine` reads its faces from the script at `path`.
bool InstallFaceScript(const std::string& path, MarloEngine& engine) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  auto library = std::make_shared<marlo::algorithm::ScriptedNexaFace>();
  std::string error;
  if (!in || !library->LoadScript(text, &error)) {
    fprintf(stderr, "marlo-snap: bad face script %s: %s\n", path.c_str(),
            in ? error.c_str() : "cannot read");
    return false;
  }
  marlo::BeautyMediaEngine* fx = engine.beautyMediaEngine();
  if (!fx) {
    fprintf(stderr, "marlo-snap: the engine has no effects core\n");
    return false;
  }
  fx->GetAlgEngine()->SetBizFactoryForTesting(
      0, [library](marlo::algorithm::AlgEngine* alg) {
        return std::shared_ptr<marlo::algorithm::AlgBizBase>(
            std::make_shared<marlo::algorithm::AlgNexaFaceDetect>(alg,
                                                                  library));
      });
  return true;
}

// The gesture and AR-writing detectors of `engine` read their hands from
// the script at `path`.
bool InstallHandScript(const std::string& path, MarloEngine& engine) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  auto library = std::make_shared<marlo::algorithm::ScriptedNexaHand>();
  std::string error;
  if (!in || !library->LoadScript(text, &error)) {
    fprintf(stderr, "marlo-snap: bad hand script %s: %s\n", path.c_str(),
            in ? error.c_str() : "cannot read");
    return false;
  }
  marlo::BeautyMediaEngine* fx = engine.beautyMediaEngine();
  if (!fx) {
    fprintf(stderr, "marlo-snap: the engine has no effects core\n");
    return false;
  }
  using marlo::algorithm::AlgBizBase;
  using marlo::algorithm::AlgEngine;
  fx->GetAlgEngine()->SetBizFactoryForTesting(
      marlo::algorithm::AlgNexaGestureDetect::kBizType,
      [library](AlgEngine* alg) {
        return std::shared_ptr<AlgBizBase>(
            std::make_shared<marlo::algorithm::AlgNexaGestureDetect>(alg,
                                                                     library));
      });
  fx->GetAlgEngine()->SetBizFactoryForTesting(
      marlo::algorithm::AlgNexaArWriting::kBizType, [library](AlgEngine* alg) {
        return std::shared_ptr<AlgBizBase>(
            std::make_shared<marlo::algorithm::AlgNexaArWriting>(alg, library));
      });
  return true;
}

// The body detector of `engine` reads its pose records from `path`.
bool InstallPoseScript(const std::string& path, MarloEngine& engine) {
  std::ifstream in(path);
  auto pose = std::make_shared<marlo::algorithm::ScriptedPose>();
  std::string line;
  int records = 0;
  while (std::getline(in, line)) {
    std::vector<int32_t> record;
    const char* p = line.c_str();
    for (;;) {
      char* end = nullptr;
      const long v = strtol(p, &end, 10);
      if (end == p)
        break;
      record.push_back(static_cast<int32_t>(v));
      p = end;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r')
      ++p;
    if (*p) {
      fprintf(stderr, "marlo-snap: bad pose record %s:%d\n", path.c_str(),
              records + 1);
      return false;
    }
    if (record.empty())
      continue;
    pose->AddFrame(std::move(record));
    ++records;
  }
  if (!records) {
    fprintf(stderr, "marlo-snap: no pose record in %s\n", path.c_str());
    return false;
  }
  marlo::BeautyMediaEngine* fx = engine.beautyMediaEngine();
  if (!fx) {
    fprintf(stderr, "marlo-snap: the engine has no effects core\n");
    return false;
  }
  fx->GetAlgEngine()->SetBizFactoryForTesting(
      marlo::algorithm::AlgAiBodyDetect::kBizType,
      [pose](marlo::algorithm::AlgEngine* alg) {
        return std::shared_ptr<marlo::algorithm::AlgBizBase>(
            std::make_shared<marlo::algorithm::AlgAiBodyDetect>(alg, pose));
      });
  return true;
}

// The person mask of --segment, as the segmentation runtime would write it:
// one byte per pixel of the upright frame, 255 for the person.
struct PictureSegment {
  static PictureSegment& Get() {
    static PictureSegment s;
    return s;
  }
  static void* Create(int, const char*, bool) { return &Get(); }
  static int Destroy(void*) { return 0; }
  static int Feed(void* context,
                  const unsigned char*,
                  int width,
                  int height,
                  int rotation,
                  bool,
                  int& out_width,
                  int& out_height,
                  unsigned char* mask,
                  int) {
    const PictureSegment& s = *static_cast<PictureSegment*>(context);
    const bool sideways = rotation == 90 || rotation == 270;
    const int wr = sideways ? height : width;
    const int hr = sideways ? width : height;
    if (!s.picture || wr <= 0 || hr <= 0)
      return 1;
    const TavoImage& p = *s.picture;
    for (int y = 0; y < hr; ++y) {
      const int py = static_cast<int>(static_cast<int64_t>(y) * p.height / hr);
      for (int x = 0; x < wr; ++x) {
        const int px = static_cast<int>(static_cast<int64_t>(x) * p.width / wr);
        const uint8_t* c =
            &p.rgba[(static_cast<size_t>(py) * p.width + px) * 4];
        mask[static_cast<size_t>(y) * wr + x] =
            (c[0] + c[1] + c[2]) > 384 ? 255 : 0;
      }
    }
    out_width = wr;
    out_height = hr;
    return 0;
  }
  std::shared_ptr<TavoImage> picture;
};

// The segmentation algorithm of `engine` reads its masks from the picture
// at `path`.
bool InstallSegmentPicture(const std::string& path, MarloEngine& engine) {
  PictureSegment::Get().picture = TavoImage::imageWithContentsOfFile(path);
  if (!PictureSegment::Get().picture) {
    fprintf(stderr, "marlo-snap: cannot read the mask %s\n", path.c_str());
    return false;
  }
  marlo::BeautyMediaEngine* fx = engine.beautyMediaEngine();
  if (!fx) {
    fprintf(stderr, "marlo-snap: the engine has no effects core\n");
    return false;
  }
  static const marlo::algorithm::AirSegmentApi kApi = {
      PictureSegment::Create, PictureSegment::Destroy, PictureSegment::Feed};
  fx->GetAlgEngine()->SetBizFactoryForTesting(
      marlo::algorithm::AlgAISegment::kBizType,
      [](marlo::algorithm::AlgEngine* alg) {
        return std::shared_ptr<marlo::algorithm::AlgBizBase>(
            std::make_shared<marlo::algorithm::AlgAISegment>(alg, kApi));
      });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  const bool y4m = o.in.size() > 4 && o.in.substr(o.in.size() - 4) == ".y4m";
  Y4mReader reader;
  std::shared_ptr<TavoImage> still;
  if (y4m ? !reader.Open(o.in)
          : !(still = TavoImage::imageWithContentsOfFile(o.in))) {
    fprintf(stderr, "marlo-snap: cannot read %s\n", o.in.c_str());
    return 2;
  }

  auto config = std::make_shared<MarloEngineConfigInfo>();
  config->resRootPath = MARLO_SNAP_RESOURCES;
  if (!o.models.empty())
    config->modelRootPath = o.models;
  auto engine = MarloEngine::initWithConfigInfo(config);
  if (!o.faces.empty() && !InstallFaceScript(o.faces, *engine))
    return 2;
  if (!o.hands.empty() && !InstallHandScript(o.hands, *engine))
    return 2;
  if (!o.poses.empty() && !InstallPoseScript(o.poses, *engine))
    return 2;
  if (!o.segment.empty() && !InstallSegmentPicture(o.segment, *engine))
    return 2;
  // What cannot be drawn as asked is refused before anything is drawn, as
  // tavo-push does: the stand-ins of --faces, --hands, --poses and
  // --segment take the place of the models their effects need.
  const ModelCovered covered = [&o](int64_t type) {
    switch (type) {
      case kMarloBeautyTypeEffectMosaicing:
      case kMarloBeautyTypeFaceBuffing:
      case kMarloBeautyTypeMakeup:
      case kMarloBeautyTypeFaceShape:
      case kMarloBeautyTypeFaceDetect:
        return !o.faces.empty();
      case kMarloBeautyTypeHandGestureDetect:
      case kMarloEffectArWriting:
        return !o.hands.empty();
      case kMarloBeautyTypeBodyShape:
      case kMarloBeautyTypeBodyDetect:
        return !o.poses.empty();
      case kMarloBeautyTypeBackgroundProcess:
        return !o.segment.empty();
      default:
        return false;
    }
  };
  if (const std::string problem =
          CheckEffects(o.effects, config, "--models", covered);
      !problem.empty()) {
    fprintf(stderr, "marlo-snap: --set %s\n", problem.c_str());
    return 2;
  }
  if (!o.material.empty()) {
    if (const std::string problem =
            CheckMaterial(o.material, config, "--models", covered);
        !problem.empty()) {
      fprintf(stderr, "marlo-snap: --material %s refused: %s\n",
              o.material.c_str(), problem.c_str());
      return 2;
    }
  }
  ApplyEffects(o.effects, *engine);
  if (!o.material.empty())
    engine->addMaterialWithPath(o.material);
  std::shared_ptr<TavoImage> input = still;
  int code = kMarloResultOk;
  // Whether the last frame's result differs from what went in.
  bool changed = false;
  for (int i = 0; i < o.frames; ++i) {
    if (y4m) {
      std::shared_ptr<TavoImage> next = reader.Next();
      if (!next)
        break;
      input = next;
    }
    auto picture = ToBgra(*input);
    if (!picture) {
      fprintf(stderr, "marlo-snap: no picture of %dx%d\n", input->width,
              input->height);
      return 2;
    }
    const TavoImage before = ToImage(*picture);
    MEPixelBufferData frame;
    frame.bufferIn = frame.bufferOut = picture;
    code = engine->processPixelBuffer(&frame);
    // Nothing to draw leaves the picture as it was: still a result.
    if (code != kMarloResultOk && code != kMarloResultNothingRendered) {
      fprintf(stderr, "marlo-snap: frame %d failed with %d\n", i, code);
      engine->destroyEngine();
      return 1;
    }
    const TavoImage result = ToImage(*picture);
    changed = result.rgba != before.rgba;
    const bool last = i + 1 == o.frames;
    char suffix[16];
    snprintf(suffix, sizeof(suffix), "_%03d", i);
    if ((o.every > 0 && i % o.every == 0 &&
         !WriteBoth(*input, result, Beside(o.out, suffix))) ||
        (last && !WriteBoth(*input, result, o.out))) {
      fprintf(stderr, "marlo-snap: cannot write %s\n", o.out.c_str());
      engine->destroyEngine();
      return 2;
    }
  }
  engine->destroyEngine();
  // A result the engine did not draw is the input unchanged: not what was
  // asked for, whether the engine said so (code 3) or drew a frame that
  // changed no pixel.
  if ((code == kMarloResultNothingRendered || !changed) &&
      (!o.effects.empty() || !o.material.empty())) {
    fprintf(stderr,
            "marlo-snap: %s written, but the engine drew nothing on the last "
            "frame (code %d): the picture is unchanged\n",
            o.out.c_str(), code);
    return 1;
  }
  printf("marlo-snap: %s (code %d)\n", o.out.c_str(), code);
  return 0;
}
