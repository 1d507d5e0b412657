// A square box mean: (2 radius + 1)^2 taps (radius at most 4) spaced
// singleStepOffset apart in texture coordinates, summed and divided by
// totalCnt.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform float radius;
uniform float totalCnt;
uniform vec2 singleStepOffset;
varying vec2 v_texcoord0;

vec4 BoxMean() {
  vec4 sum = vec4(0.0);
  for (int j = -4; j <= 4; ++j) {
    for (int i = -4; i <= 4; ++i) {
      if (abs(float(i)) <= radius && abs(float(j)) <= radius)
        sum += texture2D(MARLO_Tex0,
                         v_texcoord0 + vec2(float(i), float(j)) *
                                           singleStepOffset);
    }
  }
  return sum / max(totalCnt, 1.0);
}

void main() {
  gl_FragColor = BoxMean();
}
