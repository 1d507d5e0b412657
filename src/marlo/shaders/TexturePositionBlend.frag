// A sticker blended with what is already in the frame by one of 32 modes.
// With FetchExtension the frame is read back in place (one pass, blending
// off); otherwise the frame is MARLO_Tex0 and the sticker, drawn alone into
// a cleared target, is MARLO_Tex1. The sticker is premultiplied either way.
//
// Each mode is a function of the frame colour a and the sticker colour b
// (straight, 0..1, per channel unless noted); the result B is put over the
// frame by the sticker's alpha s:  out = s * B + (1 - s) * a  (alpha:
// s + a.a * (1 - s)).
//   0 Normal      b                     16 ColorBurn   b == 0 ? 0 : 1-min(1,(1-a)/b)
//   1 Lighten     max(a, b)             17 LinearDodge min(a + b, 1)
//   2 Darken      min(a, b)             18 LinearBurn  max(a + b - 1, 0)
//   3 Multiply    a * b                 19 LinearLight b < .5 ? LinearBurn(a, 2b)
//   4 Divide      b == 0 ? 1 : min(a/b, 1)             : LinearDodge(a, 2b - 1)
//   5 Average     (a + b) / 2           20 VividLight  b < .5 ? ColorBurn(a, 2b)
//   6 Add         min(a + b, 1)                        : ColorDodge(a, 2b - 1)
//   7 Subtract    max(a - b, 0)         21 PinLight    b < .5 ? min(a, 2b)
//   8 Difference  |a - b|                              : max(a, 2b - 1)
//   9 Negation    1 - |1 - a - b|       22 HardMix     VividLight(a, b) < .5 ? 0 : 1
//  10 Exclusion   a + b - 2ab           23 Reflect     b == 1 ? 1 : min(a*a/(1-b), 1)
//  11 Screen      1 - (1-a)(1-b)        24 Glow        Reflect(b, a)
//  12 Overlay     a < .5 ? 2ab : 1 - 2(1-a)(1-b)       25 Phoenix  min(a,b) - max(a,b) + 1
//  13 SoftLight   (1 - 2b) a^2 + 2ba    26 Hue         SetLum(SetSat(b, Sat(a)), Lum(a))
//  14 HardLight   Overlay(b, a)         27 Saturation  SetLum(SetSat(a, Sat(b)), Lum(a))
//  15 ColorDodge  b == 1 ? 1 : min(a/(1-b), 1)         28 Luminosity SetLum(a, Lum(b))
//                                       29 Color       SetLum(b, Lum(a))
//  30 Curve       a ^ 2^(1 - 2b): b = .5 keeps a, more brightens, less darkens
//  31 LabMix      a's lightness L = (r+g+b)/3 with the mean of both colours'
//                 opponent channels (r - g, (r + g)/2 - b), clamped to 0..1
// Lum(c) = .3r + .59g + .11b; Sat(c) = max - min; SetLum adds the
// difference and clips into 0..1 keeping Lum; SetSat rescales the channels
// so that max - min is the given value (all equal gives 0).
#ifdef FetchExtension
#define MARLO_BLEND_FETCH 1
#endif
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
#ifndef MARLO_BLEND_FETCH
uniform sampler2D MARLO_Tex1;
#endif
uniform float u_alpha;
uniform int u_mode;
varying vec2 v_texcoord0;
#ifdef VARYING_ALPHA
varying float v_alpha;
#endif

vec3 BlendNormal(vec3 a, vec3 b) { return b; }
vec3 BlendLighten(vec3 a, vec3 b) { return max(a, b); }
vec3 BlendDarken(vec3 a, vec3 b) { return min(a, b); }
vec3 BlendMultiply(vec3 a, vec3 b) { return a * b; }
float Divide1(float a, float b) { return b <= 0.0 ? 1.0 : min(a / b, 1.0); }
vec3 BlendDivide(vec3 a, vec3 b) {
  return vec3(Divide1(a.r, b.r), Divide1(a.g, b.g), Divide1(a.b, b.b));
}
vec3 BlendAverage(vec3 a, vec3 b) { return (a + b) * 0.5; }
vec3 BlendAdd(vec3 a, vec3 b) { return min(a + b, vec3(1.0)); }
vec3 BlendSubtract(vec3 a, vec3 b) { return max(a - b, vec3(0.0)); }
vec3 BlendDifference(vec3 a, vec3 b) { return abs(a - b); }
vec3 BlendNegation(vec3 a, vec3 b) {
  return vec3(1.0) - abs(vec3(1.0) - a - b);
}
vec3 BlendExclusion(vec3 a, vec3 b) { return a + b - 2.0 * a * b; }
vec3 BlendScreen(vec3 a, vec3 b) {
  return vec3(1.0) - (vec3(1.0) - a) * (vec3(1.0) - b);
}
float Overlay1(float a, float b) {
  return a < 0.5 ? 2.0 * a * b : 1.0 - 2.0 * (1.0 - a) * (1.0 - b);
}
vec3 BlendOverlay(vec3 a, vec3 b) {
  return vec3(Overlay1(a.r, b.r), Overlay1(a.g, b.g), Overlay1(a.b, b.b));
}
vec3 BlendSoftLight(vec3 a, vec3 b) {
  return (vec3(1.0) - 2.0 * b) * a * a + 2.0 * b * a;
}
vec3 BlendHardLight(vec3 a, vec3 b) { return BlendOverlay(b, a); }
float Dodge1(float a, float b) {
  return b >= 1.0 ? 1.0 : min(a / (1.0 - b), 1.0);
}
vec3 BlendColorDodge(vec3 a, vec3 b) {
  return vec3(Dodge1(a.r, b.r), Dodge1(a.g, b.g), Dodge1(a.b, b.b));
}
float Burn1(float a, float b) {
  return b <= 0.0 ? 0.0 : 1.0 - min((1.0 - a) / b, 1.0);
}
vec3 BlendColorBurn(vec3 a, vec3 b) {
  return vec3(Burn1(a.r, b.r), Burn1(a.g, b.g), Burn1(a.b, b.b));
}
vec3 BlendLinearDodge(vec3 a, vec3 b) { return min(a + b, vec3(1.0)); }
vec3 BlendLinearBurn(vec3 a, vec3 b) {
  return max(a + b - vec3(1.0), vec3(0.0));
}
float LinearLight1(float a, float b) {
  return b < 0.5 ? max(a + 2.0 * b - 1.0, 0.0) : min(a + 2.0 * b - 1.0, 1.0);
}
vec3 BlendLinearLight(vec3 a, vec3 b) {
  return vec3(LinearLight1(a.r, b.r), LinearLight1(a.g, b.g),
              LinearLight1(a.b, b.b));
}
float Vivid1(float a, float b) {
  return b < 0.5 ? Burn1(a, 2.0 * b) : Dodge1(a, 2.0 * b - 1.0);
}
vec3 BlendVividLight(vec3 a, vec3 b) {
  return vec3(Vivid1(a.r, b.r), Vivid1(a.g, b.g), Vivid1(a.b, b.b));
}
float Pin1(float a, float b) {
  return b < 0.5 ? min(a, 2.0 * b) : max(a, 2.0 * b - 1.0);
}
vec3 BlendPinLight(vec3 a, vec3 b) {
  return vec3(Pin1(a.r, b.r), Pin1(a.g, b.g), Pin1(a.b, b.b));
}
vec3 BlendHardMix(vec3 a, vec3 b) {
  return step(vec3(0.5), BlendVividLight(a, b));
}
float Reflect1(float a, float b) {
  return b >= 1.0 ? 1.0 : min(a * a / (1.0 - b), 1.0);
}
vec3 BlendReflect(vec3 a, vec3 b) {
  return vec3(Reflect1(a.r, b.r), Reflect1(a.g, b.g), Reflect1(a.b, b.b));
}
vec3 BlendGlow(vec3 a, vec3 b) { return BlendReflect(b, a); }
vec3 BlendPhoenix(vec3 a, vec3 b) {
  return min(a, b) - max(a, b) + vec3(1.0);
}
float Lum(vec3 c) { return dot(c, vec3(0.3, 0.59, 0.11)); }
vec3 ClipColor(vec3 c) {
  float l = Lum(c);
  float n = min(min(c.r, c.g), c.b);
  float x = max(max(c.r, c.g), c.b);
  if (n < 0.0)
    c = l + (c - l) * l / (l - n);
  if (x > 1.0)
    c = l + (c - l) * (1.0 - l) / (x - l);
  return c;
}
vec3 SetLum(vec3 c, float l) { return ClipColor(c + (l - Lum(c))); }
float Sat(vec3 c) {
  return max(max(c.r, c.g), c.b) - min(min(c.r, c.g), c.b);
}
vec3 SetSat(vec3 c, float s) {
  float n = min(min(c.r, c.g), c.b);
  float x = max(max(c.r, c.g), c.b);
  return x > n ? (c - n) * s / (x - n) : vec3(0.0);
}
vec3 BlendHue(vec3 a, vec3 b) { return SetLum(SetSat(b, Sat(a)), Lum(a)); }
vec3 BlendSaturation(vec3 a, vec3 b) {
  return SetLum(SetSat(a, Sat(b)), Lum(a));
}
vec3 BlendLuminosity(vec3 a, vec3 b) { return SetLum(a, Lum(b)); }
vec3 BlendColor(vec3 a, vec3 b) { return SetLum(b, Lum(a)); }
vec3 BlendCurve(vec3 a, vec3 b) {
  return pow(max(a, vec3(1e-6)), exp2(vec3(1.0) - 2.0 * b));
}
vec3 BlendLabMix(vec3 a, vec3 b) {
  float l = (a.r + a.g + a.b) / 3.0;
  float p = 0.5 * ((a.r - a.g) + (b.r - b.g));
  float q = 0.5 * ((a.r + a.g) * 0.5 - a.b + (b.r + b.g) * 0.5 - b.b);
  // Inverse of L = (r+g+b)/3, p = r - g, q = (r+g)/2 - b.
  float bl = l - 2.0 * q / 3.0;
  float rg = l + q / 3.0;
  return clamp(vec3(rg + 0.5 * p, rg - 0.5 * p, bl), 0.0, 1.0);
}

void main() {
#ifdef MARLO_BLEND_FETCH
  vec4 frame = FetchExtensionName;
  vec4 sticker = texture2D(MARLO_Tex0, v_texcoord0) * u_alpha;
#else
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  vec4 sticker = texture2D(MARLO_Tex1, v_texcoord0);
#endif
#ifdef VARYING_ALPHA
  sticker *= v_alpha;
#endif
  float s = sticker.a;
  vec3 a = frame.a > 0.0 ? clamp(frame.rgb / frame.a, 0.0, 1.0) : vec3(0.0);
  vec3 b = s > 0.0 ? clamp(sticker.rgb / s, 0.0, 1.0) : vec3(0.0);
  vec3 blended = clamp(blend_mode(a, b), 0.0, 1.0);
  // Where the frame is transparent the sticker shows as it is.
  blended = mix(b, blended, frame.a);
  gl_FragColor = vec4(s * blended + (1.0 - s) * frame.rgb,
                      s + frame.a * (1.0 - s));
}
