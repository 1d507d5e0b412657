// The grey matte of a plain backdrop, 1 on the person: how far the pixel's
// HSV lies outside the backdrop's box (each channel in units of the box's
// width, the hue on the circle around the box's centre hsv_st), scaled by
// threshold (0.7 loose to 3.0 strict), and weighed by the probability that
// the frame shows such a backdrop.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform float h_left_val;
uniform float h_right_val;
uniform float s_left_val;
uniform float s_right_val;
uniform float v_left_val;
uniform float v_right_val;
uniform float bg_prob;
uniform float threshold;
uniform vec3 hsv_st;
varying vec2 v_texcoord0;

vec3 Hsv(vec3 c) {
  float v = max(max(c.r, c.g), c.b);
  float d = v - min(min(c.r, c.g), c.b);
  float s = v > 0.0 ? d / v : 0.0;
  float h = 0.0;
  if (d > 0.0) {
    if (v == c.r)
      h = (c.g - c.b) / d;
    else if (v == c.g)
      h = 2.0 + (c.b - c.r) / d;
    else
      h = 4.0 + (c.r - c.g) / d;
    h = fract(h / 6.0 + 1.0);
  }
  return vec3(h, s, v);
}

// How far x lies outside lo..hi widened by `slack` on each side (half a
// bin of the analysis: its bounds stop a tenth of a bin short and its hues
// are rounded), in units of the widened box.
float Outside(float x, float lo, float hi, float slack) {
  return max(max(lo - slack - x, x - hi - slack), 0.0) /
         max(hi - lo + 2.0 * slack, 0.02);
}

void main() {
  vec3 hsv = Hsv(texture2D(MARLO_Tex0, v_texcoord0).rgb);
  float dh = fract(hsv.x - hsv_st.x + 0.5) - 0.5;
  float d = length(vec3(Outside(dh, h_left_val - hsv_st.x,
                                h_right_val - hsv_st.x, 2.5 / 255.0),
                        Outside(hsv.y, s_left_val, s_right_val, 3.5 / 255.0),
                        0.5 * Outside(hsv.z, v_left_val, v_right_val,
                                      4.5 / 255.0)));
  float person = clamp(d * threshold * 2.0, 0.0, 1.0);
  float screen = (1.0 - person) * clamp(bg_prob, 0.0, 1.0);
  gl_FragColor = vec4(vec3(1.0 - screen), 1.0);
}
