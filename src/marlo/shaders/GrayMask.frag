// The grey matte of a green or blue screen, 1 on the person and 0 on the
// screen: the key strength (twice the key channel less the other two),
// stretched by diffB so that the screen reaches 1, through the smoothing
// curve (16 rows of 16 entries). The frame is red, green, blue.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform float diffB;
uniform int enableBlue;
uniform float smooth_table0[16];
uniform float smooth_table1[16];
uniform float smooth_table2[16];
uniform float smooth_table3[16];
uniform float smooth_table4[16];
uniform float smooth_table5[16];
uniform float smooth_table6[16];
uniform float smooth_table7[16];
uniform float smooth_table8[16];
uniform float smooth_table9[16];
uniform float smooth_table10[16];
uniform float smooth_table11[16];
uniform float smooth_table12[16];
uniform float smooth_table13[16];
uniform float smooth_table14[16];
uniform float smooth_table15[16];
varying vec2 v_texcoord0;

float Smooth(float x) {
  int i = int(clamp(x, 0.0, 1.0) * 255.0 + 0.5);
  int hi = i / 16;
  int lo = i - hi * 16;
  if (hi == 0)
    return smooth_table0[lo];
  if (hi == 1)
    return smooth_table1[lo];
  if (hi == 2)
    return smooth_table2[lo];
  if (hi == 3)
    return smooth_table3[lo];
  if (hi == 4)
    return smooth_table4[lo];
  if (hi == 5)
    return smooth_table5[lo];
  if (hi == 6)
    return smooth_table6[lo];
  if (hi == 7)
    return smooth_table7[lo];
  if (hi == 8)
    return smooth_table8[lo];
  if (hi == 9)
    return smooth_table9[lo];
  if (hi == 10)
    return smooth_table10[lo];
  if (hi == 11)
    return smooth_table11[lo];
  if (hi == 12)
    return smooth_table12[lo];
  if (hi == 13)
    return smooth_table13[lo];
  if (hi == 14)
    return smooth_table14[lo];
  return smooth_table15[lo];
}

void main() {
  vec3 c = texture2D(MARLO_Tex0, v_texcoord0).rgb;
  float key = enableBlue == 1 ? c.b : c.g;
  float others = enableBlue == 1 ? c.r + c.g : c.r + c.b;
  float strength = max(2.0 * key - others, 0.0);
  float screen = Smooth(strength * diffB);
  gl_FragColor = vec4(vec3(1.0 - screen), 1.0);
}
