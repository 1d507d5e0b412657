// The effects engine an application uses: it takes a configuration, queues
// the application's settings, takes frames as pixel buffers or GL textures
// and reports detection results to a delegate on the main queue.
//
//   auto config = std::make_shared<MarloEngineConfigInfo>();
//   auto fx = MarloEngine::initWithConfigInfo(config);
//   fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
//   fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 0.6f);
//   MEPixelBufferData frame;
//   frame.bufferIn = frame.bufferOut = picture;   // BGRA, processed in place
//   int code = fx->processPixelBuffer(&frame);     // kMarloResultOk
//   fx->destroyEngine();
//
// Setters only queue: the queue is applied in call order at the start of the
// next frame, on the thread that processes frames (the caller's, or the
// engine's pixel-process thread when the configuration asks for one).
// On a host's GL context (processTexture) the engine restores the GL state it
// changed before it returns, so the host draws on without re-binding.
#ifndef API_EFFECTS_MARLO_ENGINE_H_
#define API_EFFECTS_MARLO_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_sample_buffer.h"
#include "api/tavo_export.h"

namespace marlo {
class BeautyMediaEngine;
class MakeupComponent;
namespace algorithm {
class AutoFaceShapeData;
class BodyDetectData;
class FaceDetectData;
class FaceExpressionData;
class GestureData;
}  // namespace algorithm
}  // namespace marlo

class MarloEngine;

// Result codes of the frame entry points.
enum MarloResultCode : int {
  kMarloResultOk = 0,
  kMarloResultInvalidInput = 2,
  kMarloResultNothingRendered = 3,
  kMarloResultNotConfigured = 4,
  kMarloResultNoOutputTexture = -1,
};

// Formats of updateInputDataAndRunAlg; any other value is RGB.
enum MarloImageFormat : int {
  kMarloImageFormatNV21 = 1,
  kMarloImageFormatNV12 = 2,
  kMarloImageFormatRGBA = 3,
  kMarloImageFormatRGB = 4,
};

enum MarloBeautyType : int64_t {
  kMarloBeautyTypeSkinBuffing = 0,
  kMarloBeautyTypeFaceBuffing = 1,
  kMarloBeautyTypeMakeup = 2,
  kMarloBeautyTypeFaceShape = 3,
  kMarloBeautyTypeSkinWhiting = 4,
  kMarloBeautyTypeLUT = 5,
  kMarloBeautyTypeBackgroundProcess = 6,
  kMarloBeautyTypeAutoFiltering = 7,
  kMarloBeautyTypeBodyShape = 8,
  kMarloBeautyTypeHandGestureDetect = 9,
  kMarloBeautyTypeFaceExpressionDetect = 10,
  kMarloBeautyTypeHairRecolor = 11,
  kMarloBeautyTypeAutoFaceShape = 12,
  kMarloBeautyTypeFaceDetect = 13,
  kMarloBeautyTypeBodyDetect = 14,
  kMarloBeautyTypeEffectMosaicing = 16,
};

enum MarloBeautyParam : int64_t {
  kMarloBeautyParamSkinBuffing = 1,
  kMarloBeautyParamSkinSharpen = 2,
  kMarloBeautyParamSkinWhiting = 3,
  kMarloBeautyParamPouch = 4,
  kMarloBeautyParamNasolabialFolds = 5,
  kMarloBeautyParamLUT = 6,
  kMarloBeautyParamWhiteTeeth = 7,
  kMarloBeautyParamLipstick = 8,
  kMarloBeautyParamBlush = 9,
  kMarloBeautyParamLipstickColor = 10,
  kMarloBeautyParamLipstickGloss = 11,
  kMarloBeautyParamLipstickBrightness = 12,
  kMarloBeautyParamBrightenEye = 13,
  kMarloBeautyParamSkinRed = 14,
  kMarloBeautyParamWrinkles = 15,
  kMarloBeautyParamBrightenFace = 16,
  kMarloBeautyParamAutoLRate = 17,
  kMarloBeautyParamAutoARate = 18,
  kMarloBeautyParamAutoBRate = 19,
  kMarloBeautyParamNeck = 20,
  kMarloBeautyParamForehead = 21,
  kMarloBeautyParamHSVSaturation = 22,
  kMarloBeautyParamHSVContrast = 23,
  kMarloBeautyParamEffectMosaicing = 24,
};

struct TAVO_EXPORT MarloEngineConfigInfo {
  // The folder holding "marlo_res/"; unset or empty: the resource folder
  // shipped beside the SDK.
  std::optional<std::string> resRootPath;
  // The folder holding a model pack's folders (nexa/ for faces, bokeh/ for
  // the person mask, pose/, nexa_hand/, hair_segment/); unset or empty: the
  // pack MarloMaterial recorded, else marlo_res/models/ under the resource
  // folder. No models ship with the SDK.
  std::optional<std::string> modelRootPath;
  bool withContext = true;
  bool createContextSync = false;
  bool toScreen = false;
  bool autoSettingImgAngle = false;
  int64_t algInputMode = 0;
  bool runOnCustomThread = true;
  bool enableStats = true;
};

// A pixel-buffer frame. The input and output may be the same picture.
struct TAVO_EXPORT MEPixelBufferData {
  std::shared_ptr<TavoPixelBuffer> bufferIn;
  std::shared_ptr<TavoPixelBuffer> bufferOut;
  uint64_t inputAngle = 0;
  uint64_t outputAngle = 0;
  int64_t outputFlipAxis = 0;
  // The camera sample the input came from: its EXIF (ISO and brightness)
  // reaches the vision algorithms.
  std::shared_ptr<TavoSampleBuffer> sampleBufferIn;
};

struct TAVO_EXPORT METextureData {
  uint32_t inputTextureID = 0;
  // 0: the engine picks its own output texture and writes its name here.
  uint32_t outputTextureID = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct TAVO_EXPORT MEGestureData {
  int64_t gesture = 0;
  int64_t action = 0;
};

struct TAVO_EXPORT MEFaceExpressionData {
  int64_t expression = 0;
};

struct TAVO_EXPORT MEAutoFaceShapeData {
  int64_t status = 0;
  float yaw = 0.f;
  float pitch = 0.f;
  float roll = 0.f;
};

struct TAVO_EXPORT MEFaceInfoItem {
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
  } faceRect;
  struct YPR {
    float yaw = 0.f, pitch = 0.f, roll = 0.f;
  } faceYPR;
};

struct TAVO_EXPORT MEFaceInfoData {
  int32_t faceCount = 0;
  // Unset when there is no face.
  std::optional<std::vector<MEFaceInfoItem>> faceInfoItems;
};

struct TAVO_EXPORT MEBodyInfoData {
  int32_t bodyPoseType = 0;
  int32_t bodySportType = 0;
  int32_t sportCount = 0;
};

// An effect that cannot work: a model it needs is not where the engine
// looks for it.
struct TAVO_EXPORT MEModelMissingData {
  // The effect's MarloBeautyType; kMarloEffectArWriting for AR writing.
  int64_t beautyType = 0;
  std::string model;   // the file's name, e.g. "face.model"
  std::string folder;  // the folder it was looked for in
  // "not found", or why the file there does not load (empty, the wrong
  // size, damaged, another network's file).
  std::string reason = "not found";
};

// The effect id of AR writing in MEModelMissingData (it has no beauty type).
inline constexpr int64_t kMarloEffectArWriting = -1;

// Detection results, always called on the main queue, in the order they
// were found. Methods not overridden receive nothing.
class TAVO_EXPORT MarloEngineDelegate {
 public:
  virtual ~MarloEngineDelegate() = default;
  virtual void marloEngineDidDetectGesture(MarloEngine& engine,
                                           const MEGestureData& gesture) {}
  virtual void marloEngineDidDetectFaceExpression(
      MarloEngine& engine,
      const MEFaceExpressionData& expression) {}
  virtual void marloEngineDidChangeAutoFaceShapingStatus(
      MarloEngine& engine,
      const MEAutoFaceShapeData& status) {}
  virtual void marloEngineDidDetectFaceInfo(MarloEngine& engine,
                                            const MEFaceInfoData& faces) {}
  virtual void marloEngineDidDetectBodyInfo(MarloEngine& engine,
                                            const MEBodyInfoData& body) {}
  // Once per engine and effect, when the effect is switched on without a
  // model it needs: it then draws nothing and no detection runs for it.
  virtual void marloEngineDidMissModel(MarloEngine& engine,
                                       const MEModelMissingData& missing) {}
};

class TAVO_EXPORT MarloEngine
    : public std::enable_shared_from_this<MarloEngine> {
 public:
  struct Impl;

  // "2.4.0-kavi-full".
  static std::string getVersion();
  static std::shared_ptr<MarloEngine> init();
  // Null `config` gives an engine that is configured later.
  static std::shared_ptr<MarloEngine> initWithConfigInfo(
      std::shared_ptr<MarloEngineConfigInfo> config);
  // Calls destroyEngine.
  ~MarloEngine();
  MarloEngine(const MarloEngine&) = delete;
  MarloEngine& operator=(const MarloEngine&) = delete;

  // Checks an application can make before it sets an effect, against the
  // same rules the engine applies.
  // The model an effect of `beautyType` (or kMarloEffectArWriting) would
  // miss with `config` (null: the defaults); nullopt when it needs none or
  // has them all.
  static std::optional<MEModelMissingData> missingModelForBeautyType(
      int64_t beautyType,
      const std::shared_ptr<MarloEngineConfigInfo>& config);
  // The checks and the setters read a file name alike: an absolute name as
  // it is; a relative one in the resource folder when it is there (the
  // configuration's resRootPath for the setters, the default folder for
  // the checks), else in the working directory at the call.
  //
  // Why the file at `path` cannot be drawn as a picture (green screen,
  // backdrop, background, makeup): not a regular file, not a PNG or JPEG,
  // over the picture size limit (4096 on a side, 64 MiB of file) or not
  // decoding; "" when it can. The header decides before the file is read.
  static std::string checkImagePath(const std::string& path);
  // Why the picture at `path` cannot be a look-up table: checkImagePath's
  // reasons, its size against the 512x512 layout the filter reads, or grey
  // (a table maps colours: a grey one turns every picture grey); "" when it
  // can.
  static std::string checkLutImage(const std::string& path);
  // Why the material package in `folder` would draw nothing or not as
  // written: no regular material.json, the parser's message with its byte
  // offset, or the first thing it names that cannot be used (no modules,
  // members of the wrong type, missing pictures or pictures over the size
  // limit, paths or links leaving the package); "" when it can be drawn.
  static std::string checkMaterialPath(const std::string& folder);
  // The effects whose models the package in `folder` needs: the face
  // detection (kMarloBeautyTypeFaceDetect) for stickers following a face
  // and face triggers, makeup (kMarloBeautyTypeMakeup) for its makeup
  // modules, the hand detection (kMarloBeautyTypeHandGestureDetect) and
  // the person mask (kMarloBeautyTypeBackgroundProcess); pass each to
  // missingModelForBeautyType. Empty for a package that needs none or
  // cannot be read.
  static std::vector<int64_t> beautyTypesOfMaterialPath(
      const std::string& folder);

  // Only the first non-null configuration counts; it is held, not copied,
  // so later changes to its fields are seen.
  void updateConfigInfo(std::shared_ptr<MarloEngineConfigInfo> config);
  // The effects engine, made on the first call.
  marlo::BeautyMediaEngine* beautyMediaEngine();
  // Stops device motion and the pixel-process thread and releases the
  // effects engine (on the thread that used it). Configuration, delegate,
  // detection flags and pending settings stay. Harmless when repeated.
  void destroyEngine();
  void clearEngine();

  // Frames. Each returns its own MarloResultCode.
  int processPixelBuffer(MEPixelBufferData* data);
  int processPixelBufferData(MEPixelBufferData* data);
  int processTexture(METextureData* data);
  void updateInputDataAndRunAlg(uint8_t* data,
                                int64_t imgFormat,
                                int32_t width,
                                int32_t height,
                                int32_t stride,
                                int32_t inputAngle,
                                int32_t outputAngle,
                                int32_t flipAxis);
  // A picture of `pixelFormat` (TavoPixelBuffer's codes) and `size`
  // (truncated); null when refused.
  static std::shared_ptr<TavoPixelBuffer> createPixelBuffer(
      uint32_t pixelFormat,
      TavoSize size);

  // Setters: queued, applied at the next frame.
  void setMarloBeautyType(int64_t type, bool enable);
  void setMarloBeautyType(int64_t type, bool enable, int64_t mode);
  // Values above 1.0 are queued as 1.0.
  void setMarloBeautyParams(int64_t param, float value);
  void setLutImagePath(const std::optional<std::string>& path);
  void setFaceShape(int64_t type, float value);
  void setBodyShape(int64_t type, float value);
  void setMakeupWithType(int64_t type,
                         const std::optional<std::vector<std::string>>& paths,
                         int64_t blendType);
  void setMakeupWithType(int64_t type,
                         const std::optional<std::vector<std::string>>& paths,
                         int64_t blendType,
                         int32_t fps);
  void setMakeupAlphaWithType(int64_t type, bool female, float alpha);
  void setMakeupBlendWithType(int64_t type, int64_t blendType);
  void resetAllMakeupType();
  void setHairColorWithRed(float red, float green, float blue);
  void addMaterialWithPath(const std::optional<std::string>& path);
  void removeMaterialWithPath(const std::optional<std::string>& path);
  void setGreenScreen(const std::optional<std::string>& bgImgPath,
                      bool blueScreenEnabled,
                      float threshold,
                      bool autoThresholdEnabled,
                      int64_t backgroundProcessType);
  void setPureColorToBackground(const std::optional<std::string>& bgImgPath,
                                int64_t colorType,
                                float threshold);
  void setSegmentBackground(const std::optional<std::string>& bgImgPath,
                            bool flipX,
                            bool flipY);
  void setSegmentBackgroundProcessType(int64_t type);
  void setSegmentPerformanceMode(int64_t mode);
  void setAISegmentForegroundPadding(int32_t padding);
  void setARWriting(bool enable, int32_t mode);
  void setInputFlip(int64_t flip);
  void setFaceRenderFlipY(bool renderFlipY, bool faceInfoFlipY);
  void setBodyDetectSportType(int32_t type);
  void clearBodySportCount();
  void powerSavingEnabled(bool enable);
  void setScreenViewportWithOriginX(int32_t x,
                                    int32_t y,
                                    int32_t width,
                                    int32_t height);
  void setOutputRectWithOriginX(int32_t x,
                                int32_t y,
                                int32_t width,
                                int32_t height);
  void showFaceDetectPoint(bool show);
  void showBodyDetectPoint(bool show);
  void showHandDetectPoint(bool show);
  void showMakeupLine(bool show);
  void showARWritingDetectPoint(bool show);
  // The effects engine's makeup component (its render chain holds it);
  // when it has none, one is made and left disabled. Null without an
  // effects engine.
  marlo::MakeupComponent* getMakeupComponent();

  // Read from the effects engine at once (made first when missing, on the
  // pixel-process thread when it runs); a queued value is not seen yet.
  float getMarloBeautyParams(int64_t param);
  bool getMarloBeautyEnabledState(int64_t type);

  // Result handlers, called by the registered observers.
  // Posts the first hand's gesture and action; nothing without a hand.
  void didDetectGesture(const marlo::algorithm::GestureData& result);
  void didDetectFaceExpression(
      const marlo::algorithm::FaceExpressionData& result);
  void didAutoFaceShape(const marlo::algorithm::AutoFaceShapeData& result);
  // Posts for every result, also with no face.
  void didDetectFace(const marlo::algorithm::FaceDetectData& result);
  // Posts for every result, also with no body.
  void didDetectBody(const marlo::algorithm::BodyDetectData& result);

  std::shared_ptr<MarloEngineDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<MarloEngineDelegate>& delegate);
  const std::shared_ptr<MarloEngineConfigInfo>& configInfo() const;
  bool didProcessTexture() const;
  bool motionObserveActived() const;
  bool pixelProcessThreadActived() const;
  bool customViewport() const;
  bool customOutRect() const;
  int32_t cameraRotate() const;
  int64_t processPixelBufferResultCode() const;
  // The thread the effects engine was made on.
  std::thread::id renderThread() const;
  bool openHandGestureDetect() const;
  bool openFaceExpressionDetect() const;
  bool openAutoFaceShape() const;
  bool openFaceDetect() const;
  bool openBodyDetect() const;

  // Applies the queued settings in call order; the frame paths call it
  // first thing after their input checks.
  void updateSettingsInternal();
  void setMarloBeautyTypeInternal(int64_t type, bool enable, int64_t mode);
  // Tells the delegate (once per effect) and the log when an effect just
  // switched on lacks a model.
  void reportMissingModelInternal(int64_t beautyType);
  void startPixelProcessThread();
  void startRetainCameraRotate();
  void stopRetainCameraRotate();

  Impl& impl() { return *impl_; }

 private:
  MarloEngine();
  // The camera rotation for a gravity sample; `current` when the angle is
  // 180 exactly or not a number.
  static int32_t CameraRotateForGravity(double gx, double gy, int32_t current);
  static uint8_t AlgImageFormat(int64_t format);
  void UpdateOutRectAndViewport(int32_t w, int32_t h);
  int PixelBufferFrame(MEPixelBufferData* data);
  bool* DetectionFlag(int64_t type);
  // A file name a setter was given, as the engine will look for it: see
  // the checks above.
  std::string ResolvedName(const std::optional<std::string>& name);
  std::vector<std::string> ResolvedNames(
      const std::optional<std::vector<std::string>>& names);
  bool RegisterObserver(int64_t type);
  void UnregisterObservers(const char* name);
  // On the pixel-process thread when it runs, else here.
  void OnFrameThread(const std::function<void()>& task);
  void PostToDelegate(
      std::function<void(MarloEngine&, MarloEngineDelegate&)> call);

  std::unique_ptr<Impl> impl_;
};

#endif  // API_EFFECTS_MARLO_ENGINE_H_
