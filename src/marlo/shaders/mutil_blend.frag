// The makeup layers put over the frame in one pass. MARLO_Tex0 is the
// frame; MARLO_Tex1 to MARLO_Tex7 are up to seven layers, each drawn alone
// (premultiplied, with the opacity of its faces) into a cleared target.
// The component defines u_count (layers drawn this frame) and, for each
// layer i, blend_mode<i>(a,b) as one of the functions below; layer i is put
// over the result so far as a single sticker of that mode would be:
// out = s * B + (1 - s) * frame with s the layer's alpha and B the mode's
// colour (see TexturePositionBlend.frag, whose functions these are, so
// that a device without framebuffer fetch draws what one with it draws).
// u_alpha_array holds each layer's group opacity; a layer whose group is
// off contributes nothing.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform sampler2D MARLO_Tex3;
uniform sampler2D MARLO_Tex4;
uniform sampler2D MARLO_Tex5;
uniform sampler2D MARLO_Tex6;
uniform sampler2D MARLO_Tex7;
uniform float u_alpha_array[7];
varying vec2 v_texcoord0;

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

vec3 Straight(vec4 c) {
  return c.a > 0.0 ? clamp(c.rgb / c.a, 0.0, 1.0) : vec3(0.0);
}

vec4 PutOver(vec4 frame, vec4 layer, vec3 blended) {
  float s = layer.a;
  // Where the frame is transparent the layer shows as it is.
  blended = mix(Straight(layer), clamp(blended, 0.0, 1.0), frame.a);
  return vec4(s * blended + (1.0 - s) * frame.rgb, s + frame.a * (1.0 - s));
}

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
#if u_count > 0
  if (u_alpha_array[0] > 0.001) {
    vec4 layer = texture2D(MARLO_Tex1, v_texcoord0);
    frame = PutOver(frame, layer,
                    blend_mode0(Straight(frame), Straight(layer)));
  }
#endif
#if u_count > 1
  if (u_alpha_array[1] > 0.001) {
    vec4 layer = texture2D(MARLO_Tex2, v_texcoord0);
    frame = PutOver(frame, layer,
                    blend_mode1(Straight(frame), Straight(layer)));
  }
#endif
#if u_count > 2
  if (u_alpha_array[2] > 0.001) {
    vec4 layer = texture2D(MARLO_Tex3, v_texcoord0);
    frame = PutOver(frame, layer,
                    blend_mode2(Straight(frame), Straight(layer)));
  }
#endif
#if u_count > 3
  if (u_alpha_array[3] > 0.001) {
    vec4 layer = texture2D(MARLO_Tex4, v_texcoord0);
    frame = PutOver(frame, layer,
                    blend_mode3(Straight(frame), Straight(layer)));
  }
#endif
#if u_count > 4
  if (u_alpha_array[4] > 0.001) {
    vec4 layer = texture2D(MARLO_Tex5, v_texcoord0);
    frame = PutOver(frame, layer,
                    blend_mode4(Straight(frame), Straight(layer)));
  }
#endif
#if u_count > 5
  if (u_alpha_array[5] > 0.001) {
    vec4 layer = texture2D(MARLO_Tex6, v_texcoord0);
    frame = PutOver(frame, layer,
                    blend_mode5(Straight(frame), Straight(layer)));
  }
#endif
#if u_count > 6
  if (u_alpha_array[6] > 0.001) {
    vec4 layer = texture2D(MARLO_Tex7, v_texcoord0);
    frame = PutOver(frame, layer,
                    blend_mode6(Straight(frame), Straight(layer)));
  }
#endif
  gl_FragColor = frame;
}
