// Result records that several algorithms and their consumers share: the
// triangle mesh and its face variant with the eye mask, the segmentation
// mask, the automatic face-shape progress and the face expressions; and
// the texture holders that turn a record's 8-bit single-channel image into
// a texture on the GL thread.
//
//   auto mask = CreateRef<Face3dMaskInfo>(context);   // engine context
//   mask->pixels = eye_mask; mask->size = {w, h, 0};
//   SharedRef<RHITexture2D>& texture = mask->GetTexture();  // GL thread
//
// A record is filled on the thread that runs its algorithm and handed to
// the observers there; nothing in it is locked (AlgResult's in-use count
// aside).
#ifndef MARLO_ALGORITHM_ALG_RESULT_DATA_H_
#define MARLO_ALGORITHM_ALG_RESULT_DATA_H_

#include <stdint.h>

#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/engine/math_types.h"
#include "marlo/engine/ref.h"

namespace marlo {

class CommonEntry;
class RHITexture2D;

namespace algorithm {

// An 8-bit single-channel image on the CPU and the texture made from it.
// The pixels belong to the producer. The texture is made in format 10 on
// an OpenGL ES 3 device and 13 on ES 2, of `size`, from the device of the
// holder's context.
class SingleChannelTextureHolder {
 public:
  SingleChannelTextureHolder(const SingleChannelTextureHolder&) = delete;
  SingleChannelTextureHolder& operator=(const SingleChannelTextureHolder&) =
      delete;

  // Made when missing or when `recreate` is set (which it clears); else
  // the pixels are uploaded (see the subclasses). May hold null when the
  // texture could not be made; the next call tries again.
  SharedRef<RHITexture2D>& GetTexture();
  // A new texture from the pixels replaces the old one.
  void CreateTexture();

  uint8_t* pixels = nullptr;
  AlgSize size;  // depth 0
  SharedRef<RHITexture2D> texture;
  bool changed = true;   // new pixels since the last upload
  bool recreate = true;  // the size changed since the texture was made

 protected:
  explicit SingleChannelTextureHolder(bool upload_every_call);
  ~SingleChannelTextureHolder();
  virtual CommonEntry* HolderContext() const = 0;

 private:
  void Upload();

  const bool upload_every_call_;
};

// Uploads the pixels on every call.
class ImageTextureHolder : public SingleChannelTextureHolder {
 protected:
  ImageTextureHolder() : SingleChannelTextureHolder(true) {}
};

// Uploads the pixels only when `changed` is set, and clears it.
class MaskTextureHolder : public SingleChannelTextureHolder {
 protected:
  MaskTextureHolder() : SingleChannelTextureHolder(false) {}
};

// A triangle mesh for the renderer: vertex i of `vertices` is drawn where
// it is and samples the frame at vertex i of `tex_coords`.
class TriangleShapeData : public Ref {
 public:
  std::vector<float> vertices;
  std::vector<float> tex_coords;
  std::vector<int16_t> indices;  // three per triangle
};

// The bodies of one frame: 18 joints per body in the detector's joint
// order (output coordinates), the joint scores (score x 100; below 1 the
// joint is unusable), one label per body (stable while a body is
// followed), and the posture or the sport's repetition count.
class BodyDetectData : public AlgResult {
 public:
  int32_t body_count = 0;
  int32_t posture = 0;
  int32_t sport_type = 0;
  int32_t sport_count = 0;
  std::vector<Vec2> joints;
  std::vector<int32_t> joint_scores;
  std::vector<int32_t> body_labels;
};

// Base of the extra data attached to a face mesh.
class Face3DExtraInfo : public Ref {};

// The eye mask that goes with the eyeball makeup mesh.
class Face3dMaskInfo : public Face3DExtraInfo, public ImageTextureHolder {
 public:
  int32_t iris_low = 0;  // iris grey thresholds
  int32_t iris_high = 0;

 protected:
  CommonEntry* HolderContext() const override { return GetContext(); }
};

// The mesh of every face. A copy shares `mask_info`.
class Face3dData : public TriangleShapeData {
 public:
  AlgSize size_record;                    // the space the vertices are in
  std::vector<std::vector<float>> poses;  // (yaw, pitch, roll) per face
  int32_t reserved_value = 0;
  int32_t face_count = 0;
  SharedRef<Face3DExtraInfo> mask_info;
};

// A person or hair mask of the upright frame, 0 background to 255.
class SegmentData : public AlgResult, public MaskTextureHolder {
 public:
  AlgSize mask_size;  // of the mask just published; `size` is the texture's
  int64_t input_angle = 0;
  int64_t output_angle = 0;
  int64_t flip_axis = 0;
  bool upside_down = false;

 protected:
  CommonEntry* HolderContext() const override { return GetContext(); }
};

// Progress of the automatic face shape.
class AutoFaceShapeData : public AlgResult {
 public:
  enum Status : int32_t {
    kSwitchedOn = 0,
    kSearching = 1,
    kDelivered = 2,
    kSwitchedOff = 3,
  };
  int32_t status = kSwitchedOn;
  float yaw = 0.f;  // radians, of the face the search last looked at
  float pitch = 0.f;
  float roll = 0.f;
};

// The expression codes found in one frame, in the order they were found.
// The face detector's result for the application: per face, the box as the
// detector saw it and the head pose (yaw, pitch, roll in radians).
class FaceDetectData : public AlgResult {
 public:
  int32_t face_count = 0;
  std::vector<Vec3> poses;
  std::vector<Rect> rects;
};

class FaceExpressionData : public AlgResult {
 public:
  void AddExpression(int32_t code) { expressions.push_back(code); }
  std::vector<int32_t> expressions;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_RESULT_DATA_H_
