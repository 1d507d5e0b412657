// One direction of a separable Gaussian blur: 9 taps one step apart, the
// step (texelWidthOffset, texelHeightOffset) in texture coordinates. The
// weights are exp(-k^2 / 8) (sigma 2 steps), normalised.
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
  vec4 sum = texture2D(MARLO_Tex0, v_texcoord0) * 0.20416369;
  sum += (texture2D(MARLO_Tex0, v_texcoord0 - s) +
          texture2D(MARLO_Tex0, v_texcoord0 + s)) * 0.18017382;
  sum += (texture2D(MARLO_Tex0, v_texcoord0 - 2.0 * s) +
          texture2D(MARLO_Tex0, v_texcoord0 + 2.0 * s)) * 0.12383154;
  sum += (texture2D(MARLO_Tex0, v_texcoord0 - 3.0 * s) +
          texture2D(MARLO_Tex0, v_texcoord0 + 3.0 * s)) * 0.06628225;
  sum += (texture2D(MARLO_Tex0, v_texcoord0 - 4.0 * s) +
          texture2D(MARLO_Tex0, v_texcoord0 + 4.0 * s)) * 0.02763055;
  gl_FragColor = sum;
}
