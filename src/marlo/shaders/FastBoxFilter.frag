// One direction of a box blur: the taps -radius..radius (radius at most 4)
// one step apart, equally weighted; the step is (texelWidthOffset,
// texelHeightOffset) in texture coordinates.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform float radius;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
varying vec2 v_texcoord0;

void main() {
  vec2 s = vec2(texelWidthOffset, texelHeightOffset);
  vec4 sum = vec4(0.0);
  float n = 0.0;
  for (int i = -4; i <= 4; ++i) {
    float k = float(i);
    if (abs(k) <= radius) {
      sum += texture2D(MARLO_Tex0, v_texcoord0 + k * s);
      n += 1.0;
    }
  }
  gl_FragColor = sum / n;
}
