// One direction of a separable mean blur: 9 equal taps one step apart, the
// step (texelWidthOffset, texelHeightOffset) in texture coordinates.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
varying vec2 v_texcoord0;

void main() {
  vec2 s = vec2(texelWidthOffset, texelHeightOffset);
  vec4 sum = vec4(0.0);
  for (int i = -4; i <= 4; ++i)
    sum += texture2D(MARLO_Tex0, v_texcoord0 + float(i) * s);
  gl_FragColor = sum / 9.0;
}
