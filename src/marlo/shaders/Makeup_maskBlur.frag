// Softens the eye mask (one channel, 0 outside the eyes) with a 3 × 3 box
// of the given texel offsets, so that the lens colour fades at the lids.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
varying vec2 v_texcoord0;

void main() {
  float sum = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      vec2 d = vec2(float(x) * texelWidthOffset, float(y) * texelHeightOffset);
      sum += texture2D(MARLO_Tex0, v_texcoord0 + d).r;
    }
  }
  float m = sum / 9.0;
  gl_FragColor = vec4(m, m, m, 1.0);
}
