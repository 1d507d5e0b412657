// A colour look-up table over the frame at unit 0. The table at unit 1 is a
// 512 x 512 picture of 8 x 8 tiles of 64 x 64: tile b (row-major from the
// top left) holds blue level b / 63, and inside it x is red and y green.
// Blue is interpolated between the two nearest tiles, red and green by the
// sampler, so the lookup is trilinear.
// With LUT_ONLY the table's red value is written to every channel (the
// skin-probability mask); otherwise the looked-up colour is blended over
// the frame by u_alpha.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform float u_alpha;
// Widens the mask around skin; 1 leaves it as the table gives it.
uniform float enlargeRate;
varying vec2 v_texcoord0;

vec4 Lookup(vec3 c) {
  float b = clamp(c.b, 0.0, 1.0) * 63.0;
  float b0 = floor(b);
  float b1 = min(b0 + 1.0, 63.0);
  vec2 tile0 = vec2(mod(b0, 8.0), floor(b0 / 8.0));
  vec2 tile1 = vec2(mod(b1, 8.0), floor(b1 / 8.0));
  vec2 inner = clamp(c.rg, 0.0, 1.0) * 63.0 + 0.5;
  vec4 v0 = texture2D(MARLO_Tex1, (tile0 * 64.0 + inner) / 512.0);
  vec4 v1 = texture2D(MARLO_Tex1, (tile1 * 64.0 + inner) / 512.0);
  return mix(v0, v1, b - b0);
}

void main() {
  vec4 c = texture2D(MARLO_Tex0, v_texcoord0);
#ifdef LUT_ONLY
  float p = Lookup(c.rgb).r;
  if (enlargeRate > 1.0)
    p = clamp(p * enlargeRate, 0.0, 1.0);
  gl_FragColor = vec4(p, p, p, 1.0);
#else
  gl_FragColor = vec4(mix(c.rgb, Lookup(c.rgb).rgb, u_alpha), c.a);
#endif
}
