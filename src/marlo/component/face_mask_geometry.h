// Geometry of the face, neck and forehead masks and of the enlarged face
// box: the triangle lists over the 106 landmarks (one copy per face), the
// points the neck and forehead masks add below the chin and above the
// brows, the face box enlargement, and the reader of the face mask's
// texture-coordinate file.
#ifndef MARLO_COMPONENT_FACE_MASK_GEOMETRY_H_
#define MARLO_COMPONENT_FACE_MASK_GEOMETRY_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/engine/math_types.h"

namespace marlo {

inline constexpr int kMaskPointsPerFace = 106;

// The triangle lists of one face (landmark numbers): 176, 9 and 11
// triangles.
const std::vector<uint16_t>& FaceMeshBaseIndices();
const std::vector<uint16_t>& NeckBaseIndices();
const std::vector<uint16_t>& ForeheadBaseIndices();

// Grows `table` to `faces` copies of `base` (copy f adds 106 × f to every
// index); copies already there stay, and the table never shrinks. Returns
// whether it grew.
bool GrowMaskIndexTable(const std::vector<uint16_t>& base,
                        int faces,
                        std::vector<uint16_t>* table);

// For every face of 106 points: P104 = 2·P10 − P32, P105 = 2·P22 − P0
// (points below the chin).
void AddNeckPoints(std::vector<Vec2>* points);
// For every face: P103 and P105 extrapolated up the jaw line, P104 their
// midpoint, and the brows pushed away from points 74 and 77.
void AddForeheadPoints(std::vector<Vec2>* points);

// The face box grown by a sixth of its width on each side and 60 % in
// height; without the flip, half the extra height goes above.
Rect EnlargeFaceBox(const Rect& box, bool render_flip_y);

// The texture-coordinate file: the number 240, then exactly 106 pairs of
// finite numbers (u, v). False with `error` naming `file_name` and the
// line on anything else; `out` is then left empty, so that no mask is drawn
// from a partial table.
bool ParseFaceTexCoords(const std::string& text,
                        const std::string& file_name,
                        std::vector<Vec2>* out,
                        std::string* error);

class FileUtil;

// Reads "lucet_texcoord_240.txt" from `dir` through `files` and parses it.
// A missing file, a first number other than 240 and any other fault each
// log their line; `out` then stays empty and the caller tries again later.
bool LoadFaceTexCoords(FileUtil* files,
                       const std::string& dir,
                       std::vector<Vec2>* out);

}  // namespace marlo

#endif  // MARLO_COMPONENT_FACE_MASK_GEOMETRY_H_
