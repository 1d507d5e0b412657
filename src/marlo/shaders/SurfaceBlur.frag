// Surface buffing, the surface blur at half size: over a 5 x 5 grid of the
// brightened frame (unit 1), two steps (widthOffset, heightOffset) apart,
// the mean m and spread v; a = v / (v + 0.01) keeps the blurred frame
// (unit 0) where the surface varies much and takes m where it is smooth.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform float widthOffset;
uniform float heightOffset;
varying vec2 v_texcoord0;

void main() {
  vec2 s = 2.0 * vec2(widthOffset, heightOffset);
  vec3 sum = vec3(0.0);
  vec3 sum2 = vec3(0.0);
  for (int j = -2; j <= 2; ++j) {
    for (int i = -2; i <= 2; ++i) {
      vec3 c = texture2D(MARLO_Tex1, v_texcoord0 + vec2(float(i), float(j)) * s).rgb;
      sum += c;
      sum2 += c * c;
    }
  }
  vec3 m = sum / 25.0;
  float v = max(dot(sum2 / 25.0 - m * m, vec3(0.299, 0.587, 0.114)), 0.0);
  float a = v / (v + 0.01);
  vec3 blurred = texture2D(MARLO_Tex0, v_texcoord0).rgb;
  gl_FragColor = vec4(m + a * (blurred - m), 1.0);
}
