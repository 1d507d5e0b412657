// The Nexa library's header for its users (the effects engine includes only
// this one): the base services, the image and matrix record with its
// functions, the image toolkit, the face and hand detection interfaces and
// AR writing.
#ifndef NEXA_NEXA_H_
#define NEXA_NEXA_H_

#include "nexa/face/nexa_face.h"
#include "nexa/face/nexa_face_shape_beauty.h"
#include "nexa/hand/nexa_ar_writing.h"
#include "nexa/hand/nexa_hand.h"
#include "nexa/image/nexa_image.h"
#include "nexa/matrix/nexa_matrix.h"
#include "nexa/matrix/nexa_point_warp.h"
#include "nexa/nexa_base.h"

#endif  // NEXA_NEXA_H_
