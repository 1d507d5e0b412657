/*
 * Supplies the GLSL ES text of the vertex and fragment stages that draw, convert, blur, beautify,
 * merge and pack pictures. The strings are only compiled by the GL driver at run time, so the C++
 * build does not notice a GLSL mistake. A vertex stage works with a fragment stage when it writes
 * the varyings that the other reads: texCoord carries the plain picture stages, texCoord2 is added
 * for the merges, vStep for the blur, and tc0 onwards for the packers. No string has a #version
 * line, which selects GLSL ES 1.00 and so permits attribute, varying and gl_FragColor.
 */
#include "render/shader_sources.h"

// Texture coordinates have their origin at the bottom left, in 0..1. The
// attribute, varying, sampler and uniform names are the callers' interface.

namespace avcore {
namespace shaders {

// A full-target quad given in 0..1 coordinates.
const char kVsQuad[] = R"(
attribute vec2 aPos;
varying vec2 texCoord;
void main() {
  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);
  texCoord = aPos;
}
)";

// Position and texture coordinate have separate matrices, so a picture can be cropped or flipped
// without moving its quad. The 1.0 in w lets the translation part of uTxtMat act: a matrix that
// negates y and adds 1 takes (0.25, 0.2) to (0.25, 0.8). Only xy is kept and w is not divided out,
// so uTxtMat must be affine. Both matrices must be set, because an unset uniform is all zero and
// collapses the quad.
const char kVsTransform[] = R"(
attribute vec3 aVtx;
attribute vec2 aPos;
uniform mat4 uProjMat;
uniform mat4 uTxtMat;
varying vec2 texCoord;
void main() {
  gl_Position = uProjMat * vec4(aVtx, 1.0);
  texCoord = (uTxtMat * vec4(aPos, 0.0, 1.0)).xy;
}
)";

// There is no per-particle matrix: aVtx must already hold the placed corners, which lets many
// particles share one draw call. vColor is interpolated between vertices, so the corners of one
// particle need the same aColor for an even tint.
const char kVsParticle[] = R"(
attribute vec3 aVtx;
attribute vec2 aPos;
attribute vec4 aColor;
uniform mat4 uProjMat;
varying vec2 texCoord;
varying vec4 vColor;
void main() {
  gl_Position = uProjMat * vec4(aVtx, 1.0);
  texCoord = aPos;
  vColor = aColor;
}
)";

// The merged YUV layer is stored top-down, hence the second coordinate.
const char kVsMerge[] = R"(
attribute vec3 aVtx;
attribute vec2 aPos;
uniform mat4 uProjMat;
uniform mat4 uTxtMat;
varying vec2 texCoord;
varying vec2 texCoord2;
void main() {
  gl_Position = uProjMat * vec4(aVtx, 1.0);
  texCoord = (uTxtMat * vec4(aPos, 0.0, 1.0)).xy;
  texCoord2 = vec2(texCoord.x, 1.0 - texCoord.y);
}
)";

// Computes the unit that kFsBlur multiplies its sample offsets by. It is a fraction of the picture
// and not a texel, so the blur looks equally wide at any resolution. Passing width / height as
// uAspect makes the step the same number of pixels in both directions. With uAspect = 1.5 the step
// is (0.00125, 0.001875), and the offset (2, 6) becomes (0.0025, 0.01125).
const char kVsBlur[] = R"(
attribute vec2 aPos;
uniform float uAspect;
varying vec2 texCoord;
varying vec2 vStep;
void main() {
  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);
  texCoord = aPos;
  vStep = vec2(1.0 / 800.0, uAspect / 800.0);
}
)";

// Four horizontal neighbours per output pixel: a target a quarter as wide
// as the image puts four results into each RGBA pixel.
const char kVsRgbToY[] = R"(
attribute vec2 aVtx;
attribute vec2 aPos;
uniform float uImageWidth;
varying vec2 tc0;
varying vec2 tc1;
varying vec2 tc2;
varying vec2 tc3;
void main() {
  gl_Position = vec4(aVtx, 0.0, 1.0);
  float t = 1.0 / uImageWidth;
  tc0 = aPos - vec2(1.5 * t, 0.0);
  tc1 = aPos - vec2(0.5 * t, 0.0);
  tc2 = aPos + vec2(0.5 * t, 0.0);
  tc3 = aPos + vec2(1.5 * t, 0.0);
}
)";

// Feeds the fragment stages that pack four samples of one chroma plane into a pixel; tc0 to tc3
// end up in r, g, b, a in that order. aVtx is used as clip space directly, with no matrix.
// uImageWidth is the width of the source in pixels, not of the target, and must be set, since it
// is a divisor. The offsets are constant over the quad, so interpolating the finished coordinates
// gives the same result as adding them per pixel.
const char kVsRgbToUv4[] = R"(
attribute vec2 aVtx;
attribute vec2 aPos;
uniform float uImageWidth;
varying vec2 tc0;
varying vec2 tc1;
varying vec2 tc2;
varying vec2 tc3;
void main() {
  gl_Position = vec4(aVtx, 0.0, 1.0);
  float t = 1.0 / uImageWidth;
  float v = 1.0 / 640.0;
  tc0 = aPos - vec2(2.0 * t, v);
  tc1 = aPos - vec2(t, v);
  tc2 = aPos + vec2(t, v);
  tc3 = aPos + vec2(2.0 * t, v);
}
)";

// Two sample points per output pixel, one for each U, V pair of kFsRgbToUv. With a target a
// quarter as wide as the image, both fall on borders between source columns, so linear filtering
// averages two columns each. For an image 8 wide, the first pixel's centre is x = 0.25 and t =
// 0.125: tc0 = 0.125 lies between columns 0 and 1, tc1 = 0.375 between columns 2 and 3. With
// nearest filtering one column of each pair would be dropped.
const char kVsRgbToUv2[] = R"(
attribute vec2 aVtx;
attribute vec2 aPos;
uniform float uImageWidth;
varying vec2 tc0;
varying vec2 tc1;
void main() {
  gl_Position = vec4(aVtx, 0.0, 1.0);
  float t = 1.0 / uImageWidth;
  tc0 = aPos - vec2(t, 0.0);
  tc1 = aPos + vec2(t, 0.0);
}
)";

// Petals drawn as point sprites. aPosSak = (x, y, z, size), aEulerSak = the
// petal's three Euler angles (the fourth value is not used).
const char kVsSakura[] = R"(
attribute vec4 aPosSak;
attribute vec4 aEulerSak;
uniform mat4 uProjMat;
uniform mat4 uLookMat;
uniform vec3 uOffset;
uniform vec3 uFade;
uniform vec3 uDOF;
uniform float uLength;
varying vec3 vAxisX;
varying vec3 vAxisY;
varying vec3 vAxisZ;
varying vec2 vLight;
varying vec3 vFade;
void main() {
  vec4 pos = uLookMat * vec4(aPosSak.xyz + uOffset, 1.0);
  gl_Position = uProjMat * pos;
  gl_PointSize = aPosSak.w * uProjMat[1][1] / -pos.z * uLength * 0.5;
  float d = length(pos.xyz);
  float palpha = smoothstep(0.0, 1.0, (d - 0.1) / uFade.z);

  vec3 c = cos(aEulerSak.xyz);
  vec3 s = sin(aEulerSak.xyz);
  mat3 rx = mat3(1.0, 0.0, 0.0, 0.0, c.x, s.x, 0.0, -s.x, c.x);
  mat3 ry = mat3(c.y, 0.0, -s.y, 0.0, 1.0, 0.0, s.y, 0.0, c.y);
  mat3 rz = mat3(c.z, s.z, 0.0, -s.z, c.z, 0.0, 0.0, 0.0, 1.0);
  mat3 rot = rx * ry * rz;
  vec3 n = rot[2];
  vAxisX = vec3(rot[0][0], rot[1][0], rot[2][0]);
  vAxisY = vec3(rot[0][1], rot[1][1], rot[2][1]);
  vAxisZ = vec3(rot[0][2], rot[1][2], rot[2][2]);

  vec3 light = vec3(0.6917144638660746, 0.6917144638660746,
                    -0.20751433915982237);
  if (dot(light, n) < 0.0) {
    n = -n;
  }
  float diffuse = 0.4 + dot(light, n);
  vec3 eye = normalize(-pos.xyz);
  float specular = 0.0;
  if (dot(eye, n) > 0.0) {
    specular = pow(max(dot(normalize(eye + light), n), 0.0), 20.0);
  }
  vLight = vec2(diffuse, specular);

  float rstop = sqrt(clamp((abs(d - uDOF.x) - uDOF.y) / uDOF.z, 0.0, 1.0));
  float distancefade = min(1.0, exp((uFade.x - d) * 0.69315 / uFade.y));
  vFade = vec3(rstop, distancefade, palpha);
}
)";

// Copies all four channels, alpha included. highp matters for the coordinate: mediump only
// guarantees about one part in 1024, too coarse to address single texels of a wide texture. OpenGL
// ES 2 leaves highp optional in fragment stages, so this string may not compile on a GPU without
// it.
const char kFsCopyHigh[] = R"(
precision highp float;
varying vec2 texCoord;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, texCoord);
}
)";

// The same copy for GPUs where highp is missing or slow; mediump is available in every fragment
// stage. Keep its body and names in step with kFsCopyHigh, so that either can stand in for the
// other.
const char kFsCopyMedium[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, texCoord);
}
)";

// The swizzle trades red and blue and keeps green and alpha: (0.1, 0.2, 0.3, 1.0) becomes (0.3,
// 0.2, 0.1, 1.0). It is its own inverse, so a picture that passes through it twice comes out in
// its first order.
const char kFsSwapRb[] = R"(
precision highp float;
varying vec2 texCoord;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, texCoord).bgra;
}
)";

// Gives the same channel order as kFsSwapRb but at mediump, so texture coordinates are less exact
// on large pictures. An RGBA read-back of the target then yields bytes in B, G, R, A order.
const char kFsBgra[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uSrc;
void main() {
  vec4 s = texture2D(uSrc, texCoord);
  gl_FragColor = vec4(s.b, s.g, s.r, s.a);
}
)";

// Scales alpha only and leaves rgb alone, so the output is not premultiplied. The fade therefore
// shows only with blending that weights the source by its alpha: s.a = 0.8 and uAlpha = 0.5 give
// 0.4. With a source factor of one the colour would be added at full strength.
const char kFsAlpha[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uSrc;
uniform float uAlpha;
void main() {
  vec4 s = texture2D(uSrc, texCoord);
  gl_FragColor = vec4(s.rgb, s.a * uAlpha);
}
)";

// Multiplies each channel, so white at full alpha leaves the texture as it is, and a vColor within
// 0..1 can only darken or fade it: 0.8 times 0.5 gives 0.4. The vertex alpha scales the output
// alpha but not rgb, so a caller with premultiplied textures must put the fade into the colour as
// well.
const char kFsParticle[] = R"(
precision mediump float;
varying vec2 texCoord;
varying vec4 vColor;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, texCoord) * vColor;
}
)";

// Draws one petal inside its point sprite; a point has a single vertex, so all varyings are
// constant over it. Solving for t puts hit on the plane normal to vAxisZ, and x and y are its
// coordinates there; an edge-on petal is discarded before the division. abs(x) mirrors one half
// onto the other. r is -1 at the ellipse's centre and 0 on its outline, and rstop softens the
// edge: at 0.2, r = -0.2, 0 and 0.2 give edge 1, 0.5 and 0. A tiny rstop gives a hard edge and
// avoids dividing by zero.
const char kFsSakura[] = R"(
precision mediump float;
varying vec3 vAxisX;
varying vec3 vAxisY;
varying vec3 vAxisZ;
varying vec2 vLight;
varying vec3 vFade;
void main() {
  vec2 p = (gl_PointCoord - 0.5) * 2.0;
  // The view ray (0, 0, -1) through p meets the petal plane.
  if (abs(vAxisZ.z) < 0.0001) {
    discard;
  }
  float t = (p.x * vAxisZ.x + p.y * vAxisZ.y) / vAxisZ.z;
  vec3 hit = vec3(p, -t);
  float x = dot(hit, vAxisX);
  float y = dot(hit, vAxisY);

  vec2 q = vec2(abs(x), y);
  const float cs = 0.965925826289068;
  const float sn = 0.258819045102521;
  q = vec2(q.x * cs - q.y * sn, q.x * sn + q.y * cs);
  vec2 centre = vec2(0.0325, 0.012);
  vec2 radii = q.x < 0.0 ? vec2(0.18, 0.48) : vec2(0.29, 0.48);
  float r = length((q - centre) / radii) - 1.0;
  float rstop = vFade.x;
  if (r > rstop) {
    discard;
  }
  vec3 colour = mix(vec3(1.0, 0.8, 0.75), vec3(1.0, 0.9, 0.87), r);
  float grade = mix(0.0, 1.0, pow(max(y * 0.5 + 0.5, 0.0), 0.35));
  colour.gb *= grade;
  colour *= mix(0.8, 1.0, pow(abs(x), 0.3));
  colour = colour * vLight.x + vLight.y;
  colour = mix(vec3(0.08, 0.03, 0.06), colour, vFade.y);
  float edge = rstop > 0.001 ? 0.5 - r / (2.0 * rstop) : 1.0;
  float alpha = smoothstep(0.0, 1.0, edge) * vFade.z;
  gl_FragColor = vec4(colour * 0.92, alpha);
}
)";

// Planar YUV, each plane's value in .r.
const char kFsI420[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uTxtY;
uniform sampler2D uTxtU;
uniform sampler2D uTxtV;
void main() {
  float y = texture2D(uTxtY, texCoord).r;
  float u = texture2D(uTxtU, texCoord).r - 0.5;
  float v = texture2D(uTxtV, texCoord).r - 0.5;
  gl_FragColor = vec4(y + 1.4022 * v,
                      y - 0.343 * u - 0.7145 * v,
                      y + 1.771 * u,
                      1.0);
}
)";

// BT.709, full range.
const char kFsJ420[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uTxtY;
uniform sampler2D uTxtU;
uniform sampler2D uTxtV;
void main() {
  float y = texture2D(uTxtY, texCoord).r;
  float u = texture2D(uTxtU, texCoord).r - 0.5;
  float v = texture2D(uTxtV, texCoord).r - 0.5;
  gl_FragColor = vec4(y + 1.57481 * v,
                      y - 0.18732 * u - 0.46813 * v,
                      y + 1.8556 * u,
                      1.0);
}
)";

// Full-range YUV with rounded BT.601 factors, so it is not interchangeable with the BT.709 matrix
// of kFsJ420. Planes are sampled by the normalised texCoord, so their sizes may differ. Stored
// chroma is centred on 0.5, hence the subtraction. Red, stored as about (0.299, 0.331, 1.0), gives
// 0.299 + 1.4 * 0.5 = 0.999 for red and nearly 0 for green and blue.
const char kFsJ444[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uTxtY;
uniform sampler2D uTxtU;
uniform sampler2D uTxtV;
void main() {
  float y = texture2D(uTxtY, texCoord).r;
  float u = texture2D(uTxtU, texCoord).r - 0.5;
  float v = texture2D(uTxtV, texCoord).r - 0.5;
  gl_FragColor = vec4(y + 1.4 * v,
                      y - 0.343 * u - 0.711 * v,
                      y + 1.765 * u,
                      1.0);
}
)";

// Semi-planar with V first in the chroma pairs (luminance = V, alpha = U);
// BT.601, video range.
const char kFsI420sp[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uTxtY;
uniform sampler2D uTxtUV;
void main() {
  float y = (texture2D(uTxtY, texCoord).r - 0.062745) * 1.164;
  vec4 uv = texture2D(uTxtUV, texCoord);
  float u = uv.a - 0.5;
  float v = uv.r - 0.5;
  gl_FragColor = vec4(y + 1.596 * v,
                      y - 0.391 * u - 0.813 * v,
                      y + 2.018 * u,
                      1.0);
}
)";

// The matrix of kFsJ420 for interleaved chroma, with V in r and U in a. That matches a
// luminance-alpha texture; a red-green texture keeps its second value in g and reads 1 in a, so U
// would be stuck at 0.5. For y = 0.4, V = 0.7 and U = 0.5, red is 0.4 + 1.57481 * 0.2 = 0.715,
// green 0.306 and blue 0.4.
const char kFsJ420sp[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uTxtY;
uniform sampler2D uTxtUV;
void main() {
  float y = texture2D(uTxtY, texCoord).r;
  vec4 uv = texture2D(uTxtUV, texCoord);
  float u = uv.a - 0.5;
  float v = uv.r - 0.5;
  gl_FragColor = vec4(y + 1.57481 * v,
                      y - 0.18732 * u - 0.46813 * v,
                      y + 1.8556 * u,
                      1.0);
}
)";

// BT.601 video range (Y 16..235, chroma 16..240): planar I420 in memory,
// what decoders, an application's raw pictures and our own read-back write.
const char kFsI420Video[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uTxtY;
uniform sampler2D uTxtU;
uniform sampler2D uTxtV;
void main() {
  float y = (texture2D(uTxtY, texCoord).r - 0.062745) * 1.164;
  float u = texture2D(uTxtU, texCoord).r - 0.5;
  float v = texture2D(uTxtV, texCoord).r - 0.5;
  gl_FragColor = vec4(y + 1.596 * v,
                      y - 0.391 * u - 0.813 * v,
                      y + 2.018 * u,
                      1.0);
}
)";

// As above for bi-planar '420v' pixel buffers (U first in the pairs).
const char kFsNv12Video[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uTxtY;
uniform sampler2D uTxtUV;
void main() {
  float y = (texture2D(uTxtY, texCoord).r - 0.062745) * 1.164;
  vec4 uv = texture2D(uTxtUV, texCoord);
  float u = uv.r - 0.5;
  float v = uv.a - 0.5;
  gl_FragColor = vec4(y + 1.596 * v,
                      y - 0.391 * u - 0.813 * v,
                      y + 2.018 * u,
                      1.0);
}
)";

// Semi-planar with U first in the chroma pairs (bi-planar pixel buffers).
const char kFsNv21Full[] = R"(
precision mediump float;
varying vec2 texCoord;
uniform sampler2D uTxtY;
uniform sampler2D uTxtUV;
void main() {
  float y = texture2D(uTxtY, texCoord).r;
  vec4 uv = texture2D(uTxtUV, texCoord);
  float u = uv.r - 0.5;
  float v = uv.a - 0.5;
  gl_FragColor = vec4(y + 1.4 * v,
                      y - 0.343 * u - 0.711 * v,
                      y + 1.765 * u,
                      1.0);
}
)";

// Eleven reads: the centre weighs 2, four near samples 1.5 each and six outer ones 1 each, 14 in
// total. A changed weight needs a new divisor, or flat areas change brightness. uStrength mixes
// from the sharp picture (0) to the blur (1): a white pixel on black has blur 2 / 14 = 0.143 and
// comes out as 0.571 at 0.5. Alpha is taken from the centre, so it is not blurred. Near the
// border, samples fall outside 0..1 and depend on the texture's wrap mode.
const char kFsBlur[] = R"(
precision mediump float;
varying vec2 texCoord;
varying vec2 vStep;
uniform sampler2D uSrc;
uniform float uStrength;
vec4 at(float dx, float dy) {
  return texture2D(uSrc, texCoord + vStep * vec2(dx, dy));
}
void main() {
  vec4 s = texture2D(uSrc, texCoord);
  vec4 sum = s * 2.0;
  sum += (at(0.0, -3.0) + at(0.0, 3.0) + at(-3.0, 0.0) + at(3.0, 0.0)) * 1.5;
  sum += at(2.0, 6.0) + at(6.0, 2.0) + at(4.0, -5.0) + at(-2.0, -6.0) +
         at(-6.0, -2.0) + at(-4.0, 5.0);
  vec4 blur = sum / 14.0;
  gl_FragColor = vec4(s.rgb * (1.0 - uStrength) + blur.rgb * uStrength, s.a);
}
)";

// Preview beauty: a high-pass of the green channel sharpened by repeated
// hard light drives smoothing, screen, lighten and soft-light blends, then a
// saturation boost. uParam = (p0, p1, p2, p3).
const char kFsBeauty[] = R"(
precision highp float;
varying vec2 texCoord;
uniform sampler2D uSrc;
uniform vec2 uStep;
uniform float uStrength;
uniform vec4 uParam;
float g(float dx, float dy) {
  return texture2D(uSrc, texCoord + uStep * vec2(dx, dy)).g;
}
float hardlight(float c) {
  return c <= 0.5 ? 2.0 * c * c : 1.0 - 2.0 * (1.0 - c) * (1.0 - c);
}
void main() {
  vec3 rgb = texture2D(uSrc, texCoord).rgb;
  float sum = rgb.g * 20.0;
  sum += (g(0.0, -3.0) + g(0.0, 3.0) + g(-3.0, 0.0) + g(3.0, 0.0)) * 4.0;
  sum += (g(2.0, 6.0) + g(6.0, 2.0) + g(4.0, -5.0) + g(-2.0, -6.0) +
          g(-6.0, -2.0) + g(-4.0, 5.0)) * 2.0;
  sum += g(4.0, 9.0) + g(9.0, 4.0) + g(9.0, -4.0) + g(4.0, -9.0) +
         g(-4.0, -9.0) + g(-9.0, -4.0) + g(-9.0, 4.0) + g(-4.0, 9.0);
  float blur = sum / 56.0;

  float h = rgb.g - blur + 0.5;
  for (int i = 0; i < 5; i++) {
    h = hardlight(h);
  }
  float lum = dot(rgb, vec3(0.299, 0.587, 0.114));
  float a = pow(lum, uParam.x);
  vec3 smoothed = rgb + (rgb - vec3(h)) * a * 0.1;
  // pow is undefined for negative bases.
  smoothed = clamp(pow(max(smoothed, 0.0), vec3(uParam.y)), 0.0, 1.0);

  vec3 screen = 1.0 - (1.0 - smoothed) * (1.0 - rgb);
  vec3 lighten = max(smoothed, rgb);
  vec3 soft = 2.0 * rgb * smoothed + rgb * rgb - 2.0 * rgb * rgb * smoothed;
  vec3 c = mix(rgb, screen, a);
  c = mix(c, lighten, a);
  c = mix(c, soft, uParam.z);

  vec3 sat = clamp(vec3(dot(c, vec3(1.1102, -0.0598, -0.061)),
                        dot(c, vec3(-0.0774, 1.0826, -0.1186)),
                        dot(c, vec3(-0.0228, -0.0228, 1.1772))),
                   0.0, 1.0);
  c = mix(c, sat, uParam.w);
  gl_FragColor = vec4(mix(rgb, c, uStrength), 1.0);
}
)";

// The same for weak GPUs: ten samples, four hard-light passes, no
// saturation step.
const char kFsBeautyLite[] = R"(
precision highp float;
varying vec2 texCoord;
uniform sampler2D uSrc;
uniform vec2 uStep;
uniform float uStrength;
uniform vec4 uParam;
float g(float dx, float dy) {
  return texture2D(uSrc, texCoord + uStep * vec2(dx, dy)).g;
}
float hardlight(float c) {
  return c <= 0.5 ? 2.0 * c * c : 1.0 - 2.0 * (1.0 - c) * (1.0 - c);
}
void main() {
  vec3 rgb = texture2D(uSrc, texCoord).rgb;
  float blur = rgb.g * 0.333333;
  blur += g(0.0, -3.0) * 0.104166 + g(0.0, 3.0) * 0.104166 +
          g(-3.0, 0.0) * 0.104167 + g(3.0, 0.0) * 0.104167;
  blur += g(2.0, 6.0) * 0.041666 + g(6.0, 2.0) * 0.041667 +
          g(4.0, -5.0) * 0.041666 + g(-2.0, -6.0) * 0.041667 +
          g(-6.0, -2.0) * 0.041666 + g(-4.0, 5.0) * 0.041667;

  float h = rgb.g - blur + 0.5;
  for (int i = 0; i < 4; i++) {
    h = hardlight(h);
  }
  float lum = dot(rgb, vec3(0.299, 0.587, 0.114));
  float a = pow(lum, uParam.x);
  vec3 smoothed = rgb + (rgb - vec3(h)) * a * 0.1;
  smoothed = clamp(pow(max(smoothed, 0.0), vec3(uParam.y)), 0.0, 1.0);

  vec3 screen = 1.0 - (1.0 - smoothed) * (1.0 - rgb);
  vec3 lighten = max(smoothed, rgb);
  vec3 soft = 2.0 * rgb * smoothed + rgb * rgb - 2.0 * rgb * rgb * smoothed;
  vec3 c = mix(rgb, screen, a);
  c = mix(c, lighten, a);
  c = mix(c, soft, uParam.z);
  gl_FragColor = vec4(mix(rgb, c, uStrength), 1.0);
}
)";

// Merges of a YUV layer (BT.709 full range, sampled at texCoord2) into the
// picture; every merge keeps the picture's alpha.
#define TAVO_MERGE_HEAD                                             \
  "precision mediump float;\n"                                      \
  "varying vec2 texCoord;\n"                                        \
  "varying vec2 texCoord2;\n"                                       \
  "uniform sampler2D uSrc;\n"                                       \
  "uniform sampler2D uTxtY;\n"                                      \
  "uniform sampler2D uTxtU;\n"                                      \
  "uniform sampler2D uTxtV;\n"                                      \
  "vec3 layer() {\n"                                                \
  "  float y = texture2D(uTxtY, texCoord2).r;\n"                    \
  "  float u = texture2D(uTxtU, texCoord2).r - 0.5;\n"              \
  "  float v = texture2D(uTxtV, texCoord2).r - 0.5;\n"              \
  "  return vec3(y + 1.57481 * v, y - 0.18732 * u - 0.46813 * v,\n" \
  "              y + 1.8556 * u);\n"                                \
  "}\n"

const char kFsMerScreen[] = TAVO_MERGE_HEAD R"(
void main() {
  vec4 s = texture2D(uSrc, texCoord);
  gl_FragColor = vec4(1.0 - (1.0 - s.rgb) * (1.0 - layer()), s.a);
}
)";

// uTxtY1: the layer's alpha plane.
const char kFsMerMinus[] = TAVO_MERGE_HEAD R"(
uniform sampler2D uTxtY1;
void main() {
  vec4 s = texture2D(uSrc, texCoord);
  float k = texture2D(uTxtY1, texCoord2).r;
  gl_FragColor = vec4(s.rgb * (1.0 - k) + layer(), s.a);
}
)";

// Spells out its own declarations because it needs only the layer's Y plane; no U or V texture has
// to be bound. Y acts as a factor: 1 keeps the picture, 0 makes it black, and 0.5 turns 0.8 into
// 0.4. It is read as full range, so a video-range white of 235 would still darken the picture to
// 0.92.
const char kFsMerDark[] = R"(
precision mediump float;
varying vec2 texCoord;
varying vec2 texCoord2;
uniform sampler2D uSrc;
uniform sampler2D uTxtY;
void main() {
  vec4 s = texture2D(uSrc, texCoord);
  gl_FragColor = vec4(s.rgb * texture2D(uTxtY, texCoord2).r, s.a);
}
)";

// Plain addition, which can pass 1.0: 0.7 + 0.5 = 1.2 is stored as 1.0 in a normalised target,
// while a floating-point target keeps the excess. A black layer (Y 0, neutral chroma) changes
// nothing.
const char kFsMerAdd[] = TAVO_MERGE_HEAD R"(
void main() {
  vec4 s = texture2D(uSrc, texCoord);
  gl_FragColor = vec4(s.rgb + layer(), s.a);
}
)";

const char kFsMerSimple[] = TAVO_MERGE_HEAD R"(
uniform sampler2D uTxtY1;
void main() {
  vec4 s = texture2D(uSrc, texCoord);
  float k = texture2D(uTxtY1, texCoord2).r;
  gl_FragColor = vec4(s.rgb * (1.0 - k) + layer() * k, s.a);
}
)";

#undef TAVO_MERGE_HEAD

// RGB to YUV packers: four results per output pixel, first sample in r.
const char kFsRgbToY[] = R"(
precision mediump float;
varying vec2 tc0;
varying vec2 tc1;
varying vec2 tc2;
varying vec2 tc3;
uniform sampler2D uSrc;
float luma(vec2 tc) {
  return dot(texture2D(uSrc, tc).rgb, vec3(0.299, 0.587, 0.114));
}
void main() {
  gl_FragColor = vec4(luma(tc0), luma(tc1), luma(tc2), luma(tc3));
}
)";

// The factors sum to 0, so any grey gives exactly 0.5; the offset is needed because a normalised
// target cannot store negative values. Pure blue gives 0.939 and pure yellow 0.061, so results
// stay inside the video chroma range. Read back as RGBA bytes, each pixel is four successive U
// values of the row.
const char kFsRgbToU[] = R"(
precision mediump float;
varying vec2 tc0;
varying vec2 tc1;
varying vec2 tc2;
varying vec2 tc3;
uniform sampler2D uSrc;
float chromaU(vec2 tc) {
  return dot(texture2D(uSrc, tc).rgb, vec3(-0.148, -0.291, 0.439)) + 0.5;
}
void main() {
  gl_FragColor = vec4(chromaU(tc0), chromaU(tc1), chromaU(tc2), chromaU(tc3));
}
)";

// The V counterpart of kFsRgbToU: its factors also sum to 0, red gives 0.939 and cyan 0.061, and
// orange (1, 0.5, 0) gives 0.439 - 0.184 + 0.5 = 0.755. Run both with the same vertex stage and
// the same target size, or U and V will come from different places in the picture.
const char kFsRgbToV[] = R"(
precision mediump float;
varying vec2 tc0;
varying vec2 tc1;
varying vec2 tc2;
varying vec2 tc3;
uniform sampler2D uSrc;
float chromaV(vec2 tc) {
  return dot(texture2D(uSrc, tc).rgb, vec3(0.439, -0.368, -0.071)) + 0.5;
}
void main() {
  gl_FragColor = vec4(chromaV(tc0), chromaV(tc1), chromaV(tc2), chromaV(tc3));
}
)";

// Packs U, V, U, V, the order that kFsNv12Video takes its pairs in, and needs only one texture
// read per pair. Pure blue gives (0.939, 0.429), stored as bytes 239 and 109. The factors must
// stay equal to those of kFsRgbToU and kFsRgbToV, so that planar and interleaved output have the
// same colours.
const char kFsRgbToUv[] = R"(
precision mediump float;
varying vec2 tc0;
varying vec2 tc1;
uniform sampler2D uSrc;
vec2 chroma(vec2 tc) {
  vec3 c = texture2D(uSrc, tc).rgb;
  return vec2(dot(c, vec3(-0.148, -0.291, 0.439)) + 0.5,
              dot(c, vec3(0.439, -0.368, -0.071)) + 0.5);
}
void main() {
  gl_FragColor = vec4(chroma(tc0), chroma(tc1));
}
)";

}  // namespace shaders
}  // namespace avcore
