// The beauty filter's one pass over the frame at unit 0, in this order:
//  1. whitening: the table at unit 1 blended in by u_lut_alpha0;
//  2. the user's table at unit 2 blended in by u_lut_alpha1;
//  3. saturation and contrast (s = u_hsv_saturation, k = u_hsv_contrast):
//       grey = dot(rgb, (0.299, 0.587, 0.114))
//       rgb  = grey + (rgb - grey) * (1 + s)
//       rgb  = (rgb - 0.5) * (1 + k) + 0.5
//     so s = -1 gives grey, s > 0 more colour, k > 0 more contrast;
//  4. reddening: rgb moves towards (r + 0.08, g - 0.02, b) by
//     clamp(u_skinRed, 0, 1) times the skin mask at unit 3.
// u_opened[i] is non-zero when step i + 1 runs. Tables follow LutBlend's
// layout; u_lut_flipY<n> reads table n upside down. The result is clamped.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform sampler2D MARLO_Tex3;
uniform float u_lut_alpha0;
uniform float u_lut_alpha1;
uniform int u_lut_flipY0;
uniform int u_lut_flipY1;
uniform float u_hsv_saturation;
uniform float u_hsv_contrast;
uniform float u_skinRed;
uniform int u_opened[3];
varying vec2 v_texcoord0;

vec2 TableCoord(vec2 tile, vec2 inner, int flip) {
  vec2 p = (tile * 64.0 + inner) / 512.0;
  if (flip != 0)
    p.y = 1.0 - p.y;
  return p;
}

vec3 Lookup(sampler2D table, vec3 c, int flip) {
  float b = clamp(c.b, 0.0, 1.0) * 63.0;
  float b0 = floor(b);
  float b1 = min(b0 + 1.0, 63.0);
  vec2 inner = clamp(c.rg, 0.0, 1.0) * 63.0 + 0.5;
  vec3 v0 = texture2D(table, TableCoord(vec2(mod(b0, 8.0), floor(b0 / 8.0)),
                                        inner, flip)).rgb;
  vec3 v1 = texture2D(table, TableCoord(vec2(mod(b1, 8.0), floor(b1 / 8.0)),
                                        inner, flip)).rgb;
  return mix(v0, v1, b - b0);
}

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  vec3 c = frame.rgb;
  if (u_opened[0] != 0)
    c = mix(c, Lookup(MARLO_Tex1, c, u_lut_flipY0), u_lut_alpha0);
  if (u_opened[1] != 0)
    c = mix(c, Lookup(MARLO_Tex2, c, u_lut_flipY1), u_lut_alpha1);
  if (u_opened[2] != 0) {
    float grey = dot(c, vec3(0.299, 0.587, 0.114));
    c = grey + (c - grey) * (1.0 + u_hsv_saturation);
    c = (c - 0.5) * (1.0 + u_hsv_contrast) + 0.5;
  }
  float red = clamp(u_skinRed, 0.0, 1.0) * texture2D(MARLO_Tex3, v_texcoord0).r;
  c = mix(c, vec3(c.r + 0.08, c.g - 0.02, c.b), red);
  gl_FragColor = vec4(clamp(c, 0.0, 1.0), frame.a);
}
